// The host's callbacks as the module sees them: plain functions that find their frame from
// effect_ref (or, for the ones without one, from the thread's current frame), record themselves,
// fail when the fault plan says so, and count what they hand out and take back.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "minihost/host_internal.h"

namespace minihost {

// ---- Frames and calls ---------------------------------------------------------------------------
namespace {

// A function-local static is built on first use, so the mutex is ready for the first registration
// whatever the order in which files initialise their globals.
std::mutex& LiveFramesMutex() {
  static std::mutex m;
  return m;
}
std::unordered_set<const FrameContext*>& LiveFrames() {
  static std::unordered_set<const FrameContext*> s;
  return s;
}

// An empty suite name and a checkout id of -1 in the fault stand for any value, so a fault with
// just `call` set matches each call of that kind.
bool Matches(const Fault& f, HostCall kind, const std::string& suite, A_long id) {
  return f.call == kind && (f.suite.empty() || f.suite == suite) && (f.checkout_id == -1 || f.checkout_id == id);
}

}  // namespace

// Returned by reference so that a caller can set it. The value belongs to one thread and starts as
// null: a thread where nobody has set it runs the callbacks that take no effect_ref without a
// frame, and they are then neither recorded nor counted nor made to fail.
FrameContext*& CurrentFrame() {
  static thread_local FrameContext* frame = nullptr;
  return frame;
}

// Resolve accepts a frame on threads where it is not current only between this call and
// UnregisterFrame. The set holds bare addresses and owns nothing, so a frame has to be taken out
// before its memory goes.
void RegisterFrame(const FrameContext* frame) {
  std::lock_guard<std::mutex> lock(LiveFramesMutex());
  LiveFrames().insert(frame);
}
void UnregisterFrame(const FrameContext* frame) {
  std::lock_guard<std::mutex> lock(LiveFramesMutex());
  LiveFrames().erase(frame);
}

// An effect_ref is the address of its frame. The thread's own frame is compared first, without a
// lock; any other value is looked up in the live set as a plain key and not dereferenced, so a
// stale or made-up reference gives null instead of a read through a bad pointer. Such a reference
// can be counted only when the thread has a current frame, which names the host to charge.
FrameContext* Resolve(PF_ProgPtr effect_ref) {
  FrameContext* current = CurrentFrame();
  if (current != nullptr && current->ref() == effect_ref) return current;
  {
    std::lock_guard<std::mutex> lock(LiveFramesMutex());
    auto it = LiveFrames().find(reinterpret_cast<const FrameContext*>(effect_ref));
    if (it != LiveFrames().end()) return const_cast<FrameContext*>(*it);
  }
  if (current != nullptr) current->host->Count([](Counters& c) { ++c.bad_effect_refs; });
  return nullptr;
}

// Opens the record of one callback and decides its fault. The number in `nth` counts calls of this
// kind within the frame, faulted or not. Without a frame there are no counters or fault plan, so
// the call simply goes on.
Call::Call(FrameContext* frame, HostCall kind, const std::string& suite, A_long checkout_id) : frame_(frame) {
  record_.call = kind;
  record_.suite = suite;
  if (kind == HostCall::CheckoutLayer || kind == HostCall::CheckoutLayerPixels ||
      kind == HostCall::CheckinLayerPixels) {
    record_.id = checkout_id;
  }
  if (frame_ == nullptr) return;
  record_.command = frame_->command;
  std::lock_guard<std::mutex> lock(frame_->mutex);
  record_.nth = ++frame_->call_counts[static_cast<size_t>(kind)];
  const std::vector<Fault>& faults = frame_->host->faults;
  for (size_t i = 0; i < faults.size(); ++i) {
    if (!Matches(faults[i], kind, suite, checkout_id)) continue;
    // The match counter of each fault advances even when an earlier fault has already been chosen,
    // so the plans count independently. A fault with nth 2 fires on its second match alone, one
    // with nth 0 on all of them; when two fire together, the first in the list wins.
    const int n = ++frame_->fault_matches[i];
    if (fault_ == nullptr && (faults[i].nth == 0 || faults[i].nth == n)) fault_ = &faults[i];
  }
  record_.faulted = fault_ != nullptr;
}

// The record is stored when the callback ends, by return or by exception, so it holds whatever was
// filled in on the way. The log is therefore in order of completion: with callbacks overlapping on
// several threads, `nth` still tells the order in which they began.
Call::~Call() {
  if (frame_ == nullptr || frame_->calls == nullptr) return;
  std::lock_guard<std::mutex> lock(frame_->mutex);
  frame_->calls->push_back(std::move(record_));
}

// Callbacks run this after noting their arguments, so that a call that throws still shows them in
// the log. The result is written before each throw because the code that would return it is not
// reached. Faults of the other kinds are left for the callback to handle through fault().
void Call::ThrowIfAsked() {
  if (fault_ == nullptr) return;
  switch (fault_->kind) {
    case Fault::Kind::kThrowBadAlloc:
      record_.result = PF_Err_OUT_OF_MEMORY;
      throw std::bad_alloc();
    case Fault::Kind::kThrowCode:
      record_.result = fault_->code;
      throw PF_Err(fault_->code);
    case Fault::Kind::kThrowOther:
      record_.result = PF_Err_BAD_CALLBACK_PARAM;
      throw std::runtime_error("host callback failure");
    default:
      return;
  }
}

// ---- Geometry -----------------------------------------------------------------------------------
bool IsEmpty(const PF_LRect& r) { return r.left >= r.right || r.top >= r.bottom; }

// Every empty result becomes the same zero rectangle, so callers can subtract edges without
// meeting a negative size. Areas 0 to 8 and 10 to 20 across would give left 10 and right 8; the
// answer is 0, 0, 0, 0.
PF_LRect Intersect(const PF_LRect& a, const PF_LRect& b) {
  const PF_LRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                   std::min(a.bottom, b.bottom)};
  return IsEmpty(r) ? PF_LRect{0, 0, 0, 0} : r;
}

