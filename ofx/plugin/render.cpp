#include "plugin/render.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "blend/pixel_arith.h"
#include "plugin/images.h"
#include "plugin/pixels.h"

#if defined(ZELVANE_OFX_ENGINE)
#include "engine/engine.h"
#endif

namespace zelvane_ofx {
namespace {

OfxRectI Intersect(const OfxRectI& a, const OfxRectI& b) {
  OfxRectI r{std::max(a.x1, b.x1), std::max(a.y1, b.y1), std::min(a.x2, b.x2), std::min(a.y2, b.y2)};
  if (r.x1 >= r.x2 || r.y1 >= r.y2) return {0, 0, 0, 0};
  return r;
}
bool Empty(const OfxRectI& r) { return r.x1 >= r.x2 || r.y1 >= r.y2; }

// The accumulation cells of one render, from the host's memory suite, freed on every path.
class CellBuffer {
 public:
  CellBuffer(OfxImageEffectHandle effect, size_t bytes) {
    Check(Suites().memory->memoryAlloc(effect, bytes, &data_));
    if (data_ == nullptr) throw OfxError{kOfxStatErrMemory};
    std::memset(data_, 0, bytes);
  }
  ~CellBuffer() { Suites().memory->memoryFree(data_); }
  CellBuffer(const CellBuffer&) = delete;
  CellBuffer& operator=(const CellBuffer&) = delete;
  void* data() const { return data_; }

