// One accumulate pass and one normalise pass through the host runtime's iterate with the module's own
// per-pixel callbacks, beside the memory-bandwidth limit of the same bytes, at 1920x1080 and
// 3840x2160, in each depth, on one thread and on every core.
//
// Counters: `limit_ms` is the limit kernel's least time for the same bytes on the same number of
// threads, measured in this run just before the pass; `x_limit` is the pass's time over it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "blend/accumulate.h"
#include "minihost/host.h"

namespace {

struct Size {
  A_long width, height;
};
constexpr Size kSizes[] = {{1920, 1080}, {3840, 2160}};

std::string Label(const char* what, int bits, Size size, int threads) {
  return std::string(what) + "/" + (bits == 32 ? std::string("float") : std::to_string(bits) + "bit") + "/" +
         std::to_string(size.width) + "x" + std::to_string(size.height) + "/threads:" + std::to_string(threads);
}

void SetCommonCounters(benchmark::State& state, double limit_seconds, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.counters["limit_ms"] = limit_seconds * 1e3;
  // elapsed / (iterations * limit): the pass's time as a multiple of the limit's.
  state.counters["x_limit"] =
      benchmark::Counter(limit_seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---- The limit kernels alone ----------------------------------------------------------------------
void BM_Limit(benchmark::State& state, bench::PassKind kind, int bits, Size size, int threads) {
  const size_t pixels = static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
  const size_t words = pixels * bench::PixelBytesOf(bits) / sizeof(uint32_t);
  std::vector<uint32_t> frame(words, 0x01020304u);
  std::vector<uint64_t> cells(words);
  bench::Workers workers(threads);
  for (auto _ : state) {
    if (kind == bench::PassKind::kAccumulate) {
      bench::LimitAccumulate(workers, frame.data(), cells.data(), words);
    } else {
      bench::LimitNormalise(workers, cells.data(), frame.data(), words);
    }
    benchmark::ClobberMemory();
  }
  const size_t bytes =
      kind == bench::PassKind::kAccumulate ? bench::AccumulateBytes(bits, pixels) : bench::NormaliseBytes(bits, pixels);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// ---- The passes through the host's iterate ---------------------------------------------------------
template <typename Pixel>
void FillFrame(minihost::World& world) {
  using Channel = decltype(Pixel::alpha);
  const double full = zelvane::DepthTraits<Pixel>::kFullScale;
  uint32_t seed = 12345;
  for (A_long y = 0; y < world.height(); ++y) {
    Pixel* row = world.Row<Pixel>(y);
    for (A_long x = 0; x < world.width(); ++x) {
      seed = seed * 1664525u + 1013904223u;
      // Alpha never zero, so that every pixel of the pass does the whole of its work.
      const double a = 0.5 + 0.5 * static_cast<double>(x) / world.width();
      row[x].alpha = static_cast<Channel>(a * full);
      row[x].red = static_cast<Channel>(((seed >> 8) & 0xff) / 255.0 * full);
      row[x].green = static_cast<Channel>(((seed >> 16) & 0xff) / 255.0 * full);
      row[x].blue = static_cast<Channel>(static_cast<double>(y) / world.height() * full);
    }
  }
}

struct PassFixture {
  template <typename Pixel>
  static std::unique_ptr<PassFixture> Make(Size size, int threads) {
    auto f = std::make_unique<PassFixture>();
    constexpr minihost::Depth kDepth = minihost::PixelDepth<Pixel>::kDepth;
    f->frame = std::make_unique<minihost::World>(kDepth, size.width, size.height);
    f->output = std::make_unique<minihost::World>(kDepth, size.width, size.height);
    FillFrame<Pixel>(*f->frame);
    const size_t pixels = static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
    f->cells.assign(pixels * sizeof(typename zelvane::DepthTraits<Pixel>::Cell), 0);
    f->cells_pointer = f->cells.data();
    std::memset(&f->rc, 0, sizeof(f->rc));
    f->rc.buffer = &f->cells_pointer;
    f->rc.width = size.width;
    f->rc.height = size.height;
    f->rc.weight = 2.0 / 3.0;
    f->rc.inv_total_weight = 1.0 / 3.0;
    std::string error;
    f->module = minihost::Module::Load(ZELVANE_MODULE_FILE, &error);
    if (f->module == nullptr) return nullptr;
    minihost::HostOptions options;
    options.iterate_threads = threads;
    options.record_calls = false;
    f->host = std::make_unique<minihost::Host>(f->module, options);
    std::memset(&f->in_data, 0, sizeof(f->in_data));
    return f;
  }

  // One pass of the callback over every row, from `in` (nullptr: none) into `out`.
  template <typename Pixel, typename Fn>
  PF_Err Pass(Fn fn, PF_EffectWorld* in, PF_EffectWorld* out) {
    return host->template Iterate<Pixel>(&in_data, 0, frame->height(), in, nullptr, &rc, fn, out);
  }

  std::shared_ptr<const minihost::Module> module;
  std::unique_ptr<minihost::Host> host;
  std::unique_ptr<minihost::World> frame, output;
  std::vector<uint8_t> cells;
  void* cells_pointer = nullptr;
  zelvane::BlendRefcon rc;
  PF_InData in_data;
};

template <typename Pixel, typename Fn>
void TimePass(benchmark::State& state, PassFixture& f, Fn fn, PF_EffectWorld* in, PF_EffectWorld* out) {
  for (auto _ : state) {
    if (f.Pass<Pixel>(fn, in, out) != PF_Err_NONE) state.SkipWithError("iterate failed");
    benchmark::ClobberMemory();
  }
}

// The module's accumulate or normalise pass over a whole frame through the host's iterate.
template <typename Pixel>
void BM_Pass(benchmark::State& state, bench::PassKind kind, Size size, int threads) {
  constexpr int kBits = static_cast<int>(minihost::PixelDepth<Pixel>::kDepth);
  const size_t pixels = static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
  auto f = PassFixture::Make<Pixel>(size, threads);
  if (f == nullptr) {
    state.SkipWithError("the module could not be loaded");
    return;
  }
  PF_EffectWorld* world = f->frame->record();
  const bool accumulate = kind == bench::PassKind::kAccumulate;
  // Three frames in the buffer first, so that every cell is normalised in full.
  if (!accumulate) {
    for (int i = 0; i < 3; ++i) f->template Pass<Pixel>(zelvane::Accumulate<Pixel>, world, world);
  }
  const double limit = bench::LimitSeconds(kind, kBits, pixels, threads);
  if (accumulate) {
    TimePass<Pixel>(state, *f, zelvane::Accumulate<Pixel>, world, world);
  } else {
    TimePass<Pixel>(state, *f, zelvane::Normalise<Pixel>, nullptr, f->output->record());
  }
  SetCommonCounters(state, limit,
                    accumulate ? bench::AccumulateBytes(kBits, pixels) : bench::NormaliseBytes(kBits, pixels));
}

template <typename Pixel>
void RegisterDepth(int threads) {
  constexpr int kBits = static_cast<int>(minihost::PixelDepth<Pixel>::kDepth);
  for (const Size size : kSizes) {
    bench::Configure(benchmark::RegisterBenchmark(Label("Limit/accumulate", kBits, size, threads).c_str(), BM_Limit,
                                                  bench::PassKind::kAccumulate, kBits, size, threads));
    bench::Configure(benchmark::RegisterBenchmark(Label("Pass/accumulate", kBits, size, threads).c_str(),
                                                  BM_Pass<Pixel>, bench::PassKind::kAccumulate, size, threads));
    bench::Configure(benchmark::RegisterBenchmark(Label("Limit/normalise", kBits, size, threads).c_str(), BM_Limit,
                                                  bench::PassKind::kNormalise, kBits, size, threads));
    bench::Configure(benchmark::RegisterBenchmark(Label("Pass/normalise", kBits, size, threads).c_str(), BM_Pass<Pixel>,
                                                  bench::PassKind::kNormalise, size, threads));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> thread_counts{1};
  if (bench::AllCores() > 1) thread_counts.push_back(bench::AllCores());
  for (const int threads : thread_counts) {
    RegisterDepth<PF_Pixel8>(threads);
    RegisterDepth<PF_Pixel16>(threads);
    RegisterDepth<PF_PixelFloat>(threads);
  }
  // An 8-bit pass whose 660 MB of frame and buffer no last-level cache holds, on every core.
  const Size k8K{7680, 4320};
  const int all = bench::AllCores();
  bench::Configure(benchmark::RegisterBenchmark(Label("Limit/accumulate", 8, k8K, all).c_str(), BM_Limit,
                                                bench::PassKind::kAccumulate, 8, k8K, all));
  bench::Configure(benchmark::RegisterBenchmark(Label("Pass/accumulate", 8, k8K, all).c_str(), BM_Pass<PF_Pixel8>,
                                                bench::PassKind::kAccumulate, k8K, all));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
