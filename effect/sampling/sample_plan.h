// The sample plan: which frames one output frame blends, at which times, with which checkout step
// and which weights. A pure function of the host's times and the three parameter values, computed
// without a host and without allocating; the pre-render requests the frames in the plan's order and
// the render takes its weights from here, so the two passes cannot disagree. Header-only, no host
// calls: the module, the blend engine and the OpenFX plug-in share it.
#pragma once

#include <cstdint>

#include "host/host_api.h"
#include "resources/effect_params.h"
#include "sampling/pre_render_data.h"
#include "sampling/wrap_int.h"

namespace zelvane {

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

// The checkout step: 0 without motion blur, otherwise the frame step divided by the shutter angle
// (as a fraction of a turn), saturated to the 32-bit range.
inline A_long CheckoutStep(A_long time_step, PF_Fixed shutter_angle, A_long motion_blur) {
  if (motion_blur != MOTION_BLUR_ON) return 0;
  const double angle = static_cast<double>(shutter_angle) * (1.0 / 65536.0);
  if (angle > 0.0) {
    const double q = static_cast<double>(time_step) / angle;
    if (q >= 2147483647.0) return INT32_MAX;
    if (q <= -2147483648.0) return INT32_MIN;
    return static_cast<A_long>(q);
  }
  return time_step;
}

inline SamplePlan MakeSamplePlan(const PlanInputs& in) {
  const auto clamp_steps = [](A_long v) {
    return v < STEPS_VALID_MIN ? STEPS_VALID_MIN : (v > STEPS_VALID_MAX ? STEPS_VALID_MAX : v);
  };
  SamplePlan plan{};
  plan.current_time = in.current_time;
  plan.checkout_step = CheckoutStep(in.time_step, in.shutter_angle, in.motion_blur);

  A_long n = clamp_steps(in.backward_steps);
  A_long m = clamp_steps(in.forward_steps);
  const double ratio = static_cast<double>(in.time_step) / static_cast<double>(in.local_time_step);
  plan.doubled = ratio < 0.6;  // a NaN ratio is not below
  if (plan.doubled) {
    n *= 2;
    m *= 2;
    plan.spacing = in.time_step / 2;
  } else {
    plan.spacing = in.time_step;
  }
  plan.backward_count = n;
  plan.forward_count = m;
  return plan;
}

// Weight of step i of `count` on one side: 1 - i / (count + 1).
inline double StepWeight(A_long i, A_long count) {
  return 1.0 - static_cast<double>(i) / static_cast<double>(AddWrap(count, 1));
}

}  // namespace zelvane
