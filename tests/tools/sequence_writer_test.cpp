// Image-sequence outputs as other programs read them (oiiotool): alpha by each format's convention,
// the same bytes from chunks as from a whole render, the options that reach the files, colour
// without alpha, the pixel aspect, deep DPX codes, and the older frames a replaced sequence leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "footage/image.h"
#include "footage/sequence.h"
#include "footage/writer.h"
#include "tests/tools/support.h"

namespace tooltest {
namespace {

namespace fs = std::filesystem;
using footage::Image;
using footage::SampleType;
using minihost::Depth;

std::string Frame(const std::string& pattern, int64_t number) {
  return footage::SequencePattern::Parse(pattern)->Path(number);
}

// A command's standard output and error.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// oiiotool's report on each of `files`, in one run (its start is what costs): the text from each
// file's heading line on.
std::vector<std::string> Oiiotool(const std::string& action, const std::vector<std::string>& files) {
  std::string command = "oiiotool " + action;
  for (const std::string& file : files) command += " '" + file + "'";
  std::istringstream lines(Shell(command));
  std::vector<std::string> sections;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Reading ", 0) == 0) continue;
    if (!line.empty() && line[0] != ' ') sections.emplace_back();
    if (!sections.empty()) sections.back() += line + "\n";
  }
  EXPECT_EQ(sections.size(), files.size()) << command;
  sections.resize(files.size());
  return sections;
}

std::vector<std::string> Info(const std::vector<std::string>& files) { return Oiiotool("--info -v", files); }

// The pixels of a file as oiiotool reads them (alpha associated, as it composites): the stored
// values and their 0-1 meaning, one row of channels each.
struct Dumped {
  std::vector<std::vector<long>> stored;
  std::vector<std::vector<double>> value;
};
std::vector<Dumped> Dump(const std::vector<std::string>& files) {
  std::vector<Dumped> dumped;
  for (const std::string& section : Oiiotool("--dumpdata", files)) {
    Dumped& d = dumped.emplace_back();
    std::istringstream lines(section);
    for (std::string line; std::getline(lines, line);) {
      const size_t colon = line.find("): ");
      if (line.find("Pixel (") == std::string::npos || colon == std::string::npos) continue;
      // Integer files: the stored values, then their meaning in parentheses; float files: the values.
      const size_t paren = line.find(" (", colon);
      std::istringstream ints(paren == std::string::npos ? "" : line.substr(colon + 3, paren - colon - 3));
      std::istringstream floats(paren == std::string::npos ? line.substr(colon + 3) : line.substr(paren + 2));
      d.stored.emplace_back();
      d.value.emplace_back();
      for (long v; ints >> v;) d.stored.back().push_back(v);
      for (double v; floats >> v;) d.value.back().push_back(v);
    }
  }
  return dumped;
}

// Straight colour where alpha is 0, half covered and opaque.
Image AlphaCases() {
  Image image(3, 1, SampleType::kU8);
  const uint8_t pixels[12] = {192, 64, 255, 0, 200, 100, 50, 128, 10, 20, 30, 255};
  std::copy(pixels, pixels + 12, image.data.begin());
  return image;
}

TEST(SequenceOutput, AlphaAsOtherProgramsCompositeIt) {
  TestDir dir;
  WriteImage(dir / "in.0000.png", AlphaCases());
  const Image in = AlphaCases();
  const std::vector<std::string> exts = {"png", "tif", "dpx", "exr", "tga"};
  std::vector<std::string> files;
  for (const std::string& ext : exts) {
    const std::string out = dir / ("out.%04d." + ext);
    const RunResult r = Zelvane({"render", dir / "in.%04d.png", out, "--backward", "0", "--forward", "0", "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    files.push_back(Frame(out, 0));
  }
  const std::vector<Dumped> dumped = Dump(files);
  for (size_t f = 0; f < files.size(); ++f) {
    const Dumped& got = dumped[f];
    ASSERT_EQ(got.value.size(), 3u) << files[f];
    for (size_t p = 0; p < 3; ++p) {
      ASSERT_EQ(got.value[p].size(), 4u) << files[f];
      const double alpha = in.data[4 * p + 3] / 255.0;
      for (size_t c = 0; c < 3; ++c) {
        // Premultiplied on the way in: no colour where there is no alpha.
        EXPECT_NEAR(got.value[p][c], in.data[4 * p + c] / 255.0 * alpha, 0.003) << files[f] << " pixel " << p;
      }
      EXPECT_NEAR(got.value[p][3], alpha, 0.001) << files[f] << " pixel " << p;
    }
    // EXR and DPX store associated colour: nothing is stored where alpha is 0.
    if (exts[f] == "exr" || exts[f] == "dpx") {
      EXPECT_EQ(got.value[0], (std::vector<double>{0, 0, 0, 0}));
    }
  }
  EXPECT_NE(Info({files[1]})[0].find("tiff:UnassociatedAlpha: 1"), std::string::npos);
}

TEST(SequenceOutput, ChunksAreByteForByteAWholeRenderInEveryFormat) {
  TestDir dir;
  WriteSequence(dir / "in.%04d.png", SampleType::kU8, 8);
  std::vector<std::string> firsts;
  for (const char* ext : {"png", "exr", "tif", "dpx", "jpg"}) {
    // The same names (DPX holds its own in its header), in two folders.
    const std::string whole = dir / (std::string("whole-") + ext + "/out.%04d." + ext);
    const std::string chunked = dir / (std::string("chunk-") + ext + "/out.%04d." + ext);
    ASSERT_EQ(Zelvane({"render", dir / "in.%04d.png", whole, "--backward", "2", "--forward", "1", "-q"}).code, 0);
    for (const char* range : {"0-2", "3-4", "5-7"}) {
      const RunResult r = Zelvane({"render", dir / "in.%04d.png", chunked, "--backward", "2", "--forward", "1",
                                   "--frames", range, "--threads", "2", "-q"});
      ASSERT_EQ(r.code, 0) << r.err;
    }
    for (int n = 0; n < 8; ++n) {
      const std::vector<uint8_t> bytes = FileBytes(Frame(whole, n));
      EXPECT_FALSE(bytes.empty());
      EXPECT_TRUE(bytes == FileBytes(Frame(chunked, n))) << Frame(chunked, n);
    }
    firsts.push_back(Frame(whole, 0));
  }
  for (const std::string& info : Info(firsts)) EXPECT_EQ(info.find("DateTime"), std::string::npos) << info;
}

TEST(SequenceOutput, OptionsReachTheFiles) {
  TestDir dir;
  WriteSequence(dir / "in.%04d.png", SampleType::kU8, 1);
  WriteSequence(dir / "in16.%04d.png", SampleType::kU16, 1);
  struct Case {
    std::vector<std::string> args;
    const char* output;
    const char* shown;  // in oiiotool --info -v
  } cases[] = {
      {{}, "zip.%04d.exr", "compression: \"zip\""},
      {{"--exr-compression", "piz"}, "piz.%04d.exr", "compression: \"piz\""},
      {{"--exr-compression", "dwaa"}, "dwaa.%04d.exr", "compression: \"dwaa"},
      {{"--exr-compression", "none"}, "none.%04d.exr", "compression: \"none\""},
      {{}, "d8.%04d.dpx", "uint8 dpx"},
      {{"--dpx-bits", "10"}, "d10.%04d.dpx", "uint10 dpx"},
      {{"--dpx-bits", "12"}, "d12.%04d.dpx", "uint12 dpx"},
      {{"--dpx-bits", "16"}, "d16.%04d.dpx", "uint16 dpx"},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"render", dir / "in.%04d.png", dir / c.output, "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Zelvane(args);
    ASSERT_EQ(r.code, 0) << r.err;
    files.push_back(Frame(dir / c.output, 0));
  }
  // 16-bit footage goes to 16-bit DPX unless told.
  ASSERT_EQ(Zelvane({"render", dir / "in16.%04d.png", dir / "deep.%04d.dpx", "-q"}).code, 0);
  files.push_back(dir / "deep.0000.dpx");
  const std::vector<std::string> info = Info(files);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_NE(info[i].find(cases[i].shown), std::string::npos) << files[i] << "\n" << info[i];
  }
  EXPECT_NE(info.back().find("uint16 dpx"), std::string::npos) << info.back();
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--exr-compression", "lzw"},
                                              {"--dpx-bits", "11"},
                                              {"--start-number", "1000000000000"}}) {
    std::vector<std::string> args = {"render", dir / "in.%04d.png", dir / "bad.%04d.exr", "-q"};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_EQ(Zelvane(args).code, 2) << bad[0];
  }
}