namespace {

PF_LRect Bounds(const PF_EffectWorld& w) { return PF_LRect{0, 0, w.width, w.height}; }

// Signed overflow is undefined behaviour, and the origin shift can be any 32-bit value, so the sum
// is made in unsigned arithmetic: INT32_MAX plus 1 comes out as INT32_MIN.
A_long WrapAdd(A_long a, A_long b) { return static_cast<A_long>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }

// Inside a frame its depth decides, whatever the world's flags say. Without one the flag tells
// 16-bit from 8-bit alone, and `world` must not be null.
size_t PixelBytesOf(const FrameContext* frame, const PF_EffectWorld* world) {
  if (frame != nullptr) return PixelBytes(frame->options.depth);
  return (world->world_flags & PF_WorldFlag_DEEP) ? sizeof(PF_Pixel16) : sizeof(PF_Pixel8);
}

// ---- Handles ------------------------------------------------------------------------------------
struct HandleBlock {
  void* bytes;  // first: a PF_Handle is the address of this pointer
  // The size the module asked for, which HandleBytes reports. The capacity below can be larger, as
  // a pool block may exceed its request by up to a quarter.
  A_HandleSize size;
  // Null for a handle made outside a frame. FreeHandlesOf compares this address to find what a
  // host still has to free.
  Host::Impl* owner;
  size_t capacity;                  // of the block behind `bytes`
  std::shared_ptr<BlockPool> pool;  // the owner's, where the bytes go back to; null outside a frame
};

std::mutex& HandlesMutex() {
  static std::mutex m;
  return m;
}
// One registry for the whole process, so a handle made on one thread or by one host can be found
// from another. Being listed here is what makes a handle live; looking one up does not read
// through it.
std::unordered_map<PF_Handle, HandleBlock*>& Handles() {
  static std::unordered_map<PF_Handle, HandleBlock*> h;
  return h;
}

// The lock covers the lookup alone. The block returned is good for as long as nobody disposes of
// the handle, which the caller has to see to.
HandleBlock* Find(PF_Handle handle) {
  std::lock_guard<std::mutex> lock(HandlesMutex());
  auto it = Handles().find(handle);
  return it == Handles().end() ? nullptr : it->second;
}

// Removes the block from the registry and frees it; false when it was not there.
bool Free(PF_Handle handle) {
  HandleBlock* block = nullptr;
  {
    // Lookup and erasure happen under one lock, so of two disposals of the same handle just the
    // first finds it and the second returns false. The memory is given back after the lock is
    // dropped, which keeps the pool's mutex from being taken inside this one.
    std::lock_guard<std::mutex> lock(HandlesMutex());
    auto it = Handles().find(handle);
    if (it == Handles().end()) return false;
    block = it->second;
    Handles().erase(it);
  }
  // The pool fits and budgets by capacity, so that is what goes back, not the size asked for; with
  // the smaller number its byte total would drift.
  ReleaseBlock(block->pool.get(), BlockPool::Block{block->bytes, block->capacity});
  delete block;  // the handle's address goes with it: a later lock of it finds no handle
  return true;
}

void CountUnknownHandle(FrameContext* frame) {
  if (frame != nullptr) frame->host->Count([](Counters& c) { ++c.unknown_handles; });
}

// The suite's functions and the ones in the utility callbacks share their code; the template flag
// changes just this name, which lets the log and a fault plan tell the two routes apart.
const char* HandleSource(bool suite) { return suite ? kPFHandleSuite : "utils"; }

template <bool kSuite>
PF_Handle NewHandle(A_HandleSize size) {
  // Makes the bytes and a separate control block, then lists the handle in the registry. A null
  // return covers a fault, an oversized request and a lack of memory alike, and in none of these
  // cases is a handle counted as made.
  FrameContext* frame = CurrentFrame();
  Call call(frame, HostCall::NewHandle, HandleSource(kSuite));
  call.record().size = size;
  call.ThrowIfAsked();
  if (call.fault() != nullptr) return nullptr;
  if (size > (A_HandleSize(1) << 40)) return nullptr;  // beyond any machine: the host says no
  // Large blocks come from the instance's pool (a frame's buffer is the same size frame after frame);
  // the contents of a new handle are unspecified either way.
  std::shared_ptr<BlockPool> pool = frame != nullptr ? frame->host->blocks : nullptr;
  const BlockPool::Block bytes = AcquireBlock(pool.get(), static_cast<size_t>(size), /*zeroed=*/false);
  if (bytes.data == nullptr) return nullptr;
  // The non-throwing form turns a lack of memory into a null handle instead of an exception
  // crossing into the module. The bytes acquired above then have to go back, as no handle exists
  // that could free them later.
  auto* block =
      new (std::nothrow) HandleBlock{bytes.data, size, frame != nullptr ? frame->host : nullptr, bytes.capacity, pool};
  if (block == nullptr) {
    ReleaseBlock(pool.get(), bytes);
    return nullptr;
  }
  // The handle is the address of the block's first field, so reading through it yields the data
  // pointer. The block must stay at this address until it is disposed of.
  PF_Handle handle = &block->bytes;
  {
    std::lock_guard<std::mutex> lock(HandlesMutex());
    Handles().emplace(handle, block);
  }
  if (frame != nullptr) frame->host->Count([](Counters& c) { ++c.handles_made; });
  return handle;
}

template <bool kSuite>
void* LockHandle(PF_Handle handle) {
  // Locking neither moves the bytes nor keeps a count: repeated locks give the same pointer, and
  // disposal does not wait for an unlock. The handle is looked up before the fault is applied, so
  // an unknown one is counted even in a call that was going to fail.
  FrameContext* frame = CurrentFrame();
  Call call(frame, HostCall::LockHandle, HandleSource(kSuite));
  call.ThrowIfAsked();
  HandleBlock* block = Find(handle);
  if (block == nullptr) {
    CountUnknownHandle(frame);
    return nullptr;
  }
  if (call.fault() != nullptr) return nullptr;
  return block->bytes;
}

template <bool kSuite>
void UnlockHandle(PF_Handle handle) {
  // Nothing is undone here, since locking holds nothing; the call just checks that the handle is
  // live. With no return value, a fault that does not throw leaves its trace in the record alone.
  FrameContext* frame = CurrentFrame();
  Call call(frame, HostCall::UnlockHandle, HandleSource(kSuite));
  call.ThrowIfAsked();
  if (Find(handle) == nullptr) CountUnknownHandle(frame);
}

template <bool kSuite>
void DisposeHandle(PF_Handle handle) {
  // A throwing fault leaves before Free, so the handle stays live and undisposed. Any other fault
  // is merely recorded and the block is still freed, as this function has no way to report a
  // failure.
  FrameContext* frame = CurrentFrame();
  Call call(frame, HostCall::DisposeHandle, HandleSource(kSuite));
  call.ThrowIfAsked();
  if (!Free(handle)) {
    CountUnknownHandle(frame);
    return;
  }
  if (frame != nullptr) frame->host->Count([](Counters& c) { ++c.handles_disposed; });
}

// ---- Text ---------------------------------------------------------------------------------------
// Unbounded, as the host's own: the module composes into a buffer large enough.
int Sprintf(A_char* buffer, const A_char* format, ...) {
  FrameContext* frame = CurrentFrame();
  Call call(frame, HostCall::Sprintf);
  // The log keeps the format string, not the composed text, and keeps it before a fault can throw.
  if (format != nullptr) call.record().text = format;
  call.ThrowIfAsked();
  // sprintf reports failure by a negative count, so a fault gives -1 here and not its own code.
  if (call.fault() != nullptr) return call.Return(-1);
  if (buffer == nullptr || format == nullptr) return call.Return(-1);
  va_list args;
  va_start(args, format);
  const int n = std::vsprintf(buffer, format, args);
  va_end(args);
  return call.Return(n);
}

// ---- Copy ---------------------------------------------------------------------------------------
// Each rectangle in its own world's pixel coordinates; the pixels of src_r go to the same places of
// dst_r, clipped to both worlds. No scaling: the two rectangles must be the same size.
PF_Err Copy(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect* src_r, PF_Rect* dst_r) {
  FrameContext* frame = Resolve(effect_ref);
  Call call(frame, HostCall::Copy);
  call.record().has_src = src != nullptr;
  if (src_r != nullptr) call.record().src_rect = *src_r;
  if (dst_r != nullptr) call.record().dst_rect = *dst_r;
  call.ThrowIfAsked();
  if (frame == nullptr) return call.Return(PF_Err_BAD_CALLBACK_PARAM);
  if (call.fault() != nullptr) return call.Return(call.fault()->code);
  // Counted before the worlds and rectangles are checked, so a copy refused for bad arguments
  // counts too, while a faulted one does not.
  frame->host->Count([](Counters& c) { ++c.copy_calls; });
  if (src == nullptr || dst == nullptr) return call.Return(PF_Err_BAD_CALLBACK_PARAM);
  const PF_Rect s = src_r != nullptr ? *src_r : Bounds(*src);
  const PF_Rect d = dst_r != nullptr ? *dst_r : Bounds(*dst);
  // Edges can lie anywhere in 32 bits, so a width can need 33; 64-bit arithmetic keeps the
  // comparison and the clipping below from overflowing.
  const int64_t sw = int64_t(s.right) - s.left, sh = int64_t(s.bottom) - s.top;
  const int64_t dw = int64_t(d.right) - d.left, dh = int64_t(d.bottom) - d.top;
  if (sw != dw || sh != dh) return call.Return(PF_Err_BAD_CALLBACK_PARAM);
  if (sw <= 0 || sh <= 0) return call.Return(PF_Err_NONE);
  // The source rectangle clipped to the source world and, moved to the destination, to it as well.
  const int64_t dx = int64_t(d.left) - s.left, dy = int64_t(d.top) - s.top;
  // All four bounds are in source coordinates; a destination x is the source x plus dx. Take a
  // source 8 wide with the rectangle -2 to 6 and a destination 10 wide with 3 to 11: dx is 5, left
  // is max(-2, 0, -5) = 0 and right is min(6, 8, 10 - 5) = 5. Source pixels 0 to 4 land on 5 to 9.
  const int64_t left = std::max({int64_t(s.left), int64_t(0), -dx});
  const int64_t top = std::max({int64_t(s.top), int64_t(0), -dy});
  const int64_t right = std::min({int64_t(s.right), int64_t(src->width), int64_t(dst->width) - dx});
  const int64_t bottom = std::min({int64_t(s.bottom), int64_t(src->height), int64_t(dst->height) - dy});
  if (left >= right || top >= bottom) return call.Return(PF_Err_NONE);
  // Checked after clipping, so a copy that comes to nothing succeeds even between worlds without
  // pixels.
  if (src->data == nullptr || dst->data == nullptr) return call.Return(PF_Err_BAD_CALLBACK_PARAM);
  const size_t px = PixelBytesOf(frame, dst);
  const size_t row = static_cast<size_t>(right - left) * px;
  for (int64_t y = top; y < bottom; ++y) {
    const auto* from = static_cast<const uint8_t*>(src->data) + y * src->rowbytes + left * int64_t(px);
    auto* to = static_cast<uint8_t*>(dst->data) + (y + dy) * dst->rowbytes + (left + dx) * int64_t(px);
    // Source and destination row can overlap when both records name the same pixels, which memcpy
    // does not allow.
    std::memmove(to, from, row);
  }
  return call.Return(PF_Err_NONE);
}

// ---- Parameters ---------------------------------------------------------------------------------
PF_Err AddParam(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDef* def) {
  FrameContext* frame = Resolve(effect_ref);
  Call call(frame, HostCall::AddParam);
  call.record().index = index;
  // The record's value holds the parameter's type here, not a setting; the definition itself goes
  // to the host's store.
  if (def != nullptr) call.record().value = def->param_type;
  call.ThrowIfAsked();
  if (frame == nullptr || def == nullptr) return call.Return(PF_Err_BAD_CALLBACK_PARAM);
  if (call.fault() != nullptr) return call.Return(call.fault()->code);
  const PF_Err err = frame->host->params.Add(index, *def);
  // The store can refuse a definition; only accepted ones count, so the total matches what the
  // module really registered.
  if (err == PF_Err_NONE) frame->host->Count([](Counters& c) { ++c.params_added; });
  return call.Return(err);
}

PF_Err CheckoutParam(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                     A_u_long time_scale, PF_ParamDef* param) {
  FrameContext* frame = Resolve(effect_ref);
  Call call(frame, HostCall::CheckoutParam);
  CallRecord& r = call.record();
  r.index = index;
  r.what_time = what_time;
  r.time_step = time_step;
  r.time_scale = time_scale;
  call.ThrowIfAsked();
  if (frame == nullptr || param == nullptr) return call.Return(PF_Err_BAD_CALLBACK_PARAM);
  if (call.fault() != nullptr) return call.Return(call.fault()->code);
  const ParamStore& params = frame->host->params;
  // The store is indexed directly below, so an index outside it has to be refused first. The value
  // is looked up by what_time alone; the step and scale serve the log.
  if (index < 0 || index >= params.size()) return call.Return(PF_Err_BAD_CALLBACK_PARAM);
  *param = params.At(index, what_time);
  r.value = params.ValueAt(index, what_time);
  frame->host->Count([](Counters& c) { ++c.params_checked_out; });
  return call.Return(PF_Err_NONE);
}

PF_Err CheckinParam(PF_ProgPtr effect_ref, PF_ParamDef* param) {
  FrameContext* frame = Resolve(effect_ref);
  Call call(frame, HostCall::CheckinParam);
  // The definition handed back is identified by its own id field, as the callback gets no index. A
  // checkin that fails, by fault or by a null argument, is not counted.
  if (param != nullptr) call.record().index = param->uu.id;
  call.ThrowIfAsked();
  if (frame == nullptr || param == nullptr) return call.Return(PF_Err_BAD_CALLBACK_PARAM);
  if (call.fault() != nullptr) return call.Return(call.fault()->code);
  frame->host->Count([](Counters& c) { ++c.params_checked_in; });
  return call.Return(PF_Err_NONE);
}

// ---- Pre-render ---------------------------------------------------------------------------------
PF_Err CheckoutLayer(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long checkout_id, const PF_RenderRequest* req,
                     A_long what_time, A_long time_step, A_u_long time_scale, PF_CheckoutResult* checkout_result) {
  // Promises rectangles without making pixels. The request is filed under checkout_id, and
  // CheckoutLayerPixels later lends the frame it describes. Only index 0, the input layer, can be
  // checked out.
  FrameContext* frame = Resolve(effect_ref);
  Call call(frame, HostCall::CheckoutLayer, {}, checkout_id);
  CallRecord& r = call.record();
  r.index = index;
  r.what_time = what_time;
  r.time_step = time_step;
  r.time_scale = time_scale;
  if (req != nullptr) r.request = *req;
  call.ThrowIfAsked();
  if (frame == nullptr || req == nullptr || checkout_result == nullptr || index != 0) {
    return call.Return(PF_Err_BAD_CALLBACK_PARAM);
  }
  const Fault* fault = call.fault();
  // An empty-world fault is the one kind that does not fail here: the checkout succeeds with both
  // rectangles zero, and the flag stored below makes the later pixel checkout lend an empty world
  // as well.
  if (fault != nullptr && fault->kind != Fault::Kind::kEmptyWorld) return call.Return(fault->code);
  std::memset(checkout_result, 0, sizeof(*checkout_result));
  const PF_LRect bounds = frame->layer_bounds;
  const bool empty = fault != nullptr;
  if (!empty) {
    // The options can replace the reported maximum with any rectangle, while the result is still
    // the request clipped to the layer's real bounds. The two can therefore disagree, and the
    // effect has to cope with that.
    checkout_result->max_result_rect = frame->options.checkout_result_rect.value_or(bounds);
    checkout_result->result_rect = Intersect(req->rect, bounds);
  }
  checkout_result->par = PF_RationalScale{1, 1};
  checkout_result->ref_width = bounds.right - bounds.left;
  checkout_result->ref_height = bounds.bottom - bounds.top;
  {
    std::lock_guard<std::mutex> lock(frame->mutex);
    // Using an id again replaces its earlier request. Entries are not removed by a pixel checkout,
    // so one id can be lent more than once.
    frame->requested[checkout_id] = FrameContext::Requested{what_time, time_step, time_scale, *req, empty};
  }
  frame->host->Count([](Counters& c) { ++c.layer_checkouts; });
  return call.Return(PF_Err_NONE);
}

// ---- Smart render -------------------------------------------------------------------------------
// A lent world record under a fault that asks for a world without pixels or an empty one.
void Spoil(PF_EffectWorld* record, Fault::Kind kind) {
  // Works on a copy of the record, never on a world's own. Without pixels the size stays and the
  // data pointer goes; for an empty world just the width becomes 0, with the height and data left
  // in place, so a module that tests one dimension alone is put to the test.
  if (kind == Fault::Kind::kNoPixels) record->data = nullptr;
  if (kind == Fault::Kind::kEmptyWorld) {
    record->width = 0;
    record->extent_hint.right = record->extent_hint.left;
  }
}

PF_Err CheckoutLayerPixels(PF_ProgPtr effect_ref, A_long checkout_id, PF_EffectWorld** pixels) {
  FrameContext* frame = Resolve(effect_ref);
  Call call(frame, HostCall::CheckoutLayerPixels, {}, checkout_id);
  // Cleared before a fault can throw or return, so the module does not find an old pointer there
  // after a failure.
  if (pixels != nullptr) *pixels = nullptr;
  call.ThrowIfAsked();
  if (frame == nullptr || pixels == nullptr) return call.Return(PF_Err_BAD_CALLBACK_PARAM);
  const Fault* fault = call.fault();
  // These two kinds fail the checkout with their code. The null, no-pixels and empty-world kinds
  // go on and report success with an unusual result instead.
  const bool code_fault =
      fault != nullptr && (fault->kind == Fault::Kind::kErrorCode || fault->kind == Fault::Kind::kPixelFormat);
  if (code_fault) return call.Return(fault->code);

  // Copied out under the lock so that the layer can make its frame, perhaps slowly, without
  // holding up other callbacks of this frame.
  FrameContext::Requested asked;
  {
    std::lock_guard<std::mutex> lock(frame->mutex);
    auto it = frame->requested.find(checkout_id);
    if (it == frame->requested.end()) return call.Return(PF_Err_BAD_CALLBACK_PARAM);
    asked = it->second;
  }
  CallRecord& r = call.record();
  r.what_time = asked.time;
  r.time_step = asked.time_step;
  r.time_scale = asked.time_scale;

  FrameContext::Held held{checkout_id, nullptr, nullptr};
  // A null fault reports success with a null pointer. An entry is still added to the held list, so
  // the module owes a checkin for it as for any other.
  if (fault == nullptr || fault->kind != Fault::Kind::kNull) {
    // The area set in the options takes the place of the requested one, but either is clipped to
    // the layer. On an 8 x 8 layer a request for 4, 2 to 12, 10 lends 4, 2 to 8, 8: a world 4 wide
    // and 6 high with its origin at 4, 2.
    const PF_LRect wanted = frame->options.lent_area.value_or(asked.request.rect);
    const PF_LRect area = asked.empty ? PF_LRect{0, 0, 0, 0} : Intersect(wanted, frame->layer_bounds);
    const Depth depth = frame->options.depth;
    // With nothing to show, the layer is not asked at all and a world of 0 x 0 is lent.
    if (IsEmpty(area) || frame->layer == nullptr) {
      held.world = std::make_shared<const World>(depth, 0, 0);
    } else {
      FrameRequest request;
      request.time = asked.time;
      request.time_step = asked.time_step;
      request.time_scale = asked.time_scale;
      request.area = area;
      request.depth = depth;
      held.world = frame->layer->Frame(request);
      // The record tells the module how far it may read, and the rest of the frame assumes this
      // depth and area, so a source that answers with another shape is counted as its own error
      // and not lent.
      if (held.world == nullptr || held.world->depth() != depth || held.world->width() != area.right - area.left ||
          held.world->height() != area.bottom - area.top) {
        frame->host->Count([](Counters& c) { ++c.source_errors; });
        return call.Return(PF_Err_BAD_CALLBACK_PARAM);
      }
    }
    // Each checkout gets its own copy of the record, so the origin, the extent and a fault's
    // changes do not touch the shared world. The held entry keeps that world, and with it the
    // pixels the copy points to, alive until the checkin.
    held.record.reset(new PF_EffectWorld(*held.world->record()));
    held.record->origin_x = WrapAdd(area.left, frame->options.lent_origin_shift_x);
    held.record->origin_y = WrapAdd(area.top, frame->options.lent_origin_shift_y);
    held.record->extent_hint = PF_LRect{0, 0, held.record->width, held.record->height};
    if (fault != nullptr) Spoil(held.record.get(), fault->kind);
    *pixels = held.record.get();
  }
  {
    std::lock_guard<std::mutex> lock(frame->mutex);
    // Moving the entry, now or when the list grows, leaves the record on the heap where *pixels
    // points. max_held keeps the largest number of frames lent at one time.
    frame->held.push_back(std::move(held));
    frame->max_held = std::max<int64_t>(frame->max_held, static_cast<int64_t>(frame->held.size()));
  }
  frame->host->Count([](Counters& c) { ++c.pixel_checkouts; });
  return call.Return(PF_Err_NONE);
}

PF_Err CheckinLayerPixels(PF_ProgPtr effect_ref, A_long checkout_id) {
  FrameContext* frame = Resolve(effect_ref);
  Call call(frame, HostCall::CheckinLayerPixels, {}, checkout_id);
  call.ThrowIfAsked();
  if (frame == nullptr) return call.Return(PF_Err_BAD_CALLBACK_PARAM);
  if (call.fault() != nullptr) return call.Return(call.fault()->code);  // the frame stays checked out
  // Declared outside the locked block so that the record and the last use of the world are dropped
  // after the mutex is released. From then on the module's pointer for this checkout is invalid.
  FrameContext::Held released{0, nullptr, nullptr};
  {
    std::lock_guard<std::mutex> lock(frame->mutex);
    // Searched from the back, so when an id was lent twice the latest checkout is returned first.
    auto it = std::find_if(frame->held.rbegin(), frame->held.rend(),
                           [checkout_id](const FrameContext::Held& h) { return h.id == checkout_id; });
    if (it == frame->held.rend()) {
      frame->host->Count([](Counters& c) { ++c.unmatched_checkins; });
      return call.Return(PF_Err_BAD_CALLBACK_PARAM);
    }
    released = std::move(*it);
    // A reverse iterator's base() lies one element further on, so the step comes first. With three
    // entries and `it` on index 1, it.base() is index 2 and next(it).base() is index 1, the one to
    // erase.
    frame->held.erase(std::next(it).base());
  }
  frame->host->Count([](Counters& c) { ++c.pixel_checkins; });
  return call.Return(PF_Err_NONE);
}

PF_Err CheckoutOutput(PF_ProgPtr effect_ref, PF_EffectWorld** output) {
  FrameContext* frame = Resolve(effect_ref);
  Call call(frame, HostCall::CheckoutOutput);
  if (output != nullptr) *output = nullptr;
  call.ThrowIfAsked();
  if (frame == nullptr || output == nullptr) return call.Return(PF_Err_BAD_CALLBACK_PARAM);
  const Fault* fault = call.fault();
  if (fault != nullptr && (fault->kind == Fault::Kind::kErrorCode || fault->kind == Fault::Kind::kPixelFormat)) {
    return call.Return(fault->code);
  }
  frame->host->Count([](Counters& c) { ++c.output_checkouts; });
  // Success with a null world, already counted as a checkout above: for a null fault, or when the
  // frame has no output.
  if (frame->output == nullptr || (fault != nullptr && fault->kind == Fault::Kind::kNull)) {
    return call.Return(PF_Err_NONE);
  }
  if (fault == nullptr) {
    *output = frame->output->record();
  } else {
    // The spoiled record is a copy, so the real output keeps its size and pixels. It is stored
    // with the frame because the output has no checkin that would mark the end of its use.
    std::unique_ptr<PF_EffectWorld> variant(new PF_EffectWorld(*frame->output->record()));
    Spoil(variant.get(), fault->kind);
    *output = variant.get();
    std::lock_guard<std::mutex> lock(frame->mutex);
    frame->output_variants.push_back(std::move(variant));
  }
  return call.Return(PF_Err_NONE);
}

// ---- World suite --------------------------------------------------------------------------------
PF_Err GetPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* pixel_format) {
  FrameContext* frame = CurrentFrame();
  Call call(frame, HostCall::GetPixelFormat);
  call.ThrowIfAsked();
  if (world == nullptr || pixel_format == nullptr) return call.Return(PF_Err_BAD_CALLBACK_PARAM);
  if (const Fault* fault = call.fault()) {
    // A pixel-format fault succeeds and names the format from the plan; any other kind that gets
    // this far fails with its code.
    if (fault->kind != Fault::Kind::kPixelFormat) return call.Return(fault->code);
    *pixel_format = fault->pixel_format;
    return call.Return(PF_Err_NONE);
  }
  // This callback takes no effect_ref, so the frame is the thread's current one and its depth
  // decides. The world's flag is consulted only without a frame, and cannot tell float there.
  if (frame != nullptr) {
    *pixel_format = PixelFormatOf(frame->options.depth);
  } else {
    *pixel_format = (world->world_flags & PF_WorldFlag_DEEP) ? PF_PixelFormat_ARGB64 : PF_PixelFormat_ARGB32;
  }
  return call.Return(PF_Err_NONE);
}

