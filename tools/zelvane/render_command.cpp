// `zelvane render INPUT OUTPUT`: footage through the effect, exactly as the host would run it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "footage/colour.h"
#include "footage/error.h"
#include "footage/image.h"
#include "footage/image_library.h"
#include "footage/reader.h"
#include "footage/sequence.h"
#include "footage/usable_cpus.h"
#include "footage/writer.h"
#include "tools/zelvane/commands.h"
#include "tools/zelvane/tool_error.h"

namespace zelvane_tool {

using footage::Rational;
using minihost::Depth;

namespace {

Rational RateOption(const std::string& name, const std::string& text) {
  try {
    return footage::ParseRate(text);
  } catch (const footage::FootageError& e) {
    throw ToolError(name + ": " + e.what(), kExitUsage);
  }
}

// "A-B" or "A", inclusive; either may be negative (a sequence's pre-roll: "-8-0", "-8--5").
}  // namespace

std::pair<int64_t, int64_t> FrameRange(const std::string& text) {
  auto number = [&](const std::string& s) {
    const size_t sign = !s.empty() && s[0] == '-' ? 1 : 0;
    if (s.size() == sign || s.size() > 12 + sign || s.find_first_not_of("0123456789", sign) != std::string::npos) {
      throw ToolError("--frames: '" + text + "' is not a range of frame numbers such as 1001-1100", kExitUsage);
    }
    return static_cast<int64_t>(std::stoll(s));
  };
  const size_t dash = text.find('-', 1);  // past a first number's sign
  const int64_t a = number(text.substr(0, dash));
  const int64_t b = dash == std::string::npos ? a : number(text.substr(dash + 1));
  if (b < a) throw ToolError("--frames: " + text + " ends before it starts", kExitUsage);
  return {a, b};
}

namespace {

// Options that belong to another kind of output are refused rather than ignored.
void RefuseOptionsOfOtherOutputs(const RenderOptions& o) {
  // Outputs are written under a temporary name and moved into place when whole: never to a pipe.
  if (o.output == "-" || o.output == "/dev/stdout") {
    throw ToolError(o.output + ": writing to standard output (a pipe) is not supported: name an output file, or " +
                    "/dev/null to render without one");
  }
  const std::string ext = footage::ExtensionOf(o.output);
  const bool movie = o.output != "/dev/null" && footage::IsMovieExtension(ext);
  auto refuse_unless = [&](bool fits, bool given, const char* option, const char* kind) {
    if (given && !fits) throw ToolError(std::string(option) + ": " + o.output + " is not " + kind, kExitUsage);
  };
  refuse_unless(movie, o.encoder.codec.has_value(), "--codec", "a movie");
  refuse_unless(movie, o.encoder.prores.has_value(), "--prores", "a movie");
  refuse_unless(movie, o.encoder.crf.has_value(), "--crf", "a movie");
  refuse_unless(movie, !o.encoder.preset.empty(), "--preset", "a movie");
  refuse_unless(movie, o.encoder.threads != 0, "--encoder-threads", "a movie");
  refuse_unless(footage::IsImageExtension(ext), o.start_number.has_value(), "--start-number", "an image sequence");
  refuse_unless(ext == "exr", !o.exr_compression.empty(), "--exr-compression", "an EXR sequence");
  refuse_unless(ext == "dpx", o.dpx_bits != 0, "--dpx-bits", "a DPX sequence");
}

// The footage in one line, at the rate it is read at (`rate_from` says where that rate came from,
// when not from the footage); its audio streams only when the render is to carry them.
std::string Describe(const footage::FootageInfo& info, Rational rate, const std::string& rate_from, bool audio) {
  char text[256];
  // The frame as the footage states it: its display window (without the overscan read with it).
  const footage::PixelWindow frame = info.display_window.value_or(footage::PixelWindow{0, 0, info.width, info.height});
  std::snprintf(text, sizeof text, "%dx%d, %s fps%s, %lld frames, %s%s", frame.width, frame.height,
                rate.ToString().c_str(), rate_from.c_str(), static_cast<long long>(info.frame_count),
                info.is_float ? (info.is_half ? "half float" : "float") : (std::to_string(info.bits) + "-bit").c_str(),
                info.has_alpha ? " with alpha" : "");
  std::string line = text;
  if (info.conformed) {
    line += " (variable frame rate: " + std::to_string(info.source_frames) + " frames conformed to " +
            info.rate.ToString() + " fps by their timestamps)";
  }
  if (info.missing_frames > 0) line += ", " + std::to_string(info.missing_frames) + " missing";
  if (info.undecodable_frames > 0) {
    line += ", the " + std::to_string(info.undecodable_frames) +
            " frames before its first keyframe left out (they refer to pictures before the file)";
  }
  // The data window: the first file's, which is the whole frame where the frame holds the overscan.
  std::optional<footage::PixelWindow> data = info.data_window;
  if (!data && info.display_window) data = footage::PixelWindow{0, 0, info.width, info.height};
  if (data) {
    line += ", data window " + std::to_string(data->width) + "x" + std::to_string(data->height) + " at (" +
            std::to_string(info.display_x - frame.x + data->x) + "," +
            std::to_string(info.display_y - frame.y + data->y) + ")";
  }
  if (info.pixel_aspect != Rational{1, 1}) line += ", pixel aspect " + info.pixel_aspect.ToString();
  if (!info.timecode.empty()) line += ", timecode " + info.timecode;
  if (audio && info.audio_streams > 0) {
    line += ", " + std::to_string(info.audio_streams) + " audio stream" + (info.audio_streams > 1 ? "s" : "");
  }
  for (const auto& [key, value] : info.metadata) {
    if (key == "title") line += ", title \"" + value + "\"";
  }
  return line + footage::DescribeStreamMetadata(info.stream);
}

// What a render reads, learnt from the module's own pre-render: whether its samples lie closer than
// one composition frame (the counts doubled), how many frames to render at once, and the memory
// they need. The render holds the source frames its outputs in flight read (the cache holds just
// those: a frame no output in flight needs is let go), the outputs in flight (and, for an in-order
// writer, one group more that waits for it) and the blocks kept for the next frame; together they
// stay within the budget (--cache-mb). A budget below what one output needs is raised to that, with
// a note: it is never exceeded unsaid, and no frame an output in flight holds is decoded again.
struct SampleWindow {
  bool doubled = false;
  int in_flight = 1;  // frames (fused: groups) rendered at once
  int group = 1;      // fused: output frames blended together
  size_t cache_bytes = 0;
  size_t kept_bytes = 0;     // blocks kept between frames by the program's pool
  size_t budget_bytes = 0;   // what the render may hold: --cache-mb, or more when that is below one output's need
  size_t need_bytes = 0;     // what it holds with the plan below
  int64_t first_source = 0;  // the earliest source frame the first output reads
  bool limited = false;      // the budget cut the frames in flight (or was raised to one output's need)
};

// Frames' worth of memory one frame in flight holds through the module: its output and the
// module's accumulation buffer (a cell of 8 bytes a pixel in 8-bit against the frame's 4, 16
// against 8 in 16-bit, 32 against 16 in float: two frames).
constexpr int64_t kModuleFrameCost = 3;
// Fused: groups at once (one blended while the next ones' frames are fetched and decoded), and the
// outputs blended together: each source row read once serves all of a group's outputs that take
// it, so a group of four outputs at 21 samples reads 24 frames rather than 84. Below
// kSamplesPerGroupedOutput samples outputs are blended one at a time, kFusedInFlightSmall at once
// (the next ones' frames decoding while one blends); from there OutputsPerSamples(depth) outputs for
// each kSamplesPerGroupedOutput samples begun (fewer than the samples; at most kMaxGroup), two
// groups at once: 21 samples 2 outputs in 8-bit and 4 in 16-bit and float, 253 samples 16. The
// deeper frames are two and four times the bytes, and their blend waits on memory more than on its
// arithmetic: at 21 samples in float, groups of 2, 4 and 8 rendered 300 1080p frames in 2.67, 2.44
// and 2.21 s at a peak of 1.2, 1.7 and 2.3 GB, in 16-bit 1.83, 1.47 and 1.49 s; in 8-bit the wider
// groups gain less than their memory costs.
constexpr int kFusedInFlight = 2;
constexpr int kFusedInFlightSmall = 4;
constexpr size_t kSamplesPerGroupedOutput = 16;
constexpr size_t OutputsPerSamples(Depth depth) { return depth == Depth::k8 ? 1 : 2; }
constexpr int kMaxGroup = 16;
// Blocks the program's pool keeps for the next frame, so that a frame given back (an output taken,
// a source frame no longer needed) serves the next one without fresh pages: fused, a few frames;
// through the module, each frame in flight's buffer and output.
constexpr int64_t kKeptFrames = 4;
// Source frames a movie's decoder may run ahead of those asked for.
constexpr int64_t kRunAhead = 2;

SampleWindow PlanWindow(std::shared_ptr<const minihost::Module> module, std::shared_ptr<footage::FootageLayer> layer,
                        const EffectSettings& effect, const minihost::TimeBase& time_base, Depth depth,
                        int64_t first_frame, int threads, bool fused, bool in_order) {
  const int most_ahead = fused ? (std::max(kFusedInFlight, kFusedInFlightSmall) + 1) * kMaxGroup : threads + 1;
  std::vector<A_long> times;
  for (int64_t k = 0; k < most_ahead; ++k) {
    times.push_back(static_cast<A_long>(std::min<int64_t>((first_frame + k) * time_base.time_step, INT32_MAX)));
  }
  const auto checkouts = CheckoutsAt(std::move(module), layer, effect, time_base, depth, times);
  auto scale_of = [&](const minihost::LayerCheckoutRequest& c) {
    return static_cast<int64_t>(c.time_scale != 0 ? c.time_scale : time_base.time_scale);
  };
  auto source_frame = [&](const minihost::LayerCheckoutRequest& c) {
    return layer->SourceFrameAt(c.time, static_cast<A_u_long>(scale_of(c)));
  };
  SampleWindow w;
  const std::vector<minihost::LayerCheckoutRequest>& at_first = checkouts.front();
  for (size_t i = 0; i < at_first.size(); ++i) {
    for (size_t j = i + 1; j < at_first.size(); ++j) {
      // Closer than one composition frame: |t_i / s_i - t_j / s_j| < time_step / time_scale.
      const int64_t si = scale_of(at_first[i]), sj = scale_of(at_first[j]);
      const int64_t apart = static_cast<int64_t>(at_first[i].time) * sj - static_cast<int64_t>(at_first[j].time) * si;
      if (apart != 0 && std::abs(apart) * static_cast<int64_t>(time_base.time_scale) <
                            static_cast<int64_t>(time_base.time_step) * si * sj) {
        w.doubled = true;
      }
    }
  }
  int64_t low = INT64_MAX;
  for (const auto& c : at_first) low = std::min(low, source_frame(c));
  w.first_source = low;
  auto span = [&](int outputs) {  // source frames read by `outputs` consecutive output frames
    int64_t high = low;
    for (const auto& c : checkouts[static_cast<size_t>(outputs - 1)]) high = std::max(high, source_frame(c));
    return high - low + 1 + kRunAhead;
  };
  const int64_t frame_bytes = static_cast<int64_t>(std::max<size_t>(1, layer->FrameBytes(depth)));
  // Frames held with `in_flight` frames (fused: groups of `group` outputs) at once.
  auto held = [&](int in_flight, int group) {
    if (!fused) return span(in_flight) + 2 * kModuleFrameCost * in_flight;  // and as many kept
    return span(in_flight * group) + (in_flight + (in_order ? 1 : 0)) * group + kKeptFrames;
  };
  // The least a render needs: one frame (one output) at a time. A budget below it is raised to it.
  const int64_t asked = static_cast<int64_t>(layer->cache_bytes());
  const int64_t budget = std::max(asked, held(1, 1) * frame_bytes);
  auto fits = [&](int in_flight, int group) { return held(in_flight, group) * frame_bytes <= budget; };
  if (fused) {
    const size_t samples = at_first.size();
    w.group = samples < kSamplesPerGroupedOutput
                  ? 1
                  : static_cast<int>(std::clamp<size_t>(
                        std::min(samples - 1, OutputsPerSamples(depth) * ((samples + kSamplesPerGroupedOutput - 1) /
                                                                          kSamplesPerGroupedOutput)),
                        1, kMaxGroup));
    w.in_flight = w.group == 1 ? kFusedInFlightSmall : kFusedInFlight;
    const int group = w.group, in_flight = w.in_flight;
    while (w.group > 1 && !fits(w.in_flight, w.group)) --w.group;
    while (w.in_flight > 1 && !fits(w.in_flight, w.group)) --w.in_flight;
    w.limited = w.group < group || w.in_flight < in_flight;
  } else {
    w.in_flight = threads;
    while (w.in_flight > 1 && !fits(w.in_flight, 1)) --w.in_flight;
    w.limited = w.in_flight < threads;
  }
  const int outputs = fused ? w.in_flight * w.group : w.in_flight;
  w.cache_bytes = static_cast<size_t>(span(outputs) * frame_bytes);
  w.kept_bytes = static_cast<size_t>((fused ? kKeptFrames : kModuleFrameCost * w.in_flight) * frame_bytes);
  w.budget_bytes = static_cast<size_t>(budget);
  w.limited = w.limited || budget > asked;
  w.need_bytes = static_cast<size_t>(held(w.in_flight, w.group) * frame_bytes);
  return w;
}

// Frames to the writer, back from linear light first when the blend ran in it.
class WriterSink final : public FrameSink {
 public:
  WriterSink(footage::FrameWriter& writer, std::string linear_to) : writer_(writer), linear_to_(std::move(linear_to)) {}
  bool in_order() const override { return writer_.in_order(); }
  void Take(int64_t number, const minihost::World& frame) override {
    if (linear_to_.empty() || footage::Images().is_linear_space(linear_to_)) {
      writer_.Write(number, frame);
      return;
    }
    footage::Image image = footage::FromWorld(frame, footage::SampleType::kFloat);
    footage::Images().convert_colour_space(image, footage::kLinear, linear_to_);
    writer_.Write(number, *footage::ToWorld(image, Depth::kFloat));
  }

