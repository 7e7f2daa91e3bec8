// Image sequences as pipelines hand them over, made and read back by oiiotool: negative frame
// numbers (a shot's pre-roll) named either way, and EXR frames whose data window is not their
// display window (a crop, overscan).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/support.h"

namespace tooltest {
namespace {

// oiiotool's values of pixel (x, y) of each file (0-1), in one run.
std::vector<std::vector<double>> PixelOf(const std::vector<std::string>& files, int x = 0, int y = 0) {
  std::string command = "oiiotool --dumpdata";
  for (const std::string& file : files) command += " '" + file + "'";
  std::string out;
  EXPECT_TRUE(Shell(command, &out));
  std::vector<std::vector<double>> pixels;
  std::istringstream lines(out);
  const std::string wanted = "Pixel (" + std::to_string(x) + ", " + std::to_string(y) + "): ";
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(wanted);
    if (at == std::string::npos) continue;
    // Integer files: the stored values, then their meaning in parentheses; float files: the values.
    const size_t paren = line.find('(', at + wanted.size());
    std::istringstream values(paren == std::string::npos ? line.substr(at + wanted.size()) : line.substr(paren + 1));
    std::vector<double>& pixel = pixels.emplace_back();
    for (double v; values >> v;) pixel.push_back(v);
  }
  EXPECT_EQ(pixels.size(), files.size()) << out;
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
    const std::vector<std::vector<double>> pixels = PixelOf(files);
    const int offset = c.args.size() > 1 && c.args[0] == "--start-number" ? -2 : 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
      ASSERT_EQ(pixels[i].size(), 3u);
      EXPECT_NEAR(pixels[i][0], RedOf(c.frames[i] - offset), 0.003) << files[i];
    }
  }
}

TEST(ImageSequence, NegativeNumbersNamedTwoWaysAreRefusedByName) {
  TestDir dir;
  // Frame -2 twice (-002 and -0002 for %04d), and -3 and -1 named each their own way.
  ASSERT_TRUE(Shell(PreRoll("-2-0", dir / "twice.%04d.png")));
  ASSERT_TRUE(Shell(PreRoll("-2--2", dir / "twice.%05d.png")));
  ASSERT_TRUE(Shell(PreRoll("-3--3", dir / "mixed.%05d.png")));
  ASSERT_TRUE(Shell(PreRoll("-1-0", dir / "mixed.%04d.png")));
  struct Case {
    const char* pattern;
    std::vector<std::string> named;
  } cases[] = {
      {"twice.%04d.png", {"two files for frame -2, ", "twice.-002.png", "twice.-0002.png"}},
      {"mixed.%04d.png", {"negative frame numbers named two ways, ", "mixed.-001.png", "mixed.-0003.png"}},
  };
  for (const Case& c : cases) {
    const RunResult r = Zelvane({"render", dir / c.pattern, dir / "out.%04d.png", "-q"});
    EXPECT_EQ(r.code, 1) << c.pattern;
    for (const std::string& part : c.named) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
  }
  EXPECT_EQ(dir.Files().size(), 7u) << "nothing written";
}

}  // namespace
}  // namespace tooltest
