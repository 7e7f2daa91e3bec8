// Image sequences as pipelines hand them over, made and read back by oiiotool: negative frame
// numbers (a shot's pre-roll) named either way, and EXR frames whose data window is not their
// display window (a crop, overscan, a display window away from 0, 0, a data window each), EXR files
// of several parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "footage/sequence.h"
#include "tests/tools/support.h"

namespace tooltest {
namespace {

// oiiotool's values (0-1) of the pixels of each file, by their coordinates, in one run.
using Pixels = std::map<std::pair<int, int>, std::vector<double>>;
std::vector<Pixels> PixelsOf(const std::vector<std::string>& files) {
  std::string command = "oiiotool --dumpdata";
  for (const std::string& file : files) command += " '" + file + "'";
  std::string out;
  EXPECT_TRUE(Shell(command, &out));
  std::vector<Pixels> pixels;
  std::istringstream lines(out);
  const std::regex pixel(R"(^ +Pixel \((-?\d+), (-?\d+)\): ([^(]*)(\((.*)\))?$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!line.empty() && line[0] != ' ') pixels.emplace_back();
    if (pixels.empty() || !std::regex_match(line, m, pixel)) continue;
    // Integer files: the stored values, then their meaning in parentheses; float files: the values.
    std::istringstream values(m[5].matched ? m[5].str() : m[3].str());
    std::vector<double>& p = pixels.back()[{std::stoi(m[1]), std::stoi(m[2])}];
    for (double v; values >> v;) p.push_back(v);
  }
  EXPECT_EQ(pixels.size(), files.size()) << out;
  pixels.resize(files.size());
  return pixels;
}

// The names of the files in a folder, sorted.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Frame n of oiiotool's pre-roll sequences is a flat red of (n + 3) / 10.
double RedOf(int n) { return (n + 3) * 0.1; }
std::string PreRoll(const std::string& frames, const std::string& output) {
  return "oiiotool --frames " + frames +
         " --pattern 'constant:color={(FRAME_NUMBER+3)*0.1},0.5,0' 8x6 3 -d uint8 -o '" + output + "'";
}

TEST(ImageSequence, NegativeFrameNumbersAreThePreRoll) {
  TestDir dir;
  // oiiotool counts the sign in the width, as printf does: neg.-0002.png ... neg.00002.png.
  ASSERT_TRUE(Shell(PreRoll("-2-2", dir / "neg.%05d.png")));
  // The sign before a whole width of digits: before.-0002.png, before.-0001.png, before.0000.png ...
  ASSERT_TRUE(Shell(PreRoll("-2--1", dir / "before.%05d.png")));
  ASSERT_TRUE(Shell(PreRoll("0-2", dir / "before.%04d.png")));
  struct Case {
    std::string input;
    std::vector<std::string> args;
    std::vector<int> frames;  // written, as out.%04d.png
  } cases[] = {
      {dir / "neg.%05d.png", {}, {-2, -1, 0, 1, 2}},
      {dir / "neg.#####.png", {"--frames", "-1-0"}, {-1, 0}},
      {dir / "neg.%05d.png", {"--frames", "-2--2"}, {-2}},
      {dir / "before.%04d.png", {}, {-2, -1, 0, 1, 2}},
      {dir / "neg.%05d.png", {"--start-number", "-4", "--frames", "-2-0"}, {-4, -3, -2}},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const std::string folder = dir / ("out" + std::to_string(k));
    std::vector<std::string> args = {"render", c.input, folder + "/out.%04d.png", "--backward", "0", "--forward", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Zelvane(args);
    ASSERT_EQ(r.code, 0) << c.input << "\n" << r.err;
    EXPECT_NE(r.err.find(", 5 frames,"), std::string::npos) << r.err;
    // Named as printf (and oiiotool) names them: out.-002.png, out.0000.png.
    std::vector<std::string> expected, files;
    for (int n : c.frames) {
      char name[32];
      std::snprintf(name, sizeof name, "out.%04d.png", n);
      expected.push_back(name);
      files.push_back(folder + "/" + name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(folder), expected) << c.input;
    // Each holds its own frame of the footage (the counts are 0: a copy).
    const std::vector<Pixels> pixels = PixelsOf(files);
    const int offset = c.args.size() > 1 && c.args[0] == "--start-number" ? -2 : 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
      const std::vector<double>& first = pixels[i].at({0, 0});
      ASSERT_EQ(first.size(), 3u);
      EXPECT_NEAR(first[0], RedOf(c.frames[i] - offset), 0.003) << files[i];
    }
  }
}

// Which names are frames of a pattern, and which frames: a negative number with its sign inside the
// width or before it, never padded otherwise, never "-0".
TEST(ImageSequence, NegativeNumbersInNames) {
  struct Case {
    const char* pattern;
    const char* name;
    std::optional<int64_t> number;
  } cases[] = {
      {"s.%04d.png", "s.-002.png", -2},   {"s.%04d.png", "s.-0002.png", -2},    {"s.%04d.png", "s.-02.png", {}},
      {"s.%04d.png", "s.-00002.png", {}}, {"s.%04d.png", "s.-1234.png", -1234}, {"s.%04d.png", "s.-12345.png", -12345},
      {"s.%04d.png", "s.-000.png", {}},   {"s.%04d.png", "s.-0000.png", {}},    {"s.%04d.png", "s.--002.png", {}},
      {"s.%04d.png", "s.-.png", {}},      {"s.%d.png", "s.-2.png", -2},         {"s.%d.png", "s.-02.png", {}},
      {"s.%05d.png", "s.-0002.png", -2},  {"s.%05d.png", "s.00002.png", 2},     {"s.#.png", "s.-2.png", -2},
      {"s.%04d.png", "s.0002.png", 2},    {"s.%04d.png", "s.00002.png", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(footage::SequencePattern::Parse(c.pattern)->NumberIn(c.name), c.number) << c.pattern << " " << c.name;
  }
  // Written as printf writes them.
  EXPECT_EQ(footage::SequencePattern::Parse("s.%04d.png")->Path(-2), "s.-002.png");
  EXPECT_EQ(footage::SequencePattern::Parse("s.####.png")->Path(-1234), "s.-1234.png");
}

TEST(ImageSequence, NegativeNumbersNamedTwoWaysAreRefusedByName) {
  TestDir dir;
  // Frame -2 twice (-002 and -0002 for %04d), -3 and -1 named each their own way, and a sequence
  // given a width too narrow for it.
  ASSERT_TRUE(Shell(PreRoll("-2-0", dir / "twice.%04d.png")));
  ASSERT_TRUE(Shell(PreRoll("-2--2", dir / "twice.%05d.png")));
  ASSERT_TRUE(Shell(PreRoll("-3--3", dir / "mixed.%05d.png")));
  ASSERT_TRUE(Shell(PreRoll("-1-0", dir / "mixed.%04d.png")));
  ASSERT_TRUE(Shell(PreRoll("-2-1", dir / "wide.%05d.png")));
  struct Case {
    const char* pattern;
    std::vector<std::string> named;
  } cases[] = {
      {"twice.%04d.png", {"two files for frame -2, ", "twice.-002.png", "twice.-0002.png"}},
      {"mixed.%04d.png", {"negative frame numbers named two ways, ", "mixed.-001.png", "mixed.-0003.png"}},
      // oiiotool's %05d files given as %04d: the negative ones fit it (the sign before the width), the rest not.
      {"wide.%04d.png", {"wide.-0001.png and ", "wide.00000.png are frames of ", "wide.%05d.png, not of this pattern"}},
  };
  for (const Case& c : cases) {
    const RunResult r = Zelvane({"render", dir / c.pattern, dir / "out.%04d.png", "-q"});
    EXPECT_EQ(r.code, 1) << c.pattern;
    for (const std::string& part : c.named) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
  }
  EXPECT_EQ(dir.Files().size(), 11u) << "nothing written";
}

// An image file's windows as oiiotool --info -v states them (it leaves out an origin of 0, 0 and a
// display window that is the data window).
struct Windows {
  int data_x = 0, data_y = 0, data_width = 0, data_height = 0;
  int display_x = 0, display_y = 0, display_width = 0, display_height = 0;
  bool operator==(const Windows& o) const {
    return std::tie(data_x, data_y, data_width, data_height, display_x, display_y, display_width, display_height) ==
           std::tie(o.data_x, o.data_y, o.data_width, o.data_height, o.display_x, o.display_y, o.display_width,
                    o.display_height);
  }
};
std::ostream& operator<<(std::ostream& os, const Windows& w) {
  return os << "data " << w.data_width << "x" << w.data_height << " at (" << w.data_x << "," << w.data_y
            << "), display " << w.display_width << "x" << w.display_height << " at (" << w.display_x << ","
            << w.display_y << ")";
}
Windows WindowsOf(const std::string& file) {
  std::string info;
  EXPECT_TRUE(Shell("oiiotool --info -v '" + file + "'", &info));
  Windows w;
  std::smatch m;
  if (std::regex_search(info, m, std::regex(R"(: +(\d+) x +(\d+), )"))) {
    w.data_width = w.display_width = std::stoi(m[1]);
    w.data_height = w.display_height = std::stoi(m[2]);
  }
  if (std::regex_search(info, m, std::regex(R"(pixel data origin: x=(-?\d+), y=(-?\d+))"))) {
    w.data_x = std::stoi(m[1]);
    w.data_y = std::stoi(m[2]);
  }
  if (std::regex_search(info, m, std::regex(R"(full/display size: (\d+) x (\d+))"))) {
    w.display_width = std::stoi(m[1]);
    w.display_height = std::stoi(m[2]);
  }
  if (std::regex_search(info, m, std::regex(R"(full/display origin: (-?\d+), (-?\d+))"))) {
    w.display_x = std::stoi(m[1]);
    w.display_y = std::stoi(m[2]);
  }
  return w;
}

// EXR frames of 64x48 whose pixels are another rectangle: the frame is the display window, each pixel
// stays where it is in it, and EXR outputs keep both windows, the overscan in them.
TEST(ImageSequence, DataWindowsKeepTheirPlaceInTheDisplayWindow) {
  TestDir dir;
  // A gradient over the data window, so that every pixel's place shows.
  const std::string gradient =
      "--pattern fill:topleft=1,0,0,1:topright=0,1,0,1:bottomleft=0,0,1,1:bottomright=1,1,1,1 ";
  struct Case {
    const char* name;
    std::string windows;                      // oiiotool's data window size, its origin, and the display window
    Windows written;                          // the EXR output's
    std::vector<std::pair<int, int>> probes;  // pixels compared with the footage's, from the display corner
    bool overscan;
  } cases[] = {
      {"crop",
       "32x24 4 --origin +16+12 --fullsize 64x48+0+0",
       {16, 12, 32, 24, 0, 0, 64, 48},
       {{16, 12}, {47, 35}, {15, 12}, {16, 11}, {48, 36}},
       false},
      {"overscan",
       "80x60 4 --origin -8-6 --fullsize 64x48+0+0",
       {-8, -6, 80, 60, 0, 0, 64, 48},
       {{0, 0}, {63, 47}, {30, 20}, {-8, -6}, {71, 53}},
       true},
      {"offset",
       "32x24 4 --origin +116+62 --fullsize 64x48+100+50",
       {116, 62, 32, 24, 100, 50, 64, 48},
       {{16, 12}, {47, 35}, {15, 11}, {0, 0}},
       false},
  };
  for (const Case& c : cases) {
    const std::string input = dir / (std::string(c.name) + ".%04d.exr");
    ASSERT_TRUE(Shell("oiiotool --frames 0-1 " + gradient + c.windows + " -d half -o '" + input + "'"));
    const std::string exr = dir / (std::string("out-") + c.name + ".%04d.exr");
    const std::string png = dir / (std::string("out-") + c.name + ".%04d.png");
    for (const std::string& output : {exr, png}) {
      const RunResult r = Zelvane({"render", input, output, "--backward", "0", "--forward", "0"});
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.err.find(": 64x48, "), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("(overscan)") != std::string::npos, c.overscan) << r.err;
    }
    const std::string first_exr = std::regex_replace(exr, std::regex("%04d"), "0000");
    EXPECT_EQ(WindowsOf(first_exr), c.written) << c.name;
    // The PNG's pixel (x, y) is the footage's pixel at (x, y) of its display window, or transparent
    // outside the data window; the EXR holds the same, and the overscan too.
    const std::string footage = std::regex_replace(input, std::regex("%04d"), "0000");
    const std::string first_png = std::regex_replace(png, std::regex("%04d"), "0000");
    const std::vector<Pixels> pixels = PixelsOf({first_png, footage, first_exr});
    for (const auto& [x, y] : c.probes) {
      const int fx = x + c.written.display_x, fy = y + c.written.display_y;
      const bool inside = fx >= c.written.data_x && fx < c.written.data_x + c.written.data_width &&
                          fy >= c.written.data_y && fy < c.written.data_y + c.written.data_height;
      const std::vector<double> want = inside ? pixels[1].at({fx, fy}) : std::vector<double>{0, 0, 0, 0};
      ASSERT_EQ(want.size(), 4u);
      if (x >= 0 && y >= 0 && x < 64 && y < 48) {
        const std::vector<double>& got = pixels[0].at({x, y});
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(got.at(k), want[k], 0.002) << c.name << " PNG at " << x << "," << y;
      }
      if (inside) {
        const std::vector<double>& kept = pixels[2].at({fx, fy});
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(kept.at(k), want[k], 0.002) << c.name << " EXR at " << x << "," << y;
      }
    }
  }
}

// Each file its own data window: a blend over both keeps every pixel of both in its data window, and
// the overscan of every file.
TEST(ImageSequence, ABlendOfDataWindowsKeepsTheirUnion) {
  TestDir dir;
  // A crop, then a corner of its own; overscan, then more of it.
  const std::pair<const char*, const char*> files[] = {
      {"w.0000.exr", "constant:color=1,0,0,1 32x24 4 --origin +16+12"},
      {"w.0001.exr", "constant:color=0,1,0,1 8x8 4 --origin +2+40"},
      {"o.0000.exr", "constant:color=1,0,0,1 80x60 4 --origin -8-6"},
      {"o.0001.exr", "constant:color=0,1,0,1 96x72 4 --origin -16-12"},
  };
  for (const auto& [name, pattern] : files) {
    ASSERT_TRUE(
        Shell("oiiotool --pattern " + std::string(pattern) + " --fullsize 64x48+0+0 -d half -o '" + dir / name + "'"));
  }
  for (const char* input : {"w", "o"}) {
    const RunResult r = Zelvane(
        {"render", dir / (std::string(input) + ".%04d.exr"), dir / (std::string(input) + "-out.%04d.exr"), "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  EXPECT_EQ(WindowsOf(dir / "w-out.0000.exr"), (Windows{2, 12, 46, 36, 0, 0, 64, 48}));
  // The second file's pixels are in the first output, its corner among them.
  EXPECT_GT(PixelsOf({dir / "w-out.0000.exr"}).at(0).at({2, 47}).at(3), 0.1);
  // The second file's overscan reaches further than the first's, and is kept.
  EXPECT_EQ(WindowsOf(dir / "o-out.0001.exr"), (Windows{-16, -12, 96, 72, 0, 0, 64, 48}));
  EXPECT_GT(PixelsOf({dir / "o-out.0001.exr"}).at(0).at({-16, -12}).at(3), 0.1);
}

// Multi-part EXR (a render's passes, each a part): the first part is rendered, and one note names the
// parts left out, which the output does not have.
TEST(ImageSequence, AMultiPartExrRendersItsFirstPartAndNamesTheOthers) {
  TestDir dir;
  ASSERT_TRUE(
      Shell("oiiotool --frames 0-1 --pattern constant:color=1,0,0,1 32x24 4 --attrib oiio:subimagename beauty "
            "--pattern constant:color=0,1,0,1 32x24 4 --attrib oiio:subimagename specular --pattern "
            "constant:color=0,0,1 32x24 3 --attrib oiio:subimagename depth --siappendall -d half -o '" +
            dir / "parts.%04d.exr'"));
  const RunResult r = Zelvane(
      {"render", dir / "parts.%04d.exr", dir / "out.%04d.exr", "--backward", "0", "--forward", "0", "--frames", "0-0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(
      r.err.find("\nzelvane: note: " + dir / "parts.0000.exr" +
                 " has 3 parts: part 0 \"beauty\" is rendered, and the others (1 \"specular\", 2 \"depth\") left out\n"),
      std::string::npos)
      << r.err;
  std::string info;
  ASSERT_TRUE(Shell("oiiotool --info -v '" + dir / "out.0000.exr'", &info));
  EXPECT_NE(info.find("oiio:subimages: 1\n"), std::string::npos) << info;
  EXPECT_EQ(PixelsOf({dir / "out.0000.exr"}).at(0).at({5, 5}), (std::vector<double>{1, 0, 0, 1}));
}

}  // namespace
}  // namespace tooltest
