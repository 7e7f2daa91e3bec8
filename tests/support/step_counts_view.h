// The step counts the module's pre-render keeps in its pre-render data, read back from the bytes the
// host runtime hands out in the effect's own layout.
#pragma once

#include <cstdint>
#include <vector>

#include "sampling/pre_render_data.h"

namespace zelvane_test {

struct StepCountsView : zelvane::StepCounts {
  // Zero counts when the bytes are too few to hold them.
  static StepCountsView From(const std::vector<uint8_t>& pre_render_data) {
    return {zelvane::ReadStepCounts(pre_render_data.data(), pre_render_data.size())};
  }
};

}  // namespace zelvane_test
