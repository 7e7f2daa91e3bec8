// The blend engine on whole 1080p frames, on every core, beside the memory-bandwidth limit of the
// same bytes measured in the same run: window 21 (21 distinct frames read, one output written) in
// each depth and on each instruction set, and the 253-frame window as one output at a time and as
// groups of consecutive outputs that share their frames.
//
// Counters: `limit_ms` is the least of 25 runs of a kernel that reads the same frames and writes the
// same output bytes (every 64-bit word of the output the sum of that word of every frame), on the
// same threads; `x_limit` is the blend's time over it; `ms_per_output` divides a group's time by its
// outputs; `ns_px_sample_thread` is the time each thread spends on one pixel of one sample (the
// time of an output x threads / (pixels x samples)).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench_support.h"
#include "engine/engine.h"

namespace {

using minihost::Depth;
using minihost::World;

constexpr A_long kWidth = 1920, kHeight = 1080;

int Bits(Depth d) { return d == Depth::k8 ? 8 : d == Depth::k16 ? 16 : 32; }

// Frames of noise, distinct from each other: a quarter of the pixels transparent and the rest partly
// or (`opaque`, 8-bit) all opaque. The first `count` of one set per depth, made when first needed.
const std::vector<std::unique_ptr<World>>& Frames(Depth depth, int count, bool opaque = false) {
  static std::map<int, std::vector<std::unique_ptr<World>>> made;
  auto& frames = made[Bits(depth) * 2 + (opaque ? 1 : 0)];
  uint32_t h = 0x12345678u + static_cast<uint32_t>(frames.size());
  auto next = [&h] {
    h ^= h << 13;
    h ^= h >> 17;
    h ^= h << 5;
    return h;
  };
  while (static_cast<int>(frames.size()) < count) {
    frames.push_back(std::make_unique<World>(depth, kWidth, kHeight));
    World& w = *frames.back();
    for (A_long y = 0; y < kHeight; ++y) {
      for (A_long x = 0; x < kWidth; ++x) {
        const uint32_t r = next();
        switch (depth) {
          case Depth::k8:
            w.At<PF_Pixel8>(x, y) = {uint8_t(opaque         ? 255
                                             : (r & 3) == 0 ? 0
                                                            : 128 + (r >> 25)),
                                     uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 2)};
            break;
          case Depth::k16:
            w.At<PF_Pixel16>(x, y) = {uint16_t((r & 3) == 0 ? 0 : 16384 + (r >> 18)), uint16_t((r >> 4) & 0x7FFF),
                                      uint16_t((r >> 11) & 0x7FFF), uint16_t((r >> 17) & 0x7FFF)};
            break;
          case Depth::kFloat:
            w.At<PF_PixelFloat>(x, y) = {(r & 3) == 0 ? 0.0f : float(r >> 8) / 16777216.0f, float(r & 0xFFF) / 4096.0f,
                                         float((r >> 12) & 0xFFF) / 4096.0f, float(r >> 20) / 4096.0f};
            break;
        }
      }
    }
  }
  return frames;
}

// The samples of output `t` of a window of n on each side over `frames` (frame t + n is current).
engine::FrameSamples Window(const std::vector<std::unique_ptr<World>>& frames, A_long n, int t) {
  engine::FrameSamples s;
  s.backward = n;
  s.forward = n;
  s.samples.push_back({frames[static_cast<size_t>(t + n)].get(), 0, 0, 1.0});
  for (A_long i = 1; i <= n; ++i)
    s.samples.push_back({frames[static_cast<size_t>(t + n - i)].get(), 0, 0, engine::StepWeight(i, n)});
  for (A_long i = 1; i <= n; ++i)
    s.samples.push_back({frames[static_cast<size_t>(t + n + i)].get(), 0, 0, engine::StepWeight(i, n)});
  return s;
}

// The engine's tasks claimed one at a time by every worker of the pool.
engine::ParallelFor OnWorkers(bench::Workers& workers) {
  return [&workers](int tasks, const std::function<void(int)>& body) {
    std::atomic<int> next{0};
    workers.Run([&](int) {
      for (int t = next.fetch_add(1, std::memory_order_relaxed); t < tasks;
           t = next.fetch_add(1, std::memory_order_relaxed)) {
        body(t);
      }
    });
  };
}

