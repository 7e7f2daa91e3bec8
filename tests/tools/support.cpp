/*
 * Makes test footage, runs renders on it and reads the results back for comparison. Picture
 * computes every sample from the frame number and position, so a test can regenerate the expected
 * frame instead of storing it; WriteImage, WriteSequence and WriteMovie put such frames on disk.
 * Zelvane then runs the command line inside the test process, while RenderDirect drives the
 * plug-in host itself, which gives tests a second path to the same frames. ReadImage and
 * ReadFootage bring files back as four-channel images, and Differences counts the samples that
 * disagree. Problems are reported as GoogleTest failures from within the helpers, so most of these
 * functions must be called while a test is running.
 */
#include "tests/tools/support.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "footage/oiio_util.h"
#include "footage/reader.h"
#include "footage/sequence.h"
#include "footage/writer.h"
#include "tools/zelvane/cli.h"

extern "C" {
#include <libavutil/log.h>
}

namespace tooltest {

namespace fs = std::filesystem;
using footage::Image;
using footage::SampleType;
using minihost::Depth;

namespace {

// FFmpeg's own messages stay out of the tests' output, as the renderer keeps them out of its.
const bool kLibrariesQuiet = (av_log_set_level(AV_LOG_QUIET), true);

}  // namespace

// The directory is named from the running test, so this needs a current test: GoogleTest returns
// null for it outside one. Parameterized tests have a '/' in their names, which would otherwise
// nest directories.
TestDir::TestDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  path_ = fs::absolute(fs::path("Testing") / "tools" / name).lexically_normal().string();
  // Files from an earlier run go first, so a stale output can't pass for a new one. A second
  // TestDir in the same test has the same path and would wipe the first one's files.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

// Sorted because directory iteration has no defined order. Only the top level is listed, and a
// subdirectory appears by its own name.
std::vector<std::string> TestDir::Files() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The integer cases rely on the casts wrapping around: in 8 bits, x = 31 and f = 2 give red 217 +
// 62 = 279, stored as 23. The factors on f shift each channel by a different amount from frame to
// frame, so frames taken in the wrong order show up as differences.
Image Picture(SampleType type, int f, int width, int height) {
  Image image(width, height, type);
  static const float kAlphas[5] = {0.0f, 0.125f, 0.25f, 0.5f, 1.0f};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      switch (type) {
        case SampleType::kU8: {
          uint8_t* p = image.Row<uint8_t>(y) + 4 * x;
          p[0] = static_cast<uint8_t>(x * 7 + f * 31);
          p[1] = static_cast<uint8_t>(y * 11 + f * 17 + x);
          p[2] = static_cast<uint8_t>(x * y + f * 5);
          p[3] = static_cast<uint8_t>(x * 13 + y * 3 + f * 41);
          break;
        }
        case SampleType::kU16: {
          uint16_t* p = image.Row<uint16_t>(y) + 4 * x;
          p[0] = static_cast<uint16_t>(x * 2053 + y * 977 + f * 4099);
          p[1] = static_cast<uint16_t>(x * 911 + y * 3001 + f * 613);
          p[2] = static_cast<uint16_t>(x * y * 37 + f * 7919);
          p[3] = static_cast<uint16_t>(x * 1237 + y * 4507 + f * 2003);
          break;
        }
        case SampleType::kFloat: {
          float* p = image.Row<float>(y) + 4 * x;
          // Red reaches 255/64, almost 4, and blue almost 2, so float footage carries values above
          // 1.
          p[0] = static_cast<float>((x * 7 + f * 31) % 256) / 64.0f;
          p[1] = static_cast<float>((y * 11 + f * 17 + x) % 256) / 255.0f;
          p[2] = static_cast<float>((x * y + f * 5) % 256) / 128.0f;
          // The alphas are 0 or powers of two, so the multiplication in WriteImage changes only
          // the exponent and loses no bits of colour.
          p[3] = kAlphas[(x + 2 * y + f) % 5];
          break;
        }
      }
    }
  }
  return image;
}