TEST(SequenceOutput, StartNumberNumbersTheFiles) {
  TestDir dir;
  WriteMovie(dir / "in.mkv", Depth::k8, 4);
  WriteSequence(dir / "seq.%04d.png", SampleType::kU8, 3, 1001);
  struct Case {
    std::string input;
    std::vector<std::string> args;
    const char* output;
    std::vector<int> numbers;  // the files written
  } cases[] = {
      {dir / "in.mkv", {"--start-number", "1001"}, "m.%04d.png", {1001, 1002, 1003, 1004}},
      {dir / "in.mkv", {"--start-number", "1001", "--frames", "2-3"}, "chunk.%04d.png", {1003, 1004}},
      {dir / "seq.%04d.png", {"--start-number", "1"}, "s.%04d.png", {1, 2, 3}},
      {dir / "seq.%04d.png", {"--frames", "1002-1002"}, "own.%04d.png", {1002}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"render", c.input, dir / c.output, "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Zelvane(args);
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<int> numbers;
    for (int64_t n : footage::SequencePattern::Parse(dir / c.output)->ListFrames())
      numbers.push_back(static_cast<int>(n));
    EXPECT_EQ(numbers, c.numbers) << c.output;
  }
  // A chunk's files are the whole render's.
  for (int n : {1003, 1004})
    EXPECT_EQ(FileBytes(Frame(dir / "m.%04d.png", n)), FileBytes(Frame(dir / "chunk.%04d.png", n)));
  const RunResult movie = Zelvane({"render", dir / "in.mkv", dir / "out.mkv", "--start-number", "1", "-q"});
  EXPECT_EQ(movie.code, 2);
  EXPECT_NE(movie.err.find("--start-number"), std::string::npos) << movie.err;
}

// Replacing a longer sequence (-y) leaves its later frames in place, and says how many.
TEST(SequenceOutput, ReplacingNamesTheOlderFramesLeft) {
  TestDir dir;
  for (const char* frames : {"6", "4"}) {
    ASSERT_TRUE(tooltest::Shell("ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=32x24:r=24 -frames:v " +
                                    std::string(frames) + " -c:v ffv1 '" + dir / ("in" + std::string(frames)) + ".mkv'",
                                nullptr));
  }
  const std::string out = dir / "out.%04d.png";
  const RunResult first = Zelvane({"render", dir / "in6.mkv", out, "-y"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err.find("older"), std::string::npos) << first.err;
  const std::vector<uint8_t> old_last = FileBytes(Frame(out, 5));
  const RunResult again = Zelvane({"render", dir / "in4.mkv", out, "-y"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.err.find("note: 2 older frames of this pattern remain (" + Frame(out, 4) + " ... " + Frame(out, 5) +
                           "), not written by this render and not removed"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(FileBytes(Frame(out, 5)), old_last);
  const RunResult chunk = Zelvane({"render", dir / "in6.mkv", out, "-y", "--frames", "0-4"});
  ASSERT_EQ(chunk.code, 0) << chunk.err;
  EXPECT_NE(chunk.err.find("note: 1 older frame of this pattern remains (" + Frame(out, 5) + ")"), std::string::npos)
      << chunk.err;
}

// The writers directly: colour only when told, and the pixel aspect where the format has a field.
TEST(SequenceOutput, ColourWithoutAlphaAndThePixelAspect) {
  TestDir dir;
  footage::FootageInfo source;
  source.pixel_aspect = {16, 15};
  const Image picture = AlphaCases();
  struct Case {
    const char* ext;
    bool alpha;
    bool keeps_aspect;
  } cases[] = {{"png", false, false}, {"tif", false, false}, {"dpx", false, true}, {"exr", false, true},
               {"exr", true, true},   {"dpx", true, true},   {"tif", true, false}};
  std::vector<std::string> files;
  for (const Case& c : cases) {
    const std::string out = dir / (std::string(c.alpha ? "a" : "rgb") + ".%04d." + c.ext);
    footage::WriterOptions options;
    options.width = picture.width;
    options.height = picture.height;
    options.alpha = c.alpha;
    options.source = source;
    auto writer = footage::OpenWriter(out, options);
    writer->Write(0, *footage::ToWorld(picture, Depth::k8));
    writer->Commit();
    files.push_back(Frame(out, 0));
    EXPECT_EQ(writer->Describe().find("no alpha") != std::string::npos, !c.alpha) << writer->Describe();
    EXPECT_EQ(writer->Describe().find("pixel aspect 16/15") != std::string::npos, c.keeps_aspect) << writer->Describe();
    bool noted = false;
    for (const std::string& note : writer->notes()) noted = noted || note.find("no pixel aspect") != std::string::npos;
    EXPECT_EQ(noted, !c.keeps_aspect) << out;
  }
  const std::vector<std::string> info = Info(files);
  const std::vector<Dumped> dumped = Dump(files);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_NE(info[i].find(c.alpha ? "channel list: R, G, B, A" : "channel list: R, G, B\n"), std::string::npos)
        << info[i];
    EXPECT_EQ(info[i].find("PixelAspectRatio: 1.0666") != std::string::npos, c.keeps_aspect) << info[i];
    // Without alpha the colour is straight, nothing premultiplied: the half-covered pixel keeps its 200.
    ASSERT_EQ(dumped[i].value.size(), 3u) << files[i];
    if (!c.alpha) {
      EXPECT_NEAR(dumped[i].value[1][0], 200 / 255.0, 0.002) << files[i];
    }
  }
}

// A movie's sample aspect ratio, read by FFmpeg, reaches EXR and DPX files.
TEST(SequenceOutput, AMoviesPixelAspectReachesExrAndDpx) {
  TestDir dir;
  Shell("ffmpeg -v error -f lavfi -i testsrc=size=32x24:rate=24 -frames:v 2 -vf setsar=16/15 -c:v ffv1 '" +
        dir / "sar.mkv" + "'");
  std::vector<std::string> files;
  for (const char* ext : {"exr", "dpx"}) {
    const std::string out = dir / (std::string("out.%04d.") + ext);
    const RunResult r = Zelvane({"render", dir / "sar.mkv", out});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("pixel aspect 16/15"), std::string::npos) << r.err;
    files.push_back(Frame(out, 1));
  }
  for (const std::string& info : Info(files))
    EXPECT_NE(info.find("PixelAspectRatio: 1.0666"), std::string::npos) << info;
}

// 10- and 12-bit DPX: every 8-bit level to its nearest code, full scale to full scale.
TEST(SequenceOutput, DeepDpxCodesAreTheNearest) {
  TestDir dir;
  // 258 pixels, the last ones white: OpenImageIO 2.4 reads the last sample of a 10-bit row wrong
  // when the row's samples do not fill whole 32-bit words (three to a word).
  Image ramp(258, 1, SampleType::kU8);
  for (int x = 0; x < ramp.width; ++x) {
    for (int c = 0; c < 3; ++c) ramp.data[static_cast<size_t>(4 * x + c)] = static_cast<uint8_t>(std::min(x, 255));
    ramp.data[static_cast<size_t>(4 * x + 3)] = 255;
  }
  WriteImage(dir / "ramp.0000.png", ramp);
  const int depths[2] = {10, 12};
  std::vector<std::string> files;
  for (const int bits : depths) {
    const std::string out = dir / ("d" + std::to_string(bits) + ".%04d.dpx");
    ASSERT_EQ(Zelvane({"render", dir / "ramp.%04d.png", out, "--dpx-bits", std::to_string(bits), "--backward", "0",
                       "--forward", "0", "-q"})
                  .code,
              0);
    files.push_back(Frame(out, 0));
  }
  const std::vector<Dumped> dumped = Dump(files);
  for (size_t f = 0; f < 2; ++f) {
    const int bits = depths[f];
    const Dumped& got = dumped[f];
    ASSERT_EQ(got.stored.size(), 258u);
    const long full = (1L << bits) - 1;
    for (long v = 0; v < 256; ++v) {
      // oiiotool shows the codes scaled to 16 bits.
      const long code = (got.stored[static_cast<size_t>(v)][0] * full + 32767) / 65535;
      EXPECT_EQ(code, (v * full + 127) / 255) << bits << "-bit, level " << v;
      EXPECT_EQ((got.stored[static_cast<size_t>(v)][3] * full + 32767) / 65535, full);
    }
  }
}

}  // namespace
}  // namespace tooltest