// All cores, or ZELVANE_BENCH_THREADS of them.
int Threads() {
  static const int threads = [] {
    const char* v = std::getenv("ZELVANE_BENCH_THREADS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : bench::AllCores();
  }();
  return threads;
}

bench::Workers& Pool() {
  static bench::Workers workers(Threads());
  return workers;
}

// The limit: every frame read once, the output written once, in 64-bit words, on the same threads.
void LimitBlend(bench::Workers& workers, const std::vector<const uint64_t*>& frames, uint64_t* out, size_t words) {
  workers.Run([&](int i) {
    size_t b, e;
    bench::PartRange(words, i, workers.threads(), &b, &e);
    constexpr size_t kChunk = 512;  // words per step: a few KB of every frame, the sum kept in cache
    for (size_t c = b; c < e; c += kChunk) {
      const size_t ce = std::min(e, c + kChunk);
      uint64_t* __restrict o = out;
      {
        const uint64_t* __restrict f = frames[0];
        for (size_t k = c; k < ce; ++k) o[k] = f[k];
      }
      for (size_t j = 1; j < frames.size(); ++j) {
        const uint64_t* __restrict f = frames[j];
        for (size_t k = c; k < ce; ++k) o[k] += f[k];
      }
    }
  });
}

double LimitSeconds(Depth depth, int count) {
  static std::map<std::pair<int, int>, double> known;
  const auto key = std::make_pair(Bits(depth), count);
  if (auto it = known.find(key); it != known.end()) return it->second;
  const auto& frames = Frames(depth, count);
  std::vector<const uint64_t*> words;
  for (const auto& f : frames) words.push_back(reinterpret_cast<const uint64_t*>(f->RowBytes(0)));
  World out(depth, kWidth, kHeight);
  const size_t n = static_cast<size_t>(out.rowbytes()) * kHeight / sizeof(uint64_t);
  double least = 1e9;
  for (int r = 0; r < 28; ++r) {
    const auto start = std::chrono::steady_clock::now();
    LimitBlend(Pool(), words, reinterpret_cast<uint64_t*>(out.RowBytes(0)), n);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r >= 3) least = std::min(least, s);
  }
  return known[key] = least;
}

