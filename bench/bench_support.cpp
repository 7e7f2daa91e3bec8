/*
 * Measures how fast this machine can stream the bytes of a blend pass, and reads the process's
 * resident memory. LimitSeconds allocates the buffers, starts a pool and times one of the two
 * kernels, which hand a lambda to Workers::Run for each thread to process its own range. Run
 * publishes a job by raising generation_, then waits for pending_ to reach zero, so one caller at
 * a time may use a pool.
 */
#include "bench_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <tuple>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BENCH_PAUSE() _mm_pause()
#else
#define BENCH_PAUSE() std::this_thread::yield()
#endif

namespace bench {

int AllCores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

Workers::Workers(int threads) : threads_(threads < 1 ? 1 : threads) {
  // Indices start at 1 because part 0 runs on the thread that calls Run.
  for (int i = 1; i < threads_; ++i) pool_.emplace_back([this, i] { Loop(i); });
}

Workers::~Workers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    // Raising the generation ends the spin in Loop, and the worker then finds stop_ set under the
    // lock.
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  for (auto& t : pool_) t.join();
}

void Workers::Run(const std::function<void(int)>& part) {
  if (threads_ == 1) {
    part(0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the address is kept; it stays valid because Run does not return before pending_ is
    // zero.
    job_ = &part;
    pending_.store(threads_ - 1, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  part(0);
  while (pending_.load(std::memory_order_acquire) != 0) BENCH_PAUSE();
}

void Workers::Loop(int index) {
  uint64_t seen = 0;
  for (;;) {
    // Spin for a while (a few tens of microseconds), then sleep until the next job.
    uint64_t now = generation_.load(std::memory_order_acquire);
    for (int spin = 0; now == seen && spin < 20000; ++spin) {
      BENCH_PAUSE();
      now = generation_.load(std::memory_order_acquire);
    }
    const std::function<void(int)>* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A job that arrived during the spin makes the predicate true at once, so the worker does
      // not sleep.
      wake_.wait(lock, [&] { return stop_ || generation_.load(std::memory_order_acquire) != seen; });
      if (stop_) return;
      seen = generation_.load(std::memory_order_acquire);
      job = job_;
    }
    (*job)(index);
    // Pairs with the acquire load in Run, so the caller sees everything this part wrote.
    pending_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void LimitAccumulate(Workers& workers, const uint32_t* frame, uint64_t* cells, size_t words) {
  workers.Run([&](int i) {
    size_t b, e;
    // Ranges meet without overlap, so no locking is needed: 10 words on 4 threads split at 0, 2,
    // 5, 7 and 10.
    PartRange(words, i, workers.threads(), &b, &e);
    const uint32_t* __restrict f = frame;
    uint64_t* __restrict c = cells;
    for (size_t k = b; k < e; ++k) c[k] += f[k];
  });
}

void LimitNormalise(Workers& workers, const uint64_t* cells, uint32_t* out, size_t words) {
  workers.Run([&](int i) {
    size_t b, e;
    PartRange(words, i, workers.threads(), &b, &e);
    const uint64_t* __restrict c = cells;
    uint32_t* __restrict o = out;
    for (size_t k = b; k < e; ++k) o[k] = static_cast<uint32_t>(c[k] >> 3);
  });
}

namespace {

// The least time of `reps` runs: a limit is what the memory system can do at best, and on a shared
// machine the least disturbed run comes closest to it.
template <typename F>
double LeastSeconds(int reps, F&& run) {
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // Needs reps of at least 1, since an empty vector has no least element.
  return *std::min_element(t.begin(), t.end());
}

}  // namespace

double LimitSeconds(PassKind kind, int bits, size_t pixels, int threads) {
  static std::mutex mutex;
  static std::map<std::tuple<int, int, size_t, int>, double> known;
  // Held through the measurement too, so two callers cannot time their kernels at once and disturb
  // each other.
  std::lock_guard<std::mutex> lock(mutex);
  const auto key = std::make_tuple(static_cast<int>(kind), bits, pixels, threads);
  const auto it = known.find(key);
  if (it != known.end()) return it->second;

  // One 32-bit word of pixel for every 64-bit word of cell, whatever the depth.
  const size_t words = pixels * PixelBytesOf(bits) / sizeof(uint32_t);
  // For 1000 pixels at 32 bits: 16000 bytes, so 4000 words, and 4000 cells of 8 bytes match
  // CellBytesOf's 32 per pixel.
  std::vector<uint32_t> frame(words);
  std::vector<uint64_t> cells(words);
  for (size_t k = 0; k < words; ++k) frame[k] = static_cast<uint32_t>(k * 2654435761u);
  Workers workers(threads);
  double seconds = 0;
  if (kind == PassKind::kAccumulate) {
    auto run = [&] { LimitAccumulate(workers, frame.data(), cells.data(), words); };
    // Result dropped: these runs warm the caches and the pool before the timed ones.
    LeastSeconds(3, run);
    seconds = LeastSeconds(25, run);
  } else {
    auto run = [&] { LimitNormalise(workers, cells.data(), frame.data(), words); };
    LeastSeconds(3, run);
    seconds = LeastSeconds(25, run);
  }
  known[key] = seconds;
  return seconds;
}

namespace {

size_t StatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t len = std::strlen(key);
  while (std::getline(status, line)) {
    // strtoull skips the blanks after the key and stops at the unit; the figure is in kB, hence
    // the callers' factor of 1024.
    if (line.compare(0, len, key) == 0) return static_cast<size_t>(std::strtoull(line.c_str() + len, nullptr, 10));
  }
  return 0;
}

}  // namespace

size_t PeakRssBytes() { return StatusKb("VmHWM:") * 1024; }
size_t CurrentRssBytes() { return StatusKb("VmRSS:") * 1024; }

bool ResetPeakRss() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  // The text is buffered, so a refused write may show only at fclose, which comes first so that
  // the file is closed either way.
  return std::fclose(f) == 0 && ok;
}

}  // namespace bench
