// The plug-in bundle driven through the test host (ofxhost), and the same frames rendered by the
// module through the host runtime (minihost), both as OFX stores them: RGBA rows, 16-bit on 0-65535.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "minihost/host.h"
#include "ofxhost/host.h"

namespace zelvane_ofx_test {

using ofxhost::Depth;

// The bundle's binary, loaded once per test program.
std::shared_ptr<ofxhost::Binary> LoadedBinary();

// The module's time units per output frame: even, so that half a frame is a whole number of units.
constexpr A_long kUnits = 4;

// A moving, partly transparent source and how the two hosts see it.
struct Shot {
  A_long width = 24, height = 16;
  double output_rate = 24, source_rate = 24;  // kUnits x output_rate / source_rate must be whole
  OfxRangeD range{-1000, 1000};               // the source clip's frames; outside, the layer is transparent
  bool premultiplied = false;                 // the OFX source's colour convention
  double pixel_aspect = 1;                    // the OFX clips' (the module's layer has square pixels)
  bool negative_row_bytes = false;            // the OFX host's source rows top-down in memory
};

minihost::Depth ModuleDepth(Depth depth);

// A plug-in instance over the shot in the filter context, its clip preferences applied.
struct Plugin {
  std::unique_ptr<ofxhost::Host> host;
  std::unique_ptr<ofxhost::Instance> instance;
};
Plugin MakePlugin(const Shot& shot, Depth depth, int backward, int forward);
// The same over another binary (another copy of the bundle's).
Plugin MakePlugin(std::shared_ptr<ofxhost::Binary> binary, const Shot& shot, Depth depth, int backward, int forward);

// The plug-in's output over `window` at `time` (frames), or its status.
OfxStatus PluginFrame(Plugin& plugin, double time, const OfxRectI& window, OfxPointD scale, ofxhost::Image* out);

// The module's output for the same frame and window (through minihost, with `faults`), as OFX
// stores it. The host OFX shows the source to holds its end frames outside the clip's range; the
// module's layer is transparent there.
ofxhost::Image ModuleFrame(const Shot& shot, Depth depth, int backward, int forward, double time,
                           const OfxRectI& window, std::vector<minihost::Fault> faults = {});

// Which blend the plug-in runs from now on (it reads ZELVANE_OFX_ENGINE at every render): the
// engine's fused kernels where it has them (Linux), or pixel by pixel. Not while a render runs.
void UseEngine(bool engine);
const char* BlendName(bool engine);  // "engine", "pixels"
// The bound on the source bytes the engine's blend holds at once (ZELVANE_OFX_HELD_MB), or the
// plug-in's own with null. Not while a render runs.
void BoundHeldMegabytes(const char* megabytes);

// "" when equal, else the first pixel that differs.
std::string Difference(const ofxhost::Image& expected, const ofxhost::Image& actual);

}  // namespace zelvane_ofx_test
