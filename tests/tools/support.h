// Fixtures for the renderer's tests: tiny clips generated on the spot (image sequences written
// with OpenImageIO directly, movies with the footage writers), the renderer run in-process, and the
// host runtime driven directly over the same footage for comparison.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "footage/footage_layer.h"
#include "footage/image.h"
#include "footage/rational.h"
#include "minihost/host.h"
#include "minihost/world.h"
#include "tests/support/step_counts_view.h"

namespace tooltest {

constexpr int kWidth = 32;
constexpr int kHeight = 24;

// A folder of its own for one test, under the build tree (Testing/tools/<suite>.<test>), emptied
// first and kept after a failure for a person to look at.
class TestDir {
 public:
  TestDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // The names of the files in it (hidden ones included), sorted.
  std::vector<std::string> Files() const;

 private:
  std::string path_;
};

// The test picture of frame f: straight colour, every pixel different from its neighbours and from
// the same pixel of other frames. Float pictures hold values above 1 and alphas of 0, 1/8, 1/4, 1/2
// and 1 only (whose premultiplied values convert back exactly); where alpha is 0 the colour is kept
// (a premultiplied file's glow).
footage::Image Picture(footage::SampleType type, int frame, int width = kWidth, int height = kHeight);
// An opaque frame of one grey level (0-255).
footage::Image Flat(uint8_t level, int width = kWidth, int height = kHeight);

// Writes an image file with OpenImageIO as the format wants it: PNG straight, EXR premultiplied
// (float channels).
void WriteImage(const std::string& path, const footage::Image& image);
// Frames 0 .. count-1 of Picture(type) as name.%04d.<ext> from `first`; returns the pattern.
std::string WriteSequence(const std::string& pattern, footage::SampleType type, int count, int first = 0);
// A movie of Picture(kU8 or kU16) frames through the footage writers.
void WriteMovie(const std::string& path, minihost::Depth depth, int count, footage::Rational rate = {24, 1},
                int keyframe_interval = 0);

// An image file's stored values, straight as stored (no alpha association), RGBA.
footage::Image ReadImage(const std::string& path);
// Every frame of a movie or sequence, decoded by the footage reader.
std::vector<footage::Image> ReadFootage(const std::string& path);

// The renderer run in-process.
struct RunResult {
  int code = 0;
  std::string out;
  std::string err;
};
RunResult Zelvane(std::vector<std::string> args);  // "--module <the built module>" added for render/demo
std::string ModuleFile();

// The host runtime over footage directly: every frame of the clip at a composition rate, for
// comparison with what the renderer wrote.
struct DirectRender {
  std::string input;
  int backward = 1;
  int forward = 1;
  bool motion_blur = false;
  std::optional<footage::Rational> comp_rate;  // default the footage's
  footage::Rational source_rate{24, 1};        // used for sequences
  minihost::Depth depth = minihost::Depth::k8;
  footage::Edges edges = footage::Edges::kTransparent;
  int first = 0, last = -1;  // frame indices; last -1: to the end
};
struct DirectFrames {
  std::vector<std::shared_ptr<const minihost::World>> frames;
  std::vector<zelvane_test::StepCountsView> counts;  // what each pre-render stored
};
DirectFrames RenderDirect(const DirectRender& image_spec);

// Runs a command line through the shell (ffmpeg, oiiotool), its standard output and error into
// `output` when given; false (and the output as a test failure) when it exits non-zero.
bool Shell(const std::string& command, std::string* output = nullptr);
// A word the shell reads back as exactly `s` (single quotes, each single quote written as '\'').
std::string Quote(const std::string& s);

// The pixels of two images as a count of channel values further apart than `tolerance`.
int64_t Differences(const footage::Image& a, const footage::Image& b, double tolerance = 0);
// Bytes of a file.
std::vector<uint8_t> FileBytes(const std::string& path);

}  // namespace tooltest
