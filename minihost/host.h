// The host runtime: plays the host for one effect instance of a loaded module. It owns the per-call
// records, the parameter store, the basic suite and its suites, handles, worlds and a thread pool for
// iterate; it counts every acquire and release and can be told to make a chosen host call fail.
//
// One Host is one effect instance. Frames (pre-render + render) may be run on several threads at once
// through the same Host: each frame has its own records and effect_ref; the parameter store, the
// layer, the time base and the fault plan must not be changed while frames are in flight.
//
// The host's geometry: a layer's pixels are (0, 0, width, height) in layer coordinates. Each frame
// lent to the render covers its requested area within the layer, with that area's top-left corner
// as the world's origin; the output world covers the pre-render's result_rect, with its top-left
// as the origin. A world's extent_hint is (0, 0, width, height) in its own pixel coordinates.
//
// What the host observes and injects (counters, the call log, faults) is in instrumentation.h, the
// parameter store in params.h; both come with this header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host_api.h"
#include "minihost/instrumentation.h"
#include "minihost/layer_source.h"
#include "minihost/module.h"
#include "minihost/params.h"
#include "minihost/world.h"

namespace minihost {

class IteratePool;

// ---- Frames -------------------------------------------------------------------------------------
struct TimeBase {
  A_long time_step = 1;        // the composition's frame duration
  A_long local_time_step = 1;  // the layer's own frame duration
  A_u_long time_scale = 24;
  PF_Fixed shutter_angle = 0;  // fraction of a turn, 16.16 (0x8000 = 180 degrees)
  PF_Fixed shutter_phase = 0;
  A_long total_time = 0;
};

struct FrameOptions {
  Depth depth = Depth::k8;
  std::optional<PF_LRect> request;  // the output area asked for; default the layer's bounds
  PF_Field field = 0;               // the rest of the output request
  A_long channel_mask = 0xF;
  bool preserve_rgb_of_zero_alpha = true;
  PF_LRect initial_max_result_rect{};          // the output's max_result_rect as the host hands it in
  A_long output_row_padding = 0;               // extra bytes per row of the output world
  bool fill_output = false;                    // fill the output (padding included) with kOutputMarker bytes
  bool basic_suite_missing_in_render = false;  // the render's in_data->pica_basicP null

