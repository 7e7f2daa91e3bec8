// The movie outputs as FFmpeg's own tools see them: footage made with ffmpeg, rendered, and read back
// with ffmpeg and ffprobe (never with our reader): colour tags, levels and alpha at full scale from
// every host depth, codec choices, frame sizes, what a movie carries over from its footage, and
// repeatable bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "footage/image.h"
#include "tests/tools/support.h"

namespace tooltest {
namespace {

using footage::Image;
using footage::SampleType;

// A command's standard output (its input is empty, its errors go to the test's log).
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " </dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return out;
}

// ffmpeg making footage: `args` between the input options and the output name.
void Ffmpeg(const std::string& args, const std::string& output) {
  Shell("ffmpeg -nostdin -v error -y " + args + " " + Quote(output));
}

// One ffprobe field of the first video stream (or `stream`: "a:0", ...), "" when absent.
std::string Probe(const std::string& path, const std::string& entry, const std::string& stream = "v:0") {
  std::string out = Shell("ffprobe -v error -select_streams " + stream + " -show_entries " + entry +
                          " -of default=noprint_wrappers=1:nokey=1 " + Quote(path));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Every frame of a movie decoded by ffmpeg into `pix_fmt`.
std::vector<uint8_t> Decode(const std::string& path, const std::string& pix_fmt, const std::string& extra = "") {
  const std::string text =
      Shell("ffmpeg -nostdin -v error -i " + Quote(path) + " " + extra + " -f rawvideo -pix_fmt " + pix_fmt + " -");
  return std::vector<uint8_t>(text.begin(), text.end());
}

struct Difference {
  int max = 0;
  double mean = 0;
};
Difference Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  Difference d;
  EXPECT_EQ(a.size(), b.size());
  const size_t n = std::min(a.size(), b.size());
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const int e = std::abs(a[i] - b[i]);
    d.max = std::max(d.max, e);
    sum += e;
  }
  d.mean = n > 0 ? sum / static_cast<double>(n) : 0;
  return d;
}

