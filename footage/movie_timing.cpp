#include "footage/movie_timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "footage/error.h"

extern "C" {
#include <libavutil/rational.h>
}

namespace footage {

MovieTiming::MovieTiming(std::vector<int64_t> pts, Rational time_base, const std::vector<StatedRate>& stated,
                         int64_t last_duration)
    : pts_(std::move(pts)), time_base_(time_base) {
  std::vector<Rational> rates;  // the candidates: the stated ones, the average first, then the stamped one
  for (const StatedRate& r : stated) {
    if (r.num > 0 && r.den > 0 && r.num <= 1000 * r.den) rates.push_back(Rational::Make(r.num, r.den));
  }
  if (std::optional<Rational> stamped = StampedRate()) rates.push_back(*stamped);
  if (rates.empty()) return;  // a single frame, or times that say nothing: 24 fps, frame for frame
  rate_known_ = true;
  for (const Rational& r : rates) {
    if (OnGrid(r, /*every_frame=*/true)) {
      rate_ = r;
      return;
    }
  }
  // Variable frame rate: conformed to the nominal rate where the frames sit on its grid, else to the
  // rate of most of its frames.
  rate_ = rates.size() > 1 ? rates[1] : rates[0];
  for (size_t i = 1; i < rates.size(); ++i) {
    if (OnGrid(rates[i], /*every_frame=*/false)) {
      rate_ = rates[i];
      break;
    }
  }
  const Int128 end = static_cast<Int128>(pts_.back()) + (last_duration > 0 ? last_duration : FrameTicks(1, rate_));
  RefuseJumps(end);
  const Int128 tolerance = Tolerance(rate_);
  for (int64_t k = 0;; ++k) {
    const Int128 at = static_cast<Int128>(pts_.front()) + FrameTicks(k, rate_);
    if (at + tolerance >= end) break;
    conform_.push_back(IndexOf(static_cast<int64_t>(at + tolerance)));
  }
  if (conform_.empty()) conform_.push_back(0);
}

std::pair<int64_t, int64_t> MovieTiming::Showing(int64_t source) const {
  if (!conformed()) return {source, source};
  const int64_t first = std::lower_bound(conform_.begin(), conform_.end(), source) - conform_.begin();
  const int64_t last = std::upper_bound(conform_.begin(), conform_.end(), source) - conform_.begin() - 1;
  return {first, last};
}

int64_t MovieTiming::IndexOf(int64_t t) const {
  auto it = std::upper_bound(pts_.begin(), pts_.end(), t);
  return it == pts_.begin() ? 0 : static_cast<int64_t>(it - pts_.begin()) - 1;
}

std::optional<int64_t> MovieTiming::StatedFramesBeyond(int64_t stated_end) const {
  const Int128 frame = FrameTicks(1, rate_);
  const Int128 end = static_cast<Int128>(pts_.back()) + frame;
  if (end + frame + frame / 2 >= stated_end) return std::nullopt;
  const Int128 num = static_cast<Int128>(stated_end - pts_.front()) * time_base_.num * rate_.num;
  const Int128 den = static_cast<Int128>(time_base_.den) * rate_.den;
  return static_cast<int64_t>((2 * num + den) / (2 * den));
}

// Ticks in k frames at `rate`, rounded to nearest.
Int128 MovieTiming::FrameTicks(int64_t k, Rational rate) const {
  const Int128 num = static_cast<Int128>(k) * rate.den * time_base_.den;
  const Int128 den = static_cast<Int128>(rate.num) * time_base_.num;
  return (2 * num + den) / (2 * den) - (num < 0 && (2 * num + den) % (2 * den) != 0 ? 1 : 0);
}

// A quarter of a frame, at least one tick.
Int128 MovieTiming::Tolerance(Rational rate) const { return std::max<Int128>(1, FrameTicks(1, rate) / 4); }

// Whether every frame starts within the tolerance of a point of `rate`'s grid from the first frame;
// with every_frame, also that no point is left out.
bool MovieTiming::OnGrid(Rational rate, bool every_frame) const {
  const Int128 tolerance = Tolerance(rate);
  int64_t previous = -1;
  for (size_t i = 0; i < pts_.size(); ++i) {
    const Int128 offset = static_cast<Int128>(pts_[i]) - pts_.front();
    const Int128 num = offset * time_base_.num * rate.num;
    const Int128 den = static_cast<Int128>(time_base_.den) * rate.den;
    const int64_t k = static_cast<int64_t>((2 * num + den) / (2 * den));
    const Int128 off = offset - FrameTicks(k, rate);
    if ((off < 0 ? -off : off) > tolerance || k <= previous || (every_frame && k != static_cast<int64_t>(i))) {
      return false;
    }
    previous = k;
  }
  return true;
}

// The rate of most of the frames: from the mean interval of those within a quarter of the median
// one, taken as the nearest common rate within 1 % of it.
std::optional<Rational> MovieTiming::StampedRate() const {
  if (pts_.size() < 3) return std::nullopt;
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < pts_.size(); ++i) gaps.push_back(pts_[i] - pts_[i - 1]);
  std::vector<int64_t> sorted = gaps;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double median = static_cast<double>(sorted[sorted.size() / 2]);
  double sum = 0;
  int n = 0;
  for (int64_t g : gaps) {
    if (std::abs(static_cast<double>(g) - median) <= median / 4) {
      sum += static_cast<double>(g);
      ++n;
    }
  }
  if (n == 0 || sum <= 0) return std::nullopt;
  const double fps = n / (sum * time_base_.value());
  static const Rational kCommon[] = {{24000, 1001}, {24, 1},       {25, 1}, {30000, 1001}, {30, 1}, {48, 1},
                                     {50, 1},       {60000, 1001}, {60, 1}, {100, 1},      {120, 1}};
  const Rational* nearest = nullptr;
  for (const Rational& r : kCommon) {
    if (std::abs(fps - r.value()) <= r.value() / 100 &&
        (nearest == nullptr || std::abs(fps - r.value()) < std::abs(fps - nearest->value()))) {
      nearest = &r;
    }
  }
  if (nearest != nullptr) return *nearest;
  if (!(fps > 0 && fps <= 1000)) return std::nullopt;
  const AVRational q = av_d2q(fps, 1001000);
  return Rational::Make(q.num, q.den);
}

// A conformed movie holds a frame over every gap in its timestamps; one whose times jump by days
// (a damaged file, a broken capture) is refused rather than indexed frame by frame for them.
void MovieTiming::RefuseJumps(Int128 end) const {
  constexpr double kLongest = 24 * 3600;  // seconds
  const double tb = time_base_.value();
  const double span = static_cast<double>(end - pts_.front()) * tb;
  if (span <= kLongest) return;
  size_t jump = 1;
  for (size_t i = 2; i < pts_.size(); ++i) {
    if (pts_[i] - pts_[i - 1] > pts_[jump] - pts_[jump - 1]) jump = i;
  }
  auto seconds = [&](int64_t t) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(t - pts_.front()) * tb);
    return std::string(text);
  };
  std::string where;
  if (jump < pts_.size()) {
    where = " (frame " + std::to_string(jump) + " is at " + seconds(pts_[jump]) + ", the one before at " +
            seconds(pts_[jump - 1]) + ")";
  }
  throw FootageError("its frame times span " + seconds(static_cast<int64_t>(end)) + where +
                     ": the timestamps are damaged (conformed to " + rate_.ToString() +
                     " fps, a movie may last a day at most)");
}

}  // namespace footage
