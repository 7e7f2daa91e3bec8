/*
 * Turns a module file into a configured effect and asks it which layer frames a render reads.
 * LoadModule yields the module that a Host is built on; SetUpEffect runs that host's global
 * set-up, then its parameter set-up, then fills in the controls; CheckoutsAt does this on a host
 * of its own, adds the time base and the layer, and pre-renders each time. Controls and popup
 * choices are looked up by name in what the module registered, so their positions may change but
 * their names may not. Failed steps surface as ToolError, with the module's codes worded by
 * ErrorCodeText.
 */
#include "tools/zelvane/effect_setup.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "tools/zelvane/module_path.h"
#include "tools/zelvane/tool_error.h"

namespace zelvane_tool {

using minihost::Depth;
using minihost::Host;

// A full turn is 65536, so 180 degrees gives 0.5 * 65536 = 32768. llround takes the nearest step,
// where a bare cast would truncate.
PF_Fixed ShutterAngleFixed(double degrees) { return static_cast<PF_Fixed>(std::llround(degrees / 360.0 * 65536.0)); }

std::shared_ptr<const minihost::Module> LoadModule(const std::string& path) {
  const std::string file = path.empty() ? DefaultModulePath() : path;
  // With an error_code, exists() returns false on a file system error instead of throwing, so such
  // a path also ends in the ToolError below.
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    throw ToolError(
        file + ": no such module" +
        (path.empty() ? " (cmake --install puts it there, beside bin/zelvane; or pass --module PATH)" : ""));
  }
  std::string error;
  auto module = minihost::Module::Load(file, &error);
  if (!module) throw ToolError(error);  // which names the file
  return module;
}

std::string ErrorCodeText(PF_Err err) {
  switch (err) {
    case PF_Err_OUT_OF_MEMORY:
      return std::to_string(err) + ", out of memory";
    case PF_Err_BAD_CALLBACK_PARAM:
      return std::to_string(err) + ", bad callback parameter";
    default:
      return std::to_string(err);
  }
}

namespace {

// Starts at 1 because parameter 0 is the effect's input layer. The comparison is bounded by the
// name field's size, and the first match wins if two controls share a name.
int FindParam(const minihost::ParamStore& params, const char* name) {
  for (int i = 1; i < params.size(); ++i) {
    if (std::strncmp(params.Definition(i).name, name, sizeof(PF_ParamDef::name)) == 0) return i;
  }
  throw ToolError(std::string("the module has no control named \"") + name + "\"");
}

// The 1-based value of a popup's choice, by its name.
A_long PopupValue(const PF_ParamDef& def, const std::string& choice) {
  // The type is tested before namesptr because u is a union: its pd member means something only
  // for a popup.
  if (def.param_type != PF_Param_POPUP || def.u.pd.u.namesptr == nullptr) {
    throw ToolError(std::string("the control \"") + def.name + "\" is not a popup");
  }
  std::stringstream names(def.u.pd.u.namesptr);
  std::string item;
  // The choices are one string split at '|': in "Off|On", "On" is the second item and gives 2. The
  // match is exact, so case and spaces count.
  for (A_long value = 1; std::getline(names, item, '|'); ++value) {
    if (item == choice) return value;
  }
  throw ToolError(std::string("the control \"") + def.name + "\" has no choice \"" + choice + "\"");
}

void Set(minihost::ParamStore& params, int index, A_long value) {
  if (!params.Set(index, value)) {
    throw ToolError(std::string("the module refuses ") + std::to_string(value) + " for \"" +
                    params.Definition(index).name + "\"");
  }
}

}  // namespace

void SetUpEffect(Host& host, const EffectSettings& settings) {
  PF_Err err = host.GlobalSetup();
  if (err != PF_Err_NONE) throw ToolError("the module's global set-up failed (error " + ErrorCodeText(err) + ")");
  // This must come before the lookups below, which search the parameters registered here.
  err = host.ParamsSetup();
  if (err != PF_Err_NONE) throw ToolError("the module's parameter set-up failed (error " + ErrorCodeText(err) + ")");
  minihost::ParamStore& params = host.params();
  Set(params, FindParam(params, "Backward Steps"), settings.backward);
  Set(params, FindParam(params, "Forward Steps"), settings.forward);
  const int blur = FindParam(params, "Native Motion Blur");
  Set(params, blur, PopupValue(params.Definition(blur), settings.motion_blur ? "On" : "Off"));
}

std::vector<std::vector<minihost::LayerCheckoutRequest>> CheckoutsAt(std::shared_ptr<const minihost::Module> module,
                                                                     std::shared_ptr<minihost::LayerSource> layer,
                                                                     const EffectSettings& settings,
                                                                     const minihost::TimeBase& time_base, Depth depth,
                                                                     const std::vector<A_long>& times) {
  minihost::HostOptions host_options;
  host_options.iterate_threads = 1;
  host_options.record_calls = false;
  Host host(std::move(module), host_options);
  SetUpEffect(host, settings);
  host.SetTimeBase(time_base);
  host.SetLayer(std::move(layer));
  minihost::FrameOptions options;
  options.depth = depth;
  std::vector<std::vector<minihost::LayerCheckoutRequest>> all;
  for (A_long time : times) {
    minihost::PreRenderResult result = host.PreRender(time, options, nullptr);
    if (result.err != PF_Err_NONE) {
      throw ToolError("the effect's pre-render failed at time " + std::to_string(time) + " (error " +
                      ErrorCodeText(result.err) + ")");
    }
    // Results keep the order of `times`, so all[i] belongs to times[i]; a failure at one time
    // throws and discards the whole list.
    all.push_back(std::move(result.checkouts));
  }
  return all;
}

}  // namespace zelvane_tool
