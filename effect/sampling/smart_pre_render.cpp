// The pre-render: reads the controls, requests every frame of the sample plan, declares the output
// area and hands the step counts to the render in a host handle.
#include <cstring>

#include "resources/commands.h"
#include "resources/effect_params.h"
#include "host/suite_handler.h"
#include "sampling/sample_plan.h"

namespace zelvane {
namespace {

bool IsEmpty(const PF_LRect& r) { return r.left >= r.right || r.top >= r.bottom; }

void Merge(PF_LRect& into, const PF_LRect& r) {
  if (IsEmpty(into)) {
    into = r;
  } else if (!IsEmpty(r)) {
    if (r.left < into.left) into.left = r.left;
    if (r.top < into.top) into.top = r.top;
    if (r.right > into.right) into.right = r.right;
    if (r.bottom > into.bottom) into.bottom = r.bottom;
  }
}

A_long Clamp(A_long v, A_long lo, A_long hi) { return v < lo ? lo : (v > hi ? hi : v); }

PF_LRect ClampInto(const PF_LRect& r, const PF_LRect& q) {
  if (IsEmpty(q)) return q;
  return {Clamp(r.left, q.left, q.right), Clamp(r.top, q.top, q.bottom), Clamp(r.right, q.left, q.right),
          Clamp(r.bottom, q.top, q.bottom)};
}

// A control's value at the current time. The record is cleared first, so a checkout the host
// refuses reads as 0.
A_long ReadParam(PF_InData* in_data, PF_ParamIndex index) {
  PF_ParamDef def;
  std::memset(&def, 0, sizeof(def));
  in_data->inter.checkout_param(in_data->effect_ref, index, in_data->current_time, in_data->time_step,
                                in_data->time_scale, &def);
  const A_long value = def.u.sd.value;  // the popup's value shares the slot
  in_data->inter.checkin_param(in_data->effect_ref, &def);
  return value;
}

// A new handle that is not (yet) the pre-render data: given back at the end of the scope, whether
// its lock gave no pointer or the host raised a failure through the lock.
struct UnstoredHandle {
  const PF_HandleSuite2& suite;
  PF_Handle handle;
  ~UnstoredHandle() {
    if (handle != nullptr) suite.host_dispose_handle(handle);
  }
};

}  // namespace

PF_Err SmartPreRender(PF_InData* in_data, PF_OutData* /*out_data*/, PF_PreRenderExtra* extra) {
  PlanInputs inputs;
  inputs.current_time = in_data->current_time;
  inputs.time_step = in_data->time_step;
  inputs.local_time_step = in_data->local_time_step;
  inputs.shutter_angle = in_data->shutter_angle;
  inputs.backward_steps = ReadParam(in_data, PARAM_BACKWARD_STEPS);
  inputs.forward_steps = ReadParam(in_data, PARAM_FORWARD_STEPS);
  inputs.motion_blur = ReadParam(in_data, PARAM_NATIVE_MOTION_BLUR);
  const SamplePlan plan = MakeSamplePlan(inputs);

  PF_PreRenderOutput* output = extra->output;
  const PF_RenderRequest& asked = extra->input->output_request;
  for (int k = 0; k < plan.size(); ++k) {
    const PlannedCheckout c = plan[k];
    PF_RenderRequest request = asked;
    request.preserve_rgb_of_zero_alpha = false;
    PF_CheckoutResult result;
    std::memset(&result, 0, sizeof(result));
    if (PF_Err err = extra->cb->checkout_layer(in_data->effect_ref, PARAM_INPUT, c.id, &request, c.time,
                                               plan.checkout_step, in_data->time_scale, &result)) {
      return err;
    }
    Merge(output->max_result_rect, result.max_result_rect);
  }
  output->result_rect = ClampInto(output->max_result_rect, asked.rect);

  SuiteHandler suites(in_data->pica_basicP);
  const PF_HandleSuite2& handles = suites.Get<PF_HandleSuite2>();
  if (PF_Handle handle = handles.host_new_handle(sizeof(StepCounts))) {
    UnstoredHandle unstored{handles, handle};
    if (void* p = handles.host_lock_handle(handle)) {
      output->pre_render_data = handle;  // the host's from here on
      unstored.handle = nullptr;
      auto* counts = static_cast<StepCounts*>(p);
      counts->backward_count = plan.backward_count;
      counts->forward_count = plan.forward_count;
    }
  }
  return PF_Err_NONE;
}

}  // namespace zelvane
