// The renderer's commands. Each returns normally or throws ToolError (or FootageError) with
// one line for the person; Run() in cli.h is the one place that turns those into an exit code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "footage/footage_layer.h"
#include "footage/reader.h"
#include "footage/writer.h"
#include "tools/zelvane/clip_render.h"

namespace zelvane_tool {

struct Console {
  std::ostream& out;
  std::ostream& err;
  bool err_is_terminal = false;
};

struct RenderOptions {
  std::string input;
  std::string output;
  std::string module;  // empty: the one beside the program
  EffectSettings effect;
  std::optional<std::string> fps;         // the composition's rate
  std::optional<std::string> source_fps;  // the footage's own rate (image sequences: default --fps, else 24)
  std::optional<int> bits;                // 8, 16, 32
  std::optional<std::string> frames;      // "A-B" or "A"
  std::optional<int> stream;              // a movie's video stream, counted from 0
  int threads = 0;                        // 0: the hardware's count
  bool linear = false;
  footage::Edges edges = footage::Edges::kTransparent;
  footage::MissingFrames missing = footage::MissingFrames::kError;  // a sequence's missing files
  bool strict = false;                                              // a damaged movie frame is an error
  size_t cache_mb = footage::kDefaultCacheMegabytes;
  EngineRequest engine = EngineRequest::kAuto;
  bool overwrite = false;
  bool quiet = false;
  // Movie outputs: the encoder, alpha (absent: the footage's).
  footage::EncoderSettings encoder;
  std::optional<bool> alpha;
  bool audio = true;
  // Image-sequence outputs.
  std::optional<int64_t> start_number;  // the file number of the footage's first frame
  std::string exr_compression;          // OpenImageIO's name; empty: zip
  int dpx_bits = 0;                     // 0: 8 for 8-bit renders, else 16
};
void RunRender(const RenderOptions& options, Console& console);
// What a render of `options` over `reader` may hold in source frames, frames in flight and kept
// blocks: --cache-mb, or one output frame's need where that is more (the bound its plan keeps and
// its note states). The module's pre-render says which frames an output reads.
size_t RenderBudgetBytes(const RenderOptions& options, std::unique_ptr<footage::FootageReader> reader, bool in_order);

// What a render's options and its footage settle before anything is rendered: the rates, whether
// the footage's audio is written (and why not), the depth, and the frames (numbered from `zero`,
// the footage's first frame; `count` in all, first..last rendered). ToolError on options that do
// not fit the footage.
struct RenderShape {
  footage::Rational comp_rate{24, 1};
  footage::Rational source_rate{24, 1};
  std::string rate_from;  // where the footage's rate came from, for the first line ("" its own)
  const char* audio_left_out = nullptr;
  bool audio = false;
  minihost::Depth depth = minihost::Depth::k8;
  int64_t zero = 0, count = 0, first = 0, last = 0;
};
RenderShape ShapeOf(const RenderOptions& options, const footage::FootageInfo& info);
// "A-B" or "A" (--frames), inclusive; either may be negative. ToolError otherwise.
std::pair<int64_t, int64_t> FrameRange(const std::string& text);

// What a movie rendered with --frames records of its render, for `zelvane join`: the input as
// given, the options that shape its pixels (one line), its frames "A-B", the first one counted
// from the footage's first frame, the composition's rate, and whether the footage's audio belongs
// in it ("1" or "0").
inline constexpr const char* kTagInput = "zelvane_input";
inline constexpr const char* kTagRender = "zelvane_render";
inline constexpr const char* kTagFrames = "zelvane_frames";
inline constexpr const char* kTagOffset = "zelvane_offset";
inline constexpr const char* kTagRate = "zelvane_rate";
inline constexpr const char* kTagAudio = "zelvane_audio";
std::vector<std::pair<std::string, std::string>> ChunkTags(const RenderOptions& options,
                                                           const footage::FootageInfo& info, const RenderShape& shape);

struct JoinOptions {
  std::string output;
  std::vector<std::string> chunks;
  bool overwrite = false;
  bool quiet = false;
  bool verbose = false;  // the libraries' own messages (main() reads -v itself)
  footage::EncoderSettings encoder;  // for chunks encoded once more (lossless chunks of an H.264 or H.265 movie)
};
void RunJoin(const JoinOptions& options, Console& console);

// The render's arguments ("render INPUT OUTPUT [options]") parsed as `zelvane render` parses them;
// ToolError (kExitUsage) with its message when it refuses them.
RenderOptions ParseRenderArguments(const std::vector<std::string>& args);

// A render's frames first..last in chunks of `size` frames (the last one shorter).
std::vector<std::pair<int64_t, int64_t>> ChunkRanges(int64_t first, int64_t last, int64_t size);
// `zelvane farm ranges FIRST-LAST --chunk-size N`: one range a line.
void RunFarmRanges(const std::string& frames, int64_t size, Console& console);

struct FarmSlurmOptions {
  std::string input;
  std::string output;
  int64_t chunk_size = 0;
  std::vector<std::string> render_args;  // the render's options, as given
  std::string jobs;                      // the scripts' folder; empty: beside the output
  std::string program;                   // the zelvane the jobs run; empty: this one
  bool submit = false;
  bool print_ranges = false;  // only print the tasks' ranges
  std::string partition;
  int cpus_per_task = 0;
  int64_t mem_mb = 0;  // 0: from the render's memory bound
};
void RunFarmSlurm(const FarmSlurmOptions& options, Console& console);

struct DemoOptions {
  std::string dir = "zelvane-demo";
  std::string module;
  int threads = 0;
  bool quiet = false;
};
// The demo clip's layout, for the contact sheet's size.
struct DemoLayout {
  static constexpr int kWidth = 192;  // the procedural layer
  static constexpr int kHeight = 108;
  static constexpr int kFrames = 24;  // at 24 frames per second
  static constexpr int kColumns = 6;  // frames shown: 2, 6, 10, 14, 18, 22
  static constexpr int kRows = 4;     // source, defaults, wide, wide with motion blur
};
void RunDemo(const DemoOptions& options, Console& console);

void RunInfo(const std::string& module, Console& console);
// What an OFX host learns from a bundle (its folder or the binary in it).
void RunOfxInfo(const std::string& bundle, Console& console);
// The host's packed version as text: "0x000C8600 (1.9.0 release, build 0)".
std::string PackedVersionText(uint32_t packed);

// The program's, its libraries' and the module's versions (the module found as render finds it).
void RunVersion(Console& console);

}  // namespace zelvane_tool
