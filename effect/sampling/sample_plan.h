// The sample plan: which frames one output frame blends, at which times, with which checkout step
// and which weights. A pure function of the host's times and the three parameter values, computed
// without a host and without allocating; the pre-render requests the frames in the plan's order and
// the render takes its weights from here, so the two passes cannot disagree.
#pragma once

#include "host/host_api.h"
#include "sampling/wrap_int.h"

namespace zelvane {

enum : A_long {
  CHECKOUT_CURRENT = 0,
  CHECKOUT_BACKWARD_BASE = 1000,
  CHECKOUT_FORWARD_BASE = 2000,
};

// The pre-render data handed from the pre-render to the render of the same frame: the whole content
// of an 8-byte host handle.
struct StepCounts {
  A_long backward_count;
  A_long forward_count;
};
static_assert(sizeof(StepCounts) == 8, "StepCounts fills an 8-byte handle");

struct PlanInputs {
  A_long current_time = 0;
  A_long time_step = 0;
  A_long local_time_step = 0;
  PF_Fixed shutter_angle = 0;
  A_long backward_steps = 0;  // parameter values as the host returned them
  A_long forward_steps = 0;
  A_long motion_blur = 0;  // popup value; 1 is "On"
};

struct PlannedCheckout {
  A_long id;
  A_long time;
};

struct SamplePlan {
  A_long current_time;
  A_long backward_count;  // after the doubling rule
  A_long forward_count;
  A_long spacing;        // S
  A_long checkout_step;  // B
  bool doubled;

  // Checkouts in request order: the current frame, the backward frames, then the forward frames.
  int size() const { return 1 + backward_count + forward_count; }
  PlannedCheckout operator[](int k) const {
    if (k == 0) return {CHECKOUT_CURRENT, current_time};
    if (k <= backward_count) return {CHECKOUT_BACKWARD_BASE + k, SubWrap(current_time, MulWrap(k, spacing))};
    const A_long i = k - backward_count;
    return {CHECKOUT_FORWARD_BASE + i, AddWrap(current_time, MulWrap(i, spacing))};
  }
};

constexpr A_long MAX_STEPS_PER_SIDE = 252;  // 126 doubled
constexpr int MAX_CHECKOUTS = 1 + 2 * MAX_STEPS_PER_SIDE;

SamplePlan MakeSamplePlan(const PlanInputs& in);

// The checkout step: 0 without motion blur, otherwise the frame step divided by the shutter angle
// (as a fraction of a turn), saturated to the 32-bit range.
A_long CheckoutStep(A_long time_step, PF_Fixed shutter_angle, A_long motion_blur);

// Weight of step i of `count` on one side: 1 - i / (count + 1).
inline double StepWeight(A_long i, A_long count) {
  return 1.0 - static_cast<double>(i) / static_cast<double>(AddWrap(count, 1));
}

}  // namespace zelvane