Image Flat(uint8_t level, int width, int height) {
  Image image(width, height, SampleType::kU8);
  for (size_t i = 0; i < image.data.size(); i += 4) {
    image.data[i] = image.data[i + 1] = image.data[i + 2] = level;
    image.data[i + 3] = 255;
  }
  return image;
}

// Takes straight colour, and for EXR stores it multiplied by alpha, as that format expects. The
// ASSERT macros return from this function only; the calling test carries on after a failure.
void WriteImage(const std::string& path, const Image& image) {
  const bool exr = footage::ExtensionOf(path) == "exr";
  const OIIO::TypeDesc type = image.type == SampleType::kU8    ? OIIO::TypeDesc::UINT8
                              : image.type == SampleType::kU16 ? OIIO::TypeDesc::UINT16
                                                               : OIIO::TypeDesc::FLOAT;
  // The multiplication works on a copy, so the caller's image stays straight and can still serve
  // as the expected picture.
  Image stored = image;
  if (exr) {
    ASSERT_EQ(image.type, SampleType::kFloat);
    float* p = reinterpret_cast<float*>(stored.data.data());
    // The data is held as bytes, so its size over 4 is the number of floats, and i steps one pixel
    // at a time. A 2x1 image has 32 bytes, 8 floats, and i takes 0 and 4.
    for (size_t i = 0; i < stored.data.size() / 4; i += 4) {
      // Where alpha is 0 the colour is stored as it is, since multiplying would erase it.
      // Elsewhere red 2.0 at alpha 0.25 becomes 0.5.
      if (p[i + 3] != 0.0f) {
        for (int c = 0; c < 3; ++c) p[i + c] *= p[i + 3];
      }
    }
  }
  OIIO::ImageSpec image_spec(image.width, image.height, 4, type);
  image_spec.alpha_channel = 3;
  // Tells OpenImageIO that the colour is already straight; without it, the library would take it
  // as premultiplied and divide it by alpha for formats that store straight colour.
  if (!exr) image_spec.attribute("oiio:UnassociatedAlpha", 1);
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out) << path;
  ASSERT_TRUE(out->open(path, image_spec)) << out->geterror();
  ASSERT_TRUE(out->write_image(type, stored.data.data())) << out->geterror();
  ASSERT_TRUE(out->close());
}

// File numbers start at first but pictures start at 0: with first = 1001, file 1001 holds
// Picture(type, 0). The pattern is returned so that a call can stand directly as an argument.
std::string WriteSequence(const std::string& pattern, SampleType type, int count, int first) {
  auto parsed = footage::SequencePattern::Parse(pattern);
  EXPECT_TRUE(parsed) << pattern;
  for (int i = 0; i < count; ++i) WriteImage(parsed->Path(first + i), Picture(type, i));
  return pattern;
}

void WriteMovie(const std::string& path, Depth depth, int count, footage::Rational rate, int keyframe_interval) {
  footage::WriterOptions options;
  options.width = kWidth;
  options.height = kHeight;
  options.rate = rate;
  options.depth = depth;
  options.first_number = 0;
  // The last number is inclusive: 4 frames are numbered 0 to 3.
  options.last_number = count - 1;
  options.keyframe_interval = keyframe_interval;
  auto writer = footage::OpenWriter(path, options);
  for (int i = 0; i < count; ++i) {
    const SampleType type = depth == Depth::k8 ? SampleType::kU8 : SampleType::kU16;
    writer->Write(i, *footage::ToWorld(Picture(type, i), depth));
  }
  writer->Commit();
}