 private:
  footage::FrameWriter& writer_;
  std::string linear_to_;
};

}  // namespace

RenderShape ShapeOf(const RenderOptions& o, const footage::FootageInfo& info) {
  RenderShape shape;
  // Rates: the composition's from --fps (default the footage's); an image sequence's own rate from
  // --source-fps, else the composition's, else 24.
  std::optional<Rational> comp_rate;
  if (o.fps) comp_rate = RateOption("--fps", *o.fps);
  Rational source_rate = info.rate;
  if (o.source_fps) {
    source_rate = RateOption("--source-fps", *o.source_fps);
  } else if (!info.rate_known && comp_rate) {
    source_rate = *comp_rate;
  }
  if (!comp_rate) comp_rate = source_rate;
  std::string rate_from;  // for the first line
  if (o.source_fps) {
    if (info.rate_known && source_rate != info.rate) {
      rate_from = " (--source-fps; the file's is " + info.rate.ToString() + " fps)";
    }
  } else if (!info.rate_known) {
    rate_from = o.fps ? " (the composition's, --fps)" : " (assumed: give --source-fps)";
  }
  // The audio plays at its own speed: a movie retimed by --source-fps would drift from it.
  const char* audio_left_out =
      !o.audio || info.audio_streams == 0                         ? nullptr
      : footage::IsImageExtension(footage::ExtensionOf(o.output)) ? "an image sequence has none"
      : !info.is_sequence && source_rate != info.rate             ? "--source-fps retimes the video, not its audio"
                                                                  : nullptr;
  const bool audio = o.audio && audio_left_out == nullptr;

  // Depth: from the footage unless told; linear light blends in float.
  Depth depth = footage::DepthFor(info.sample_type);
  if (o.bits) depth = *o.bits == 8 ? Depth::k8 : *o.bits == 16 ? Depth::k16 : Depth::kFloat;
  if (o.linear) {
    if (o.bits && *o.bits != 32)
      throw ToolError("--linear blends in float: give --bits 32 or leave --bits out", kExitUsage);
    depth = Depth::kFloat;
  }

  // Frames: numbered like the footage (a sequence's first file number; 0 for a movie), at the
  // composition's rate.
  const int64_t count = footage::FramesCovering(info.frame_count, source_rate, *comp_rate);
  const int64_t zero = info.first_number;
  int64_t first = zero, last = zero + count - 1;
  if (o.frames) {
    std::tie(first, last) = FrameRange(*o.frames);
    if (first < zero || last > zero + count - 1) {
      throw ToolError("--frames " + *o.frames + ": the clip has frames " + std::to_string(zero) + "-" +
                          std::to_string(zero + count - 1),
                      kExitUsage);
    }
  }

  shape.comp_rate = *comp_rate;
  shape.source_rate = source_rate;
  shape.audio_left_out = audio_left_out;
  shape.rate_from = rate_from;
  shape.audio = audio;
  shape.depth = depth;
  shape.zero = zero;
  shape.count = count;
  shape.first = first;
  shape.last = last;
  return shape;
}

std::vector<std::pair<std::string, std::string>> ChunkTags(const RenderOptions& o, const footage::FootageInfo& info,
                                                           const RenderShape& shape) {
  char shutter[32];
  std::snprintf(shutter, sizeof shutter, "%g", o.effect.shutter_angle);
  const std::string pixels = "backward=" + std::to_string(o.effect.backward) +
                             " forward=" + std::to_string(o.effect.forward) +
                             " motion-blur=" + (o.effect.motion_blur ? "1" : "0") + " shutter-angle=" + shutter +
                             " fps=" + shape.comp_rate.ToString() + " source-fps=" + shape.source_rate.ToString() +
                             " depth=" + minihost::Name(shape.depth) + " linear=" + (o.linear ? "1" : "0") +
                             " edges=" + (o.edges == footage::Edges::kHold ? "hold" : "transparent") +
                             " missing=" + std::to_string(static_cast<int>(o.missing)) +
                             " alpha=" + (o.alpha.value_or(info.has_alpha) ? "1" : "0") +
                             " stream=" + (o.stream ? std::to_string(*o.stream) : "best");
  return {{kTagInput, std::filesystem::absolute(o.input).lexically_normal().string()},  // for a join run elsewhere
          {kTagRender, pixels},
          {kTagFrames, std::to_string(shape.first) + "-" + std::to_string(shape.last)},
          {kTagOffset, std::to_string(shape.first - shape.zero)},
          {kTagRate, std::to_string(shape.comp_rate.num) + "/" + std::to_string(shape.comp_rate.den)},
          {kTagAudio, shape.audio ? "1" : "0"}};
}

namespace {

// The layer's settings and the composition's time base of a render of `o`.
footage::FootageLayerOptions LayerOptionsOf(const RenderOptions& o, const RenderShape& shape) {
  footage::FootageLayerOptions layer_options;
  layer_options.edges = o.edges;
  layer_options.cache_bytes = o.cache_mb << 20;
  layer_options.rate = shape.source_rate;
  layer_options.linear = o.linear;
  return layer_options;
}

minihost::TimeBase TimeBaseOf(const RenderOptions& o, const RenderShape& shape) {
  const footage::TimeSteps steps = footage::MakeTimeSteps(shape.comp_rate, shape.source_rate);
  minihost::TimeBase time_base;
  time_base.time_step = steps.time_step;
  time_base.local_time_step = steps.local_time_step;
  time_base.time_scale = steps.time_scale;
  time_base.shutter_angle = ShutterAngleFixed(o.effect.shutter_angle);
  time_base.total_time = static_cast<A_long>(std::min<int64_t>(shape.count * steps.time_step, INT32_MAX));
  return time_base;
}

}  // namespace

size_t RenderBudgetBytes(const RenderOptions& o, std::unique_ptr<footage::FootageReader> reader, bool in_order) {
  auto module = LoadModule(o.module);
  const RenderShape shape = ShapeOf(o, reader->info());
  auto layer = std::make_shared<footage::FootageLayer>(std::move(reader), LayerOptionsOf(o, shape));
  const EngineChoice engine = ChooseEngine(module, o.engine);
  return PlanWindow(module, layer, o.effect, TimeBaseOf(o, shape), shape.depth, shape.first - shape.zero, 1,
                    engine.fused, in_order)
      .budget_bytes;
}

void RunRender(const RenderOptions& o, Console& console) {
  RefuseOptionsOfOtherOutputs(o);
  InterruptScope interrupts;  // from here on Ctrl-C stops the render and removes what it wrote
  auto module = LoadModule(o.module);
  footage::ReadOptions read_options;
  read_options.missing = o.missing;
  read_options.strict = o.strict;
  read_options.video_stream = o.stream;
  read_options.overscan = footage::ExtensionOf(o.output) == "exr";  // the one output that keeps it
  std::unique_ptr<footage::FootageReader> reader = footage::OpenFootage(o.input, read_options);
  const footage::FootageInfo info = reader->info();
  if (o.stream && info.is_sequence) throw ToolError("--stream: " + o.input + " is an image sequence", kExitUsage);
  const std::vector<std::string> inputs = reader->files();  // no output may replace one

  const RenderShape shape = ShapeOf(o, info);
  const Rational* comp_rate = &shape.comp_rate;
  const Rational source_rate = shape.source_rate;
  const char* audio_left_out = shape.audio_left_out;
  const bool audio = shape.audio;
  const Depth depth = shape.depth;
  const int64_t zero = shape.zero, first = shape.first, last = shape.last;

  const int threads = o.threads > 0 ? o.threads : footage::UsableCpus();

  footage::FootageLayerOptions layer_options = LayerOptionsOf(o, shape);
  std::mutex note_mutex;
  bool budget_limits = false;  // the plan's: only then does a larger --cache-mb keep more frames
  layer_options.warn = [&](const std::string& text) {
    if (o.quiet) return;
    std::lock_guard<std::mutex> lock(note_mutex);
    console.err << (console.err_is_terminal ? "\r\033[K" : "") << "zelvane: note: " << text
                << (budget_limits ? " (raise --cache-mb)" : "") << "\n";
  };
  auto layer = std::make_shared<footage::FootageLayer>(std::move(reader), layer_options);

  footage::WriterOptions writer_options;
  writer_options.width = info.width;
  writer_options.height = info.height;
  writer_options.rate = *comp_rate;
  writer_options.depth = depth;
  writer_options.first_number = first;
  writer_options.last_number = last;
  writer_options.overwrite = o.overwrite;
  writer_options.half_float = info.is_half;
  if (o.linear && !o.bits) writer_options.store_as = info.sample_type;  // back to the footage's bits
  writer_options.source = info;
  writer_options.source_offset = first - zero;
  writer_options.inputs = inputs;
  writer_options.alpha = o.alpha.value_or(info.has_alpha);
  writer_options.encoder = o.encoder;
  writer_options.audio = audio;
  if (o.start_number) writer_options.file_offset = *o.start_number - zero;
  writer_options.exr_compression = o.exr_compression;
  writer_options.dpx_bits = o.dpx_bits;
  if (o.frames) writer_options.tags = ChunkTags(o, info, shape);  // what a join checks and needs
  std::unique_ptr<footage::FrameWriter> writer = footage::OpenWriter(o.output, writer_options);

  const minihost::TimeBase time_base = TimeBaseOf(o, shape);
  const EngineChoice engine = ChooseEngine(module, o.engine);
  const SampleWindow window =
      PlanWindow(module, layer, o.effect, time_base, depth, first - zero, threads, engine.fused, writer->in_order());
  budget_limits = window.limited;
  layer->SetCacheBytes(window.cache_bytes);
  layer->Prefetch(window.first_source, depth);  // the prefix of its group of pictures decoded once

  ClipPlan plan;
  plan.time_base = time_base;
  plan.depth = depth;
  plan.zero_number = zero;
  plan.first_number = first;
  plan.last_number = last;
  plan.threads = window.in_flight;
  plan.fused = engine.fused;
  plan.group = window.group;
  plan.iterate_threads = threads;
  plan.pool = std::make_shared<minihost::IteratePool>(threads, 0);  // the program's one pool of threads
  plan.blocks = footage::FrameBlocks();                             // and of kept blocks
  plan.kept_bytes = window.kept_bytes;
  plan.after_frame = [&layer]() {
    if (auto error = layer->TakeError()) throw ToolError(*error);
  };

  if (!o.quiet) {
    console.err << "zelvane: " << o.input << ": " << Describe(info, source_rate, shape.rate_from, audio) << "\n";
    console.err << "zelvane: rendering frames " << first << "-" << last << " at " << comp_rate->ToString() << " fps in "
                << minihost::Name(depth)
                << (o.linear ? " linear light (from " + info.colour_space +
                                   (info.colour_space_known ? "" : ", assumed: the file does not say") + ")"
                             : "")
                << ", backward " << o.effect.backward << ", forward " << o.effect.forward
                << (o.effect.motion_blur ? ", native motion blur" : "") << (window.doubled ? " (doubled)" : "")
                << " -> " << writer->Describe() << "\n";
    console.err << "zelvane: engine: " << engine.why << "; " << threads << " thread" << (threads > 1 ? "s" : "")
                << (o.threads > 0 ? "" : " (the CPUs this process may use)") << "\n";
    for (const std::string& note : info.notes) console.err << "zelvane: note: " << note << "\n";
    for (const std::string& note : writer->notes()) console.err << "zelvane: note: " << note << "\n";
    if (info.display_window) {
      console.err << "zelvane: note: the footage's data window reaches outside its display window (overscan): "
                     "rendered, and kept in the EXR files' data window\n";
    } else if (const auto& data = info.data_window;
               data && (data->x < 0 || data->y < 0 || data->x + data->width > info.width ||
                        data->y + data->height > info.height)) {
      console.err << "zelvane: note: the footage's data window reaches outside its display window (overscan): "
                     "the frame is the display window, and the pixels outside it are not rendered (EXR outputs "
                     "keep them)\n";
    }
    if (window.budget_bytes > (o.cache_mb << 20)) {
      console.err << "zelvane: note: --cache-mb " << o.cache_mb << " is less than one output frame needs here ("
                  << (window.need_bytes >> 20) << " MB: its samples' source frames, its output and the blocks kept "
                  << "for the next frame); the render holds up to " << (window.budget_bytes >> 20) << " MB"
                  << (info.decoder_bytes > 0 ? ", and the movie's decoder up to " +
                                                   std::to_string(info.decoder_bytes >> 20) + " MB of its own pictures"
                                             : std::string())
                  << "\n";
    }
    if (audio_left_out != nullptr)
      console.err << "zelvane: note: the footage's audio is not written (" << audio_left_out << ")\n";
  }
  WriterSink sink(*writer, o.linear ? info.colour_space : "");
  Progress progress(console.err, console.err_is_terminal, o.quiet, "zelvane", last - first + 1);
  const ClipStats stats = RenderClip(module, layer, o.effect, plan, sink, progress);
  writer->Commit();
  if (!o.quiet) {
    const footage::FootageLayer::Stats cache = layer->stats();
    char line[256];
    std::snprintf(line, sizeof line, "zelvane: wrote %lld frames in %.2f s (%.1f fps); %lld source frames decoded",
                  static_cast<long long>(stats.frames), stats.seconds,
                  stats.seconds > 0 ? static_cast<double>(stats.frames) / stats.seconds : 0.0,
                  static_cast<long long>(cache.decodes));
    console.err << line << "\n";
    if (stats.module_frames > 0) {
      console.err << "zelvane: note: " << stats.module_frames
                  << " frames went through the module (a sample not lent at the output's area)\n";
    }
  }
  if (const int64_t damaged = layer->stats().damaged) {
    console.err << "zelvane: warning: " << damaged << " frame" << (damaged > 1 ? "s" : "") << " of " << o.input
                << " decoded with errors (a damaged stream, shown as the decoder concealed it; --strict refuses it)\n";
  }
}

}  // namespace zelvane_tool
