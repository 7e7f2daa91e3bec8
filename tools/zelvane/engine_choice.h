// Which engine writes the output frames. The module: every frame through the loaded module file,
// exactly as the host runs it. Fused: the module's own pre-render says which frames each output
// takes, and the blend engine writes the bytes the module would write from them, with fused
// kernels over all cores; it stands in for the module only where it reproduces it (below).
#pragma once

#include <memory>
#include <string>

#include "minihost/module.h"

namespace zelvane_tool {

enum class EngineRequest { kAuto, kModule };

struct EngineChoice {
  bool fused = false;
  std::string why;  // for the render line: "fused kernels, avx2: the module is QX Zelvane 1.9.0"
};
// Fused when asked for kAuto and the module is the effect, in the version, that the engine
// reproduces: its property list's match name and version, and the version it reports at global
// set-up, are this build's effect's.
EngineChoice ChooseEngine(std::shared_ptr<const minihost::Module> module, EngineRequest request);

}  // namespace zelvane_tool
