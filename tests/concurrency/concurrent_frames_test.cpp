// Frames rendered at once: eight frames of different times (and depths) on eight threads through one
// loaded module and one host instance, every pass of each split over the host's iterate threads. The
// bytes must be those of the same frames rendered one after another, and the host balanced. Built
// with the thread sanitizer in CI, where a data race anywhere in the module or the host runtime fails it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/blend_host.h"

namespace zelvane_test {
namespace {

using minihost::Depth;
using minihost::FrameOptions;
using minihost::FrameResult;

constexpr int kFrames = 8;
constexpr A_long kStep = 10;

Depth DepthOf(int frame) {
  const Depth depths[] = {Depth::k8, Depth::k16, Depth::kFloat};
  return depths[frame % 3];
}

A_long TimeOf(int frame) { return 3 * kStep + frame * 7; }  // different times, some between frames

// All threads wait here until the last one arrives, so that the frames run at the same time.
class StartLine {
 public:
  explicit StartLine(int count) : waiting_(count) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--waiting_ == 0) {
      go_.notify_all();
    } else {
      go_.wait(lock, [this] { return waiting_ == 0; });
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable go_;
  int waiting_;
};

TEST(ConcurrentFrames, EightAtOnceMatchOneByOne) {
  minihost::HostOptions options;
  options.iterate_threads = 4;
  options.rows_per_task = 3;  // small chunks: every pass spread over the pool
  auto host = MakeHost(std::make_shared<SceneLayer>(Scene::kBars, 40, 30), 3, 2, options);
  host->SetTimeBase({kStep, kStep, 240, 0});
  ASSERT_GT(host->iterate_threads(), 1);

  std::vector<FrameOptions> frame_options(kFrames);
  std::vector<std::vector<uint8_t>> one_by_one(kFrames);
  for (int i = 0; i < kFrames; ++i) {
    frame_options[i].depth = DepthOf(i);
    frame_options[i].output_row_padding = 4 * (i % 2);
    const FrameResult r = host->RenderFrame(TimeOf(i), frame_options[i]);
    ASSERT_EQ(r.pre_render_err, PF_Err_NONE);
    ASSERT_EQ(r.render_err, PF_Err_NONE);
    ASSERT_NE(r.output, nullptr);
    one_by_one[i] = r.output->PackedPixels();
  }
  ASSERT_NE(one_by_one[0], one_by_one[3]);  // frames of one depth differ: a mix-up would show

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    host->ResetCounters();
    std::vector<FrameResult> results(kFrames);
    StartLine start(kFrames);
    std::vector<std::thread> threads;
    for (int i = 0; i < kFrames; ++i) {
      threads.emplace_back([&, i] {
        start.ArriveAndWait();
        results[i] = host->RenderFrame(TimeOf(i), frame_options[i]);
      });
    }
    for (std::thread& t : threads) t.join();

    for (int i = 0; i < kFrames; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      EXPECT_EQ(results[i].pre_render_err, PF_Err_NONE);
      EXPECT_EQ(results[i].render_err, PF_Err_NONE);
      ASSERT_NE(results[i].output, nullptr);
      EXPECT_TRUE(results[i].output->PackedPixels() == one_by_one[i]) << "bytes differ from the frame alone";
      EXPECT_LE(results[i].max_frames_held, 1);
    }
    const minihost::Counters c = host->counters();
    EXPECT_TRUE(c.Balanced()) << c.Describe();
    EXPECT_EQ(c.host_checkins_other, 0);
  }
}

}  // namespace
}  // namespace zelvane_test
