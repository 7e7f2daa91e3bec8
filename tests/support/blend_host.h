// A host with the module loaded, a layer and a step setting, for the render and reference tests;
// and a compact trace of the render's host calls, to compare call orders as one string.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "minihost/host.h"
#include "scene_layer.h"

namespace zelvane_test {

// The effect's parameter indices, as the host sees them.
constexpr int kForwardStepsParam = 1;
constexpr int kBackwardStepsParam = 2;

// The module file, loaded once per test program.
std::shared_ptr<const minihost::Module> LoadedModule();

// Global set-up and parameter set-up done, the layer set, `backward` and `forward` steps set.
std::unique_ptr<minihost::Host> MakeHost(std::shared_ptr<minihost::LayerSource> layer, A_long backward, A_long forward,
                                         minihost::HostOptions options = {});

// The render command's calls as "checkout 0; output; acquire PF World Suite; …", one entry per call:
//   acquire/release <suite>, checkout <id>, checkin <id>, output, format, copy, new <bytes>, dispose,
//   iterate <base>/<final> (or "normalise <base>/<final>" for a pass with no source).
std::string RenderTrace(const std::vector<minihost::CallRecord>& calls);

}  // namespace zelvane_test