// A file that can't be opened records a failure and yields a default Image. Formats other than 8-
// and 16-bit unsigned, half float among them, are read as float.
Image ReadImage(const std::string& path) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  const footage::OpenedImage file = footage::OpenImageFile(path, config);
  if (!file.input) {
    ADD_FAILURE() << path << ": " << file.error;
    return Image();
  }
  OIIO::ImageInput* in = file.input.get();
  const OIIO::ImageSpec& desc = file.desc;
  const SampleType type = desc.format == OIIO::TypeDesc::UINT8    ? SampleType::kU8
                          : desc.format == OIIO::TypeDesc::UINT16 ? SampleType::kU16
                                                                  : SampleType::kFloat;
  const OIIO::TypeDesc read = type == SampleType::kU8    ? OIIO::TypeDesc::UINT8
                              : type == SampleType::kU16 ? OIIO::TypeDesc::UINT16
                                                         : OIIO::TypeDesc::FLOAT;
  Image image(desc.width, desc.height, type);
  EXPECT_TRUE(desc.nchannels == 4 || desc.nchannels == 3) << path << ": " << desc.nchannels << " channels";
  const int channels = std::min(desc.nchannels, 4);
  // The stride is four samples even for a three-channel file, which leaves a gap for alpha: 16-bit
  // RGB fills 6 of every 8 bytes, and the loop below fills the rest.
  const OIIO::stride_t pixel = static_cast<OIIO::stride_t>(4 * footage::SampleBytes(type));
  EXPECT_TRUE(in->read_image(0, 0, 0, channels, read, image.data.data(), pixel)) << in->geterror();
  if (channels == 3) {  // colour only: opaque
    const size_t n = static_cast<size_t>(desc.width) * static_cast<size_t>(desc.height);
    for (size_t i = 0; i < n; ++i) {
      if (type == SampleType::kU8) image.data[4 * i + 3] = 255;
      if (type == SampleType::kU16) reinterpret_cast<uint16_t*>(image.data.data())[4 * i + 3] = 65535;
      if (type == SampleType::kFloat) reinterpret_cast<float*>(image.data.data())[4 * i + 3] = 1.0f;
    }
  }
  return image;
}

std::vector<Image> ReadFootage(const std::string& path) {
  auto reader = footage::OpenFootage(path);
  std::vector<Image> frames;
  for (int64_t i = 0; i < reader->info().frame_count; ++i) frames.push_back(*reader->Decode(i, nullptr));
  return frames;
}

std::string ModuleFile() { return fs::absolute(ZELVANE_MODULE_FILE).lexically_normal().string(); }

