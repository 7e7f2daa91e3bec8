// What the pre-render hands to the render of the same frame, and to anyone who plays the module's
// passes (the blend engine, the tests): the checkout ids of the sampled frames and the step counts
// kept in the pre-render data. Header-only, no host calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/host_api.h"
#include "resources/effect_params.h"

namespace zelvane {

// The most steps on one side: the control's largest value, doubled when the layer's own frame step
// is long against the host's. The checkout ids of the two sides never meet.
constexpr A_long MAX_STEPS_PER_SIDE = 2 * STEPS_VALID_MAX;
constexpr int MAX_CHECKOUTS = 1 + 2 * MAX_STEPS_PER_SIDE;

// Checkout ids: the current frame, then backward step i as CHECKOUT_BACKWARD_BASE + i and forward
// step i as CHECKOUT_FORWARD_BASE + i, i from 1.
enum : A_long {
  CHECKOUT_CURRENT = 0,
  CHECKOUT_BACKWARD_BASE = 1000,
  CHECKOUT_FORWARD_BASE = 2000,
};
static_assert(CHECKOUT_BACKWARD_BASE + MAX_STEPS_PER_SIDE < CHECKOUT_FORWARD_BASE, "the sides' ids are apart");

// The pre-render data: the whole content of an 8-byte host handle.
struct StepCounts {
  A_long backward_count;
  A_long forward_count;
};
static_assert(sizeof(StepCounts) == 8, "StepCounts fills an 8-byte handle");

// The step counts read from a copy of the pre-render data's bytes; zero counts when there are too
// few of them.
inline StepCounts ReadStepCounts(const void* bytes, size_t size) {
  StepCounts counts{0, 0};
  if (bytes != nullptr && size >= sizeof(counts)) std::memcpy(&counts, bytes, sizeof(counts));
  return counts;
}

}  // namespace zelvane
