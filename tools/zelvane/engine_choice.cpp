/*
 * Decides whether the blend engine may replace the loaded module, and words the reason. Unless the
 * module was requested outright, ChooseEngine runs global set-up on a short-lived Host and
 * compares the match name, the property list's version and the reported version with
 * EffectDescription. One mismatch, or a failed set-up, leaves `fused` false, so the module is
 * used.
 */
#include "tools/zelvane/engine_choice.h"

#include "engine/engine.h"
#include "minihost/host.h"
#include "minihost/property_list.h"
#include "resources/effect_description.h"
#include "tools/zelvane/commands.h"

namespace zelvane_tool {

EngineChoice ChooseEngine(std::shared_ptr<const minihost::Module> module, EngineRequest request) {
  using zelvane::EffectDescription;
  EngineChoice choice;
  if (request == EngineRequest::kModule) {
    choice.why = "the module (--engine module)";
    return choice;
  }
  const minihost::EffectFacts& facts = module->facts();
  minihost::HostOptions host_options;
  host_options.iterate_threads = 1;
  host_options.record_calls = false;
  minihost::Host host(module, host_options);
  const bool set_up = host.GlobalSetup() == PF_Err_NONE;
  // The 0 is only a placeholder after a failed set-up; the !set_up test below already rules out
  // the blend engine then.
  const uint32_t reported = set_up ? static_cast<uint32_t>(host.out_data().my_version) : 0;
  const std::string version = PackedVersionText(facts.version);
  if (facts.match_name != EffectDescription::kMatchName || facts.version != EffectDescription::kVersion || !set_up ||
      reported != EffectDescription::kVersion) {
    // The reported version is added only when set-up succeeded and it differs from the property
    // list's.
    choice.why =
        "the module: " + (facts.match_name.empty() ? std::string("it") : facts.match_name + " " + version) +
        (set_up && reported != facts.version ? " (global set-up reports " + PackedVersionText(reported) + ")" : "") +
        " is not " + EffectDescription::kMatchName + " " + PackedVersionText(EffectDescription::kVersion) +
        ", the effect the blend engine reproduces";
    return choice;
  }
  choice.fused = true;
  choice.why = std::string("the blend engine (fused kernels, ") + engine::Name(engine::DefaultIsa()) +
               "): the module is " + facts.match_name + " " + version + ", which it reproduces byte for byte";
  return choice;
}

}  // namespace zelvane_tool
