// Whole frames through the module file: pre-render and render by the host runtime, at step counts
// (1, 1), (2, 2), (10, 10), (126, 126) and (126, 126) doubled, in each depth, on every core.
//
// Counters: `samples` (frames blended per output frame), `ms_per_sample`, `x_limit` (the frame's time
// over the limit of all its passes: `samples` accumulate limits and one normalise limit, measured in
// this run), `peak_mb` (the process's resident high-water mark during the benchmark, the layer's
// frames included), `base_mb` (resident before the first frame: the layer's frames, the host and
// what the allocator kept from earlier benchmarks), `layer_mb` (the layer's own frames) and
// `frames_held` (most input frames the render held at once).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "minihost/host.h"

namespace {

constexpr PF_ParamIndex kForwardSteps = 1;
constexpr PF_ParamIndex kBackwardSteps = 2;

// A layer of a few distinct frames, made once and lent again and again (a source may hand the same
// immutable world to several callers), so that the benchmark measures the blend and not the making
// of frames, and holds no more than a decoder's few frames in memory.
class RotatingLayer : public minihost::LayerSource {
 public:
  RotatingLayer(minihost::Depth depth, A_long width, A_long height, int distinct) : width_(width), height_(height) {
    for (int i = 0; i < distinct; ++i) frames_.push_back(Make(depth, i));
  }
  PF_LRect Bounds() const override { return PF_LRect{0, 0, width_, height_}; }
  std::shared_ptr<const minihost::World> Frame(const minihost::FrameRequest& request) override {
    const bool whole = request.area.left == 0 && request.area.top == 0 && request.area.right == width_ &&
                       request.area.bottom == height_;
    const size_t k = static_cast<size_t>(request.time < 0 ? -request.time : request.time) % frames_.size();
    if (whole && request.depth == frames_[k]->depth()) return frames_[k];
    // Not asked for by these benchmarks; a fresh frame keeps the answer right all the same.
    auto world = std::make_shared<minihost::World>(request.depth, request.area.right - request.area.left,
                                                   request.area.bottom - request.area.top);
    return world;
  }

 private:
  std::shared_ptr<const minihost::World> Make(minihost::Depth depth, int index) const {
    auto world = std::make_shared<minihost::World>(depth, width_, height_);
    uint32_t seed = 977u * static_cast<uint32_t>(index + 1);
    for (A_long y = 0; y < height_; ++y) {
      for (A_long x = 0; x < width_; ++x) {
        seed = seed * 1664525u + 1013904223u;
        // Alpha between half and full, never zero; colour noise and a ramp.
        const double a = 0.5 + 0.5 * static_cast<double>((x + 37 * index) % width_) / width_;
        const double r = static_cast<double>((seed >> 8) & 0xff) / 255.0;
        const double g = static_cast<double>((seed >> 16) & 0xff) / 255.0;
        const double b = static_cast<double>(y) / height_;
        switch (depth) {
          case minihost::Depth::k8:
            world->At<PF_Pixel8>(x, y) = PF_Pixel8{static_cast<uint8_t>(a * 255), static_cast<uint8_t>(r * 255),
                                                   static_cast<uint8_t>(g * 255), static_cast<uint8_t>(b * 255)};
            break;
          case minihost::Depth::k16:
            world->At<PF_Pixel16>(x, y) =
                PF_Pixel16{static_cast<uint16_t>(a * 32768), static_cast<uint16_t>(r * 32768),
                           static_cast<uint16_t>(g * 32768), static_cast<uint16_t>(b * 32768)};
            break;
          case minihost::Depth::kFloat:
            world->At<PF_PixelFloat>(x, y) = PF_PixelFloat{static_cast<float>(a), static_cast<float>(r),
                                                           static_cast<float>(g), static_cast<float>(b)};
            break;
        }
      }
    }
    return world;
  }

