// libFuzzer target: one frame (pre-render and render) of the module file, loaded by the host runtime
// in this process, under host records read from the input: times, steps and scales (zero, negative,
// extreme), the shutter angle, parameter values in and out of their ranges, the request, what the
// host reports as every frame's area, the area and origin of every lent frame, row padding, the
// depth, the pixel format, one failing host call, and the layer's pixels (NaN and infinities
// included). Besides what the sanitizers catch, every run must leave the output's row padding and
// every lent frame as the host gave them, and the host's counters balanced.
//
// Input layout (little-endian; a short input reads as zeros from where it ends): see Header below,
// then the layer's pixel bytes, used cyclically.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "minihost/host.h"
#include "resources/effect_params.h"

namespace {

using minihost::Depth;
using minihost::Fault;
using minihost::HostCall;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "frame_fuzz: %s\n", what.c_str());
  std::abort();
}

// The parameter indices of the effect, as the host sees them.
constexpr int kForwardParam = 1, kBackwardParam = 2, kBlurParam = 3;
constexpr A_long kSmallSteps = 4;  // above this on either side, the layer is kept at 8 x 8 at most

#pragma pack(push, 1)
struct Rect8 {  // a rectangle near the layer: edges -128 … 127 around a base
  int8_t left, top, width, height;
};
struct Header {
  uint8_t depth;             // % 3: 8-bit, 16-bit, float
  uint8_t layer_w, layer_h;  // % 65
  uint8_t flags;             // bit 0 request given, 1 reported area given, 2 lent area given, 3 initial
                             // max_result_rect given, 4 rectangles far out (bases below), 5 no basic suite,
                             // 6 no basic suite in the render, 7 preserve_rgb_of_zero_alpha
  int32_t current_time, time_step, local_time_step;
  uint32_t time_scale;
  int32_t shutter_angle, shutter_phase;
  int32_t backward, forward, blur;  // raw parameter values
  Rect8 request, reported, lent, initial;
  int32_t base_x, base_y;                 // added to every rectangle when flag 4 is set
  int32_t shift_x, shift_y;               // lent frames' origin shift
  uint8_t output_padding, frame_padding;  // in 4-byte units, % 9
  int16_t field;
  int32_t channel_mask;
  uint8_t fault_call;  // 0: no fault; otherwise the host call (value - 1) % kHostCallCount
  uint8_t fault_kind;  // % 8
  uint8_t fault_nth;   // % 8, 0 meaning every matching call
  int32_t fault_code;
  uint32_t fault_format;
};
#pragma pack(pop)

A_long Clamp32(int64_t v) { return static_cast<A_long>(std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, v))); }

PF_LRect MakeRect(const Rect8& r, bool far, int32_t bx, int32_t by) {
  const int64_t x0 = int64_t{r.left} + (far ? bx : 0), y0 = int64_t{r.top} + (far ? by : 0);
  const int64_t w = r.width % 73 - 8, h = r.height % 73 - 8;  // -8 … 64: empty ones too
  return PF_LRect{Clamp32(x0), Clamp32(y0), Clamp32(x0 + w), Clamp32(y0 + h)};
}

// A layer whose pixels come from the input, different at every time and place; it keeps every world
// it lends, to check afterwards that nothing wrote into them.
class FuzzLayer : public minihost::LayerSource {
 public:
  FuzzLayer(A_long w, A_long h, A_long padding, const uint8_t* bytes, size_t n)
      : w_(w), h_(h), padding_(padding), bytes_(bytes, bytes + n) {
    if (bytes_.empty()) bytes_ = {0x40, 0x80, 0xff, 0x00, 0x7f, 0xc0, 0x00, 0x00};
  }
  PF_LRect Bounds() const override { return {0, 0, w_, h_}; }

