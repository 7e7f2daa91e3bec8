// A movie's frame rate and the place of its frames on it, worked out from the frames' presentation
// times alone: whether the frames keep one rate and which, and, for a movie whose frames do not
// (variable frame rate), which stored frame each frame at the chosen rate shows. No file and no
// decoder: the movie reader hands the times over once it has indexed the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "footage/rational.h"

namespace footage {

class MovieTiming {
 public:
  // A rate as the container states it (FFmpeg's average or nominal rate): zero, negative or above
  // 1000 fps when it states none that can be used.
  struct StatedRate {
    int64_t num = 0;
    int64_t den = 0;
  };

  // `pts`: the stored frames' presentation times in ticks of `time_base` seconds, sorted and
  // distinct, at least one. `stated`: the container's rates, its average first, then its nominal one.
  // `last_duration`: the last frame's duration in ticks, 0 when unknown.
  //
  // Frames that lie one frame apart (within a quarter of a frame, for times rounded to their time
  // base) at a stated rate, or at the rate most of them are stamped on, are read frame for frame at
  // it; any others are conformed: to the nominal rate where their times sit on its grid, else to the
  // rate of most of them. Times that say nothing (a single frame without a stated rate) give 24 fps,
  // not known. FootageError, its message without the file's name, when a conformed movie would last
  // more than a day (damaged timestamps).
  MovieTiming(std::vector<int64_t> pts, Rational time_base, const std::vector<StatedRate>& stated,
              int64_t last_duration);

  Rational rate() const { return rate_; }
  bool rate_known() const { return rate_known_; }
  bool conformed() const { return !conform_.empty(); }
  int64_t source_frames() const { return static_cast<int64_t>(pts_.size()); }
  int64_t frame_count() const { return conformed() ? static_cast<int64_t>(conform_.size()) : source_frames(); }
  const std::vector<int64_t>& pts() const { return pts_; }

  // The stored frame shown as frame `index` (0 .. frame_count() - 1).
  int64_t SourceOf(int64_t index) const { return conformed() ? conform_[static_cast<size_t>(index)] : index; }
  // The frames that show stored frame `source`, first and last (last < first: none).
  std::pair<int64_t, int64_t> Showing(int64_t source) const;
  // The stored frame of a presentation time: the last one starting at or before it (0 before the first).
  int64_t IndexOf(int64_t t) const;

  // A stream stated to end at tick `stated_end` (a container that gives its length only as a
  // duration): the frames it would hold from the first, when that end lies more than one and a half
  // frames past the last frame's end (frames missing from the end); nothing otherwise.
  std::optional<int64_t> StatedFramesBeyond(int64_t stated_end) const;

 private:
  Int128 FrameTicks(int64_t k, Rational rate) const;
  Int128 Tolerance(Rational rate) const;
  bool OnGrid(Rational rate, bool every_frame) const;
  std::optional<Rational> StampedRate() const;
  void RefuseJumps(Int128 end) const;

  std::vector<int64_t> pts_;
  Rational time_base_;
  Rational rate_{24, 1};
  bool rate_known_ = false;
  std::vector<int64_t> conform_;  // conformed movies: the stored frame of each frame
};

}  // namespace footage
