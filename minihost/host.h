// The host runtime: plays the host for one effect instance of a loaded module. It owns the per-call
// records, the parameter store, the basic suite and its suites, handles, worlds and a thread pool for
// iterate; it counts every acquire and release and can be told to make a chosen host call fail.
//
// One Host is one effect instance. Frames (pre-render + render) may be run on several threads at once
// through the same Host: each frame has its own records and effect_ref; the parameter store and the
// fault plan must not be changed while frames are in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/host_api.h"
#include "minihost/layer_source.h"
#include "minihost/module.h"
#include "minihost/world.h"

namespace minihost {

// ---- What the host counts ----------------------------------------------------------------------
struct Counters {
  int64_t suites_acquired = 0;
  int64_t suites_released = 0;
  int64_t handles_made = 0;        // by the module, through the handle suite or utils
  int64_t handles_disposed = 0;    // by the module
  int64_t handles_disposed_by_host = 0;  // pre-render data the host disposed of after its frame
  int64_t params_checked_out = 0;
  int64_t params_checked_in = 0;
  int64_t layer_checkouts = 0;     // pre-render checkout_layer calls
  int64_t pixel_checkouts = 0;     // smart-render checkout_layer_pixels calls that returned 0
  int64_t pixel_checkins = 0;      // by the module
  int64_t host_checkins = 0;       // frames the module left checked out, checked in by the host
  int64_t host_checkins_other = 0; // of those, frames other than id 0
  int64_t max_frames_held = 0;     // most input frames held at once by one render
  int64_t iterate_calls = 0;

  // Every suite released, every handle the module made disposed of (by it or, for pre-render data,
  // by the host), every frame the module checked out checked in.
  bool Balanced() const;
  std::string Describe() const;  // for failure messages
};

// ---- Host calls, for the call log and for fault injection --------------------------------------
enum class HostCall {
  AcquireSuite,
  ReleaseSuite,
  AddParam,
  CheckoutParam,
  CheckinParam,
  Sprintf,
  CheckoutLayer,        // pre-render
  CheckoutLayerPixels,  // smart render
  CheckinLayerPixels,
  CheckoutOutput,
  GetPixelFormat,
  Copy,
  NewHandle,            // handle suite or utils
  LockHandle,
  UnlockHandle,
  DisposeHandle,
  Iterate,
};
const char* Name(HostCall call);

struct CallRecord {
  HostCall call;
  std::string suite;  // AcquireSuite/ReleaseSuite: the suite's name; Iterate: the iterate suite's name
  A_long version = 0;
  A_long index = 0;       // parameter index (param calls, checkout_layer's layer index)
  A_long id = 0;          // checkout id
  A_long what_time = 0;
  A_long time_step = 0;
  A_u_long time_scale = 0;
  PF_RenderRequest request{};   // checkout_layer
  A_long progress_base = 0;     // iterate
  A_long progress_final = 0;
  const void* refcon = nullptr;
  const void* pix_fn = nullptr;
  bool has_src = false, has_area = false;
  A_HandleSize size = 0;        // NewHandle
  PF_Rect src_rect{}, dst_rect{};  // copy
  PF_Err result = 0;
};

// A host call made to fail. `nth` counts calls of that kind (and suite, when named) within one Run
// of a command, from 1; 0 means every such call.
struct Fault {
  enum class Kind {
    kErrorCode,   // the call returns `code` (callbacks returning PF_Err; AcquireSuite returns it as SPErr)
    kNull,        // a null result: no suite, no handle, no locked pointer, no world
    kNoPixels,    // checkout_layer_pixels / checkout_output: a world whose data is null
    kEmptyWorld,  // a world of width 0
    kPixelFormat, // PF_GetPixelFormat stores `pixel_format`
  };
  HostCall call;
  Kind kind = Kind::kErrorCode;
  int nth = 1;
  PF_Err code = PF_Err_BAD_CALLBACK_PARAM;
  std::string suite;          // restricts AcquireSuite faults to one suite name; empty = any
  A_long checkout_id = -1;    // restricts pixel checkouts to one id; -1 = any
  PF_PixelFormat pixel_format = PF_PixelFormat_INVALID;
};

// ---- Parameters ---------------------------------------------------------------------------------
// Keeps the definitions the module declared; a value outside a parameter's valid range is refused;
// values may be keyed at times (hold keyframes: the value of the latest key at or before t).
class ParamStore {
 public:
  int size() const;                            // input layer included
  const PF_ParamDef& Definition(int index) const;
  // Sets a constant value; false (and unchanged) when outside the declared valid range.
  bool Set(int index, A_long value);
  bool SetKey(int index, A_long time, A_long value);  // a hold keyframe
  A_long ValueAt(int index, A_long time) const;
};

struct StepCountsView {
  A_long backward_count = 0;
  A_long forward_count = 0;
};

// ---- Frames -------------------------------------------------------------------------------------
struct TimeBase {
  A_long time_step = 1;        // the composition's frame duration
  A_long local_time_step = 1;  // the layer's own frame duration
  A_u_long time_scale = 24;
  PF_Fixed shutter_angle = 0;  // fraction of a turn, 16.16 (0x8000 = 180 degrees)
};

struct FrameOptions {
  Depth depth = Depth::k8;
  std::optional<PF_LRect> request;   // the output area asked for; default the layer's bounds
  A_long output_row_padding = 0;     // extra bytes per row of the output world
  bool fill_output = false;          // fill the output with a marker pattern before the render
};

struct PreRenderResult {
  PF_Err err = 0;
  PF_LRect result_rect{}, max_result_rect{};
  bool has_pre_render_data = false;
  StepCountsView counts{};           // what the handle holds, when present (backward, forward)
};

struct FrameResult {
  PF_Err pre_render_err = 0;
  PF_Err render_err = 0;   // not run when the pre-render failed
  bool rendered = false;
  PreRenderResult pre_render;
  std::shared_ptr<World> output;  // covers pre_render.result_rect (origin = its top-left); null if empty
  std::vector<CallRecord> calls;  // every host call of this frame, in order
};

struct HostOptions {
  int iterate_threads = 0;   // 0: hardware concurrency; 1: iterate on the caller alone
  int rows_per_task = 0;     // 0: chosen by the pool
  bool record_calls = true;  // keep FrameResult::calls (off for benchmarks)
};

class Host {
 public:
  Host(std::shared_ptr<const Module> module, HostOptions options = {});
  ~Host();