  // A host whose geometry differs from the one above (for fuzzing): what checkout_layer reports as
  // every frame's max_result_rect (default the layer's bounds); the area, in layer coordinates, that
  // every lent input frame covers (default its request; always clipped to the layer); and a shift of
  // every lent frame's origin away from that area's top-left (added with wrap-around).
  std::optional<PF_LRect> checkout_result_rect;
  std::optional<PF_LRect> lent_area;
  A_long lent_origin_shift_x = 0, lent_origin_shift_y = 0;
};
constexpr uint8_t kOutputMarker = 0xCD;

// A frame the pre-render asked for through checkout_layer: what the render will be lent under `id`.
struct LayerCheckoutRequest {
  A_long id = 0;
  A_long time = 0;
  A_long time_step = 0;  // the checkout step (the shutter span)
  A_u_long time_scale = 0;
  PF_LRect rect{};     // the request's area
  bool empty = false;  // answered with empty rectangles (a fault)
};

struct PreRenderResult {
  PF_Err err = 0;
  PF_LRect result_rect{}, max_result_rect{};
  bool has_pre_render_data = false;
  // The bytes of the pre-render data, when it is a live host handle (empty otherwise); what they mean
  // is the module's own business (those who need them read them with the effect's own header,
  // effect/sampling/pre_render_data.h).
  std::vector<uint8_t> pre_render_data;
  // Every frame the pre-render asked for, in rising id order (a later request of an id replaces an
  // earlier one).
  std::vector<LayerCheckoutRequest> checkouts;
};

struct FrameResult {
  PF_Err pre_render_err = 0;
  PF_Err render_err = 0;  // not run when the pre-render failed
  bool rendered = false;
  PreRenderResult pre_render;
  std::shared_ptr<World> output;  // covers pre_render.result_rect (origin = its top-left); null if empty
  std::vector<CallRecord> calls;  // every host call of this frame, in order
  int64_t max_frames_held = 0;    // most input frames this render held at once
};

struct HostOptions {
  int iterate_threads = 0;   // 0: hardware concurrency; 1: iterate on the caller alone
  int rows_per_task = 0;     // 0: chosen by the pool
  bool record_calls = true;  // keep FrameResult::calls (off for benchmarks)
};

// A program's own pools of threads and of kept blocks, shared with an instance, which then makes
// neither (nor closes the blocks pool when it goes). A null one: the instance's own, the threads
// made from HostOptions' counts.
struct HostPools {
  std::shared_ptr<IteratePool> threads;
  std::shared_ptr<BlockPool> blocks;
};

class Host {
 public:
  explicit Host(std::shared_ptr<const Module> module, HostOptions options = {}, HostPools pools = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const Module& module() const;

  // Commands; each returns the module's code. out_data is zeroed before each; the overload of
  // Command with a record runs on that record as the caller prepared it (for tests of what a command
  // writes). ParamsSetup (and command 4) first resets the parameter store to the input layer.
  PF_Err About(std::string* text, const std::string& incoming = "");  // incoming cut at 255 chars
  PF_Err GlobalSetup();
  PF_Err GlobalSetdown();
  PF_Err ParamsSetup();
  PF_Err Command(PF_Cmd cmd);  // any command code with fresh records, no parameters and no extra
  PF_Err Command(PF_Cmd cmd, PF_OutData& out_data);
  PF_OutData& out_data();                        // of the last of the commands above
  const std::vector<CallRecord>& calls() const;  // of the last of the commands above

  ParamStore& params();
  const ParamStore& params() const;
  void SetLayer(std::shared_ptr<LayerSource> layer);
  void SetTimeBase(const TimeBase& time_base);
  const TimeBase& time_base() const;

  // One output frame at `current_time`: pre-render, then render (when the pre-render succeeded), then
  // the host's clean-up (frames left checked out, the frame's pre-render data). Thread-safe.
  FrameResult RenderFrame(A_long current_time, const FrameOptions& options = {});
  // The pre-render alone (its data disposed of at once). Thread-safe. `calls` may be null.
  PreRenderResult PreRender(A_long current_time, const FrameOptions& options, std::vector<CallRecord>* calls);

  // Fault injection and counting.
  void SetFaults(std::vector<Fault> faults);  // throws std::invalid_argument for an error-code fault of code 0
  void SetBasicSuiteMissing(bool missing);    // in_data->pica_basicP null, for every command
  Counters counters() const;
  void ResetCounters();

  // The host's own iterate, for benchmarks and tests of the pool: no faults, no records, no counts.
  // in_data may be null.
  template <typename Pixel>
  PF_Err Iterate(PF_InData* in_data, A_long base, A_long final, PF_EffectWorld* src, const PF_Rect* area, void* refcon,
                 PF_IteratePixelFn<Pixel> fn, PF_EffectWorld* dst);
  int iterate_threads() const;  // the caller included

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

extern template PF_Err Host::Iterate<PF_Pixel8>(PF_InData*, A_long, A_long, PF_EffectWorld*, const PF_Rect*, void*,
                                                PF_IteratePixelFn<PF_Pixel8>, PF_EffectWorld*);
extern template PF_Err Host::Iterate<PF_Pixel16>(PF_InData*, A_long, A_long, PF_EffectWorld*, const PF_Rect*, void*,
                                                 PF_IteratePixelFn<PF_Pixel16>, PF_EffectWorld*);
extern template PF_Err Host::Iterate<PF_PixelFloat>(PF_InData*, A_long, A_long, PF_EffectWorld*, const PF_Rect*, void*,
                                                    PF_IteratePixelFn<PF_PixelFloat>, PF_EffectWorld*);

}  // namespace minihost
