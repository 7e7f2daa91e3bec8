#include "plugin/render.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "blend/pixel_arith.h"
#include "plugin/images.h"
#include "plugin/pixels.h"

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

template <typename Pixel>
void RenderDepth(const Job& job) {
  if (job.plan.NoSteps()) {
    Copy<Pixel>(job);
  } else {
    Blend<Pixel>(job);
  }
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
  Job job{effect,
          source.handle,
          time,
          w,
          {w.x1 / scale_x, w.y1 / scale_y, w.x2 / scale_x, w.y2 / scale_y},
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
