// The render loop shared by `render` and `demo`: one host instance of the module, its parameters
// set, frames rendered on worker threads of their own and handed to a sink, in order when the sink
// needs it. The program's one pool of threads runs the module's iterate passes, the blend engine's
// tasks and the fetching of frames alike (each caller helping with its own work), and its one pool
// of kept blocks serves the module's buffers and the output frames.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "minihost/block_pool.h"
#include "minihost/host.h"
#include "minihost/iterate_pool.h"
#include "minihost/layer_source.h"
#include "minihost/module.h"
#include "tools/zelvane/effect_setup.h"
#include "tools/zelvane/engine_choice.h"
#include "tools/zelvane/interrupts.h"
#include "tools/zelvane/progress.h"

namespace zelvane_tool {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual bool in_order() const = 0;
  // A rendered frame, the whole layer's area.
  virtual void Take(int64_t number, const minihost::World& frame) = 0;
};

struct ClipPlan {
  minihost::TimeBase time_base;
  minihost::Depth depth = minihost::Depth::k8;
  int64_t zero_number = 0;   // the frame number at time 0
  int64_t first_number = 0;  // the frames to render, inclusive
  int64_t last_number = 0;
  int threads = 1;          // frames (or groups of frames) rendered at once
  int iterate_threads = 0;  // the pool's threads, the caller included (0: hardware), when `pool` is null
  // The program's pool of threads and of kept blocks; null: the render's own (made from
  // iterate_threads, and the blocks pool's default budget), gone when it ends.
  std::shared_ptr<minihost::IteratePool> pool;
  std::shared_ptr<minihost::BlockPool> blocks;
  // The bytes `blocks` keeps between frames at most while the render runs; its budget before comes
  // back afterwards (what it kept beyond that freed).
  size_t kept_bytes = minihost::BlockPool::kDefaultBudget;
  bool fused = false;  // the blend engine (ChooseEngine), else the module
  int group = 1;       // fused: consecutive output frames blended together (each source row read once)
  // Runs after each frame on the thread that rendered it (a layer's errors are thrown from here).
  std::function<void()> after_frame;
};

struct ClipStats {
  int64_t frames = 0;
  int64_t module_frames = 0;  // fused: frames the module rendered (a sample not lent at the output's area)
  double seconds = 0;
};

// Renders the plan's frames through a fresh host instance. ToolError on the effect's failure, a
// sink's or after_frame's exception re-thrown, and ToolError(kExitInterrupted) on SIGINT/SIGTERM.
ClipStats RenderClip(std::shared_ptr<const minihost::Module> module, std::shared_ptr<minihost::LayerSource> layer,
                     const EffectSettings& settings, const ClipPlan& plan, FrameSink& sink, Progress& progress);

}  // namespace zelvane_tool
