// The module as the programs use it: loaded from its file, set up with the effect's controls set by
// their names, and asked through its own pre-render which frames a render reads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "minihost/host.h"
#include "minihost/layer_source.h"
#include "minihost/module.h"

namespace zelvane_tool {

struct EffectSettings {
  int backward = 1;
  int forward = 1;
  bool motion_blur = false;
  double shutter_angle = 180.0;  // degrees
};

// The shutter angle as the host's record holds it: a fraction of a turn in 16.16 fixed point.
PF_Fixed ShutterAngleFixed(double degrees);

// Loads `path` (DefaultModulePath() in module_path.h when empty); ToolError when it cannot be loaded.
std::shared_ptr<const minihost::Module> LoadModule(const std::string& path);

// Global set-up and parameter set-up, then the effect's controls set by their names.
void SetUpEffect(minihost::Host& host, const EffectSettings& settings);

// What the module's own pre-render asks for at each of `times` (output times, units of the time
// base's scale), through a host instance set up as RenderClip's: the frames it checks out, in id
// order. This is how the programs learn which frames a render reads.
std::vector<std::vector<minihost::LayerCheckoutRequest>> CheckoutsAt(std::shared_ptr<const minihost::Module> module,
                                                                     std::shared_ptr<minihost::LayerSource> layer,
                                                                     const EffectSettings& settings,
                                                                     const minihost::TimeBase& time_base,
                                                                     minihost::Depth depth,
                                                                     const std::vector<A_long>& times);

// A module's error code for a person: "-4, out of memory".
std::string ErrorCodeText(PF_Err err);

}  // namespace zelvane_tool