void SetLimitCounters(benchmark::State& state, double limit_seconds, double outputs, double samples) {
  state.counters["limit_ms"] = limit_seconds * 1e3;
  state.counters["ns_px_sample_thread"] =
      benchmark::Counter(outputs * samples * kWidth * kHeight / (1e9 * Threads()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["x_limit"] = benchmark::Counter(
      limit_seconds * outputs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["ms_per_output"] =
      benchmark::Counter(outputs * 1e-3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One output at a time: window 2n + 1.
void BM_Frame(benchmark::State& state, Depth depth, engine::Isa isa, A_long n, bool opaque) {
  if (!engine::Supported(isa)) {
    state.SkipWithError("instruction set not on this machine");
    return;
  }
  const engine::Engine blend(isa);
  const int count = static_cast<int>(2 * n + 1);
  const auto& frames = Frames(depth, count, opaque);
  const double limit = LimitSeconds(depth, count);
  const engine::FrameSamples samples = Window(frames, n, 0);
  World out(depth, kWidth, kHeight);
  const engine::ParallelFor parallel = OnWorkers(Pool());
  for (auto _ : state) {
    if (blend.Blend(samples, out, parallel) != engine::Status::kOk) state.SkipWithError("blend failed");
    benchmark::ClobberMemory();
  }
  SetLimitCounters(state, limit, 1.0, count);
}

// `group` consecutive outputs of window 2n + 1 at once, over 2n + group distinct frames. The limit is
// that of one output alone (each of its 2n + 1 frames read from memory).
void BM_Group(benchmark::State& state, Depth depth, engine::Isa isa, A_long n, int group) {
  if (!engine::Supported(isa)) {
    state.SkipWithError("instruction set not on this machine");
    return;
  }
  const engine::Engine blend(isa);
  const auto& frames = Frames(depth, static_cast<int>(2 * n) + group);
  const double limit = LimitSeconds(depth, static_cast<int>(2 * n + 1));
  std::vector<engine::FrameSamples> samples;
  std::vector<World> outs;
  for (int t = 0; t < group; ++t) {
    samples.push_back(Window(frames, n, t));
    outs.emplace_back(depth, kWidth, kHeight);
  }
  std::vector<engine::BlendJob> jobs;
  for (int t = 0; t < group; ++t) jobs.push_back({&samples[static_cast<size_t>(t)], &outs[static_cast<size_t>(t)]});
  const engine::ParallelFor parallel = OnWorkers(Pool());
  for (auto _ : state) {
    if (group == 1) {
      if (blend.Blend(samples[0], outs[0], parallel) != engine::Status::kOk) state.SkipWithError("blend failed");
    } else if (blend.BlendGroup(jobs, parallel) != engine::Status::kOk) {
      state.SkipWithError("blend failed");
    }
    benchmark::ClobberMemory();
  }
  SetLimitCounters(state, limit, group, static_cast<double>(2 * n + 1));
}

void BM_Limit(benchmark::State& state, Depth depth, int count) {
  const auto& frames = Frames(depth, count);
  std::vector<const uint64_t*> words;
  for (const auto& f : frames) words.push_back(reinterpret_cast<const uint64_t*>(f->RowBytes(0)));
  World out(depth, kWidth, kHeight);
  const size_t n = static_cast<size_t>(out.rowbytes()) * kHeight / sizeof(uint64_t);
  for (auto _ : state) {
    LimitBlend(Pool(), words, reinterpret_cast<uint64_t*>(out.RowBytes(0)), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>((count + 1) * n * sizeof(uint64_t)));
}

std::string Label(const char* what, Depth depth, const std::string& rest) {
  return std::string(what) + "/" +
         (depth == Depth::kFloat ? std::string("float") : std::to_string(Bits(depth)) + "bit") + "/1920x1080/" + rest +
         "/threads:" + std::to_string(Threads());
}

const int kRegistered = [] {
  const engine::Isa isas[] = {engine::Isa::kScalar, engine::Isa::kSse2, engine::Isa::kAvx2, engine::Isa::kAvx512};
  for (Depth depth : {Depth::k8, Depth::k16, Depth::kFloat}) {
    bench::Configure(benchmark::RegisterBenchmark(Label("limit", depth, "frames:21").c_str(), BM_Limit, depth, 21));
    for (engine::Isa isa : isas) {
      bench::Configure(
          benchmark::RegisterBenchmark(Label("engine", depth, std::string("window:21/") + engine::Name(isa)).c_str(),
                                       BM_Frame, depth, isa, 10, false));
    }
  }
  for (engine::Isa isa : isas) {
    bench::Configure(benchmark::RegisterBenchmark(
        Label("engine", Depth::k8, std::string("window:21/opaque/") + engine::Name(isa)).c_str(), BM_Frame, Depth::k8,
        isa, 10, true));
  }
  // The widest window, 8-bit: one output alone, and groups that share their frames.
  bench::Configure(
      benchmark::RegisterBenchmark(Label("limit", Depth::k8, "frames:253").c_str(), BM_Limit, Depth::k8, 253));
  for (engine::Isa isa : {engine::Isa::kAvx2, engine::Isa::kAvx512}) {
    for (int group : {1, 4, 8, 16}) {
      bench::Configure(benchmark::RegisterBenchmark(
          Label("engine", Depth::k8, "window:253/group:" + std::to_string(group) + "/" + engine::Name(isa)).c_str(),
          BM_Group, Depth::k8, isa, 126, group));
    }
  }
  // Float at 21: the groups the renderer forms there and wider ones, over the same frames; and the
  // renderer's group on a CPU without AVX-512.
  for (int group : {1, 2, 4, 8}) {
    bench::Configure(benchmark::RegisterBenchmark(
        Label("engine", Depth::kFloat, "window:21/group:" + std::to_string(group) + "/avx512").c_str(), BM_Group,
        Depth::kFloat, engine::Isa::kAvx512, 10, group));
  }
  bench::Configure(benchmark::RegisterBenchmark(Label("engine", Depth::kFloat, "window:21/group:4/avx2").c_str(),
                                                BM_Group, Depth::kFloat, engine::Isa::kAvx2, 10, 4));
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