 private:
  void* data_ = nullptr;
};

// What one render works on.
struct Job {
  OfxImageEffectHandle effect;
  OfxImageClipHandle source;
  OfxTime time;
  OfxRectI window;  // pixel coordinates, inside the output image
  OfxRectD region;  // the same in canonical coordinates, for the fetches
  const ClipImage* output;
  FramePlan plan;
  bool premultiplied;
};

// The host wants the render given up (a parameter changed, the user moved on): asked before each
// frame is fetched and each band blended. An abandoned render returns at once, its output unwritten,
// which the host discards.
bool Abandoned(const Job& job) { return Suites().effect->abort(job.effect) != 0; }

// A source image must be what the output is: the host maps both clips to one depth and RGBA.
void CheckFormat(const ClipImage& image, const ClipImage& output) {
  if (image.depth() != output.depth() || image.components() != output.components()) {
    throw OfxError{kOfxStatErrImageFormat};
  }
}

template <typename Pixel>
void Copy(const Job& job) {
  using P = OfxPixel<Pixel>;
  const OfxRectI& w = job.window;
  const size_t row_bytes = static_cast<size_t>(w.x2 - w.x1) * sizeof(P);
  for (int y = w.y1; y < w.y2; ++y)
    std::memset(job.output->Row(y) + (w.x1 - job.output->bounds().x1) * sizeof(P), 0, row_bytes);
  if (!job.plan.InRange(0)) return;  // outside the clip: transparent
  const ClipImage image(job.source, job.plan.Time(0), &job.region);
  if (!image.present()) return;
  CheckFormat(image, *job.output);
  const OfxRectI c = Intersect(w, image.bounds());
  if (Empty(c)) return;
  for (int y = c.y1; y < c.y2; ++y) {
    std::memcpy(job.output->Row(y) + static_cast<size_t>(c.x1 - job.output->bounds().x1) * sizeof(P),
                image.Row(y) + static_cast<size_t>(c.x1 - image.bounds().x1) * sizeof(P),
                static_cast<size_t>(c.x2 - c.x1) * sizeof(P));
  }
}

template <typename Pixel>
void Blend(const Job& job) {
  using Arith = zelvane::PixelArith<Pixel>;
  using Cell = typename Arith::Cell;
  using P = OfxPixel<Pixel>;
  const OfxRectI& w = job.window;
  const size_t width = static_cast<size_t>(w.x2 - w.x1), height = static_cast<size_t>(w.y2 - w.y1);
  CellBuffer buffer(job.effect, width * height * sizeof(Cell));
  Cell* const cells = static_cast<Cell*>(buffer.data());

  // Frames in the effect's order, one held at a time; the total weight summed in that order.
  double total_weight = 0.0;
  for (int k = 0; k < job.plan.size(); ++k) {
    if (Abandoned(job)) return;
    const double weight = job.plan.Weight(k);
    if (k > 0) total_weight += weight;  // a step counts whether or not its frame comes
    if (!job.plan.InRange(k)) {
      // Outside the source clip the layer is transparent: a frame that adds nothing.
      if (k == 0) total_weight = 1.0;
      continue;
    }
    const ClipImage image(job.source, job.plan.Time(k), &job.region);
    if (!image.present()) continue;  // a missing frame: no pixels, no weight of its own
    CheckFormat(image, *job.output);
    const OfxRectI c = Intersect(w, image.bounds());
    if (Empty(c)) continue;
    if (k == 0) total_weight = 1.0;
    for (int y = c.y1; y < c.y2; ++y) {
      const P* row = reinterpret_cast<const P*>(image.Row(y)) - image.bounds().x1;
      Cell* cell_row = cells + static_cast<size_t>(y - w.y1) * width - w.x1;
      for (int x = c.x1; x < c.x2; ++x)
        Arith::Accumulate(cell_row[x], ToEffect<Pixel>(row[x], job.premultiplied), weight);
    }
  }
  if (total_weight == 0.0) total_weight = 1.0;
  const double inv_total_weight = 1.0 / total_weight;
  for (int y = w.y1; y < w.y2; ++y) {
    P* row = reinterpret_cast<P*>(job.output->Row(y)) - job.output->bounds().x1;
    const Cell* cell_row = cells + static_cast<size_t>(y - w.y1) * width - w.x1;
    for (int x = w.x1; x < w.x2; ++x) {
      Pixel out{};  // a pixel no frame reached keeps zero colour, as in a fresh output world
      Arith::Normalise(cell_row[x], inv_total_weight, out);
      row[x] = FromEffect<Pixel>(out, job.premultiplied);
    }
  }
}

#if defined(ZELVANE_OFX_ENGINE)
// The same blend by the engine's fused kernels, which write the module's bytes from the frames of one
// output: every frame's image held at once, converted to the effect's pixels band by band of rows (a
// band's frames within kBandBytes), each band blended in one pass.
constexpr size_t kBandBytes = size_t{16} << 20;

bool EngineChosen() {
  const char* v = std::getenv("ZELVANE_OFX_ENGINE");
  return v == nullptr || std::strcmp(v, "0") != 0;
}

// Holding every frame's image makes the host keep them all at once. Past this many bytes of the
// window's source pixels (ZELVANE_OFX_HELD_MB in the environment for another bound) a render blends
// pixel by pixel instead, one frame held at a time, so that a wide window of large frames does not
// exhaust the host's image cache.
constexpr size_t kHeldBytes = size_t{1} << 30;

// (Digits read here: newer C libraries give strtoull a symbol version older hosts' systems lack.)
size_t HeldBytesBound() {
  const char* v = std::getenv("ZELVANE_OFX_HELD_MB");
  if (v == nullptr || *v == '\0') return kHeldBytes;
  size_t mb = 0;
  for (; *v != '\0'; ++v) {
    if (*v < '0' || *v > '9' || mb > ((SIZE_MAX >> 20) - 9) / 10) return kHeldBytes;
    mb = mb * 10 + static_cast<size_t>(*v - '0');
  }
  return mb << 20;
}

template <typename Pixel>
bool EngineFits(const Job& job) {
  const size_t pixels =
      static_cast<size_t>(job.window.x2 - job.window.x1) * static_cast<size_t>(job.window.y2 - job.window.y1);
  return static_cast<size_t>(job.plan.size()) * pixels * sizeof(OfxPixel<Pixel>) <= HeldBytesBound();
}

template <typename Pixel>
void BlendByEngine(const Job& job) {
  using P = OfxPixel<Pixel>;
  constexpr minihost::Depth kDepth = minihost::PixelDepth<Pixel>::kDepth;
  const OfxRectI& w = job.window;
  const int width = w.x2 - w.x1;
  const int n = job.plan.size();

  // Each frame's image and the part of the window it covers; the current frame outside the clip
  // is a transparent frame (it has pixels, all zero), a missing or empty one no frame.
  std::vector<std::unique_ptr<ClipImage>> images(static_cast<size_t>(n));
  std::vector<OfxRectI> covered(static_cast<size_t>(n), OfxRectI{0, 0, 0, 0});
  bool transparent_current = false;
  for (int k = 0; k < n; ++k) {
    if (!job.plan.InRange(k)) {
      if (k == 0) transparent_current = true;
      continue;
    }
    if (Abandoned(job)) return;
    auto image = std::make_unique<ClipImage>(job.source, job.plan.Time(k), &job.region);
    if (!image->present()) continue;
    CheckFormat(*image, *job.output);
    covered[static_cast<size_t>(k)] = Intersect(w, image->bounds());
    images[static_cast<size_t>(k)] = std::move(image);
  }
  const bool current_has_pixels = transparent_current || !Empty(covered[0]);

  const size_t row_bytes = static_cast<size_t>(n) * static_cast<size_t>(width) * sizeof(Pixel);
  const int band_rows = static_cast<int>(std::max<size_t>(1, kBandBytes / std::max<size_t>(1, row_bytes)));
  engine::FrameSamples samples;
  samples.backward = job.plan.plan().backward_count;
  samples.forward = job.plan.plan().forward_count;
  samples.samples.resize(static_cast<size_t>(n));
  std::vector<std::unique_ptr<minihost::World>> worlds(static_cast<size_t>(n));
  const minihost::World zero_pixel(kDepth, 1, 1);  // a frame that adds nothing but has pixels
  for (int y0 = w.y1; y0 < w.y2; y0 += band_rows) {
    if (Abandoned(job)) return;
    const int y1 = std::min(w.y2, y0 + band_rows);
    for (int k = 0; k < n; ++k) {
      engine::Sample& s = samples.samples[static_cast<size_t>(k)];
      s = engine::Sample{};
      s.weight = job.plan.Weight(k);
      const OfxRectI c = Intersect(covered[static_cast<size_t>(k)], {w.x1, y0, w.x2, y1});
      if (Empty(c)) {
        // The current frame keeps its weight in every band where it has pixels somewhere.
        if (k == 0 && current_has_pixels) s.frame = &zero_pixel;
        continue;
      }
      auto& world = worlds[static_cast<size_t>(k)];
      world = std::make_unique<minihost::World>(minihost::kUnfilled, kDepth, c.x2 - c.x1, c.y2 - c.y1, 0, nullptr);
      const ClipImage& image = *images[static_cast<size_t>(k)];
      for (int y = c.y1; y < c.y2; ++y) {
        const P* src = reinterpret_cast<const P*>(image.Row(y)) - image.bounds().x1;
        Pixel* dst = world->template Row<Pixel>(y - c.y1) - c.x1;
        for (int x = c.x1; x < c.x2; ++x) dst[x] = ToEffect<Pixel>(src[x], job.premultiplied);
      }
      s.frame = world.get();
      s.offset_x = c.x1 - w.x1;
      s.offset_y = c.y1 - y0;
    }
    minihost::World out(kDepth, width, y1 - y0);
    const engine::Status st = engine::Blend(samples, out);
    if (st != engine::Status::kOk) throw OfxError{kOfxStatFailed};
    for (int y = y0; y < y1; ++y) {
      const Pixel* src = out.template Row<Pixel>(y - y0);
      P* dst = reinterpret_cast<P*>(job.output->Row(y)) + (w.x1 - job.output->bounds().x1);
      for (int x = 0; x < width; ++x) dst[x] = FromEffect<Pixel>(src[x], job.premultiplied);
    }
  }
}
#endif

template <typename Pixel>
void RenderDepth(const Job& job) {
  if (job.plan.NoSteps()) {
    Copy<Pixel>(job);
    return;
  }
#if defined(ZELVANE_OFX_ENGINE)
  if (EngineChosen() && EngineFits<Pixel>(job)) {
    BlendByEngine<Pixel>(job);
    return;
  }
#endif
  Blend<Pixel>(job);
}

}  // namespace

void Render(OfxImageEffectHandle effect, OfxPropertySetHandle in_args) {
  const Props in(in_args);
  const OfxTime time = in.Double(kOfxPropTime);
  const OfxRectI window = in.RectI(kOfxImageEffectPropRenderWindow);
  double scale_x = 1.0, scale_y = 1.0;
  in.FindDouble(kOfxImageEffectPropRenderScale, 0, &scale_x);
  in.FindDouble(kOfxImageEffectPropRenderScale, 1, &scale_y);
  if (!(scale_x > 0.0)) scale_x = 1.0;
  if (!(scale_y > 0.0)) scale_y = 1.0;

  const Steps steps = StepsAt(effect, time);
  const Clip source = GetClip(effect, kOfxImageEffectSimpleSourceClipName);
  const Clip output_clip = GetClip(effect, kOfxImageEffectOutputClipName);
  const ClipImage output(output_clip.handle, time, nullptr);
  if (!output.present()) throw OfxError{kOfxStatFailed};
  if (output.components() != kOfxImageComponentRGBA) throw OfxError{kOfxStatErrImageFormat};

  const OfxRectI w = Intersect(window, output.bounds());
  if (Empty(w)) return;
  // The window in canonical coordinates, for the fetches: x times the pixel aspect ratio (every clip
  // has the output's: the host resamples sources to it), both over the render scale.
  const double par = output.pixel_aspect();
  Job job{effect,
          source.handle,
          time,
          w,
          {w.x1 * par / scale_x, w.y1 / scale_y, w.x2 * par / scale_x, w.y2 / scale_y},
          &output,
          FramePlan(time, steps.backward, steps.forward, TimingOf(effect)),
          SourcePremultiplied(effect)};
  const std::string& depth = output.depth();
  if (depth == kOfxBitDepthByte) {
    RenderDepth<PF_Pixel8>(job);
  } else if (depth == kOfxBitDepthShort) {
    RenderDepth<PF_Pixel16>(job);
  } else if (depth == kOfxBitDepthFloat) {
    RenderDepth<PF_PixelFloat>(job);
  } else {
    throw OfxError{kOfxStatErrImageFormat};
  }
}

}  // namespace zelvane_ofx
