// A movie's rate and its frames on it, from lists of presentation times alone: the rates containers
// state right and wrong, times rounded to coarse time bases, dropped frames, single frames, and the
// times that are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "footage/error.h"
#include "footage/movie_timing.h"
#include "footage/rational.h"

namespace tooltest {
namespace {

using footage::MovieTiming;
using footage::Rational;

// `count` times `step` apart from `from`, rounded to nearest (steps of a fraction of a tick).
std::vector<int64_t> Every(int count, double step, int64_t from = 0) {
  std::vector<int64_t> t;
  for (int i = 0; i < count; ++i) t.push_back(from + static_cast<int64_t>(std::llround(i * step)));
  return t;
}

// Those times without the frames numbered [a, b].
std::vector<int64_t> Without(std::vector<int64_t> t, size_t a, size_t b) {
  t.erase(t.begin() + static_cast<std::ptrdiff_t>(a), t.begin() + static_cast<std::ptrdiff_t>(b) + 1);
  return t;
}

TEST(MovieTiming, RatesAndConforming) {
  const Rational mp4{1, 12288}, ms{1, 1000}, ts{1, 90000};
  using S = MovieTiming::StatedRate;
  struct Case {
    const char* name;
    std::vector<int64_t> pts;
    Rational time_base;
    std::vector<S> stated;
    Rational rate;
    bool known;
    int64_t frames;                // after conforming
    std::vector<int64_t> sources;  // a conformed movie's: the stored frame of frames 0, 1, ...
  } cases[] = {
      {"24 fps, frame for frame", Every(10, 512), mp4, {{24, 1}, {24, 1}}, {24, 1}, true, 10, {}},
      {"a trimmed start: times from below zero", Every(10, 512, -1536), mp4, {{24, 1}, {24, 1}}, {24, 1}, true, 10, {}},
      {"29.97 in milliseconds (33 or 34 apart)",
       Every(30, 1001.0 / 30),
       ms,
       {{30000, 1001}, {30000, 1001}},
       {30000, 1001},
       true,
       30,
       {}},
      {"a wrong average, the nominal rate right", Every(20, 3600), ts, {{2997, 100}, {25, 1}}, {25, 1}, true, 20, {}},
      {"no stated rate: the common rate they are stamped on", Every(12, 3600, 126000), ts, {}, {25, 1}, true, 12, {}},
      {"an absurd stated rate (90000 fps) left out", Every(12, 3600), ts, {{90000, 1}, {0, 0}}, {25, 1}, true, 12, {}},
      {"one frame, nothing stated: 24, not known", {1000}, ms, {}, {24, 1}, false, 1, {}},
      {"one frame at a stated rate", {0}, ms, {{30, 1}}, {30, 1}, true, 1, {}},
      // Frames 2-4 dropped, the others keeping their times: conformed to the nominal rate, the gap
      // showing the frame before it.
      {"dropped frames",
       Without(Every(8, 3000), 2, 4),
       ts,
       {{18, 1}, {30, 1}},
       {30, 1},
       true,
       8,
       {0, 1, 1, 1, 1, 2, 3, 4}},
      // A screen capture: 20 frames at 30 and then 10 at 15, no nominal rate on their grid: the rate
      // of most of them.
      {"two rates",
       [] {
         std::vector<int64_t> t = Every(20, 3000);
         for (int i = 1; i <= 10; ++i) t.push_back(t[19] + 6000 * i);
         return t;
       }(),
       ts,
       {{25, 1}, {25, 1}},
       {30, 1},
       true,
       40,
       {0, 1, 2}},
  };
  for (const Case& c : cases) {
    const MovieTiming timing(c.pts, c.time_base, c.stated, 0);
    EXPECT_EQ(timing.rate(), c.rate) << c.name << ": " << timing.rate().ToString();
    EXPECT_EQ(timing.rate_known(), c.known) << c.name;
    EXPECT_EQ(timing.frame_count(), c.frames) << c.name;
    EXPECT_EQ(timing.source_frames(), static_cast<int64_t>(c.pts.size())) << c.name;
    EXPECT_EQ(timing.conformed(), !c.sources.empty()) << c.name;
    for (size_t k = 0; k < c.sources.size(); ++k) {
      EXPECT_EQ(timing.SourceOf(static_cast<int64_t>(k)), c.sources[k]) << c.name << " frame " << k;
    }
    if (!timing.conformed()) {
      for (int64_t k = 0; k < timing.frame_count(); ++k) {
        EXPECT_EQ(timing.SourceOf(k), k) << c.name;
        EXPECT_EQ(timing.IndexOf(c.pts[static_cast<size_t>(k)]), k) << c.name;
      }
    }
  }
}

// Which frames show a stored frame, and the stored frame of any time.
TEST(MovieTiming, ShowingAndIndexOf) {
  const MovieTiming timing(Without(Every(8, 3000), 2, 4), {1, 90000}, {{30, 1}}, 0);
  ASSERT_TRUE(timing.conformed());
  EXPECT_EQ(timing.Showing(0), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(timing.Showing(1), (std::pair<int64_t, int64_t>{1, 4}));
  EXPECT_EQ(timing.Showing(4), (std::pair<int64_t, int64_t>{7, 7}));
  EXPECT_EQ(timing.IndexOf(-5), 0);
  EXPECT_EQ(timing.IndexOf(2999), 0);
  EXPECT_EQ(timing.IndexOf(3000), 1);
  EXPECT_EQ(timing.IndexOf(14999), 1);  // in the gap
  EXPECT_EQ(timing.IndexOf(1 << 30), 4);
}

// The last frame's own duration ends a conformed movie; one stated to last longer than its frames
// reach (by more than a frame and a half) is missing frames at its end.
TEST(MovieTiming, TheEnd) {
  const std::vector<int64_t> dropped = Without(Every(8, 3000), 2, 4);
  EXPECT_EQ(MovieTiming(dropped, {1, 90000}, {{30, 1}}, 0).frame_count(), 8);
  EXPECT_EQ(MovieTiming(dropped, {1, 90000}, {{30, 1}}, 9000).frame_count(), 10);
  const MovieTiming whole(Every(10, 3600), {1, 90000}, {{25, 1}}, 0);  // ends at 36000
  for (int64_t stated : {36000, 36000 + 5400}) EXPECT_EQ(whole.StatedFramesBeyond(stated), std::nullopt) << stated;
  EXPECT_EQ(whole.StatedFramesBeyond(36000 + 5401), 12);
  EXPECT_EQ(whole.StatedFramesBeyond(90000), 25);
}

// Times that jump by days would be conformed into millions of copies of one frame.
TEST(MovieTiming, AJumpOfDaysIsRefused) {
  std::vector<int64_t> pts = Every(9, 3000);
  pts.push_back(90000LL * 1000000);
  try {
    MovieTiming(pts, {1, 90000}, {{30, 1}}, 0);
    ADD_FAILURE() << "accepted";
  } catch (const footage::FootageError& e) {
    EXPECT_EQ(std::string(e.what()),
              "its frame times span 1000000.033 s (frame 9 is at 1000000.000 s, the one before at 0.267 s): the "
              "timestamps are damaged (conformed to 30 fps, a movie may last a day at most)");
  }
}

}  // namespace
}  // namespace tooltest
