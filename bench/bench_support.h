// What the benchmarks share: a small pool of workers for the limit kernels, the limit kernels
// themselves (plain streaming loops over the same bytes as one pass), the byte counts of one pass,
// and the process's resident-memory high-water mark.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Bytes of one pixel and of one accumulation cell, by depth in bits (8, 16, 32).
constexpr size_t PixelBytesOf(int bits) { return bits == 8 ? 4 : bits == 16 ? 8 : 16; }
constexpr size_t CellBytesOf(int bits) { return bits == 8 ? 8 : bits == 16 ? 16 : 32; }

// One accumulate pass reads a frame and reads and writes the buffer; one normalise pass reads the
// buffer and writes the output.
constexpr size_t AccumulateBytes(int bits, size_t pixels) {
  return pixels * (PixelBytesOf(bits) + 2 * CellBytesOf(bits));
}
constexpr size_t NormaliseBytes(int bits, size_t pixels) { return pixels * (CellBytesOf(bits) + PixelBytesOf(bits)); }

int AllCores();

// Every benchmark here: wall-clock time in milliseconds, and the least of the repetitions beside
// Google Benchmark's mean, median and spread (on a shared machine, the least disturbed run).
inline benchmark::internal::Benchmark* Configure(benchmark::internal::Benchmark* b) {
  return b->UseRealTime()->Unit(benchmark::kMillisecond)->ComputeStatistics("min", [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  });
}

// A fixed set of threads that run one job at a time, split into `threads` contiguous parts, the
// caller doing the first. Workers spin briefly before they sleep, so that a pass of a millisecond
// does not pay a wake-up per worker.
class Workers {
 public:
  explicit Workers(int threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  int threads() const { return threads_; }
  // Runs part(i) for i in [0, threads) and returns when every part is done.
  void Run(const std::function<void(int)>& part);

 private:
  void Loop(int index);

  int threads_;
  std::vector<std::thread> pool_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> pending_{0};
  const std::function<void(int)>* job_ = nullptr;
  bool stop_ = false;
};

// [begin, end) of part i of n over `count` items.
inline void PartRange(size_t count, int i, int n, size_t* begin, size_t* end) {
  *begin = count * static_cast<size_t>(i) / static_cast<size_t>(n);
  *end = count * static_cast<size_t>(i + 1) / static_cast<size_t>(n);
}

// The limit of an accumulate pass: for every 32-bit word of the frame, one 64-bit word of the buffer
// is read, added to and written back: exactly the frame's bytes read and the buffer's bytes read and
// written, with no work that a core would notice.
void LimitAccumulate(Workers& workers, const uint32_t* frame, uint64_t* cells, size_t words);
// The limit of a normalise pass: every 64-bit word of the buffer read, one 32-bit word of the output
// written.
void LimitNormalise(Workers& workers, const uint64_t* cells, uint32_t* out, size_t words);

enum class PassKind { kAccumulate, kNormalise };
// The time of one limit kernel of that kind over `pixels` pixels of the depth on `threads` threads:
// the least of 25 runs over buffers allocated and touched beforehand. Measured once per argument
// set in a process and then remembered.
double LimitSeconds(PassKind kind, int bits, size_t pixels, int threads);

// The resident-memory high-water mark of this process, in bytes, and its reset (Linux 4.0 and
// later; ResetPeakRss returns false where that is not available).
size_t PeakRssBytes();
size_t CurrentRssBytes();
bool ResetPeakRss();

}  // namespace bench
