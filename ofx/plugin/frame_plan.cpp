#include "plugin/frame_plan.h"

#include <cmath>

namespace zelvane_ofx {
namespace {

// Units per second per frame rate: 2 x 1001 x 100, so that the NTSC rates (24000/1001, 30000/1001,
// 60000/1001), every whole and half rate and every rate up to some 10000 fps give whole, even frame
// durations on the base, and half an output frame is exact.
constexpr double kUnitsPerRate = 2.0 * 1001.0 * 100.0;
constexpr double kMaxUnits = 1073741824.0;  // 2^30: every step count times the spacing stays in 32 bits

// The output frame's and the source frame's durations on a time base of rate_o x rate_s x kUnitsPerRate
// units per second: rate_s x kUnitsPerRate and rate_o x kUnitsPerRate (their quotient is rate_s / rate_o).
// The output frame's duration is kept even.
void TimeBase(const ClipTiming& timing, A_long* frame, A_long* local) {
  const double o = timing.output_rate, s = timing.source_rate;
  if (!(o > 0.0) || !(s > 0.0) || !std::isfinite(o) || !std::isfinite(s)) {
    *frame = 2;  // no known source rate: a source step of 0 never doubles
    *local = 0;
    return;
  }
  double scale = kUnitsPerRate;
  while ((s * scale > kMaxUnits || o * scale > kMaxUnits) && scale > 2.0) scale /= 2.0;
  *frame = static_cast<A_long>(2.0 * std::llround(s * scale / 2.0));
  *local = static_cast<A_long>(std::llround(o * scale));
  if (*frame <= 0) *frame = 2;
}

}  // namespace

FramePlan::FramePlan(OfxTime time, int backward_steps, int forward_steps, const ClipTiming& timing)
    : time_(time), timing_(timing) {
  A_long frame = 0, local = 0;
  TimeBase(timing, &frame, &local);
  frame_units_ = static_cast<double>(frame);
  zelvane::PlanInputs in;
  in.current_time = 0;  // times relative to the current frame
  in.time_step = frame;
  in.local_time_step = local;
  in.backward_steps = backward_steps;
  in.forward_steps = forward_steps;
  in.motion_blur = 0;  // no counterpart in OFX: every sample is an instant
  plan_ = zelvane::MakeSamplePlan(in);
}

OfxTime FramePlan::Time(int k) const { return time_ + static_cast<double>(plan_[k].time) / frame_units_; }

double FramePlan::Weight(int k) const {
  if (k == 0) return 1.0;
  if (k <= plan_.backward_count) return zelvane::StepWeight(k, plan_.backward_count);
  return zelvane::StepWeight(k - plan_.backward_count, plan_.forward_count);
}

bool FramePlan::InRange(int k) const {
  const OfxTime t = Time(k);
  return t >= timing_.range.min && t < timing_.range.max + timing_.SourceFrame();
}

double ClipTiming::SourceFrame() const {
  const double o = output_rate, s = source_rate;
  if (!(o > 0.0) || !(s > 0.0) || !std::isfinite(o) || !std::isfinite(s)) return 1.0;
  return o / s;
}

}  // namespace zelvane_ofx