// ---- Iteration ----------------------------------------------------------------------------------
template <typename Pixel>
struct Pass {
  // What RunRows needs of one iteration, passed through the pool as an untyped pointer. Both pixel
  // pointers already stand at the area's corner, so rows are counted from 0 there.
  PF_IteratePixelFn<Pixel> fn;
  void* refcon;
  uint8_t* dst;        // the first pixel of the area
  const uint8_t* src;  // likewise, or null
  ptrdiff_t dst_rowbytes;
  ptrdiff_t src_rowbytes;
  A_long left, right, top;
};

template <typename Pixel>
PF_Err RunRows(const void* p, A_long y0, A_long y1) {
  // The pointer must be to a Pass of this very pixel type; RunIterate picks both from the same
  // template argument.
  const Pass<Pixel>& pass = *static_cast<const Pass<Pixel>*>(p);
  const PF_IteratePixelFn<Pixel> fn = pass.fn;
  void* const refcon = pass.refcon;
  for (A_long row = y0; row < y1; ++row) {
    // The pixel function gets coordinates in the world, the pointers move by rows of the area.
    // With top at 10, row 0 is the first row in memory and is reported as y = 10.
    const A_long y = pass.top + row;
    Pixel* out = reinterpret_cast<Pixel*>(pass.dst + row * pass.dst_rowbytes);
    if (pass.src != nullptr) {
      // The pixel function's type takes its input as non-const, so constness is cast away; nothing
      // here writes to the source.
      Pixel* in = reinterpret_cast<Pixel*>(const_cast<uint8_t*>(pass.src + row * pass.src_rowbytes));
      for (A_long x = pass.left; x < pass.right; ++x, ++in, ++out) {
        // The first error ends this run of rows at once and is handed back to the pool; the
        // remaining pixels stay as they were.
        if (PF_Err err = fn(refcon, x, y, in, out)) return err;
      }
    } else {
      for (A_long x = pass.left; x < pass.right; ++x, ++out) {
        if (PF_Err err = fn(refcon, x, y, nullptr, out)) return err;
      }
    }
  }
  return PF_Err_NONE;
}