  // Commands; each returns the module's code. out_data is zeroed before each unless stated.
  PF_Err About(std::string* text, const std::string& incoming = "");
  PF_Err GlobalSetup();
  PF_Err GlobalSetdown();
  PF_Err ParamsSetup();
  PF_Err Command(PF_Cmd cmd);  // any command code with fresh records and no extra
  PF_OutData& out_data();      // of the last of the commands above
  PF_InData& in_data();

  ParamStore& params();
  void SetLayer(std::shared_ptr<LayerSource> layer);
  void SetTimeBase(const TimeBase& time_base);

  // One output frame at `current_time`: pre-render, then render (when the pre-render succeeded), then
  // the host's clean-up (frames left checked out, the frame's pre-render data). Thread-safe.
  FrameResult RenderFrame(A_long current_time, const FrameOptions& options = {});
  // The pre-render alone (its data disposed of at once).
  PreRenderResult PreRender(A_long current_time, const FrameOptions& options, std::vector<CallRecord>* calls);

  // Fault injection and counting.
  void SetFaults(std::vector<Fault> faults);
  void SetBasicSuiteMissing(bool missing);  // in_data->pica_basicP null
  Counters counters() const;
  void ResetCounters();

  // The host's own iterate, for benchmarks and tests of the pool.
  template <typename Pixel>
  PF_Err Iterate(PF_InData* in_data, A_long base, A_long final, PF_EffectWorld* src, const PF_Rect* area,
                 void* refcon, PF_IteratePixelFn<Pixel> fn, PF_EffectWorld* dst);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace minihost
