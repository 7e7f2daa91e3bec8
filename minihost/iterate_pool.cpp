#include "minihost/iterate_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <exception>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <immintrin.h>
#endif

#include "minihost/host_internal.h"

namespace minihost {
namespace {

// Passes of one frame come back to back, with a checkout between them. A worker that runs out of
// work watches for the next pass for a moment before it sleeps, and a caller whose own share is done
// watches the other threads finish theirs before it sleeps: a sleep and a wake-up cost tens of
// microseconds each, more than a thread's share of a small pass.
constexpr std::chrono::microseconds kSpinFor{50};

// Bumped whenever any pool posts a pass; spinning workers watch it (a post to another pool only
// makes them look at their own queue once).
std::atomic<uint64_t> posts{0};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins until done() holds or kSpinFor has passed; true when done() held.
template <typename Done>
bool SpinUntil(Done&& done) {
  const auto until = std::chrono::steady_clock::now() + kSpinFor;
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) return false;
    CpuRelax();
  }
}

}  // namespace

struct IteratePool::Job {
  RowsFn fn;
  const void* pass;
  CommandContext* ctx;
  A_long rows;
  A_long rows_per_chunk;
  int chunks;
  std::atomic<int> next{0};                // the next chunk to claim
  std::atomic<int> first_failed{INT_MAX};  // chunks below a failed one still run, those after it not
  std::atomic<int> done{0};                // chunks finished (run or skipped)
  int workers = 0;                         // pool threads inside Work(); guarded by the pool's mutex
  std::condition_variable idle;            // signalled (under the pool's mutex) when workers drops to 0
  std::mutex result_mutex;
  int failed_chunk = INT_MAX;  // the failure kept: the one nearest the top
  PF_Err err = PF_Err_NONE;
  std::exception_ptr exception;
};

IteratePool::IteratePool(int threads, int rows_per_task) : rows_per_task_(rows_per_task) {
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  threads_ = std::max(threads, 1);
  workers_.reserve(static_cast<size_t>(threads_ - 1));
  for (int i = 1; i < threads_; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

IteratePool::~IteratePool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void IteratePool::Work(Job& job) {
  CurrentCommandScope scope(job.ctx);
  for (int c; (c = job.next.fetch_add(1, std::memory_order_relaxed)) < job.chunks;) {
    if (c > job.first_failed.load(std::memory_order_relaxed)) {
      job.done.fetch_add(1, std::memory_order_release);
      continue;
    }
    const A_long y0 = static_cast<A_long>(c) * job.rows_per_chunk;
    const A_long y1 = std::min<A_long>(job.rows, y0 + job.rows_per_chunk);
    PF_Err err = PF_Err_NONE;
    std::exception_ptr exception;
    try {
      err = job.fn(job.pass, y0, y1);
    } catch (...) {
      exception = std::current_exception();
    }
    if (err != PF_Err_NONE || exception) {
      std::lock_guard<std::mutex> lock(job.result_mutex);
      if (c < job.failed_chunk) {
        job.failed_chunk = c;
        job.err = err;
        job.exception = exception;
      }
      int seen = job.first_failed.load(std::memory_order_relaxed);
      while (c < seen && !job.first_failed.compare_exchange_weak(seen, c, std::memory_order_relaxed)) {
      }
    }
    job.done.fetch_add(1, std::memory_order_release);
  }
}

void IteratePool::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!stop_ && queue_.empty()) {
      const uint64_t seen = posts.load(std::memory_order_acquire);
      lock.unlock();
      const bool posted = SpinUntil([seen] { return posts.load(std::memory_order_acquire) != seen; });
      lock.lock();
      if (!posted) wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      continue;
    }
    if (stop_) return;
    Job* job = queue_.front();
    if (job->next.load(std::memory_order_relaxed) >= job->chunks) {
      queue_.pop_front();  // every chunk claimed; its caller waits only for the threads inside it
      continue;
    }
    ++job->workers;
    lock.unlock();
    Work(*job);
    lock.lock();
    if (--job->workers == 0) job->idle.notify_all();
  }
}

PF_Err IteratePool::Run(A_long rows, A_long row_pixels, RowsFn fn, const void* pass, CommandContext* ctx) {
  if (rows <= 0 || row_pixels <= 0) return PF_Err_NONE;
  A_long per_chunk = rows_per_task_;
  if (per_chunk <= 0) {
    // About four chunks per thread, and no chunk much under 16k pixels.
    const A_long by_threads = std::max<A_long>(1, rows / (4 * threads_));
    const A_long by_size = std::max<A_long>(1, 16384 / row_pixels);
    per_chunk = std::max(by_threads, by_size);
  }
  const int chunks = static_cast<int>((static_cast<int64_t>(rows) + per_chunk - 1) / per_chunk);

  Job job;
  job.fn = fn;
  job.pass = pass;
  job.ctx = ctx;
  job.rows = rows;
  job.rows_per_chunk = per_chunk;
  job.chunks = chunks;
  return RunJob(job);
}

void IteratePool::RunTasks(int tasks, const std::function<void(int)>& body) {
  if (tasks <= 0) return;
  const RowsFn one = [](const void* pass, A_long y0, A_long) -> PF_Err {
    (*static_cast<const std::function<void(int)>*>(pass))(static_cast<int>(y0));
    return PF_Err_NONE;
  };
  Job job;
  job.fn = one;
  job.pass = &body;
  job.ctx = nullptr;
  job.rows = tasks;
  job.rows_per_chunk = 1;
  job.chunks = tasks;
  RunJob(job);
}

PF_Err IteratePool::RunJob(Job& job) {
  const bool share = threads_ > 1 && job.chunks > 1;
  if (share) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(&job);
      posts.fetch_add(1, std::memory_order_release);
    }
    if (job.chunks - 1 >= static_cast<int>(workers_.size())) {
      wake_.notify_all();
    } else {
      for (int i = 1; i < job.chunks; ++i) wake_.notify_one();
    }
  }
  Work(job);
  if (share) {
    SpinUntil([&job] { return job.done.load(std::memory_order_acquire) >= job.chunks; });
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = std::find(queue_.begin(), queue_.end(), &job);
    if (it != queue_.end()) queue_.erase(it);
    job.idle.wait(lock, [&job] { return job.workers == 0; });
  }
  if (job.exception) std::rethrow_exception(job.exception);
  return job.err;
}

}  // namespace minihost
