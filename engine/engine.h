// The blend engine: the bytes the effect module writes for one output frame, computed directly from
// the frames it blends, without the host's per-pixel callback protocol. Fused kernels keep all of a
// pixel's accumulation cells in registers across every sample, read each sample frame once and write
// the output once; the arithmetic (weights, truncation points, the order of every floating-point
// operation, the wrap of the integer cells) is the module's, so the output is the same, byte for byte,
// in every depth and on every instruction set the engine dispatches to.
//
// Using it (one output frame, as the host runtime would render it):
//
//   // 1. The module's own pre-render says which frames the output takes (never re-derive that plan).
//   minihost::PreRenderResult pre = host.PreRender(t, frame_options, nullptr);
//   // 2. Fetch every frame it asked for. FetchFromLayer lends them as the host runtime does (each
//   //    request's area clipped to the layer, the area's top-left as the frame's origin); a caller
//   //    with a cache of its own passes any function of the same form.
//   engine::PlannedFrame planned;
//   engine::Status st = engine::PlanFrame(pre, engine::FetchFromLayer(layer, depth), &planned);
//   // 3. An output world of the pre-render's result_rect, in the frame's depth, fresh (zeroed) as the
//   //    host lends it, then the blend. `parallel` runs the engine's tasks on the caller's threads.
//   minihost::World out(depth, width_of(pre.result_rect), height_of(pre.result_rect));
//   if (st == engine::Status::kOk) st = engine::Engine().Blend(planned.samples, out, parallel);
//
// Bytes written: exactly those the module writes into the output world through the host runtime.
// Like the module, the blend writes a pixel whose alpha sum is zero as alpha 0 and leaves its colour
// channels as the output world held them, and the copy path (no steps on either side) copies the
// current frame clipped to the output and leaves the rest of the output as it was (with no current
// frame it clears every pixel to zero). Start from a zeroed world (minihost::World's constructor
// zeroes) to get what the host runtime hands back from RenderFrame.
//
// Threads: Blend and BlendGroup split their work into independent tasks and hand them to `parallel`;
// an empty ParallelFor runs them on the calling thread. Several Blend calls may run at once on
// different outputs (the engine keeps no state: an Engine holds its instruction set, nothing else).
// Frames are only read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host_api.h"
#include "minihost/host.h"
#include "minihost/layer_source.h"
#include "minihost/world.h"

