// The render: checks out the input and the output, picks the depth, and either copies the input or
// blends every sampled frame into the accumulation buffer and normalises it into the output.
#include <cstddef>
#include <cstring>

#include "blend/accumulate.h"
#include "blend/render_context.h"
#include "resources/commands.h"
#include "sampling/sample_plan.h"

namespace zelvane {
namespace {

// The accumulation buffer's handle, disposed of on every way out of the driver.
class AccumBuffer {
 public:
  AccumBuffer(PF_UtilCallbacks* utils, A_HandleSize bytes) : utils_(utils), handle_(utils->host_new_handle(bytes)) {}
  // A disposal that throws (a host throwing through its callback) is dropped, as in LayerCheckout.
  ~AccumBuffer() {
    if (handle_ == nullptr) return;
    try {
      utils_->host_dispose_handle(handle_);
    } catch (...) {
    }
  }
  AccumBuffer(const AccumBuffer&) = delete;
  AccumBuffer& operator=(const AccumBuffer&) = delete;
  PF_Handle handle() const { return handle_; }

 private:
  PF_UtilCallbacks* utils_;
  PF_Handle handle_;
};

// Pixels the kernels and the host's copy can read. The host may lend a world record without pixels
// (a null data pointer); that counts as no frame, as it does for the step frames' checkouts.
bool HasPixels(const PF_EffectWorld* w) { return w->data != nullptr && w->width > 0 && w->height > 0; }

// Counts (0, 0): the input goes to the output unchanged. With no input frame at the current time (or
// one lent without pixels) the layer has nothing there, and the output is what the layer shows:
// every byte zero, which is a transparent pixel in every depth. Left as the host gave it, the output
// would show whatever the host's memory held.
template <typename Pixel>
PF_Err CopyInput(RenderContext& ctx) {
  PF_EffectWorld* in = ctx.input_world;
  PF_EffectWorld* out = ctx.output_world;
  if (in == nullptr || in->data == nullptr) {
    for (A_long y = 0; y < out->height; ++y) {
      std::memset(static_cast<char*>(out->data) + static_cast<ptrdiff_t>(y) * out->rowbytes, 0,
                  static_cast<size_t>(out->width) * sizeof(Pixel));
    }
    return PF_Err_NONE;
  }
  const A_long dx = SubWrap(in->origin_x, out->origin_x);
  const A_long dy = SubWrap(in->origin_y, out->origin_y);
  PF_Rect dst = in->extent_hint;
  dst.left = AddWrap(dst.left, dx);
  dst.right = AddWrap(dst.right, dx);
  dst.top = AddWrap(dst.top, dy);
  dst.bottom = AddWrap(dst.bottom, dy);
  return ctx.in_data->utils->copy(ctx.in_data->effect_ref, in, out, &in->extent_hint, &dst);
}

template <typename Pixel>
PF_Err RenderDepth(RenderContext& ctx) {
  using Cell = typename DepthTraits<Pixel>::Cell;
  void* pre_render_data = ctx.extra->input->pre_render_data;
  if (pre_render_data == nullptr) return PF_Err_OUT_OF_MEMORY;
  const StepCounts counts = *static_cast<const StepCounts*>(*static_cast<PF_Handle>(pre_render_data));
  const A_long n = counts.backward_count;
  const A_long m = counts.forward_count;
  if (AddWrap(n, m) == 0) return CopyInput<Pixel>(ctx);

  PF_InData* in_data = ctx.in_data;
  PF_EffectWorld* out = ctx.output_world;
  PF_EffectWorld* in = ctx.input_world;
  const A_long w = out->width;
  const A_long h = out->height;
  const A_long progress_final = MulWrap(AddWrap(AddWrap(n, m), 1), h);

  AccumBuffer buffer(in_data->utils, static_cast<A_HandleSize>(static_cast<int64_t>(w) * static_cast<int64_t>(h) *
                                                               static_cast<int64_t>(sizeof(Cell))));
  if (buffer.handle() == nullptr) return PF_Err_OUT_OF_MEMORY;
  for (A_long y = 0; y < h; ++y) {
    std::memset(static_cast<Cell*>(*buffer.handle()) + static_cast<size_t>(y) * static_cast<size_t>(w), 0,
                static_cast<size_t>(w) * sizeof(Cell));
  }

  BlendRefcon rc;
  std::memset(&rc, 0, sizeof(rc));
  rc.buffer = buffer.handle();
  rc.width = w;
  rc.height = h;
  rc.effect_ref = in_data->effect_ref;
  rc.in_data = in_data;
  double total_weight = 0.0;
  A_long last_base = 0;

  // The current frame: weight 1 when it has pixels; an empty one, or one without pixels, is checked
  // in and adds no weight. No frame at all is neither accumulated nor checked in.
  if (in != nullptr) {
    if (HasPixels(in)) {
      rc.offset_x = SubWrap(in->origin_x, out->origin_x);
      rc.offset_y = SubWrap(in->origin_y, out->origin_y);
      rc.weight = 1.0;
      total_weight = 1.0;
      if (PF_Err err = IteratePass<Pixel>(in_data, 0, progress_final, in, nullptr, &rc, Accumulate<Pixel>, in))
        return err;
    }
    if (PF_Err err = ctx.extra->cb->checkin_layer_pixels(in_data->effect_ref, CHECKOUT_CURRENT)) return err;
  }

  // One side of the window: step i of `count` has checkout id id_base + i and the progress base
  // (steps_before + i) x h; its weight counts whether or not its frame arrives.
  auto side = [&](A_long count, A_long id_base, A_long steps_before) -> PF_Err {
    for (A_long i = 1; i <= count; ++i) {
      const double weight = StepWeight(i, count);
      total_weight += weight;
      LayerCheckout frame(&ctx, AddWrap(id_base, i));
      PF_Err err = frame.Checkout();
      PF_EffectWorld* world = err == PF_Err_NONE ? frame.World() : nullptr;
      if (world != nullptr && HasPixels(world)) {
        const A_long base = MulWrap(AddWrap(steps_before, i), h);
        last_base = base;
        rc.offset_x = SubWrap(world->origin_x, out->origin_x);
        rc.offset_y = SubWrap(world->origin_y, out->origin_y);
        rc.weight = weight;
        err = IteratePass<Pixel>(in_data, base, progress_final, world, nullptr, &rc, Accumulate<Pixel>, world);
      }
      if (err != PF_Err_NONE) return err;
    }
    return PF_Err_NONE;
  };
  if (PF_Err err = side(n, CHECKOUT_BACKWARD_BASE, 0)) return err;
  if (PF_Err err = side(m, CHECKOUT_FORWARD_BASE, n)) return err;

  if (total_weight == 0.0) total_weight = 1.0;
  rc.inv_total_weight = 1.0 / total_weight;
  return IteratePass<Pixel>(in_data, last_base, progress_final, nullptr, nullptr, &rc, Normalise<Pixel>, out);
}

PF_PixelFormat QueryPixelFormat(RenderContext& ctx) {
  if (ctx.pixel_format != PF_PixelFormat_INVALID) return ctx.pixel_format;
  SPBasicSuite* basic = ctx.in_data->pica_basicP;
  const void* suite = nullptr;
  const SPErr err = basic->AcquireSuite(kPFWorldSuite, kPFWorldSuiteVersion, &suite);
  if (err == 0 && suite != nullptr) {
    // Released on every path: also when the host throws through the query, which then goes on up.
    try {
      static_cast<const PF_WorldSuite2*>(suite)->PF_GetPixelFormat(ctx.output_world, &ctx.pixel_format);
    } catch (...) {
      basic->ReleaseSuite(kPFWorldSuite, kPFWorldSuiteVersion);
      throw;
    }
  } else {
    ctx.pixel_format =
        (ctx.output_world->world_flags & PF_WorldFlag_DEEP) ? PF_PixelFormat_ARGB64 : PF_PixelFormat_ARGB32;
  }
  if (suite != nullptr) basic->ReleaseSuite(kPFWorldSuite, kPFWorldSuiteVersion);
  return ctx.pixel_format;
}

PF_Err Render8(RenderContext& ctx) { return RenderDepth<PF_Pixel8>(ctx); }
PF_Err Render16(RenderContext& ctx) { return RenderDepth<PF_Pixel16>(ctx); }
PF_Err RenderF(RenderContext& ctx) { return RenderDepth<PF_PixelFloat>(ctx); }

PF_Err DispatchByDepth(RenderContext& ctx) {
  switch (QueryPixelFormat(ctx)) {
    case PF_PixelFormat_ARGB32:
      return Render8(ctx);
    case PF_PixelFormat_ARGB64:
      return Render16(ctx);
    case PF_PixelFormat_ARGB128:
      return RenderF(ctx);
    default:
      return PF_Err_BAD_CALLBACK_PARAM;
  }
}

}  // namespace

PF_Err SmartRender(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_SmartRenderExtra* extra) {
  RenderContext ctx(in_data, out_data, params);
  PF_EffectWorld* input = nullptr;
  if (PF_Err err = extra->cb->checkout_layer_pixels(in_data->effect_ref, CHECKOUT_CURRENT, &input)) return err;
  PF_EffectWorld* output = nullptr;
  if (PF_Err err = extra->cb->checkout_output(in_data->effect_ref, &output)) return err;
  // No output, an empty one or one without pixels: nothing to render into.
  if (output == nullptr || !HasPixels(output)) return PF_Err_NONE;
  ctx.input_world = input;
  ctx.output_world = output;
  ctx.extra = extra;
  return DispatchByDepth(ctx);
}

}  // namespace zelvane
