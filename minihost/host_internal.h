// The host runtime's inner records: the host instance, the context of one command that effect_ref
// points at, and the plumbing every callback shares (finding its command, recording, fault matching,
// counting; implemented in calls.cpp). Not part of the public interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "minihost/block_pool.h"
#include "minihost/host.h"
#include "minihost/iterate_pool.h"

namespace minihost {

struct CommandContext;

// ---- The instance ------------------------------------------------------------------------------
struct Host::Impl {
  Impl(std::shared_ptr<const Module> m, const HostOptions& o, HostPools pools);
  ~Impl();

  std::shared_ptr<const Module> module;
  HostOptions options;
  std::shared_ptr<IteratePool> pool;  // the program's or the instance's own
  // Large blocks (frame buffers, output worlds) kept between frames: the program's, or the instance's
  // own, closed with it.
  std::shared_ptr<BlockPool> blocks;
  bool own_blocks = false;

  // Set between frames only.
  ParamStore params;
  std::shared_ptr<LayerSource> layer;
  TimeBase time_base;
  std::vector<Fault> faults;
  bool basic_suite_missing = false;

  // The records of the last command run by About, GlobalSetup, ..., Command.
  PF_OutData last_out{};
  std::vector<CallRecord> last_calls;

  // Callback tables handed to the module (one copy per instance, so that nothing the module might
  // write to is shared between instances).
  PF_UtilCallbacks utils{};

  // Counters, shared by every command.
  mutable std::mutex counters_mutex;
  Counters counters;
  template <typename F>
  void Count(F&& f) {
    std::lock_guard<std::mutex> lock(counters_mutex);
    f(counters);
  }
};

// ---- One command (a frame's pre-render or render, or any other): what effect_ref points at -----
struct CommandContext {
  CommandContext(Host::Impl* host, const FrameOptions& frame_options, std::vector<CallRecord>* call_log);
  ~CommandContext();
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;

  PF_ProgPtr ref() { return reinterpret_cast<PF_ProgPtr>(this); }
  void FillInData(A_long current_time, bool basic_suite_missing);
  // Runs one command on these records; then checks in what the module left checked out.
  PF_Err Run(PF_Cmd cmd, PF_ParamDef** params, void* extra);

  Host::Impl* host;
  FrameOptions options;
  PF_Cmd command = 0;
  PF_InData in_data{};
  PF_OutData out_data{};
  PF_LRect layer_bounds{};
  std::shared_ptr<LayerSource> layer;

  // Call log and fault plan state; guarded by `mutex` (a pixel callback may call back from a pool
  // thread).
  std::mutex mutex;
  std::vector<CallRecord>* calls;
  std::array<int, kHostCallCount> call_counts{};
  std::vector<int> fault_matches;
  std::array<int, kSuiteCount> suites_held{};

  // Pre-render.
  struct Requested {
    A_long time = 0;
    A_long time_step = 0;
    A_u_long time_scale = 1;
    PF_RenderRequest request{};
    bool empty = false;  // the checkout was answered with nothing
  };
  std::map<A_long, Requested> requested;  // by checkout id; a later request of an id replaces it
  PF_RenderRequest output_request{};
  PF_PreRenderInput pre_input{};
  PF_PreRenderOutput pre_output{};
  PF_PreRenderCallbacks pre_cb{};
  PF_PreRenderExtra pre_extra{};

  // Render.
  struct Held {
    A_long id;
    std::shared_ptr<const World> world;
    std::unique_ptr<PF_EffectWorld> record;  // the host's record lent for this checkout
  };
  std::vector<Held> held;
  int64_t max_held = 0;
  std::shared_ptr<World> output;
  std::vector<std::unique_ptr<PF_EffectWorld>> output_variants;  // records lent under a fault
  PF_SmartRenderInput render_input{};
  PF_SmartRenderCallbacks render_cb{};
  PF_SmartRenderExtra render_extra{};
  std::vector<PF_ParamDef> param_values;
  std::vector<PF_ParamDef*> param_list;
};

// The command that runs on this thread (set while the module runs a command, and on pool threads
// while they run a pass of that command); callbacks without an effect_ref find their command here.
CommandContext*& CurrentCommand();

class CurrentCommandScope {
 public:
  explicit CurrentCommandScope(CommandContext* ctx) : saved_(CurrentCommand()) { CurrentCommand() = ctx; }
  ~CurrentCommandScope() { CurrentCommand() = saved_; }
  CurrentCommandScope(const CurrentCommandScope&) = delete;
  CurrentCommandScope& operator=(const CurrentCommandScope&) = delete;

 private:
  CommandContext* saved_;
};

void RegisterCommand(const CommandContext* ctx);  // a live command, that effect_refs may name
void UnregisterCommand(const CommandContext* ctx);

// The command an effect_ref names, or null (counted as a bad effect_ref) when it names none.
CommandContext* Resolve(PF_ProgPtr effect_ref);

// One host call: numbered, matched against the fault plan, recorded when it ends.
class Call {
 public:
  // `ctx` may be null (a call outside any command: not recorded, never failed).
  Call(CommandContext* ctx, HostCall kind, const std::string& suite = {}, A_long checkout_id = -1);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  CallRecord& record() { return record_; }
  const Fault* fault() const { return fault_; }
  // Throws when the matched fault is one of the throwing kinds (after recording the call).
  void ThrowIfAsked();
  PF_Err Return(PF_Err result) {
    record_.result = result;
    return result;
  }

 private:
  CommandContext* ctx_;
  CallRecord record_;
  const Fault* fault_ = nullptr;
};

}  // namespace minihost