  std::shared_ptr<const minihost::World> Frame(const minihost::FrameRequest& request) override {
    const A_long aw = request.area.right - request.area.left, ah = request.area.bottom - request.area.top;
    auto world = std::make_shared<minihost::World>(request.depth, aw, ah, padding_);
    const uint32_t seed = static_cast<uint32_t>(request.time) * 2654435761u ^
                          static_cast<uint32_t>(request.area.left) * 40503u ^ static_cast<uint32_t>(request.area.top);
    size_t k = seed % bytes_.size();
    for (A_long y = 0; y < ah; ++y) {
      uint8_t* row = world->RowBytes(y);
      for (A_long i = 0; i < world->rowbytes(); ++i) {
        row[i] = bytes_[k];
        k = k + 1 == bytes_.size() ? 0 : k + 1;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    lent_.push_back({world, Bytes(*world)});
    return world;
  }

  void CheckUntouched() const {
    for (const auto& l : lent_) {
      if (Bytes(*l.world) != l.bytes) Fail("a lent frame was written to");
    }
  }

 private:
  static std::vector<uint8_t> Bytes(const minihost::World& w) {
    std::vector<uint8_t> b;
    for (A_long y = 0; y < w.height(); ++y) b.insert(b.end(), w.RowBytes(y), w.RowBytes(y) + w.rowbytes());
    return b;
  }
  struct Lent {
    std::shared_ptr<const minihost::World> world;
    std::vector<uint8_t> bytes;
  };
  A_long w_, h_, padding_;
  std::vector<uint8_t> bytes_;
  std::mutex mutex_;
  std::vector<Lent> lent_;
};

// The module file, loaded once before fuzzing starts, so that the fuzzer counts its coverage from
// the first input on.
std::shared_ptr<const minihost::Module>& TheModule() {
  static std::shared_ptr<const minihost::Module> module;
  return module;
}

void LoadModule() {
  const char* path = std::getenv("ZELVANE_MODULE");
  std::string error;
  TheModule() = minihost::Module::Load(path != nullptr ? path : ZELVANE_MODULE_FILE, &error);
  if (TheModule() == nullptr) Fail("cannot load the module: " + error);
}

// The control's clamp, as the module applies it.
A_long StepsOf(A_long raw) {
  return std::min<A_long>(zelvane::STEPS_VALID_MAX, std::max<A_long>(zelvane::STEPS_VALID_MIN, raw));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  LoadModule();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::shared_ptr<const minihost::Module>& module = TheModule();

  Header h;
  std::memset(&h, 0, sizeof(h));
  std::memcpy(&h, data, std::min(size, sizeof(h)));
  const uint8_t* pixels = size > sizeof(h) ? data + sizeof(h) : nullptr;
  const size_t pixel_bytes = size > sizeof(h) ? size - sizeof(h) : 0;

  const Depth depth = h.depth % 3 == 0 ? Depth::k8 : h.depth % 3 == 1 ? Depth::k16 : Depth::kFloat;
  A_long layer_w = h.layer_w % 65, layer_h = h.layer_h % 65;
  if (StepsOf(h.backward) > kSmallSteps || StepsOf(h.forward) > kSmallSteps) {
    layer_w = std::min<A_long>(layer_w, 8);  // up to 505 frames: keep each one small
    layer_h = std::min<A_long>(layer_h, 8);
  }
  auto layer = std::make_shared<FuzzLayer>(layer_w, layer_h, 4 * (h.frame_padding % 9), pixels, pixel_bytes);

  minihost::HostOptions options;
  options.iterate_threads = 1;
  options.record_calls = false;
  minihost::Host host(module, options);
  if (host.GlobalSetup() != PF_Err_NONE || host.ParamsSetup() != PF_Err_NONE) Fail("set-up failed");
  host.params().SetRaw(kBackwardParam, h.backward);
  host.params().SetRaw(kForwardParam, h.forward);
  host.params().SetRaw(kBlurParam, h.blur);
  host.SetLayer(layer);
  minihost::TimeBase tb;
  tb.time_step = h.time_step;
  tb.local_time_step = h.local_time_step;
  tb.time_scale = h.time_scale;
  tb.shutter_angle = h.shutter_angle;
  tb.shutter_phase = h.shutter_phase;
  host.SetTimeBase(tb);
  host.SetBasicSuiteMissing(h.flags & 0x20);

  minihost::FrameOptions frame;
  frame.depth = depth;
  const bool far = h.flags & 0x10;
  if (h.flags & 0x01) frame.request = MakeRect(h.request, far, h.base_x, h.base_y);
  if (h.flags & 0x02) frame.checkout_result_rect = MakeRect(h.reported, far, h.base_x, h.base_y);
  if (h.flags & 0x04) frame.lent_area = MakeRect(h.lent, far, h.base_x, h.base_y);
  if (h.flags & 0x08) frame.initial_max_result_rect = MakeRect(h.initial, far, h.base_x, h.base_y);
  frame.basic_suite_missing_in_render = h.flags & 0x40;
  frame.preserve_rgb_of_zero_alpha = h.flags & 0x80;
  frame.lent_origin_shift_x = h.shift_x;
  frame.lent_origin_shift_y = h.shift_y;
  frame.output_row_padding = 4 * (h.output_padding % 9);
  frame.fill_output = true;
  frame.field = h.field;
  frame.channel_mask = h.channel_mask;

  Fault fault;
  const bool faulted = h.fault_call != 0;
  if (faulted) {
    fault.call = minihost::kHostCalls[(h.fault_call - 1) % minihost::kHostCallCount];
    fault.kind = static_cast<Fault::Kind>(h.fault_kind % 8);
    fault.nth = h.fault_nth % 8;
    // A failing call fails: code 0 would be a host saying yes to a checkout it did not make.
    fault.code = h.fault_code != 0 ? h.fault_code : PF_Err_BAD_CALLBACK_PARAM;
    // A host that names another real format than its worlds' lies about its own memory: not a case
    // the effect can guard against. Any other code goes.
    const PF_PixelFormat f = h.fault_format;
    const bool real = f == PF_PixelFormat_ARGB32 || f == PF_PixelFormat_ARGB64 || f == PF_PixelFormat_ARGB128;
    fault.pixel_format = real ? minihost::PixelFormatOf(depth) : f;
    host.SetFaults({fault});
  }

  const minihost::FrameResult r = host.RenderFrame(h.current_time, frame);

  layer->CheckUntouched();
  if (r.output != nullptr) {
    const minihost::World& out = *r.output;
    const size_t row = static_cast<size_t>(out.width()) * minihost::PixelBytes(out.depth());
    for (A_long y = 0; y < out.height(); ++y) {
      for (size_t i = row; i < static_cast<size_t>(out.rowbytes()); ++i) {
        if (out.RowBytes(y)[i] != minihost::kOutputMarker) Fail("the output's row padding was written");
      }
    }
  }
  if (r.max_frames_held > 2) Fail("more than one input frame held at once");
  // A release or disposal that throws has not happened, for the host: the one case left unbalanced.
  const bool throwing_release = faulted && fault.kind >= Fault::Kind::kThrowBadAlloc &&
                                (fault.call == HostCall::ReleaseSuite || fault.call == HostCall::DisposeHandle);
  const minihost::Counters c = host.counters();
  if (!throwing_release && !c.Balanced()) Fail("host not balanced: " + c.Describe());
  return 0;
}
