// The effect's parameters: indices (equal to their stable ids), ranges and defaults.
#pragma once

#include "host/host_api.h"

namespace zelvane {

enum : PF_ParamIndex {
  PARAM_INPUT = 0,
  PARAM_FORWARD_STEPS = 1,
  PARAM_BACKWARD_STEPS = 2,
  PARAM_NATIVE_MOTION_BLUR = 3,
  PARAM_COUNT = 4,
};

constexpr A_long STEPS_VALID_MIN = 0;
constexpr A_long STEPS_VALID_MAX = 126;
constexpr A_long STEPS_SLIDER_MIN = 0;
constexpr A_long STEPS_SLIDER_MAX = 16;
constexpr A_long STEPS_DEFAULT = 1;

constexpr A_long MOTION_BLUR_ON = 1;
constexpr A_long MOTION_BLUR_OFF = 2;
constexpr A_short MOTION_BLUR_CHOICES = 2;

}  // namespace zelvane
