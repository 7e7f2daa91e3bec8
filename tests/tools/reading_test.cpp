// Reading footage made by ffmpeg and oiiotool as a person's footage is made: levels and ranges at
// every bit depth into every host depth, odd-sized 4:2:0, transfer curves for linear light,
// timestamps that start late or vary, missing and damaged frames, names with percent signs, and
// what a movie carries besides its pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "footage/error.h"
#include "footage/image.h"
#include "footage/reader.h"
#include "footage/sequence.h"
#include "tests/tools/support.h"

namespace tooltest {
namespace {

using footage::Image;
using footage::SampleType;
using minihost::Depth;

const std::string kFfmpeg = "ffmpeg -v error -y ";

// A channel of a world pixel on the depth's own scale, as a fraction of full scale.
double Fraction(const minihost::World& world, int x, int y, int channel) {
  switch (world.depth()) {
    case Depth::k8: {
      const PF_Pixel8& p = world.At<PF_Pixel8>(x, y);
      const A_u_char v[4] = {p.red, p.green, p.blue, p.alpha};
      return v[channel] / 255.0;
    }
    case Depth::k16: {
      const PF_Pixel16& p = world.At<PF_Pixel16>(x, y);
      const uint16_t v[4] = {p.red, p.green, p.blue, p.alpha};
      return v[channel] / 32768.0;
    }
    case Depth::kFloat: {
      const PF_PixelFloat& p = world.At<PF_PixelFloat>(x, y);
      const float v[4] = {p.red, p.green, p.blue, p.alpha};
      return v[channel];
    }
  }
  return 0;
}

double FullScale(Depth d) { return d == Depth::k8 ? 255.0 : d == Depth::k16 ? 32768.0 : 1.0; }

// ---- Levels -------------------------------------------------------------------------------------
// A ramp through every code value of a file's depth (grey, neutral chroma) read into every host
// depth: black is 0 and white full scale exactly, each value within one step of the host's depth
// of its exact level, super-whites clipped at white and not before.
TEST(Levels, EveryCodeValueOfEveryDepthAndRangeLandsOnItsLevel) {
  TestDir dir;
  struct Case {
    const char* name;
    std::string make;  // writes the ramp, `size` pixels square: code value = x + size * y
    int size;
    int bits;
    bool limited;
  } cases[] = {
      {"y8-limited.mkv", "format=yuv420p,geq=lum='X+16*Y':cb=128:cr=128 -color_range tv -c:v ffv1", 16, 8, true},
      {"y8-full.mkv", "format=yuv444p,geq=lum='X+16*Y':cb=128:cr=128 -color_range pc -c:v ffv1", 16, 8, false},
      {"y10-limited.mkv", "format=yuv422p10le,geq=lum='X+32*Y':cb=512:cr=512 -color_range tv -c:v ffv1", 32, 10, true},
      {"y10-full.mkv", "format=yuv444p10le,geq=lum='X+32*Y':cb=512:cr=512 -color_range pc -c:v ffv1", 32, 10, false},
      {"y12-limited.mkv", "format=yuv444p12le,geq=lum='X+64*Y':cb=2048:cr=2048 -color_range tv -c:v ffv1", 64, 12,
       true},
      {"rgb16.0.png", "format=rgb48le,geq=r='X+256*Y':g='X+256*Y':b='X+256*Y' -frames:v 1", 256, 16, false},
      {"rgb10.0.dpx", "format=gbrp10le,geq=r='X+32*Y':g='X+32*Y':b='X+32*Y' -frames:v 1", 32, 10, false},
  };
  for (const Case& c : cases) {
    const std::string file = dir / c.name;
    const std::string size = std::to_string(c.size) + "x" + std::to_string(c.size);
    ASSERT_TRUE(Shell(kFfmpeg + "-f lavfi -i nullsrc=s=" + size + ":r=1:d=1 -vf " + c.make + " " + file));
    // Image files (name.0.ext) are read as a sequence of one.
    std::string name = c.name;
    const bool single = footage::IsImageExtension(footage::ExtensionOf(name));
    auto reader = footage::OpenFootage(single ? dir / name.replace(name.find(".0."), 3, ".%d.") : file);
    const Image image = *reader->Decode(0, nullptr);
    const double max = (1 << c.bits) - 1;
    const double black = c.limited ? 16 << (c.bits - 8) : 0;
    const double white = c.limited ? 235 << (c.bits - 8) : max;
    for (Depth depth : {Depth::k8, Depth::k16, Depth::kFloat}) {
      const auto world = footage::ToWorld(image, depth);
      // Within one step of the host's depth or of the reader's (8 bits for 8-bit files): the sum of
      // two roundings to nearest.
      const double step = std::max(1.0 / FullScale(depth), image.type == SampleType::kU8 ? 1 / 255.0 : 1 / 65535.0);
      int worse = 0;
      double previous = -1;
      for (int code = 0; code <= static_cast<int>(max); ++code) {
        const int x = code % c.size, y = code / c.size;
        const double got = Fraction(*world, x, y, 0);
        const double want = std::clamp((code - black) / (white - black), 0.0, 1.0);
        if (code == static_cast<int>(black)) {
          EXPECT_EQ(got, 0.0) << c.name << " black in " << minihost::Name(depth);
        }
        if (code == static_cast<int>(white)) {
          EXPECT_EQ(got, 1.0) << c.name << " white in " << minihost::Name(depth);
        }
        worse += std::fabs(got - want) > step || got < previous;
        previous = got;
        EXPECT_EQ(Fraction(*world, x, y, 1), got) << c.name << " code " << code;
        EXPECT_EQ(Fraction(*world, x, y, 3), 1.0) << c.name << " code " << code;
      }
      EXPECT_EQ(worse, 0) << c.name << " in " << minihost::Name(depth);
    }
  }
}

// An odd-sized 4:2:0 frame (641x361: chroma planes of 321x181) shows no colour drift across the
// frame. The planes are written directly, every plane a linear function of its position in the
// picture (chroma sited as MPEG sites it: with the left luma column, between two rows; geq truncates,
// so +0.5 rounds), so that the colour at every pixel is known; only each plane's own rounding to
// whole code values remains.
TEST(Levels, OddSizedChromaStaysInPlaceAcrossTheFrame) {
  TestDir dir;
  ASSERT_TRUE(
      Shell(kFfmpeg + "-f lavfi -i \"nullsrc=s=641x361:d=1,format=yuv420p,geq=lum='60.5+100*X/640+30*Y/360':" +
            "cb='98.5+60*2*X/640':cr='100.5+60*(2*Y+0.5)/360'\" -frames:v 1 -color_range tv -colorspace smpte170m " +
            "-c:v ffv1 " + dir / "odd.mkv"));
  const Image got = *footage::OpenFootage(dir / "odd.mkv")->Decode(0, nullptr);
  ASSERT_EQ(got.width, 641);
  ASSERT_EQ(got.height, 361);
  double worst = 0;
  int worst_x = 0;
  for (int y = 0; y < 361; ++y) {
    for (int x = 0; x < 641; ++x) {
      const double l = (60 + 100.0 * x / 640 + 30.0 * y / 360 - 16) / 219;
      const double u = (98 + 60.0 * x / 640 - 128) / 224, v = (100 + 60.0 * y / 360 - 128) / 224;
      const double rgb[3] = {l + 1.402 * v, l - 0.344136 * u - 0.714136 * v, l + 1.772 * u};  // BT.601
      for (int c = 0; c < 3; ++c) {
        const double d = std::fabs(got.Row<uint8_t>(y)[4 * x + c] - 255 * std::clamp(rgb[c], 0.0, 1.0));
        if (d > worst) worst = d, worst_x = x;
      }
    }
  }
  EXPECT_LE(worst, 2.5) << "at column " << worst_x;  // 0.58 (luma) + 1.0 (chroma) + 0.5 (output) at most
}

// ---- Time ---------------------------------------------------------------------------------------
// The source frame a decoded frame shows: each frame of these clips is one grey level, 16 + 2 n
// for its number n in the clip it was cut from (lossless H.264, limited range).
int SourceNumber(const Image& image) {
  const double y = image.Row<uint8_t>(0)[0] / 255.0 * 219 + 16;
  return static_cast<int>(std::lround((y - 16) / 2));
}

TEST(Timestamps, FrameZeroIsTheFirstFrameAndVariableRatesAreConformed) {
  TestDir dir;
  const std::string grey =
      kFfmpeg + "-f lavfi -i \"nullsrc=s=32x24:r=30:d=3,format=yuv420p,geq=lum='16+2*N':cb=128:cr=128";
  const std::string h264 = " -c:v libx264 -qp 0 -g 6 -color_range tv ";
  // VFR: frames 20-30 and 60-64 dropped, the others keeping their times.
  const std::string drop = ",select='not(between(n,20,30))*not(between(n,60,64))'\" -vsync vfr";
  ASSERT_TRUE(Shell(grey + "\"" + h264 + "-output_ts_offset 10 " + dir / "late.mkv"));
  ASSERT_TRUE(Shell(grey + "\"" + h264 + dir / "stream.ts"));
  ASSERT_TRUE(Shell(grey + drop + h264 + dir / "vfr.mp4"));
  ASSERT_TRUE(Shell(kFfmpeg + "-i " + dir / "vfr.mp4" + " -c copy " + dir / "vfr.mkv"));
  // Intra-only, indexed from the container's list of frames (frames of 128x96 RGBA, so that NUT
  // lists each): the same frames and times as the packets read one by one above.
  const std::string big =
      kFfmpeg + "-f lavfi -i \"nullsrc=s=128x96:r=30:d=3,format=yuv420p,geq=lum='16+2*N':cb=128:cr=128";
  const std::string raw = " -pix_fmt rgba -c:v rawvideo ", ffv1 = " -pix_fmt bgra -c:v ffv1 -g 1 ", png = " -c:v png ";
  for (const char* out : {"raw.mov", "raw.nut"}) ASSERT_TRUE(Shell(big + "\"" + raw + dir / out));
  ASSERT_TRUE(Shell(big + "\"" + ffv1 + dir / "ffv1.mkv"));
  ASSERT_TRUE(Shell(big + "\"" + png + dir / "png.mp4"));
  ASSERT_TRUE(Shell(big + drop + raw + dir / "vfr-raw.mov"));
  ASSERT_TRUE(Shell(big + drop + png + dir / "vfr-png.mp4"));
  struct Case {
    const char* name;
    bool conformed;
  } cases[] = {{"late.mkv", false},   {"stream.ts", false}, {"vfr.mp4", true},   {"vfr.mkv", true},
               {"raw.mov", false},    {"raw.nut", false},   {"ffv1.mkv", false}, {"png.mp4", false},
               {"vfr-raw.mov", true}, {"vfr-png.mp4", true}};
  for (const Case& c : cases) {
    auto reader = footage::OpenFootage(dir / c.name);
    EXPECT_EQ(reader->info().rate, (footage::Rational{30, 1})) << c.name;
    EXPECT_EQ(reader->info().frame_count, 90) << c.name;
    EXPECT_EQ(reader->info().conformed, c.conformed) << c.name;
    for (int64_t k = 0; k < reader->info().frame_count; ++k) {
      // On screen at k/30 s: frame k, or in a gap the last one before it.
      int want = static_cast<int>(k);
      if (c.conformed && k >= 20 && k <= 30) want = 19;
      if (c.conformed && k >= 60 && k <= 64) want = 59;
      ASSERT_EQ(SourceNumber(*reader->Decode(k, nullptr)), want) << c.name << " frame " << k;
    }
  }
  const RunResult r = Zelvane({"render", dir / "vfr.mp4", "/dev/null"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("variable frame rate: 74 frames conformed to 30 fps by their timestamps"), std::string::npos)
      << r.err;
}

// Clips whose frames carry their number n (0-999) in the picture: the left half's grey level is
// 16 + 4 (n mod 50), the right half's 16 + 4 (n / 50) (H.264 at a fine quantiser, limited range;
// 64x48, for x264 gives smaller frames no B-frames).
constexpr int kNumberedWidth = 64, kNumberedHeight = 48;
const std::string kNumbered =
    "nullsrc=s=64x48:r=24:d=6,format=yuv420p,geq=lum='16+4*if(lt(X,32),mod(N,50),floor(N/50))':cb=128:cr=128";

int NumberOf(int left, int right) {
  return static_cast<int>(std::lround((left - 16) / 4.0) + 50 * std::lround((right - 16) / 4.0));
}

// The frames FFmpeg's player shows, in order: each one's time (seconds) and number. Where the
// container gives frames no presentation times (AVI), they play one after another from 0 at 24 fps.
struct Shown {
  double time;
  int number;
};
std::vector<Shown> FramesFfmpegShows(const std::string& movie, const std::string& dir) {
  const std::string planes = dir + "/shown.yuv";
  std::string times;
  if (!Shell("ffmpeg -v error -y -i " + movie + " -fps_mode passthrough -vf scale=64:48:flags=neighbor -f rawvideo " +
             "-pix_fmt yuv420p " + planes) ||
      !Shell("ffprobe -v quiet -select_streams v -show_entries frame=pts_time -of csv=p=0 " + movie, &times)) {
    return {};
  }
  const std::vector<uint8_t> bytes = FileBytes(planes);
  constexpr size_t kFrame = kNumberedWidth * kNumberedHeight * 3 / 2;
  std::istringstream lines(times);
  std::vector<Shown> shown;
  bool timed = true;
  size_t at = 0;
  for (std::string line; at + kFrame <= bytes.size() && std::getline(lines, line);) {
    const bool time = !line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-');
    if (!time && line.rfind("N/A", 0) != 0) continue;  // side data
    timed = timed && time;
    shown.push_back({time ? std::stod(line) : 0, NumberOf(bytes[at], bytes[at + kNumberedWidth / 2])});
    at += kFrame;
  }
  EXPECT_EQ(shown.size() * kFrame, bytes.size()) << movie;
  for (size_t k = 0; k < shown.size() && !timed; ++k) shown[k].time = k / 24.0;
  return shown;
}

int NumberOf(const Image& image) {
  auto level = [&](int x) {
    const double red =
        image.type == SampleType::kU8 ? image.Row<uint8_t>(0)[4 * x] / 255.0 : image.Row<uint16_t>(0)[4 * x] / 65535.0;
    return red * 219 + 16;
  };
  return NumberOf(static_cast<int>(std::lround(level(0))), static_cast<int>(std::lround(level(image.width / 2))));
}

// Trimmed MP4 and MOV files (edit lists, as a stream copy from any editor writes them) start at the
// first frame presented after the edit and last as long as they play; streams with B-frames
// (presented after they are decoded) and open GOPs, in MPEG-TS as broadcast and cameras write it
// (the first presentation 1.48 s, the first decoding earlier) and in MP4. Each frame, sought in a
// random order, is the one FFmpeg's player has on screen at its time (a trim that cut B-frames
// off its end holds the frame before them, as a player does).
TEST(Timestamps, TrimmedAndReorderedMoviesReadAsFfmpegShowsThem) {
  TestDir dir;
  const std::string numbered = kFfmpeg + "-f lavfi -i \"" + kNumbered + "\" ";
  const std::string source = numbered + "-c:v libx264 -qp 10 ";
  // B-frames wherever they may go (b-adapt=0): flat frames would get few.
  ASSERT_TRUE(Shell(source + "-g 240 -bf 3 -x264-params b-adapt=0 " + dir / "long.mp4"));  // one GOP
  ASSERT_TRUE(Shell(source + "-g 12 -bf 3 -x264-params open-gop=1:b-adapt=0 " + dir / "open-gop.mp4"));
  ASSERT_TRUE(Shell(kFfmpeg + "-i " + dir / "long.mp4" + " -c:v prores_ks " + dir / "intra.mov"));
  ASSERT_TRUE(Shell(numbered + "-c:v libx265 -g 12 -x265-params log-level=0:bframes=3:qp=10 " + dir / "h265.mp4"));
  auto cut = [&](const char* from, const char* options, const char* to) {
    return kFfmpeg + options + " -i " + dir / from + " -c copy " + dir / to;
  };
  struct Case {
    const char* name;
    std::string make;
    size_t shown;  // the frames FFmpeg shows (0: as many as it shows)
  } cases[] = {
      {"cut.mp4", cut("long.mp4", "-ss 1.3 -t 4", "cut.mp4"), 0},
      {"cut.mov", cut("long.mp4", "-ss 2.51 -t 1", "cut.mov"), 0},
      {"tail.mp4", cut("long.mp4", "-ss 5", "tail.mp4"), 0},
      {"open-cut.mp4", cut("open-gop.mp4", "-ss 3.2 -t 2", "open-cut.mp4"), 0},
      {"intra-cut.mov", cut("intra.mov", "-ss 1.3 -t 2", "intra-cut.mov"), 0},
      {"open-gop.mp4", "true", 144},
      {"b-frames.ts", source + "-bf 2 -x264-params b-adapt=0 -frames:v 50 " + dir / "b-frames.ts", 50},
      {"open-gop.ts", cut("open-gop.mp4", "", "open-gop.ts"), 144},
      // H.265's open GOPs: a trim whose first frames lead its first shown keyframe (they refer to the
      // hidden frames before it).
      {"h265-cut.mp4", cut("h265.mp4", "-ss 1.3 -t 2", "h265-cut.mp4"), 0},
      // A capture begun inside a group of pictures: it shows from the first frame that decodes.
      {"mid-gop.ts",
       source + "-g 12 -bf 3 -x264-params open-gop=1:b-adapt=0 -f mpegts - | tail -c +" + std::to_string(188 * 20 + 1) +
           " > " + dir / "mid-gop.ts",
       0},
      {"b-frames.flv", cut("long.mp4", "", "b-frames.flv"), 144},
      // Decoding times only: the frames' order is the decoder's.
      {"b-frames.avi", source + "-g 12 -bf 3 -x264-params b-adapt=0 " + dir / "b-frames.avi", 144},
      // MPEG-2 in MPEG-PS as DVDs and older cameras write it, at their frame size.
      {"dvd.vob",
       numbered + "-vf scale=704:576:flags=neighbor -c:v mpeg2video -q:v 2 -g 12 -bf 2 -f vob " + dir / "dvd.vob", 144},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Shell(c.make));
    const std::string file = dir / c.name;
    const std::vector<Shown> shown = FramesFfmpegShows(file, dir.path());
    ASSERT_FALSE(shown.empty()) << c.name;
    if (c.shown > 0) {
      EXPECT_EQ(shown.size(), c.shown) << c.name;
    }
    auto reader = footage::OpenFootage(file);
    ASSERT_EQ(reader->info().rate, (footage::Rational{24, 1})) << c.name;
    EXPECT_EQ(reader->info().source_frames, static_cast<int64_t>(shown.size())) << c.name;
    const double first = shown.front().time;
    ASSERT_EQ(reader->info().frame_count, std::lround((shown.back().time - first) * 24) + 1) << c.name;
    std::vector<int64_t> order(static_cast<size_t>(reader->info().frame_count));
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    int wrong = 0;
    for (int64_t k : order) {
      const double at = first + k / 24.0 + 1 / 96.0;  // within a quarter of a frame
      int want = shown.front().number;
      for (const Shown& s : shown) {
        if (s.time <= at) want = s.number;
      }
      const int got = NumberOf(*reader->Decode(k, nullptr));
      if (got != want && wrong++ < 3) ADD_FAILURE() << c.name << " frame " << k << ": " << got << ", not " << want;
    }
    EXPECT_EQ(wrong, 0) << c.name;
  }
  // The frames a capture begun inside a group of pictures cannot show are named.
  const RunResult mid = Zelvane({"render", dir / "mid-gop.ts", "/dev/null", "--frames", "0-1"});
  EXPECT_NE(mid.err.find(" frames before its first keyframe left out (they refer to pictures before the file)"),
            std::string::npos)
      << mid.err;
  // The trim as cut from a camera clip: its 98 frames.
  ASSERT_TRUE(
      Shell(kFfmpeg + "-f lavfi -i testsrc2=s=640x360:r=24:d=10 -c:v libx264 -g 240 -bf 3 " + dir / "camera.mp4"));
  ASSERT_TRUE(Shell(cut("camera.mp4", "-ss 1.3 -t 4", "camera-cut.mp4")));
  const RunResult r = Zelvane({"render", dir / "camera-cut.mp4", "/dev/null", "--frames", "95-97"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find(": 640x360, 24 fps, 98 frames, 8-bit\n"), std::string::npos) << r.err;
}

// A trimmed movie whose file was cut short (between two packets: what is left reads cleanly) is
// still refused as truncated, as an untrimmed one is.
TEST(Timestamps, ATrimmedMovieCutShortIsTruncated) {
  TestDir dir;
  const std::string source = kFfmpeg + "-f lavfi -i \"" + kNumbered + "\" -c:v libx264 -qp 10 -t 4 ";
  ASSERT_TRUE(Shell(source + "-g 24 -bf 3 -x264-params b-adapt=0 " + dir / "long.mp4"));
  // The header first, so that what is cut off is frames.
  ASSERT_TRUE(Shell(kFfmpeg + "-ss 1.3 -i " + dir / "long.mp4" + " -c copy -movflags +faststart " + dir / "cut.mp4"));
  ASSERT_TRUE(Shell(kFfmpeg + "-i " + dir / "long.mp4" + " -c copy -movflags +faststart " + dir / "whole.mp4"));
  for (const char* name : {"cut.mp4", "whole.mp4"}) {
    std::string positions;
    ASSERT_TRUE(
        Shell("ffprobe -v error -select_streams v -show_entries packet=pos -of csv=p=0 " + dir / name, &positions));
    std::istringstream rows(positions);
    std::vector<long> pos;
    for (long p; rows >> p;) pos.push_back(p);
    ASSERT_GT(pos.size(), 60u) << name;
    std::vector<uint8_t> bytes = FileBytes(dir / name);
    bytes.resize(static_cast<size_t>(pos[50]));  // packets 0-49 whole
    const std::string shortened = dir / (std::string("short-") + name);
    std::ofstream(shortened, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_NO_THROW(footage::OpenFootage(dir / name)) << name;
    try {
      footage::OpenFootage(shortened);
      ADD_FAILURE() << shortened << " opened";
    } catch (const footage::FootageError& e) {
      EXPECT_NE(std::string(e.what()).find(": truncated movie (its header lists " + std::to_string(pos.size()) +
                                           " frames, 50 are present)"),
                std::string::npos)
          << e.what();
    }
  }
}

// The first line gives the rate the footage is read at, and where it came from when not from the file.
TEST(Timestamps, TheFirstLineSaysWhereTheRateComesFrom) {
  TestDir dir;
  const std::string sequence = WriteSequence(dir / "s.%04d.png", SampleType::kU8, 3);
  WriteMovie(dir / "m.mkv", Depth::k8, 3);
  struct Case {
    std::string input;
    std::vector<std::string> options;
    const char* says;
  } cases[] = {
      {sequence, {}, ": 32x24, 24 fps (assumed: give --source-fps), 3 frames, 8-bit"},
      {sequence, {"--source-fps", "25"}, ": 32x24, 25 fps, 3 frames, 8-bit"},
      {sequence, {"--fps", "30"}, ": 32x24, 30 fps (the composition's, --fps), 3 frames, 8-bit"},
      {dir / "m.mkv", {}, ": 32x24, 24 fps, 3 frames, 8-bit"},
      {dir / "m.mkv", {"--source-fps", "24"}, ": 32x24, 24 fps, 3 frames, 8-bit"},
      {dir / "m.mkv", {"--source-fps", "25"}, ": 32x24, 25 fps (--source-fps; the file's is 24 fps), 3 frames, 8-bit"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"render", c.input, "/dev/null"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = Zelvane(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << "\n" << r.err;
  }
}

// Timestamps that jump by days would be conformed into millions of copies of one frame: refused.
TEST(Timestamps, AJumpOfDaysIsRefused) {
  TestDir dir;
  ASSERT_TRUE(Shell(kFfmpeg +
                    "-f lavfi -i testsrc=s=32x24:r=30 -frames:v 10 -vf \"setpts='if(lt(N,9),N/30/TB,1e6/TB)'\" " +
                    "-c:v ffv1 " + dir / "jump.mkv"));
  const RunResult r = Zelvane({"render", dir / "jump.mkv", "/dev/null", "--frames", "0-1"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("(frame 9 is at 1000000.000 s, the one before at 0.267 s): the timestamps are damaged"),
            std::string::npos)
      << r.err;
}

// ---- Missing and damaged frames -----------------------------------------------------------------
TEST(MissingFrames, OnlyARenderThatNeedsOneFailsAndThePolicyChooses) {
  TestDir dir;
  const std::string in = WriteSequence(dir / "f.%04d.png", SampleType::kU8, 6, 1001);
  std::filesystem::remove(dir / "f.1003.png");
  struct Case {
    std::vector<std::string> extra;
    int code;
    const char* says;
  } cases[] = {
      {{"--frames", "1005-1006"}, 0, ""},  // its window, 1004-1006, has every file
      {{}, 1, "f.1003.png: missing (frame 1003 of "},
      {{"--missing", "hold", "--backward", "0", "--forward", "0"}, 0, "1 missing"},
      {{"--missing", "transparent", "--backward", "0", "--forward", "0"}, 0, "1 missing"},
  };
  int run = 0;
  for (const Case& c : cases) {
    const std::string out = dir / ("o" + std::to_string(run++) + ".%04d.png");
    std::vector<std::string> args = {"render", in, out};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = Zelvane(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // Held: frame 1002 again; transparent: nothing.
  EXPECT_EQ(Differences(ReadImage(dir / "o2.1003.png"), ReadImage(dir / "f.1002.png")), 0);
  EXPECT_EQ(Differences(ReadImage(dir / "o3.1003.png"), Image(kWidth, kHeight, SampleType::kU8)), 0);
}

// A stray file numbered far past the frames (a date) would make millions of frames missing.
TEST(MissingFrames, AFileFarPastTheOthersIsRefused) {
  TestDir dir;
  const std::string in = WriteSequence(dir / "f.%04d.png", SampleType::kU8, 3, 1);
  std::filesystem::copy_file(dir / "f.0001.png", dir / "f.20241224.png");
  try {
    footage::OpenFootage(in);
    ADD_FAILURE() << "opened";
  } catch (const footage::FootageError& e) {
    EXPECT_NE(std::string(e.what()).find(": 4 files, but numbered 1-20241224 (the widest gap: " + dir / "f.0003.png" +
                                         ", then " + dir / "f.20241224.png" + ")"),
              std::string::npos)
        << e.what();
  }
}

TEST(DamagedFrames, AreCountedInAWarningAndRefusedWithStrict) {
  TestDir dir;
  const std::string clean = dir / "clean.mp4", damaged = dir / "damaged.mp4";
  ASSERT_TRUE(Shell(kFfmpeg + "-f lavfi -i testsrc2=s=160x120:r=24:d=0.5 -c:v libx264 -g 4 -bf 0 " + clean));
  // The fifth packet (a keyframe): bytes in the middle of its slice data inverted.
  std::string packets;
  ASSERT_TRUE(Shell("ffprobe -v error -select_streams v -show_entries packet=pos,size -of csv=p=0 " + clean, &packets));
  std::istringstream rows(packets);
  std::string row;
  for (int i = 0; i < 5; ++i) std::getline(rows, row);
  const long size = std::stol(row.substr(0, row.find(','))), pos = std::stol(row.substr(row.find(',') + 1));
  std::vector<uint8_t> bytes = FileBytes(clean);
  for (long i = pos + size / 2; i < pos + size / 2 + 16; ++i) bytes[static_cast<size_t>(i)] ^= 0xff;
  std::ofstream(damaged, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  RunResult r = Zelvane({"render", damaged, "/dev/null", "-q"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: 1 frame of " + damaged + " decoded with errors"), std::string::npos) << r.err;
  r = Zelvane({"render", damaged, dir / "out.mkv", "-q", "--strict"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("frame 4 decoded with errors"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "out.mkv"));
  r = Zelvane({"render", clean, "/dev/null", "-q", "--strict"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// ---- Names --------------------------------------------------------------------------------------
TEST(Names, AFileThatExistsIsNotAPatternAndPercentSignsEscape) {
  TestDir dir;
  WriteMovie(dir / "50%d.mp4", Depth::k8, 3);
  EXPECT_EQ(footage::OpenFootage(dir / "50%d.mp4")->info().frame_count, 3);
  for (int i = 0; i < 2; ++i) WriteImage(dir / ("at100%." + std::to_string(i) + ".png"), Picture(SampleType::kU8, i));
  auto reader = footage::OpenFootage(dir / "at100%%.%d.png");
  EXPECT_EQ(reader->info().frame_count, 2);
  EXPECT_EQ(Differences(*reader->Decode(1, nullptr), Picture(SampleType::kU8, 1)), 0);
}

// A damaged PNG in a sequence: one line from the program, none from the libraries beneath it.
TEST(Names, ADamagedImageIsOneLine) {
  TestDir dir;
  WriteSequence(dir / "f.%04d.png", SampleType::kU8, 3);
  std::vector<uint8_t> bytes = FileBytes(dir / "f.0001.png");
  for (size_t i = 60; i < 80; ++i) bytes[i] ^= 0xff;
  std::ofstream(dir / "f.0001.png", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string program = std::filesystem::absolute(ZELVANE_TOOL_FILE).string();
  std::string output;
  Shell(program + " render " + dir / "f.%04d.png" + " /dev/null -q --module " + ModuleFile() + " 2>&1 || true",
        &output);
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  EXPECT_EQ(output.rfind("zelvane: " + dir / "f.0001.png: ", 0), 0u) << output;
}

// ---- Alpha beside the pictures ------------------------------------------------------------------
// VP9 and VP8 in WebM and Matroska keep their alpha as a second picture beside each one: read, frame
// for frame (sought in a random order) the alpha FFmpeg's libvpx decoder gives, and carried to a
// movie output with alpha, as ffmpeg reads it back. FFV1 and ProRes 4444 keep alpha in their own
// pictures, and Matroska tracks of them are tagged with the same ALPHA_MODE (FFmpeg's writer tags
// every yuva420p track, and carries the tag over from a VP9 file): read with their decoders' alpha.
TEST(AlphaBesideThePictures, VpxAlphaIsReadAndCarried) {
  TestDir dir;
  const std::string source = kFfmpeg + "-f lavfi -i \"nullsrc=s=64x48:r=25:d=1,format=yuva420p,geq=lum='16+3*Y':" +
                             "cb=128:cr=128:a='2*X+4*N'\" -pix_fmt yuva420p ";
  struct Case {
    const char* name;
    const char* encode;
    const char* decoder;
    bool deep;  // 12-bit, read as 16-bit (compared with ffmpeg's yuva444p12le at full scale), else 8-bit
  } cases[] = {
      {"vp9.webm", "-c:v libvpx-vp9 -g 8", "libvpx-vp9", false},
      {"vp9.mkv", "-c:v libvpx-vp9 -g 8", "libvpx-vp9", false},
      {"vp8.webm", "-c:v libvpx -auto-alt-ref 0 -g 8", "libvpx", false},
      {"ffv1.mkv", "-c:v ffv1", "ffv1", false},
      {"prores.mkv", "-c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le -metadata:s:v alpha_mode=1", "prores", true},
  };
  constexpr int kW = 64, kH = 48, kFrames = 25;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / c.name;
    ASSERT_TRUE(Shell(source + c.encode + " " + file));
    std::string mode;  // the track's ALPHA_MODE, as every case's file is tagged
    ASSERT_TRUE(Shell("ffprobe -v error -show_entries stream_tags=alpha_mode -of csv=p=0 " + file, &mode));
    EXPECT_EQ(mode, "1\n");
    ASSERT_TRUE(Shell(kFfmpeg + "-c:v " + c.decoder + " -i " + file + " -f rawvideo -pix_fmt " +
                      (c.deep ? "yuva444p12le " : "yuva420p ") + dir / "planes.yuv"));
    const std::vector<uint8_t> planes = FileBytes(dir / "planes.yuv");
    const size_t frame_bytes = c.deep ? kW * kH * 8 : kW * kH * 5 / 2;  // Y, U, V, then A
    const size_t alpha_at = c.deep ? kW * kH * 6 : kW * kH * 3 / 2;
    ASSERT_EQ(planes.size(), frame_bytes * kFrames);
    auto expected = [&](int64_t k, int i) {  // ffmpeg's alpha of frame k's pixel i, on the read's scale
      const uint8_t* a = planes.data() + static_cast<size_t>(k) * frame_bytes + alpha_at;
      return c.deep ? ((a[2 * i] | a[2 * i + 1] << 8) * 65535 + 2047) / 4095 : a[i];
    };
    auto reader = footage::OpenFootage(file);
    EXPECT_TRUE(reader->info().has_alpha);
    ASSERT_EQ(reader->info().frame_count, kFrames);
    std::vector<int64_t> order(kFrames);
    for (int i = 0; i < kFrames; ++i) order[static_cast<size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    int64_t wrong = 0;
    for (int64_t k : order) {
      const Image image = *reader->Decode(k, nullptr);
      ASSERT_EQ(image.type, c.deep ? SampleType::kU16 : SampleType::kU8);
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          const int got = c.deep ? image.Row<uint16_t>(y)[4 * x + 3] : image.Row<uint8_t>(y)[4 * x + 3];
          wrong += std::abs(got - expected(k, y * kW + x)) > (c.deep ? 1 : 0);  // 16-bit: rounded in float
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    // Rendered to ProRes 4444 with alpha: frame 12 (its neighbours' alpha 4 apart) keeps its alpha.
    const std::string out = dir / (std::string(c.name) + ".mov");
    const RunResult r = Zelvane({"render", file, out});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(std::string(": 64x48, 25 fps, 25 frames, ") + (c.deep ? "12" : "8") + "-bit with alpha"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(ProRes 4444 10-bit with alpha)"), std::string::npos) << r.err;
    ASSERT_TRUE(
        Shell(kFfmpeg + "-i " + out + " -vf 'select=eq(n\\,12)' -f rawvideo -pix_fmt yuva444p " + dir / "out.yuv"));
    const std::vector<uint8_t> got = FileBytes(dir / "out.yuv");
    ASSERT_EQ(got.size(), static_cast<size_t>(kW * kH * 4));
    int worst = 0;
    for (int i = 0; i < kW * kH; ++i) {
      const int want = c.deep ? (expected(12, i) * 255 + 32767) / 65535 : expected(12, i);
      worst = std::max(worst, std::abs(got[static_cast<size_t>(3 * kW * kH + i)] - want));
    }
    EXPECT_LE(worst, 1);  // 10-bit alpha read back in 8
  }
}

// ---- What a movie carries -----------------------------------------------------------------------
TEST(Carried, PixelAspectTimecodeTagsAndAudio) {
  TestDir dir;
  ASSERT_TRUE(Shell(kFfmpeg + "-f lavfi -i color=black:s=32x24:r=30:d=1 -f lavfi -i sine=d=1 -f lavfi -i " +
                    "sine=d=1:f=500 -map 0 -map 1 -map 2 -vf setsar=16/15 -timecode 01:00:10:00 -metadata " +
                    "title='A shot' -metadata comment=kept -c:v libx264 -c:a aac -shortest " + dir / "a.mov"));
  ASSERT_TRUE(Shell("oiiotool --pattern constant:color=0.5,0.5,0.5 8x8 3 -d uint16 --attrib PixelAspectRatio " +
                    std::string("1.0666667 --attrib:type=timecode smpte:TimeCode 01:00:10:00 -o ") + dir / "s.0.dpx"));
  for (const std::string& input : {dir / "a.mov", dir / "s.%d.dpx"}) {
    const footage::FootageInfo info = footage::OpenFootage(input)->info();
    EXPECT_EQ(info.pixel_aspect, (footage::Rational{16, 15})) << input;
    EXPECT_EQ(info.timecode, "01:00:10:00") << input;
  }
  const footage::FootageInfo info = footage::OpenFootage(dir / "a.mov")->info();
  EXPECT_EQ(info.audio_streams, 2);
  using Tags = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(info.metadata, (Tags{{"title", "A shot"}, {"comment", "kept"}}));  // no encoder, brands, ...
  const RunResult r = Zelvane({"render", dir / "a.mov", "/dev/null"});
  EXPECT_NE(r.err.find(", pixel aspect 16/15, timecode 01:00:10:00, 2 audio streams, title \"A shot\"\n"),
            std::string::npos)
      << r.err;
}

// A capture begun inside a group of pictures starts at its first frame that decodes: its audio
// starts there too. The audio is a ramp of its own time (0.9 mod(t, 1), lossless SMPTE 302M), so its
// first sample in the output says which time it is.
TEST(Carried, AudioStartsWithTheFirstFrameThatDecodes) {
  TestDir dir;
  ASSERT_TRUE(Shell(kFfmpeg + "-f lavfi -i \"" + kNumbered +
                    "\" -f lavfi -i \"aevalsrc='0.9*mod(t\\,1)|0.9*mod(t\\,1)'" +
                    ":s=48000:d=6\" -c:v libx264 -qp 10 -g 12 -bf 3 -x264-params b-adapt=0 -c:a s302m -strict -2 " +
                    "-f mpegts - | tail -c +" + std::to_string(188 * 20 + 1) + " > " + dir / "capture.ts"));
  const std::string out = dir / "out.mov";
  const RunResult r = Zelvane({"render", dir / "capture.ts", out, "--backward", "0", "--forward", "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find(" frames before its first keyframe left out"), std::string::npos) << r.err;
  ASSERT_TRUE(Shell(kFfmpeg + "-i " + out + " -frames:v 1 -f rawvideo -pix_fmt yuv420p " + dir / "first.yuv"));
  ASSERT_TRUE(Shell(kFfmpeg + "-i " + out + " -t 0.01 -f f32le " + dir / "first.f32"));
  const std::vector<uint8_t> picture = FileBytes(dir / "first.yuv"), sound = FileBytes(dir / "first.f32");
  ASSERT_GE(picture.size(), static_cast<size_t>(kNumberedWidth));
  ASSERT_GE(sound.size(), 4u);
  const int number = NumberOf(picture[0], picture[kNumberedWidth / 2]);
  EXPECT_GT(number, 0);  // frames were left out
  float first = 0;
  std::memcpy(&first, sound.data(), sizeof first);
  EXPECT_NEAR(first, 0.9 * std::fmod(number / 24.0, 1.0), 0.9 / 1000) << "frame " << number;  // within 1 ms
}

// ---- Linear light -------------------------------------------------------------------------------
// Frames black, white, black: frame 1 blended with its neighbours is half white in linear light,
// encoded back with the file's curve.
TEST(LinearLight, TheFilesTransferCurveIsUsedAndNamed) {
  TestDir dir;
  const std::string make = kFfmpeg + "-f lavfi -i \"nullsrc=s=32x24:r=24:d=0.125,format=gbrp,geq=r='255*mod(N,2)':" +
                           "g='255*mod(N,2)':b='255*mod(N,2)'\" -c:v ffv1 ";
  ASSERT_TRUE(Shell(make + "-color_trc bt709 " + dir / "bt709.mkv"));
  ASSERT_TRUE(Shell(make + dir / "untagged.mkv"));
  struct Case {
    const char* name;
    double level;  // 255 * the curve's encoding of 0.5
    const char* says;
  } cases[] = {{"bt709.mkv", 255 * (1.099 * std::pow(0.5, 0.45) - 0.099), "linear light (from Rec709)"},
               {"untagged.mkv", 255 * (1.055 * std::pow(0.5, 1 / 2.4) - 0.055),
                "linear light (from sRGB, assumed: the file does not say)"}};
  for (const Case& c : cases) {
    const std::string out = dir / (std::string(c.name) + ".%04d.png");
    const RunResult r = Zelvane({"render", dir / c.name, out, "--linear"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NEAR(ReadImage(dir / (std::string(c.name) + ".0001.png")).data[0], c.level, 1.0) << c.name;
  }
}

}  // namespace
}  // namespace tooltest
