// The host's pool of worker threads for iterate: lives as long as its host instance. A pass is split
// into chunks of rows that the workers and the calling thread claim one at a time; the caller works
// on its own pass until every chunk is claimed and then waits only for the chunks other threads are
// running, so a pass started from inside another pass (on a pool thread or not), or many passes of
// concurrent frames, never deadlock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "host/host_api.h"

namespace minihost {

struct CommandContext;

class IteratePool {
 public:
  // rows [y0, y1) of a pass; returns the first non-zero code of those rows.
  using RowsFn = PF_Err (*)(const void* pass, A_long y0, A_long y1);

  // threads: the caller included (0: the hardware's count); rows_per_task 0: chosen per pass.
  IteratePool(int threads, int rows_per_task);
  ~IteratePool();
  IteratePool(const IteratePool&) = delete;
  IteratePool& operator=(const IteratePool&) = delete;

  int threads() const { return threads_; }

  // Runs `rows` rows of `row_pixels` pixels each. `ctx` is made the current command of every thread
  // while it runs rows of this pass. Returns the code of the failing chunk nearest the top; an
  // exception thrown by the rows is re-thrown here once the pass has stopped.
  PF_Err Run(A_long rows, A_long row_pixels, RowsFn fn, const void* pass, CommandContext* ctx);

  // Runs body(task) for every task in [0, tasks), each claimed on its own, by the workers and the
  // caller alike (a program's other work shares the pool with the module's passes this way). An
  // exception thrown by a task is re-thrown here once every task has stopped; tasks not yet begun
  // when one fails are skipped.
  void RunTasks(int tasks, const std::function<void(int task)>& body);

 private:
  struct Job;
  PF_Err RunJob(Job& job);
  void WorkerLoop();
  static void Work(Job& job);

  int threads_;
  int rows_per_task_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job*> queue_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace minihost