// Declared without a body, so using a pixel type that has no suite fails at link time instead of
// logging a wrong name.
template <typename Pixel>
const char* IterateSuiteName();
template <>
const char* IterateSuiteName<PF_Pixel8>() {
  return kPFIterate8Suite;
}
template <>
const char* IterateSuiteName<PF_Pixel16>() {
  return kPFIterate16Suite;
}
template <>
const char* IterateSuiteName<PF_PixelFloat>() {
  return kPFIterateFloatSuite;
}

}  // namespace

// The pass itself, shared by the suites and Host::Iterate.
template <typename Pixel>
PF_Err RunIterate(IteratePool& pool, FrameContext* frame, PF_EffectWorld* src, const PF_Rect* area, void* refcon,
                  PF_IteratePixelFn<Pixel> fn, PF_EffectWorld* dst) {
  if (dst == nullptr || fn == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  // A null area means the whole destination. A given one is clipped to it, so the left and top
  // edges used below cannot be negative.
  PF_LRect r = Bounds(*dst);
  if (area != nullptr) r = Intersect(*area, r);
  if (IsEmpty(r)) return PF_Err_NONE;
  if (dst->data == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  // The source is read at the same coordinates as the destination and is not clipped: it must
  // cover the area. For an area ending at x = 10, a source 8 wide is refused, since pixels 8 and 9
  // would be read past its row.
  if (src != nullptr && (src->data == nullptr || r.right > src->width || r.bottom > src->height)) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  Pass<Pixel> pass;
  pass.fn = fn;
  pass.refcon = refcon;
  pass.dst_rowbytes = dst->rowbytes;
  // The byte offset of the corner: for an area at 3, 2 of 8-bit pixels with 64 bytes a row, 2 * 64
  // + 3 * 4 = 140.
  pass.dst = static_cast<uint8_t*>(dst->data) + r.top * pass.dst_rowbytes + r.left * ptrdiff_t(sizeof(Pixel));
  pass.src_rowbytes = src != nullptr ? src->rowbytes : 0;
  pass.src = src != nullptr ? static_cast<const uint8_t*>(src->data) + r.top * pass.src_rowbytes +
                                  r.left * ptrdiff_t(sizeof(Pixel))
                            : nullptr;
  pass.left = r.left;
  pass.right = r.right;
  pass.top = r.top;
  // The pool gets the number of rows, not their positions. The pass lives on this stack, so the
  // pool must be done with it when Run returns.
  return pool.Run(r.bottom - r.top, r.right - r.left, &RunRows<Pixel>, &pass, frame);
}

// The template's body is in this file, so the three pixel types are instantiated here for callers
// elsewhere.
template PF_Err RunIterate<PF_Pixel8>(IteratePool&, FrameContext*, PF_EffectWorld*, const PF_Rect*, void*,
                                      PF_IteratePixelFn<PF_Pixel8>, PF_EffectWorld*);
template PF_Err RunIterate<PF_Pixel16>(IteratePool&, FrameContext*, PF_EffectWorld*, const PF_Rect*, void*,
                                       PF_IteratePixelFn<PF_Pixel16>, PF_EffectWorld*);
template PF_Err RunIterate<PF_PixelFloat>(IteratePool&, FrameContext*, PF_EffectWorld*, const PF_Rect*, void*,
                                          PF_IteratePixelFn<PF_PixelFloat>, PF_EffectWorld*);

namespace {

template <typename Pixel>
PF_Err Iterate(PF_InData* in_data, A_long progress_base, A_long progress_final, PF_EffectWorld* src,
               const PF_Rect* area, void* refcon, PF_IteratePixelFn<Pixel> pix_fn, PF_EffectWorld* dst) {
  // With no in_data there is no reference to resolve, so the thread's current frame stands in.
  // Without a frame the iteration is refused, since the pool belongs to the frame's host.
  FrameContext* frame = in_data != nullptr ? Resolve(in_data->effect_ref) : CurrentFrame();
  Call call(frame, HostCall::Iterate, IterateSuiteName<Pixel>());
  CallRecord& r = call.record();
  r.progress_base = progress_base;
  r.progress_final = progress_final;
  r.refcon = refcon;
  // Kept as an address to compare in the log; it is not called through this pointer. The progress
  // values are recorded too and have no effect on the pass.
  r.pix_fn = reinterpret_cast<const void*>(pix_fn);
  r.has_src = src != nullptr;
  r.has_area = area != nullptr;
  if (area != nullptr) r.area = *area;
  call.ThrowIfAsked();
  if (frame == nullptr) return call.Return(PF_Err_BAD_CALLBACK_PARAM);
  if (call.fault() != nullptr) return call.Return(call.fault()->code);
  frame->host->Count([](Counters& c) { ++c.iterate_calls; });
  return call.Return(RunIterate<Pixel>(frame->host->pool, frame, src, area, refcon, pix_fn, dst));
}

// ---- Suites -------------------------------------------------------------------------------------
const PF_HandleSuite2 kHandleSuite = {
    NewHandle<true>, LockHandle<true>, UnlockHandle<true>, DisposeHandle<true>, {nullptr, nullptr}};
// Only the pixel-format entry is filled in. The slots left null here and in the tables around it
// have no function behind them.
const PF_WorldSuite2 kWorldSuite = {{nullptr, nullptr}, GetPixelFormat};
const PF_Iterate8Suite1 kIterate8Suite = {Iterate<PF_Pixel8>, {nullptr, nullptr, nullptr, nullptr}};
const PF_iterate16Suite1 kIterate16Suite = {Iterate<PF_Pixel16>, {nullptr, nullptr}};
const PF_iterateFloatSuite1 kIterateFloatSuite = {Iterate<PF_PixelFloat>, {nullptr, nullptr}};

constexpr SPErr kSuiteNotFound = 0x53214664;  // any non-zero code: the host has no such suite

// The switch has no default, so compilers that warn about unhandled enumerators point here when a
// suite is added.
const void* SuiteTable(Suite s) {
  switch (s) {
    case Suite::kHandle:
      return &kHandleSuite;
    case Suite::kWorld:
      return &kWorldSuite;
    case Suite::kIterate8:
      return &kIterate8Suite;
    case Suite::kIterate16:
      return &kIterate16Suite;
    case Suite::kIterateFloat:
      return &kIterateFloatSuite;
  }
  return nullptr;
}

// The suite of that exact name and version, or -1.
int FindSuite(const char* name, A_long version) {
  // The version must match exactly; a newer or older one of the same name counts as not found.
  if (name == nullptr) return -1;
  for (int i = 0; i < kSuiteCount; ++i) {
    const Suite s = static_cast<Suite>(i);
    if (std::strcmp(name, SuiteName(s)) == 0 && version == SuiteVersion(s)) return i;
  }
  return -1;
}

SPErr AcquireSuite(const char* name, A_long version, const void** suite) {
  FrameContext* frame = CurrentFrame();
  // The requested name is recorded as given, even when no such suite exists; a null name becomes
  // an empty one.
  Call call(frame, HostCall::AcquireSuite, name != nullptr ? name : "");
  call.record().version = version;
  if (suite != nullptr) *suite = nullptr;
  call.ThrowIfAsked();
  const int which = FindSuite(name, version);
  const Fault* fault = call.fault();
  if (suite == nullptr || which < 0 || fault != nullptr) {
    if (frame != nullptr) frame->host->Count([](Counters& c) { ++c.suites_refused; });
    // A null fault is a host that reports success and hands over no table; *suite was cleared
    // above and stays null. It still counts as refused, because nothing has to be released.
    if (fault != nullptr && fault->kind == Fault::Kind::kNull) return call.Return(0);
    return call.Return(fault != nullptr ? fault->code : kSuiteNotFound);
  }
  *suite = SuiteTable(static_cast<Suite>(which));
  if (frame != nullptr) {
    {
      std::lock_guard<std::mutex> lock(frame->mutex);
      // Holds are counted per frame and suite, so acquiring a suite twice takes two releases.
      // Outside a frame the table is handed out without being tracked.
      ++frame->suites_held[static_cast<size_t>(which)];
    }
    frame->host->Count([which](Counters& c) {
      ++c.suites_acquired;
      ++c.acquired_by_suite[static_cast<size_t>(which)];
    });
  }
  return call.Return(0);
}

// A failing release still releases: the host reports the code, the suite is no longer held.
SPErr ReleaseSuite(const char* name, A_long version) {
  FrameContext* frame = CurrentFrame();
  Call call(frame, HostCall::ReleaseSuite, name != nullptr ? name : "");
  call.record().version = version;
  // A throwing fault leaves before the hold is given up, so the suite stays held; a fault with a
  // code takes effect at the end, after the release.
  call.ThrowIfAsked();
  const int which = FindSuite(name, version);
  bool held = false;
  if (frame != nullptr && which >= 0) {
    std::lock_guard<std::mutex> lock(frame->mutex);
    int& n = frame->suites_held[static_cast<size_t>(which)];
    // The count cannot fall below zero. After two acquires a third release finds 0, is counted as
    // unmatched and returns the not-found code.
    if (n > 0) {
      --n;
      held = true;
    }
  }
  if (frame != nullptr) {
    frame->host->Count([held, which](Counters& c) {
      if (held) {
        ++c.suites_released;
        ++c.released_by_suite[static_cast<size_t>(which)];
      } else {
        ++c.unmatched_releases;
      }
    });
  }
  if (call.fault() != nullptr) return call.Return(call.fault()->code);
  // Without a frame no holds were tracked, so there is nothing to check against and the release is
  // accepted.
  return call.Return(held || frame == nullptr ? 0 : kSuiteNotFound);
}

SPBasicSuite kBasicSuite = {AcquireSuite, ReleaseSuite, {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

SPBasicSuite* BasicSuite() { return &kBasicSuite; }

void FillUtils(PF_UtilCallbacks* utils) {
  // Cleared first, so callbacks this host does not offer are null and not leftover bytes.
  std::memset(utils, 0, sizeof(*utils));
  utils->copy = Copy;
  utils->host_new_handle = NewHandle<false>;
  utils->host_lock_handle = LockHandle<false>;
  utils->host_unlock_handle = UnlockHandle<false>;
  utils->host_dispose_handle = DisposeHandle<false>;
  utils->ansi.sprintf = Sprintf;
}

void FillInteract(PF_InteractCallbacks* inter) {
  std::memset(inter, 0, sizeof(*inter));
  inter->checkout_param = CheckoutParam;
  inter->checkin_param = CheckinParam;
  inter->add_param = AddParam;
}

void FillPreRenderCallbacks(PF_PreRenderCallbacks* cb) {
  std::memset(cb, 0, sizeof(*cb));
  cb->checkout_layer = CheckoutLayer;
}

void FillSmartRenderCallbacks(PF_SmartRenderCallbacks* cb) {
  // Sets these three entries and leaves anything else in the structure as the caller had it,
  // unlike the functions above.
  cb->checkout_layer_pixels = CheckoutLayerPixels;
  cb->checkin_layer_pixels = CheckinLayerPixels;
  cb->checkout_output = CheckoutOutput;
}

bool IsLiveHandle(PF_Handle handle) { return Find(handle) != nullptr; }

// A look at a handle from the host's side: no Call is opened, so it is not logged and no fault can
// hit it. An unknown handle gives null and leaves *size as it was.
const void* HandleBytes(PF_Handle handle, A_HandleSize* size) {
  HandleBlock* block = Find(handle);
  if (block == nullptr) return nullptr;
  if (size != nullptr) *size = block->size;
  return block->bytes;
}

// For handles that the host disposes of itself. They are counted apart from the module's own
// disposals, and a handle already gone counts as unknown.
void DisposeByHost(Host::Impl* host, PF_Handle handle) {
  const bool freed = Free(handle);
  host->Count([freed](Counters& c) { ++(freed ? c.handles_disposed_by_host : c.unknown_handles); });
}

void FreeHandlesOf(Host::Impl* host) {
  // The handles are gathered first and freed after the lock is dropped: Free takes the same mutex,
  // which is not recursive, and erases from the map that the loop walks. No counter changes, and
  // handles made outside a frame are not among them, having no owner.
  std::vector<PF_Handle> mine;
  {
    std::lock_guard<std::mutex> lock(HandlesMutex());
    for (const auto& entry : Handles()) {
      if (entry.second->owner == host) mine.push_back(entry.first);
    }
  }
  for (PF_Handle h : mine) Free(h);
}

}  // namespace minihost