  A_long width_, height_;
  std::vector<std::shared_ptr<const minihost::World>> frames_;
};

constexpr int kDistinctFrames = 4;

// The layer of the last benchmark, kept for the next one of the same depth and size (Google
// Benchmark calls a benchmark's function more than once).
std::shared_ptr<RotatingLayer> LayerFor(minihost::Depth depth, A_long width, A_long height) {
  static std::shared_ptr<RotatingLayer> layer;
  static minihost::Depth layer_depth;
  static A_long layer_width = 0, layer_height = 0;
  if (layer == nullptr || layer_depth != depth || layer_width != width || layer_height != height) {
    layer.reset();
    layer = std::make_shared<RotatingLayer>(depth, width, height, kDistinctFrames);
    layer_depth = depth;
    layer_width = width;
    layer_height = height;
  }
  return layer;
}

struct Case {
  A_long backward, forward;
  bool doubled;
};

int Bits(minihost::Depth d) { return static_cast<int>(d); }

std::string Label(minihost::Depth depth, A_long width, A_long height, const Case& c) {
  const int bits = Bits(depth);
  return "Frame/" + (bits == 32 ? std::string("float") : std::to_string(bits) + "bit") + "/" + std::to_string(width) +
         "x" + std::to_string(height) + "/counts:" + std::to_string(c.backward) + "," + std::to_string(c.forward) +
         (c.doubled ? "x2" : "");
}

void BM_Frame(benchmark::State& state, minihost::Depth depth, A_long width, A_long height, Case c) {
  const int threads = bench::AllCores();
  std::string error;
  auto module = minihost::Module::Load(ZELVANE_MODULE_FILE, &error);
  if (module == nullptr) {
    state.SkipWithError(("the module could not be loaded: " + error).c_str());
    return;
  }
  minihost::HostOptions options;
  options.iterate_threads = threads;
  options.record_calls = false;
  minihost::Host host(module, options);
  if (host.GlobalSetup() != PF_Err_NONE || host.ParamsSetup() != PF_Err_NONE) {
    state.SkipWithError("global or parameter set-up failed");
    return;
  }
  if (!host.params().Set(kBackwardSteps, c.backward) || !host.params().Set(kForwardSteps, c.forward)) {
    state.SkipWithError("step counts refused");
    return;
  }
  // Time in units of 1/48 s, a composition frame of 2 units; a layer frame of 4 units halves the
  // spacing and doubles the counts.
  minihost::TimeBase time_base;
  time_base.time_scale = 48;
  time_base.time_step = 2;
  time_base.local_time_step = c.doubled ? 4 : 2;
  host.SetTimeBase(time_base);
  host.SetLayer(LayerFor(depth, width, height));

  minihost::FrameOptions frame_options;
  frame_options.depth = depth;
  const A_long current_time = 2 * 1000;
  const A_long samples = (1 + c.backward + c.forward) * (c.doubled ? 2 : 1) - (c.doubled ? 1 : 0);

  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  const double limit =
      static_cast<double>(samples) * bench::LimitSeconds(bench::PassKind::kAccumulate, Bits(depth), pixels, threads) +
      bench::LimitSeconds(bench::PassKind::kNormalise, Bits(depth), pixels, threads);

  // One frame first, outside the measurement and before the high-water mark is reset: the first
  // touch of the host's own memory is not what is measured.
  const size_t base = bench::CurrentRssBytes();
  bench::ResetPeakRss();
  {
    const minihost::FrameResult r = host.RenderFrame(current_time, frame_options);
    if (r.pre_render_err != PF_Err_NONE || r.render_err != PF_Err_NONE || !r.rendered) {
      state.SkipWithError("the frame failed");
      return;
    }
  }
  for (auto _ : state) {
    const minihost::FrameResult r = host.RenderFrame(current_time, frame_options);
    if (r.render_err != PF_Err_NONE) state.SkipWithError("the frame failed");
    benchmark::DoNotOptimize(r.output);
  }
  const minihost::Counters counters = host.counters();
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["ms_per_sample"] = benchmark::Counter(
      static_cast<double>(samples) * 1e-3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["x_limit"] =
      benchmark::Counter(limit, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["limit_ms"] = limit * 1e3;
  state.counters["base_mb"] = static_cast<double>(base) / (1 << 20);
  state.counters["layer_mb"] = static_cast<double>(kDistinctFrames * pixels * minihost::PixelBytes(depth)) / (1 << 20);
  state.counters["peak_mb"] = static_cast<double>(bench::PeakRssBytes()) / (1 << 20);
  state.counters["frames_held"] = static_cast<double>(counters.max_frames_held);
}

}  // namespace

int main(int argc, char** argv) {
  using minihost::Depth;
  const Case kCounts[] = {{1, 1, false}, {2, 2, false}, {10, 10, false}, {126, 126, false}, {126, 126, true}};
  for (const Depth depth : {Depth::k8, Depth::k16, Depth::kFloat}) {
    for (const Case& c : kCounts) {
      bench::Configure(
          benchmark::RegisterBenchmark(Label(depth, 1920, 1080, c).c_str(), BM_Frame, depth, 1920, 1080, c));
    }
    for (const Case& c : {Case{1, 1, false}, Case{2, 2, false}, Case{10, 10, false}}) {
      bench::Configure(
          benchmark::RegisterBenchmark(Label(depth, 3840, 2160, c).c_str(), BM_Frame, depth, 3840, 2160, c));
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