namespace engine {

// ---- Instruction sets ---------------------------------------------------------------------------
// The kernels exist for each of these. An Engine uses one of them, fixed when it is made: by default
// the best one the CPU has, unless the environment variable ZELVANE_ENGINE_ISA (scalar, sse2, avx2,
// avx512) names another one the CPU has.
enum class Isa { kScalar, kSse2, kAvx2, kAvx512 };  // kAvx2: AVX2 with FMA; kAvx512: F, BW, VL, DQ
const char* Name(Isa isa);                          // "scalar", "sse2", "avx2", "avx512"
bool Supported(Isa isa);                            // the CPU has it (kScalar and kSse2 always on x86-64)
Isa BestIsa();                                      // the widest supported one
Isa DefaultIsa();                                   // what ZELVANE_ENGINE_ISA names, when supported; else BestIsa()

// ---- One output frame's samples -----------------------------------------------------------------
struct Sample {
  // The frame's pixels, in the output's depth. Null (the host lent nothing), a world without pixels
  // or an empty one all mean "no frame": it adds nothing, but a step's weight still counts.
  const minihost::World* frame = nullptr;
  // Where the frame lies on the output: the frame's origin minus the output's origin, per axis, in
  // wrapping 32-bit arithmetic (frame pixel (x, y) goes to output pixel (x + offset_x, y + offset_y);
  // pixels that land outside the output are skipped, as the module skips them).
  A_long offset_x = 0, offset_y = 0;
  // The module's weights: 1 for the current frame, StepWeight(i, k) for step i of k on one side. Any
  // finite weight within [-kMaxWeight, kMaxWeight] is computed as the module's kernels compute it.
  double weight = 1.0;
};
constexpr double kMaxWeight = 1024.0;

// The samples of one output frame in the order the module accumulates them: samples[0] the current
// frame, then backward steps 1..backward, then forward steps 1..forward.
struct FrameSamples {
  A_long backward = 0, forward = 0;
  std::vector<Sample> samples;  // 1 + backward + forward entries
};

// The module's weight of step i of `count` on one side: 1 - i / (count + 1) in double.
double StepWeight(A_long i, A_long count);

enum class Status {
  kOk,
  kNoPreRenderData,  // the pre-render left no step counts: the module renders nothing (error 4)
  kBadPlan,          // the checkout ids are not 0, 1001..1000+n, 2001..2000+m, disagree with the counts, or
                     // a side has more steps than the effect's most
  kBadSamples,       // samples.size() != 1 + backward + forward, a negative count, or a weight out of range
  kDepthMismatch,    // a frame not in the output's depth
  kEmptyOutput,      // an output world without pixels: the module renders nothing
};
const char* Describe(Status status);

// ---- Building the samples from the module's pre-render --------------------------------------------
// A frame lent for one checkout request, with the position of its pixel (0, 0) in layer coordinates
// (what the host runtime sets as the lent world's origin). A null world: not lent.
struct LentFrame {
  std::shared_ptr<const minihost::World> world;
  A_long origin_x = 0, origin_y = 0;
};
using FetchFrame = std::function<LentFrame(const minihost::LayerCheckoutRequest& request)>;

// Lends frames as the host runtime does: the request's area clipped to the layer's bounds (nothing
// when that is empty or the request was answered empty), fetched from `layer` at the request's time,
// checkout step and time scale in `depth`, its origin the area's top-left.
FetchFrame FetchFromLayer(std::shared_ptr<minihost::LayerSource> layer, minihost::Depth depth);

struct PlannedFrame {
  FrameSamples samples;
  std::vector<std::shared_ptr<const minihost::World>> held;  // keeps the fetched frames alive
  PF_LRect output_rect{};  // the pre-render's result_rect: the output's area and origin
};

// The samples of the frame the pre-render planned: n and m read from the checkout ids present (id 0
// the current frame, 1000 + i backward, 2000 + i forward; they must agree with the step counts the
// pre-render left), each request fetched once through `fetch`, weights as the module forms them, and
// offsets against the output's origin (the top-left of pre.result_rect). The output world to blend
// into is pre.result_rect in size.
Status PlanFrame(const minihost::PreRenderResult& pre, const FetchFrame& fetch, PlannedFrame* planned);

// ---- Blending -----------------------------------------------------------------------------------
// Runs body(task) for every task in [0, tasks), in any order and on any threads, and returns when
// all of them are done. Empty: serially on the caller.
using ParallelFor = std::function<void(int tasks, const std::function<void(int task)>& body)>;

struct BlendJob;

// The blend on one instruction set. Small and immutable: copy it freely, use one from any number of
// threads at once.
class Engine {
 public:
  Engine();                  // on DefaultIsa()
  explicit Engine(Isa isa);  // throws std::invalid_argument when the CPU lacks `isa`
  Isa isa() const { return isa_; }

  // Writes the output frame of `samples` into `output` (its depth is the blend's depth; every frame
  // must be in it). The module's total weight: the current frame's weight when it has pixels, every
  // step's weight whether or not its frame came, 1 when that sum is 0; its inverse in double.
  Status Blend(const FrameSamples& samples, minihost::World& output, const ParallelFor& parallel = {}) const;

  // Several output frames at once, for wide windows where consecutive outputs share most of their
  // frames: each band of source rows is read once from memory for the whole group and then from
  // cache for each output (every output still summed in its own order). The same bytes as one Blend
  // per output. Outputs must be distinct worlds; frames may be shared between jobs.
  Status BlendGroup(const std::vector<BlendJob>& jobs, const ParallelFor& parallel = {}) const;

 private:
  Isa isa_;
};

struct BlendJob {
  const FrameSamples* samples = nullptr;
  minihost::World* output = nullptr;
  // The output's pixels hold nothing yet (a world made unfilled): the blend writes every pixel of
  // it, and where it would leave the colour as the output held it, writes what a fresh world holds
  // (zero). The same bytes as blending into a zeroed world, without a pass that zeroes it first.
  bool unfilled = false;
};

// Engine().Blend and Engine().BlendGroup: the default instruction set.
Status Blend(const FrameSamples& samples, minihost::World& output, const ParallelFor& parallel = {});
Status BlendGroup(const std::vector<BlendJob>& jobs, const ParallelFor& parallel = {});

}  // namespace engine
