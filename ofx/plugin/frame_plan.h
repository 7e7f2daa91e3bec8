// The frames one output frame takes, in OFX time (frames of the effect's clip, possibly fractional):
// the effect's own sample plan (zelvane::MakeSamplePlan, which owns the doubling rule, the counts and
// the spacing) evaluated on an integer time base in which both frame rates are exact, then read back
// in frames. Outside the source clip's frames (before its first, or once its last has been shown for
// a source frame's time) the layer is transparent.
#pragma once

#include "api/ofx_api.h"
#include "sampling/sample_plan.h"

namespace zelvane_ofx {

struct ClipTiming {
  double output_rate = 0;          // frames per second of the output clip (the effect's time)
  double source_rate = 0;          // of the source clip; 0 (continuous or unknown) never doubles
  OfxRangeD range{-1e300, 1e300};  // the source clip's frame range, both ends included
  // A source frame's duration in the effect's frames (1 where a rate is unknown): the clip's last
  // frame is shown until that long after it starts, as footage's last frame is in the other host.
  double SourceFrame() const;
};

class FramePlan {
 public:
  FramePlan(OfxTime time, int backward_steps, int forward_steps, const ClipTiming& timing);

  // Samples in the effect's order: 0 the current frame, then the backward steps, then the forward
  // steps.
  int size() const { return plan_.size(); }
  OfxTime Time(int k) const;
  double Weight(int k) const;  // 1 for the current frame, the step's weight otherwise
  bool InRange(int k) const;
  // The effect copies its input: no steps on either side.
  bool NoSteps() const { return plan_.backward_count == 0 && plan_.forward_count == 0; }
  bool doubled() const { return plan_.doubled; }
  const zelvane::SamplePlan& plan() const { return plan_; }

 private:
  OfxTime time_;
  double frame_units_;  // the output frame's duration on the integer time base
  ClipTiming timing_;
  zelvane::SamplePlan plan_;
};

}  // namespace zelvane_ofx
