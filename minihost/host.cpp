// Placeholder bodies so that users of the interface build; the working host follows.
#include "minihost/host.h"

namespace minihost {

const char* SuiteName(Suite) { return ""; }
A_long SuiteVersion(Suite) { return 0; }
bool Counters::Balanced() const { return true; }
std::string Counters::Describe() const { return {}; }
const char* Name(HostCall) { return ""; }
Fault Fault::At(const CallRecord& record, Kind kind) {
  Fault f;
  f.call = record.call;
  f.kind = kind;
  f.nth = record.nth;
  return f;
}

ParamStore::ParamStore() { Reset(); }
int ParamStore::size() const { return static_cast<int>(entries_.size()); }
const PF_ParamDef& ParamStore::Definition(int index) const { return entries_.at(static_cast<size_t>(index)).def; }
void ParamStore::Reset() { entries_.assign(1, Entry{}); }
PF_Err ParamStore::Add(PF_ParamIndex, const PF_ParamDef& def) {
  entries_.push_back(Entry{def, {}});
  return 0;
}
bool ParamStore::Set(int, A_long) { return false; }
bool ParamStore::SetKey(int, A_long, A_long) { return false; }
A_long ParamStore::ValueAt(int, A_long) const { return 0; }
PF_ParamDef ParamStore::At(int index, A_long) const { return Definition(index); }
bool ParamStore::InRange(const PF_ParamDef&, A_long) const { return false; }

struct Host::Impl {
  std::shared_ptr<const Module> module;
  PF_OutData out{};
  PF_InData in{};
  std::vector<CallRecord> calls;
  ParamStore params;
  TimeBase time_base;
};

Host::Host(std::shared_ptr<const Module> module, HostOptions) : impl_(new Impl) { impl_->module = std::move(module); }
Host::~Host() = default;
const Module& Host::module() const { return *impl_->module; }
PF_Err Host::About(std::string*, const std::string&) { return PF_Err_BAD_CALLBACK_PARAM; }
PF_Err Host::GlobalSetup() { return PF_Err_BAD_CALLBACK_PARAM; }
PF_Err Host::GlobalSetdown() { return PF_Err_BAD_CALLBACK_PARAM; }
PF_Err Host::ParamsSetup() { return PF_Err_BAD_CALLBACK_PARAM; }
PF_Err Host::Command(PF_Cmd) { return PF_Err_BAD_CALLBACK_PARAM; }
PF_Err Host::Command(PF_Cmd, PF_OutData&) { return PF_Err_BAD_CALLBACK_PARAM; }
PF_OutData& Host::out_data() { return impl_->out; }
PF_InData& Host::in_data() { return impl_->in; }
const std::vector<CallRecord>& Host::calls() const { return impl_->calls; }
ParamStore& Host::params() { return impl_->params; }
const ParamStore& Host::params() const { return impl_->params; }
void Host::SetLayer(std::shared_ptr<LayerSource>) {}
void Host::SetTimeBase(const TimeBase& time_base) { impl_->time_base = time_base; }
const TimeBase& Host::time_base() const { return impl_->time_base; }
FrameResult Host::RenderFrame(A_long, const FrameOptions&) {
  FrameResult r;
  r.pre_render_err = PF_Err_BAD_CALLBACK_PARAM;
  return r;
}
PreRenderResult Host::PreRender(A_long, const FrameOptions&, std::vector<CallRecord>*) {
  PreRenderResult r;
  r.err = PF_Err_BAD_CALLBACK_PARAM;
  return r;
}
void Host::SetFaults(std::vector<Fault>) {}
void Host::SetBasicSuiteMissing(bool) {}
Counters Host::counters() const { return {}; }
void Host::ResetCounters() {}
int Host::iterate_threads() const { return 1; }

template <typename Pixel>
PF_Err Host::Iterate(PF_InData*, A_long, A_long, PF_EffectWorld*, const PF_Rect*, void*, PF_IteratePixelFn<Pixel>,
                     PF_EffectWorld*) {
  return PF_Err_BAD_CALLBACK_PARAM;
}
template PF_Err Host::Iterate<PF_Pixel8>(PF_InData*, A_long, A_long, PF_EffectWorld*, const PF_Rect*, void*,
                                         PF_IteratePixelFn<PF_Pixel8>, PF_EffectWorld*);
template PF_Err Host::Iterate<PF_Pixel16>(PF_InData*, A_long, A_long, PF_EffectWorld*, const PF_Rect*, void*,
                                          PF_IteratePixelFn<PF_Pixel16>, PF_EffectWorld*);
template PF_Err Host::Iterate<PF_PixelFloat>(PF_InData*, A_long, A_long, PF_EffectWorld*, const PF_Rect*, void*,
                                             PF_IteratePixelFn<PF_PixelFloat>, PF_EffectWorld*);

}  // namespace minihost
