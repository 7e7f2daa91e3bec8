// The per-render record of the render command, and the scope that holds one borrowed input frame.
#pragma once

#include <cstring>

#include "host/host_api.h"
#include "host/suite_handler.h"

namespace zelvane {

struct RenderContext {
  RenderContext(PF_InData* in, PF_OutData* out, PF_ParamDef** param_list)
      : in_data(in), out_data(out), params(param_list), suites(in->pica_basicP) {}

  PF_InData* in_data;
  PF_OutData* out_data;
  PF_ParamDef** params;
  PF_EffectWorld* output_world = nullptr;
  PF_EffectWorld* input_world = nullptr;  // the frame at the current time; null when the host lent none
  PF_SmartRenderExtra* extra = nullptr;
  // Acquires nothing: building it raises a SuiteError when the host gave no basic suite, before the
  // render touches anything; the entry point answers it with PF_Err_BAD_CALLBACK_PARAM.
  SuiteHandler suites;
  PF_PixelFormat pixel_format = PF_PixelFormat_INVALID;
};

// Holds one frame lent by the host under its checkout id and hands it back when the scope ends, on
// every path. Keeps its own copy of the host's world record.
class LayerCheckout {
 public:
  LayerCheckout(RenderContext* owner_context, A_long checkout_id) : owner(owner_context), index(checkout_id) {
    std::memset(&world, 0, sizeof(world));
  }
  // The check-in's code is dropped here. A host that throws through its callback must not end the
  // process (a destructor cannot pass the exception on, least of all while another one unwinds), so
  // that is dropped too.
  ~LayerCheckout() {
    try {
      Checkin();
    } catch (...) {
    }
  }
  LayerCheckout(const LayerCheckout&) = delete;
  LayerCheckout& operator=(const LayerCheckout&) = delete;

  PF_Err Checkout() {
    PF_EffectWorld* lent = nullptr;
    const PF_Err err = owner->extra->cb->checkout_layer_pixels(owner->in_data->effect_ref, index, &lent);
    if (lent != nullptr) world = *lent;
    if (err == PF_Err_NONE) {
      checked_out = true;
    } else {
      std::memset(&world, 0, sizeof(world));  // a refused checkout leaves the helper empty
    }
    return err;
  }

  PF_Err Checkin() {
    if (!checked_out) return PF_Err_NONE;
    const PF_Err err = owner->extra->cb->checkin_layer_pixels(owner->in_data->effect_ref, index);
    std::memset(&world, 0, sizeof(world));
    checked_out = false;
    return err;
  }

  // The lent world, or null when nothing is held or the host lent it without pixels.
  PF_EffectWorld* World() { return checked_out && world.data != nullptr ? &world : nullptr; }

 private:
  bool checked_out = false;
  RenderContext* owner;
  PF_EffectWorld world;
  A_long index;
};

}  // namespace zelvane