// Puts the program name in front, as in argv, and adds the test build's module to render and demo
// unless the test names its own. Output and errors are captured in strings, so tests can search
// the messages.
RunResult Zelvane(std::vector<std::string> args) {
  args.insert(args.begin(), "zelvane");
  const bool takes_module = args.size() > 1 && (args[1] == "render" || args[1] == "demo");
  if (takes_module && std::find(args.begin(), args.end(), "--module") == args.end()) {
    args.push_back("--module");
    args.push_back(ModuleFile());
  }
  std::ostringstream out, err;
  RunResult r;
  r.code = zelvane_tool::Run(args, out, err, false);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Frames and counts grow together: entry k of each belongs to frame first + k, even when an
// expectation failed for that frame.
DirectFrames RenderDirect(const DirectRender& image_spec) {
  DirectFrames result;
  auto reader = footage::OpenFootage(image_spec.input);
  // The caller's source_rate counts only when the footage doesn't state a rate of its own.
  const footage::Rational source = reader->info().rate_known ? reader->info().rate : image_spec.source_rate;
  const footage::Rational comp = image_spec.comp_rate ? *image_spec.comp_rate : source;
  // Must be computed before the reader is moved into the layer below.
  const int64_t count = footage::FramesCovering(reader->info().frame_count, source, comp);
  footage::FootageLayerOptions options;
  options.edges = image_spec.edges;
  options.rate = source;
  auto layer = std::make_shared<footage::FootageLayer>(std::move(reader), options);

  std::string error;
  auto module = minihost::Module::Load(ModuleFile(), &error);
  EXPECT_TRUE(module) << error;
  // EXPECT doesn't stop the function, so this return keeps the host from being built on a null
  // module; the caller gets no frames.
  if (!module) return result;
  minihost::HostOptions host_options;
  host_options.iterate_threads = 1;
  minihost::Host host(module, host_options);
  EXPECT_EQ(host.GlobalSetup(), PF_Err_NONE);
  EXPECT_EQ(host.ParamsSetup(), PF_Err_NONE);
  EXPECT_TRUE(host.params().Set(2, image_spec.backward));  // Backward Steps
  EXPECT_TRUE(host.params().Set(1, image_spec.forward));   // Forward Steps
  EXPECT_TRUE(host.params().Set(3, image_spec.motion_blur ? 1 : 2));
  const footage::TimeSteps steps = footage::MakeTimeSteps(comp, source);
  minihost::TimeBase tb;
  tb.time_step = steps.time_step;
  tb.local_time_step = steps.local_time_step;
  tb.time_scale = steps.time_scale;
  tb.shutter_angle = 0x8000;
  host.SetTimeBase(tb);
  host.SetLayer(layer);
  // A negative last means up to the final frame, and the bound is inclusive: with 8 frames, last
  // becomes 7.
  const int last = image_spec.last < 0 ? static_cast<int>(count) - 1 : image_spec.last;
  for (int i = image_spec.first; i <= last; ++i) {
    minihost::FrameOptions frame_options;
    frame_options.depth = image_spec.depth;
    minihost::FrameResult r = host.RenderFrame(i * steps.time_step, frame_options);
    EXPECT_EQ(r.pre_render_err, PF_Err_NONE);
    EXPECT_EQ(r.render_err, PF_Err_NONE);
    EXPECT_FALSE(layer->TakeError());
    EXPECT_TRUE(r.output && r.output->width() == kWidth && r.output->height() == kHeight);
    result.frames.push_back(r.output);
    result.counts.push_back(zelvane_test::StepCountsView::From(r.pre_render.pre_render_data));
  }
  EXPECT_TRUE(host.counters().Balanced()) << host.counters().Describe();
  return result;
}

// Counts samples, not pixels, so one pixel can add up to 4. Images of different size or type give
// -1, which a check for 0 also rejects. The tolerance is in the samples' own units: at 1, 8-bit
// levels 128 and 129 agree.
int64_t Differences(const Image& a, const Image& b, double tolerance) {
  if (a.width != b.width || a.height != b.height || a.type != b.type) return -1;
  const size_t n = static_cast<size_t>(a.width) * static_cast<size_t>(a.height) * 4;
  int64_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    double va = 0, vb = 0;
    switch (a.type) {
      case SampleType::kU8:
        va = a.data[i];
        vb = b.data[i];
        break;
      case SampleType::kU16:
        va = reinterpret_cast<const uint16_t*>(a.data.data())[i];
        vb = reinterpret_cast<const uint16_t*>(b.data.data())[i];
        break;
      case SampleType::kFloat: {
        const float fa = reinterpret_cast<const float*>(a.data.data())[i];
        const float fb = reinterpret_cast<const float*>(b.data.data())[i];
        if (tolerance == 0) {
          // Comparing bits tells 0.0 from -0.0 and lets identical NaNs match, which a numeric
          // comparison would not do.
          if (std::memcmp(&fa, &fb, sizeof fa) != 0) ++count;  // bit for bit
          continue;
        }
        va = fa;
        vb = fb;
        break;
      }
    }
    if (std::fabs(va - vb) > tolerance) ++count;
  }
  return count;
}

// A single quote can't be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Reads to the end of the output before pclose, so the command can't block on a full pipe while
// this waits for it. A nonzero status fails the test and shows the output, which is handed to kept
// in either case.
bool Shell(const std::string& command, std::string* kept) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return false;
  }
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  if (status != 0) ADD_FAILURE() << command << "\n" << output;
  if (kept != nullptr) *kept = output;
  return status == 0;
}

// A file that can't be opened gives an empty vector, just like an empty file, so two missing files
// compare equal unless the test also checks for content.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tooltest