std::vector<std::string> Args(const std::string& in, const std::string& out, std::vector<std::string> extra) {
  std::vector<std::string> args = {"render", in, out, "--backward", "0", "--forward", "0", "-q"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}
// The same render without -q, so that it tells its line and its notes.
RunResult RunTelling(const std::string& in, const std::string& out, std::vector<std::string> extra) {
  std::vector<std::string> args = Args(in, out, std::move(extra));
  args.erase(std::find(args.begin(), args.end(), "-q"));
  return Zelvane(args);
}

// An 8-bit opaque clip of smooth colour gradients (FFV1, lossless, RGB), the same every time: the
// filter draws random colours and positions unless given them.
std::string TestClip(const TestDir& dir, const std::string& name = "src.mkv", const std::string& extra = "") {
  Ffmpeg(
      "-f lavfi -i "
      "gradients=s=64x48:r=24:d=0.5:nb_colors=3:c0=0x2060c0:c1=0xe0b020:c2=0x40d060:x0=0:y0=0:x1=63:y1=47 " +
          extra + " -c:v ffv1 -pix_fmt bgr0",
      dir / name);
  return dir / name;
}

TEST(MovieWriter, TagsWhatItUsesAndFfmpegDecodesItBack) {
  TestDir dir;
  const std::string src = TestClip(dir);
  const std::vector<uint8_t> original = Decode(src, "rgba");
  // The 4:2:0 codecs are held to what FFmpeg's own BT.709 conversion to 4:2:0 and back loses.
  // The subsampled codecs are held to what FFmpeg's own BT.709 conversion to 4:2:0 or 4:2:2 and back
  // loses.
  auto subsampled = [&](const std::string& pix_fmt) {
    Ffmpeg("-i " + Quote(src) + " -vf scale=out_color_matrix=bt709:out_range=tv,format=" + pix_fmt + " -c:v rawvideo",
           dir / ("ref." + pix_fmt + ".nut"));
    return Compare(original, Decode(dir / ("ref." + pix_fmt + ".nut"), "rgba", "-vf scale=in_color_matrix=bt709"));
  };
  const Difference s420 = subsampled("yuv420p"), s422 = subsampled("yuv422p10le");
  struct Case {
    const char* output;
    std::vector<std::string> args;
    const char* tags;  // range, matrix, transfer, primaries
    int max;           // of ffmpeg's default decode against the source; -1: within the 4:2:0 reference, -2: 4:2:2
  } cases[] = {
      {"p4444.mov", {"--prores", "4444"}, "tv bt709 bt709 bt709", 2},
      {"p4444a.mov", {"--alpha", "keep"}, "tv bt709 bt709 bt709", 2},
      {"p422hq.mov", {}, "tv bt709 bt709 bt709", -2},
      {"h264.mp4", {"--crf", "0", "--preset", "ultrafast"}, "tv bt709 bt709 bt709", -1},
      {"h265.mp4", {"--codec", "h265", "--crf", "0", "--preset", "ultrafast"}, "tv bt709 bt709 bt709", -1},
      {"h264.mov", {"--codec", "h264", "--crf", "0", "--preset", "ultrafast"}, "tv bt709 bt709 bt709", -1},
      {"ffv1.mkv", {}, "pc gbr bt709 bt709", 0},
      {"raw.nut", {}, "unknown unknown unknown unknown", 0},  // NUT has no colour fields
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const RunResult r = Zelvane(Args(src, dir / c.output, c.args));
    ASSERT_EQ(r.code, 0) << r.err;
    std::string tags = Probe(dir / c.output, "stream=color_range,color_space,color_transfer,color_primaries");
    std::replace(tags.begin(), tags.end(), '\n', ' ');
    EXPECT_EQ(tags, c.tags);
    const Difference d = Compare(original, Decode(dir / c.output, "rgba"));
    if (c.max >= 0) {
      EXPECT_LE(d.max, c.max);
    } else {
      const Difference& subsampling = c.max == -1 ? s420 : s422;
      EXPECT_LE(d.max, subsampling.max + 2);
      EXPECT_LE(d.mean, subsampling.mean + 0.25);
    }
  }
}

// The colour is written in the footage's own primaries and curve (the renderer converts neither), so
// the tags say the ones its stream states; the matrix and range are the writer's own.
TEST(MovieWriter, TagsTheFootagesPrimariesAndCurve) {
  TestDir dir;
  struct Case {
    const char* stated;
    const char* output;
    const char* tags;  // range, matrix (BT.2020's for BT.2020 colour), transfer, primaries
  } cases[] = {
      {"-color_primaries bt2020 -color_trc smpte2084", "pq.mov", "tv bt2020nc smpte2084 bt2020"},
      {"-color_primaries smpte170m -color_trc smpte170m", "sd.mp4", "tv bt709 smpte170m smpte170m"},
      {"-color_primaries bt2020 -color_trc arib-std-b67", "hlg.mkv", "pc gbr arib-std-b67 bt2020"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string src = TestClip(dir, std::string(c.output) + ".src.mkv", c.stated);
    const RunResult r = Zelvane(Args(src, dir / c.output, {}));
    ASSERT_EQ(r.code, 0) << r.err;
    std::string tags = Probe(dir / c.output, "stream=color_range,color_space,color_transfer,color_primaries");
    std::replace(tags.begin(), tags.end(), '\n', ' ');
    EXPECT_EQ(tags, c.tags);
  }
}

// Where a decoder's pixel format keeps the colour (red or Y') and alpha of a pixel.
struct Samples {
  bool planar = false;
  int channels = 4;  // packed: samples a pixel
  int bits = 8;      // significant bits a sample (8: one byte, else two)
  int colour = 0;    // packed: channel; planar: plane
  int alpha = -1;    // the same, -1 without alpha
  bool yuv = false;  // limited-range Y'
};
Samples SamplesOf(const std::string& pix_fmt) {
  struct Known {
    const char* name;
    Samples samples;
  } static const kKnown[] = {
      {"bgra", {false, 4, 8, 2, 3, false}},        {"bgr0", {false, 4, 8, 2, -1, false}},
      {"rgba", {false, 4, 8, 0, 3, false}},        {"rgb24", {false, 3, 8, 0, -1, false}},
      {"rgba64le", {false, 4, 16, 0, 3, false}},   {"rgb48le", {false, 3, 16, 0, -1, false}},
      {"gbrap16le", {true, 4, 16, 2, 3, false}},   {"gbrp16le", {true, 3, 16, 2, -1, false}},
      {"yuva444p12le", {true, 4, 12, 0, 3, true}}, {"yuv444p12le", {true, 3, 12, 0, -1, true}},
      {"yuv422p10le", {true, 3, 10, 0, -1, true}}, {"yuv420p10le", {true, 3, 10, 0, -1, true}},
      {"yuv420p", {true, 3, 8, 0, -1, true}},
  };
  for (const Known& k : kKnown) {
    if (pix_fmt == k.name) return k.samples;
  }
  ADD_FAILURE() << "no layout for " << pix_fmt;
  return {};
}

// Levels and alpha from every host depth into every file depth: a ramp of 16 grey levels (17 apart,
// 8 pixels wide, so that each is a flat block for the DCT codecs), opaque in the top 8 rows and with
// alpha equal to the level in the bottom 8. Read back by ffmpeg in the decoder's own pixel format,
// 0 and full scale land exactly on the file's black, white, transparent and opaque codes, the levels
// between within 1.5 codes of the depth the file stores.
TEST(MovieWriter, MapsFullScaleToFullScaleFromEveryDepth) {
  TestDir dir;
  constexpr int kW = 128, kH = 16;
  Image ramp(kW, kH, SampleType::kU8);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = ramp.Row<uint8_t>(y) + 4 * x;
      p[0] = p[1] = p[2] = static_cast<uint8_t>(17 * (x / 8));
      p[3] = y < 8 ? 255 : p[0];
    }
  }
  WriteImage(dir / "ramp.0000.png", ramp);
  const std::string src = dir / "ramp.%04d.png";
  struct Case {
    const char* output;
    std::vector<std::string> args;
    const char* pix_fmt;  // as the decoder hands it out
    int stored_bits;      // in the file
  };
  for (const char* bits : {"8", "16", "32"}) {
    const bool deep = std::strcmp(bits, "8") != 0;
    const Case cases[] = {
        {"p4444.mov", {}, "yuva444p12le", 10},
        {"p4444xq.mov", {"--prores", "4444xq"}, "yuva444p12le", 10},
        {"p422hq.mov", {"--alpha", "drop"}, "yuv422p10le", 10},
        {"h264.mp4", {"--crf", "0", "--preset", "ultrafast"}, "yuv420p", 8},
        {"h265.mkv",
         {"--codec", "h265", "--crf", "0", "--preset", "ultrafast"},
         deep ? "yuv420p10le" : "yuv420p",
         deep ? 10 : 8},
        {"ffv1.mkv", {}, deep ? "gbrap16le" : "bgra", deep ? 16 : 8},
        {"ffv1rgb.mkv", {"--alpha", "drop"}, deep ? "gbrp16le" : "bgr0", deep ? 16 : 8},
        {"raw.nut", {}, deep ? "rgba64le" : "rgba", deep ? 16 : 8},
        {"rawrgb.nut", {"--alpha", "drop"}, deep ? "rgb48le" : "rgb24", deep ? 16 : 8},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("--bits ") + bits + " -> " + c.output);
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--bits", bits, "-y"});
      const RunResult r = Zelvane(Args(src, dir / c.output, args));
      ASSERT_EQ(r.code, 0) << r.err;
      ASSERT_EQ(Probe(dir / c.output, "stream=pix_fmt"), c.pix_fmt);
      const Samples s = SamplesOf(c.pix_fmt);
      const std::vector<uint8_t> data = Decode(dir / c.output, c.pix_fmt, "-frames:v 1");
      const size_t bytes = s.bits > 8 ? 2 : 1;
      const size_t pixels = static_cast<size_t>(kW) * kH;
      ASSERT_GE(data.size(), pixels * bytes * (s.yuv ? 1 : static_cast<size_t>(s.channels)));
      auto sample = [&](size_t pixel, int channel) {
        const size_t index = s.planar ? static_cast<size_t>(channel) * pixels + pixel
                                      : pixel * static_cast<size_t>(s.channels) + static_cast<size_t>(channel);
        return bytes == 1 ? data[index] : data[2 * index] | (data[2 * index + 1] << 8);
      };
      const double full = std::ldexp(1.0, s.bits) - 1;
      const double stored_full = std::ldexp(1.0, c.stored_bits) - 1;
      const double colour_step = s.yuv ? 1.0 / (219.0 * std::ldexp(1.0, c.stored_bits - 8)) : 1.0 / stored_full;
      for (int k = 0; k < 16; ++k) {
        const double level = 17.0 * k / 255.0;
        const double tolerance = k == 0 || k == 15 ? 1e-9 : 1.5;
        for (int y : {4, 12}) {
          const size_t pixel = static_cast<size_t>(y) * kW + static_cast<size_t>(8 * k + 4);
          const double code = sample(pixel, s.colour);
          const double colour = s.yuv ? (code / std::ldexp(1.0, s.bits - 8) - 16.0) / 219.0 : code / full;
          EXPECT_LE(std::abs(colour - level), tolerance * colour_step) << "level " << k << " row " << y << ": " << code;
          if (s.alpha < 0) continue;
          const double opacity = sample(pixel, s.alpha) / full;
          const double alpha = y < 8 ? 1.0 : level;
          EXPECT_LE(std::abs(opacity - alpha), (y < 8 ? 1e-9 : tolerance) / stored_full)
              << "level " << k << " row " << y << ": alpha " << sample(pixel, s.alpha);
        }
      }
    }
  }
}

// A one-frame sequence of w x h: opaque grey RGB (made by oiiotool), or with `alpha` the test
// picture (RGBA).
std::string Still(const TestDir& dir, const std::string& name, int w, int h, bool alpha = false) {
  const std::string first = dir / (name + ".0000.png");
  if (alpha) {
    WriteImage(first, Picture(SampleType::kU8, 0, w, h));
  } else {
    Shell("oiiotool --pattern constant:color=0.5,0.5,0.5 " + std::to_string(w) + "x" + std::to_string(h) +
          " 3 -d uint8 -o " + Quote(first));
  }
  return dir / (name + ".%04d.png");
}

TEST(MovieWriter, ChoosesCodecProfileAndAlpha) {
  TestDir dir;
  const std::string opaque = Still(dir, "opaque", 32, 24);
  const std::string straight = Still(dir, "alpha", 32, 24, true);
  struct Case {
    const std::string* input;
    const char* output;
    std::vector<std::string> args;
    const char* stream;  // codec_name|profile|pix_fmt as ffprobe reads them; "" when refused
    const char* told;    // in the render's report (or its error)
  } cases[] = {
      {&opaque, "a.mov", {}, "prores|HQ|yuv422p10le", "without alpha (the footage has none"},
      {&straight, "b.mov", {}, "prores|4444|yuva444p12le", "ProRes 4444 10-bit with alpha"},
      {&straight, "c.mov", {"--alpha", "drop"}, "prores|HQ|yuv422p10le", "without alpha (--alpha drop)"},
      {&opaque, "d.mov", {"--alpha", "keep"}, "prores|4444|yuva444p12le", "with alpha"},
      {&straight, "e.mov", {"--prores", "422"}, "prores|Standard|yuv422p10le", "ProRes 422 has no alpha channel"},
      {&straight, "f.mov", {"--prores", "4444xq"}, "prores|XQ|yuva444p12le", "ProRes 4444 XQ"},
      {&opaque, "g.mov", {"--codec", "h264"}, "h264|High|yuv420p", "H.264 8-bit 4:2:0"},
      {&opaque, "h.mp4", {"--crf", "30", "--preset", "veryfast"}, "h264|High|yuv420p", "H.264"},
      {&straight, "i.mp4", {"--codec", "h265"}, "hevc|Main|yuv420p", "H.265 has no alpha channel"},
      {&straight, "j.mkv", {}, "ffv1|unknown|bgra", "FFV1 8-bit RGBA"},
      {&opaque, "k.mkv", {}, "ffv1|unknown|bgr0", "FFV1 8-bit RGB,"},
      {&opaque, "l.nut", {}, "rawvideo|unknown|rgb24", "uncompressed 8-bit RGB"},
      {&opaque, "m.mp4", {"--codec", "ffv1"}, "", ".mp4 takes the codecs h264, h265, not 'ffv1'"},
      {&opaque, "n.mov", {"--codec", "h264", "--prores", "422"}, "", "--prores is for ProRes"},
      {&opaque, "o.mov", {"--crf", "20"}, "", "--crf and --preset are for H.264 and H.265"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const RunResult r = RunTelling(*c.input, dir / c.output, c.args);
    EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
    if (*c.stream == '\0') {
      EXPECT_NE(r.code, 0);
      continue;
    }
    ASSERT_EQ(r.code, 0) << r.err;
    std::string stream = Probe(dir / c.output, "stream=codec_name,profile,pix_fmt");
    std::replace(stream.begin(), stream.end(), '\n', '|');
    EXPECT_EQ(stream, c.stream);
  }
  // The crf and preset reach the encoder (x264 records its settings in the stream).
  const std::string h264 = Shell("strings " + Quote(dir / "h.mp4"));
  EXPECT_NE(h264.find("crf=30.0"), std::string::npos);
  EXPECT_NE(h264.find("subme=2"), std::string::npos);  // veryfast's
}

TEST(MovieWriter, ChecksFrameSizesUpFront) {
  TestDir dir;
  struct Case {
    int width, height;
    const char* output;
    std::vector<std::string> args;
    const char* size;  // as written ("" when refused)
    const char* told;  // in the report or the error
  } cases[] = {
      {1, 7, "a.mkv", {}, "1x7", ""},  // FFV1 slices: a frame one pixel wide is one slice
      {7, 1, "b.mkv", {}, "7x1", ""},
      {1, 1, "c.mov", {}, "1x1", ""},
      {3, 5, "d.mov", {"--prores", "422"}, "3x5", ""},
      {33, 17, "e.mp4", {}, "34x18", "frames are padded to 34x18"},
      {1, 1, "f.mp4", {}, "2x2", "padded to 2x2"},
      {33, 17, "g.mkv", {"--codec", "h265"}, "34x18", "padded to 34x18"},
      {8, 8, "h.mp4", {"--codec", "h265"}, "", "H.265 needs frames of at least 16x16 (these are 8x8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string input = Still(dir, c.output, c.width, c.height);
    const RunResult r = RunTelling(input, dir / c.output, c.args);
    EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
    if (*c.size == '\0') {
      EXPECT_NE(r.code, 0);
      EXPECT_EQ(r.err.find("implemented"), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(r.code, 0) << r.err;
    std::string size = Probe(dir / c.output, "stream=width,height");
    std::replace(size.begin(), size.end(), '\n', 'x');
    EXPECT_EQ(size, c.size);
  }
}

// Narrow H.265 frames: x265's lookahead writes past its arrays for frames up to 48 pixels wide, so
// the program runs apart from the test (a corrupted heap ends it) and ffmpeg reads every frame back.
TEST(MovieWriter, EncodesNarrowH265Frames) {
  TestDir dir;
  const std::string program = std::filesystem::absolute(ZELVANE_TOOL_FILE).string();
  for (const char* size : {"40x24", "33x24", "16x64", "48x16"}) {
    SCOPED_TRACE(size);
    const std::string input = dir / (std::string(size) + ".mkv");
    const std::string output = dir / (std::string(size) + ".h265.mkv");
    Ffmpeg("-f lavfi -i testsrc=s=" + std::string(size) + ":r=24 -frames:v 8 -c:v ffv1", input);
    Shell(program + " render " + Quote(input) + " " + Quote(output) + " --codec h265 -q --module " + ModuleFile());
    EXPECT_EQ(Probe(output, "stream=nb_read_frames", "v:0 -count_frames"), "8");
  }
}

// Footage with what a movie output keeps: `seconds` at 24 fps of 16:15 pixels, timecode 01:00:10:00, a
// title, and two tones at 48 kHz (`audio`: their codec options).
std::string KeepsClip(const TestDir& dir, const std::string& name, const std::string& audio, int seconds = 1) {
  const std::string d = ":d=" + std::to_string(seconds);
  Ffmpeg("-f lavfi -i testsrc2=s=32x24:r=24" + d + " -f lavfi -i sine=f=440:r=48000" + d +
             " -f lavfi -i sine=f=660:r=48000" + d +
             " -map 0:v -map 1:a -map 2:a -vf setsar=16/15 -timecode 01:00:10:00 -metadata title=Shot -c:v prores_ks " +
             audio,
         dir / name);
  return dir / name;
}

TEST(MovieWriter, CarriesTimecodeAspectAndTitleOver) {
  TestDir dir;
  const std::string src = KeepsClip(dir, "src.mov", "-c:a pcm_s16le");
  for (const char* ext : {"mov", "mp4", "mkv", "nut"}) {
    for (const bool chunk : {false, true}) {
      const std::string out = dir / (std::string(chunk ? "chunk." : "whole.") + ext);
      SCOPED_TRACE(out);
      std::vector<std::string> args = {"render", src, out, "-q"};
      if (chunk) args.insert(args.end(), {"--frames", "6-17"});
      const RunResult r = Zelvane(args);
      ASSERT_EQ(r.code, 0) << r.err;
      const std::string tags = Shell("ffprobe -v error -show_entries format_tags:stream_tags -of flat " + Quote(out));
      EXPECT_NE(tags.find(chunk ? "=\"01:00:10:06\"" : "=\"01:00:10:00\""), std::string::npos) << tags;
      EXPECT_NE(tags.find("title=\"Shot\""), std::string::npos) << tags;
      EXPECT_EQ(tags.find("Lavf5"), std::string::npos) << tags;  // no library versions
      EXPECT_EQ(Probe(out, "stream=sample_aspect_ratio"), "16:15");
    }
  }
}

// A tone's samples as ffmpeg decodes them (audio stream `stream`, 16-bit mono).
std::vector<int16_t> Tone(const std::string& path, int stream = 0) {
  const std::string bytes =
      Shell("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:a:" + std::to_string(stream) + " -f s16le -ac 1 -");
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

TEST(MovieWriter, CarriesAudioOverCutToTheRenderedFrames) {
  TestDir dir;
  const std::string pcm = KeepsClip(dir, "pcm.mov", "-c:a pcm_s16le");
  const std::string aac = KeepsClip(dir, "aac.mov", "-c:a aac");
  const std::string longer = KeepsClip(dir, "pcm2.mov", "-c:a pcm_s16le", 2);  // chunks past 1 s seek
  // Codecs the codec lists of .mov and .mp4 name but their muxers refuse.
  const std::string flac = KeepsClip(dir, "flac.mkv", "-c:a flac");
  const std::string opus = KeepsClip(dir, "opus.mkv", "-c:a libopus");
  // Matroska's timestamps are whole milliseconds: 1024 samples at 48 kHz are stamped 21 or 22 ms apart.
  const std::string coarse = KeepsClip(dir, "pcm.mkv", "-c:a pcm_s16le");
  struct Case {
    const std::string* input;
    const char* output;
    std::vector<std::string> args;
    const char* codec;       // of both audio streams; "" for none
    int64_t first, samples;  // the source samples they hold
    bool exact;              // sample for sample
  } cases[] = {
      {&pcm, "a.mov", {}, "pcm_s16le", 0, 48000, true},
      {&pcm, "b.mkv", {"--frames", "6-17"}, "pcm_s16le", 12000, 24000, true},
      {&pcm, "c.nut", {"--frames", "12-23"}, "pcm_s16le", 24000, 24000, true},
      {&pcm, "d.mp4", {"--frames", "6-17"}, "aac", 12000, 24000, false},
      {&aac, "e.mkv", {}, "aac", 0, 48000, false},
      {&aac, "f.mov", {"--frames", "6-17"}, "aac", 12000, 24000, false},
      {&pcm, "g.mov", {"--no-audio"}, "", 0, 0, false},
      {&longer, "h.mov", {"--frames", "36-47"}, "pcm_s16le", 72000, 24000, true},
      {&flac, "i.mov", {"--frames", "6-17"}, "pcm_s16le", 12000, 24000, true},
      {&flac, "j.mp4", {}, "aac", 0, 48000, false},
      {&opus, "k.mov", {}, "pcm_s24le", 0, 48000, false},
      {&coarse, "l.mov", {}, "pcm_s16le", 0, 48000, true},
      {&coarse, "m.nut", {"--frames", "6-17"}, "pcm_s16le", 12000, 24000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const RunResult r = RunTelling(*c.input, dir / c.output, c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    if (*c.codec == '\0') {
      EXPECT_EQ(Probe(dir / c.output, "stream=codec_type", "a"), "");
      EXPECT_EQ(r.err.find("audio"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_NE(r.err.find("note: audio: "), std::string::npos) << r.err;
    EXPECT_EQ(Probe(dir / c.output, "stream=codec_name", "a"), std::string(c.codec) + "\n" + c.codec);
    for (int stream : {0, 1}) {
      const std::vector<int16_t> got = Tone(dir / c.output, stream);
      // Compressed audio keeps whole packets (1024 samples) and its encoder's padding.
      EXPECT_NEAR(static_cast<double>(got.size()), static_cast<double>(c.samples), c.exact ? 0 : 1100);
      if (!c.exact || stream == 1) continue;
      ASSERT_EQ(got.size(), static_cast<size_t>(c.samples));
      const std::vector<int16_t> tone = Tone(*c.input);
      ASSERT_GE(tone.size(), static_cast<size_t>(c.first + c.samples));
      EXPECT_TRUE(std::equal(got.begin(), got.end(), tone.begin() + c.first));
    }
  }
  // To an image sequence, and retimed by --source-fps (the audio would drift from the video): left
  // out, and said once.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"render", pcm, dir / "seq.%04d.png", "--frames", "0-1"},
        {"render", pcm, dir / "retimed.mov", "--source-fps", "25"}}) {
    const RunResult r = Zelvane(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("note: the footage's audio is not written ("), std::string::npos) << r.err;
  }
  EXPECT_EQ(Probe(dir / "retimed.mov", "stream=codec_type", "a"), "");
}

// ffprobe's whole account of a movie's streams (and of its first frame, with `frames`).
std::string Streams(const std::string& path, bool frames = false) {
  return Shell("ffprobe -v error -show_streams " + std::string(frames ? "-show_frames -read_intervals %+#1 " : "") +
               Quote(path));
}

// The display matrix, HDR10's side data and the field order, as phones, grading and broadcast hand
// them over: kept where the output's codec or container has a place for them, else named in a note;
// the render line says what is kept.
TEST(MovieWriter, CarriesRotationHdrAndFieldOrder) {
  TestDir dir;
  const std::string plain = dir / "plain.mp4", rotated = dir / "rotated.mp4";
  Ffmpeg("-f lavfi -i testsrc2=s=64x48:r=24:d=0.5 -c:v libx264", plain);
  Ffmpeg("-i " + Quote(plain) + " -c copy -metadata:s:v:0 rotate=90", rotated);  // a phone's display matrix
  const std::string hdr = dir / "pq.mp4";
  Ffmpeg(
      "-f lavfi -i gradients=s=64x48:r=24:d=0.5:nb_colors=3:c0=0xe02020:c1=0x20e020:c2=0x2020e0:x0=0:y0=0:x1=63:y1=47 "
      "-c:v libx265 -pix_fmt yuv420p10le -color_primaries bt2020 "
      "-color_trc smpte2084 -colorspace bt2020nc -x265-params log-level=none:master-display="
      "'G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)':max-cll=1000,400",
      hdr);
  const std::string interlaced = dir / "interlaced.mp4";
  Ffmpeg("-f lavfi -i testsrc2=s=64x48:r=25:d=0.4 -vf setfield=tff -c:v libx264 -flags +ilme+ildct -top 1", interlaced);
  const std::string bottom_first = dir / "bottom_first.mov";
  Ffmpeg("-f lavfi -i testsrc2=s=64x48:r=25:d=0.4 -vf setfield=bff -c:v libx264 -flags +ilme+ildct -x264-params bff=1",
         bottom_first);
  // The side data's values, as ffprobe gives them (ratios, reduced in Matroska, which stores decimals).
  const std::pair<const char*, double> kSideData[] = {
      {"red_x", 0.68},         {"green_y", 0.69},     {"white_point_x", 0.3127}, {"max_luminance", 1000},
      {"min_luminance", 1e-4}, {"max_content", 1000}, {"max_average", 400}};
  auto value = [](const std::string& text, const char* key) {  // of the first "key=a/b" or "key=a"
    const std::string field = std::string("\n") + key + "=";
    const size_t at = text.find(field);
    if (at == std::string::npos) return -1.0;
    const std::string v = text.substr(at + field.size(), text.find('\n', at + 1) - at - field.size());
    const size_t slash = v.find('/');
    return slash == std::string::npos ? std::stod(v) : std::stod(v.substr(0, slash)) / std::stod(v.substr(slash + 1));
  };
  struct Case {
    const std::string* input;
    const char* output;
    std::vector<std::string> args;
    std::vector<std::string> in_streams;     // ffprobe -show_streams says each
    std::vector<std::string> in_line;        // the render's report says each (its footage and output lines, notes)
    bool frame_side_data = false;            // the HDR side data in the first frame too (H.265's messages)
    std::vector<std::string> in_frame = {};  // ffprobe -show_frames says each of the first frame
  } cases[] = {
      {&rotated,
       "rot.mov",
       {},
       {"rotation=90"},
       {"display rotation 90\u00b0", "(ProRes 422 HQ 10-bit, no alpha, display rotation 90\u00b0)"}},
      {&rotated, "rot.mp4", {}, {"rotation=90"}, {"no alpha, display rotation 90\u00b0)"}},
      {&rotated, "rot.mkv", {}, {}, {"note: the footage's display rotation 90\u00b0 is not kept: .mkv"}},
      {&rotated,
       "rot.%02d.png",
       {"--frames", "0-1"},
       {},
       {"note: the footage's display rotation 90\u00b0 is not applied"}},
      {&hdr,
       "hdr.mp4",
       {},
       {"codec_name=hevc", "pix_fmt=yuv420p10le", "color_space=bt2020nc", "color_transfer=smpte2084"},
       {"HDR metadata (mastering display, content light)", "note: PQ footage: written as H.265 10-bit",
        "HDR10 metadata)"},
       true},
      {&hdr,
       "hdr.mov",
       {},
       {"codec_name=prores", "color_space=bt2020nc", "color_primaries=bt2020"},
       {"HDR10 metadata)"}},
      {&hdr, "hdr.mkv", {}, {"codec_name=ffv1", "color_space=gbr", "color_transfer=smpte2084"}, {"HDR10 metadata)"}},
      {&hdr,
       "hdr8.mp4",
       {"--codec", "h264"},
       {"pix_fmt=yuv420p", "color_space=bt2020nc"},
       {"note: PQ footage written in 8 bits (H.264 8-bit 4:2:0): it will band; --codec h265 keeps 10 bits"}},
      {&hdr,
       "hdr8.mov",
       {"--bits", "8"},
       {"codec_name=prores", "color_transfer=smpte2084"},
       {"note: PQ footage blended in 8 bits (--bits 8): it will band, though written in ProRes 422 HQ 10-bit;"}},
      {&hdr,
       "hdr8.h265.mp4",
       {"--bits", "8"},
       {"pix_fmt=yuv420p10le", "color_transfer=smpte2084"},
       {"note: PQ footage: written as H.265 10-bit",
        "note: PQ footage blended in 8 bits (--bits 8): it will band, though written in H.265 10-bit 4:2:0;"}},
      {&hdr,
       "hdr8.mkv",
       {"--bits", "8"},
       {"codec_name=ffv1", "color_transfer=smpte2084"},
       {"note: PQ footage written in 8 bits (FFV1 8-bit RGB, lossless): it will band; 16-bit frames (--bits 16) keep "
        "it"}},
      {&hdr, "hdr.nut", {}, {}, {"note: the footage's HDR10 metadata (mastering display, content light) is not kept"}},
      {&interlaced,
       "int.mp4",
       {},
       {"field_order=tt"},
       {"interlaced (top field first; blended as whole frames)", "no alpha, interlaced top field first)"},
       false,
       {"interlaced_frame=1", "top_field_first=1"}},
      {&bottom_first,
       "bff.mp4",
       {},
       {"field_order=bb"},
       {"interlaced (bottom field first; blended as whole frames)", "no alpha, interlaced bottom field first)"},
       false,
       {"interlaced_frame=1", "top_field_first=0"}},
      {&bottom_first,
       "bff.h264.mov",
       {"--codec", "h264"},
       {"field_order=bb"},
       {"no alpha, interlaced bottom field first)"},
       false,
       {"interlaced_frame=1", "top_field_first=0"}},
      {&bottom_first,
       "bff.mov",
       {},
       {"field_order=bt"},
       {"no alpha, interlaced bottom field first)"},
       false,
       {"interlaced_frame=1", "top_field_first=0"}},
      {&interlaced, "int.mov", {}, {"field_order=tb"}, {"no alpha, interlaced top field first)"}},
      {&interlaced, "int.mkv", {}, {"field_order=tb"}, {"lossless, no alpha, interlaced top field first)"}},
      {&interlaced, "h265.mp4", {"--codec", "h265"}, {"field_order=tb"}, {"no alpha, interlaced top field first)"}},
      {&interlaced,
       "int.nut",
       {},
       {},
       {"note: the footage is interlaced (top field first): .nut with uncompressed has no place"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const RunResult r = RunTelling(*c.input, dir / c.output, c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const std::string& text : c.in_line) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    if (std::string(c.output).find('%') != std::string::npos) continue;
    const std::string streams = Streams(dir / c.output);
    for (const std::string& text : c.in_streams)
      EXPECT_NE(streams.find(text), std::string::npos) << text << "\n" << streams;
    if (c.input == &hdr && std::string(c.output) != "hdr.nut") {
      for (const auto& [key, expected] : kSideData) EXPECT_NEAR(value(streams, key), expected, expected * 1e-6) << key;
      if (c.frame_side_data) {  // H.265's own messages
        const std::string frames = Streams(dir / c.output, true);
        const std::string first = frames.substr(frames.find("[FRAME]"));
        for (const auto& [key, expected] : kSideData) EXPECT_NEAR(value(first, key), expected, expected * 1e-6) << key;
      }
    }
    if (!c.in_frame.empty()) {
      const std::string frames = Streams(dir / c.output, true);
      const std::string first = frames.substr(frames.find("[FRAME]"));
      for (const std::string& text : c.in_frame)
        EXPECT_NE(first.find(text), std::string::npos) << text << "\n" << first;
    }
    if (c.input == &interlaced && std::string(c.output) == "int.nut") {
      EXPECT_EQ(streams.find("field_order=t"), std::string::npos) << streams;
    }
  }
  // The matrix the output is tagged with is the one its pixels were made with: decoded by ffmpeg
  // through the tags, the output shows the footage's colours.
  // (Decoded through BT.709's matrix instead, the H.265 output is 4.2 codes off on average.)
  for (const auto& [output, mean] :
       {std::pair<const char*, double>{"hdr.mp4", 2.5}, {"hdr.mov", 2.5}, {"hdr8.mp4", 3.0}}) {
    SCOPED_TRACE(output);
    EXPECT_LE(Compare(Decode(hdr, "rgb24"), Decode(dir / output, "rgb24")).mean, mean);
  }
}

// Interlaced footage to 4:2:0: each field's chroma is its own. Fields of two colours (red rows
// over blue ones) keep their colours in the chroma rows of their field, as a decoder of fields reads
// them; frames subsampled as a whole would give every chroma row the mixture.
TEST(MovieWriter, SubsamplesTheChromaOfEachFieldOnItsOwn) {
  TestDir dir;
  const std::string src = dir / "fields.mkv";
  Ffmpeg(
      "-f lavfi -i 'color=s=32x24:r=25:d=0.2,format=rgb24,geq=r=255-255*(Y-2*floor(Y/2)):g=0:"
      "b=255*(Y-2*floor(Y/2))' -vf setfield=tff -c:v ffv1 -pix_fmt bgr0 -flags +ilme+ildct",
      src);
  for (const char* output : {"fields.mp4", "fields.h265.mkv"}) {
    SCOPED_TRACE(output);
    std::vector<std::string> extra;
    if (std::string(output) == "fields.h265.mkv") extra = {"--codec", "h265"};
    ASSERT_EQ(Zelvane(Args(src, dir / output, extra)).code, 0);
    const std::vector<uint8_t> planes = Decode(dir / output, "yuv420p", "-frames:v 1");
    ASSERT_EQ(planes.size(), 32u * 24 * 3 / 2);
    const uint8_t* cr = planes.data() + 32 * 24 + 16 * 12;  // 16x12 samples
    for (int row = 0; row < 12; ++row) {
      SCOPED_TRACE(row);
      const int sample = cr[row * 16 + 8];
      // Red's Cr is 240, blue's 118, their mixture 179.
      if (row % 2 == 0) {
        EXPECT_GT(sample, 220);
      } else {
        EXPECT_LT(sample, 140);
      }
    }
  }
}

// A movie of two video streams: the render line names the one rendered, and --stream picks another;
// a cover picture is named as left out.
TEST(MovieWriter, NamesTheVideoStreamRenderedAndTakesAnother) {
  TestDir dir;
  const std::string two = dir / "two.mkv";
  Ffmpeg(
      "-f lavfi -i testsrc2=s=32x24:r=24:d=0.25 -f lavfi -i color=c=0x3060c0:s=32x24:r=24:d=0.25 -map 0 -map 1 "
      "-c:v ffv1 -pix_fmt bgr0",
      two);
  const RunResult first = RunTelling(two, dir / "first.mkv", {});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.err.find(", video stream 0 of 2 rendered (--stream N for another)"), std::string::npos) << first.err;
  const RunResult second = Zelvane(Args(two, dir / "second.mkv", {"--stream", "1"}));
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(Decode(dir / "second.mkv", "rgba") == Decode(two, "rgba", "-map 0:v:1"));
  const RunResult none = Zelvane(Args(two, dir / "none.mkv", {"--stream", "2"}));
  EXPECT_NE(none.code, 0);
  EXPECT_NE(none.err.find("--stream 2: the movie has 2 video streams (0-1)"), std::string::npos) << none.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "none.mkv"));
  // A cover picture is no video stream to render: named as left out.
  const std::string cover = dir / "cover.mp4";
  Ffmpeg(
      "-f lavfi -i testsrc2=s=32x24:r=24:d=0.25 -f lavfi -i color=red:s=16x16:d=0.04 -map 0 -map 1 -c:v:0 libx264 "
      "-c:v:1 mjpeg -disposition:v:1 attached_pic",
      cover);
  const RunResult covered = RunTelling(cover, dir / "cover.mkv", {});
  ASSERT_EQ(covered.code, 0) << covered.err;
  EXPECT_EQ(covered.err.find("video stream 0 of"), std::string::npos) << covered.err;
  EXPECT_NE(covered.err.find("note: not carried over: the footage's attached picture stream 1 (mjpeg)"),
            std::string::npos)
      << covered.err;
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Subtitles and chapters, cut to the rendered frames: copied where the container takes the codec,
// text subtitles turned into one it takes; image sequences say they have no place for them.
TEST(MovieWriter, CarriesSubtitlesAndChapters) {
  TestDir dir;
  const std::string srt = dir / "words.srt", chapters = dir / "chapters.txt";
  WriteText(srt, "1\n00:00:00,100 --> 00:00:00,400\nHello\n\n2\n00:00:00,600 --> 00:00:00,900\nWorld\n");
  WriteText(chapters,
            ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=One\n[CHAPTER]\nTIMEBASE=1/"
            "1000\nSTART=500\nEND=1000\ntitle=Two\n");
  const std::string video = "-f lavfi -i testsrc2=s=32x24:r=24:d=1 -i " + Quote(srt) + " -i " + Quote(chapters) +
                            " -map 0 -map 1 -map_chapters 2 ";
  const std::string mkv = dir / "src.mkv", mp4 = dir / "src.mp4";
  Ffmpeg(video + "-c:v ffv1 -c:s srt -attach " + Quote(srt) + " -metadata:s:t mimetype=text/plain", mkv);
  Ffmpeg(video + "-c:v libx264 -c:s mov_text", mp4);
  const std::string whole = "1\n00:00:00,100 --> 00:00:00,400\nHello\n\n2\n00:00:00,600 --> 00:00:00,900\nWorld\n\n";
  const std::string both = "0.000000,0.500000,One\n0.500000,1.000000,Two\n";
  struct Case {
    const std::string* input;
    const char* output;
    std::vector<std::string> args;
    const char* codec;  // of the output's subtitles
    std::string text;   // as ffmpeg converts them to SubRip
    std::string chapters;
    const char* note;
  } cases[] = {
      {&mkv, "a.mkv", {}, "subrip", whole, both, "note: subtitles: subrip copied"},
      {&mkv, "b.mp4", {}, "mov_text", whole, both, "note: subtitles: subrip as mov_text"},
      {&mp4, "c.mkv", {}, "subrip", whole, both, "note: subtitles: mov_text as subrip"},
      {&mp4, "d.mov", {}, "mov_text", whole, both, "note: subtitles: mov_text copied"},
      {&mkv, "e.nut", {}, "", "", both, "note: subtitles left out: subrip (.nut keeps no subtitle's duration)"},
      {&mkv,
       "f.mkv",
       {"--frames", "6-17"},  // 0.25 s to 0.75 s
       "subrip",
       "1\n00:00:00,000 --> 00:00:00,150\nHello\n\n2\n00:00:00,350 --> 00:00:00,500\nWorld\n\n",
       "0.000000,0.250000,One\n0.250000,0.500000,Two\n",
       "note: chapters: 2 of 2 kept"},
      {&mp4,
       "g.mp4",
       {"--frames", "0-5"},
       "mov_text",
       "1\n00:00:00,100 --> 00:00:00,250\nHello\n\n",
       "0.000000,0.250000,One\n",
       "note: chapters: 1 of 2 kept (the others lie outside the rendered frames)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const RunResult r = RunTelling(*c.input, dir / c.output, c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", 1 subtitle stream, 2 chapters"), std::string::npos) << r.err;
    if (c.input == &mkv) {
      EXPECT_NE(r.err.find("note: not carried over: the footage's attachment stream 2 (words.srt)"), std::string::npos)
          << r.err;
    }
    EXPECT_EQ(Probe(dir / c.output, "stream=codec_name", "s"), c.codec);
    if (*c.codec != '\0') {
      EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + Quote(dir / c.output) + " -map 0:s -f srt -"), c.text);
    }
    EXPECT_EQ(Shell("ffprobe -v error -show_entries chapter=start_time,end_time:chapter_tags=title -of csv=p=0 " +
                    Quote(dir / c.output)),
              c.chapters);
  }
  const RunResult r = Zelvane({"render", mkv, dir / "seq.%02d.png", "--frames", "0-1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("note: the footage's subtitles and chapters are not written"), std::string::npos) << r.err;
}

// Two renders give the same bytes, and chunks the same frames as one whole render.
TEST(MovieWriter, WritesTheSameBytesEveryTimeAndChunksMatchTheWhole) {
  TestDir dir;
  const std::string src = KeepsClip(dir, "src.mov", "-c:a pcm_s16le");  // AAC encoded for .mp4
  auto frames = [&](const std::string& path) {
    std::vector<std::string> hashes;
    const std::string text = Shell("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:v -c copy -f framemd5 -");
    size_t at = 0;
    while ((at = text.find('\n', at)) != std::string::npos) {
      const size_t next = text.find('\n', at + 1);
      const std::string line = text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
      if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
      at = next == std::string::npos ? text.size() : next;
      if (next == std::string::npos) break;
    }
    return hashes;
  };
  for (const char* ext : {"mov", "mkv", "mp4", "nut"}) {
    SCOPED_TRACE(ext);
    const std::string one = dir / (std::string("one.") + ext), two = dir / (std::string("two.") + ext);
    ASSERT_EQ(Zelvane({"render", src, one, "-q"}).code, 0);
    ASSERT_EQ(Zelvane({"render", src, two, "-q"}).code, 0);
    EXPECT_TRUE(FileBytes(one) == FileBytes(two));
    if (std::strcmp(ext, "mp4") == 0) {  // H.265 too, on its frame threads and worker pool
      ASSERT_EQ(Zelvane({"render", src, one, "-q", "-y", "--codec", "h265"}).code, 0);
      ASSERT_EQ(Zelvane({"render", src, two, "-q", "-y", "--codec", "h265"}).code, 0);
      EXPECT_TRUE(FileBytes(one) == FileBytes(two));
    }
    if (std::strcmp(ext, "mov") != 0 && std::strcmp(ext, "mkv") != 0) continue;  // intra-frame codecs
    // Each frame is encoded on its own: the encoder's thread count changes nothing.
    ASSERT_EQ(Zelvane({"render", src, two, "-q", "-y", "--encoder-threads", "1"}).code, 0);
    EXPECT_TRUE(FileBytes(one) == FileBytes(two));
    const std::string a = dir / (std::string("a.") + ext), b = dir / (std::string("b.") + ext);
    ASSERT_EQ(Zelvane({"render", src, a, "-q", "--frames", "0-9"}).code, 0);
    ASSERT_EQ(Zelvane({"render", src, b, "-q", "--frames", "10-23"}).code, 0);
    std::vector<std::string> chunks = frames(a);
    const std::vector<std::string> rest = frames(b);
    chunks.insert(chunks.end(), rest.begin(), rest.end());
    EXPECT_EQ(chunks.size(), 24u);
    EXPECT_EQ(chunks, frames(one));
  }
}

}  // namespace
}  // namespace tooltest
