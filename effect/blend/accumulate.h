// The accumulation buffer, its cells, and the per-pixel accumulate and normalise callbacks, written
// once over a depth-traits type. The arithmetic (truncation points, the order of the floating-point
// factors, the wrap of the integer cells) is part of the effect's output and reproduced exactly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_api.h"
#include "host/suite_handler.h"

namespace zelvane {

struct AccumCell8 {
  uint16_t alpha, red, green, blue;
};
struct AccumCell16 {
  uint32_t alpha, red, green, blue;
};
struct AccumCellF {
  double alpha, red, green, blue;
};
static_assert(sizeof(AccumCell8) == 8 && sizeof(AccumCell16) == 16 && sizeof(AccumCellF) == 32, "cell sizes");

// Handed to every callback of a pass as its refcon.
struct BlendRefcon {
  double inv_total_weight;
  double weight;
  PF_Handle buffer;  // the AccumBuffer: width x height cells, row after row
  A_long width;
  A_long height;
  A_long offset_x;
  A_long offset_y;
  PF_ProgPtr effect_ref;
  PF_InData* in_data;
};

template <typename Pixel>
struct DepthTraits;  // unspecialised: an unsupported pixel type does not compile

template <>
struct DepthTraits<PF_Pixel8> {
  using Cell = AccumCell8;
  using IterateSuite = PF_Iterate8Suite1;
  static constexpr bool kInteger = true;
  static constexpr double kFullScale = 255.0;
  static constexpr PF_PixelFormat kFormat = PF_PixelFormat_ARGB32;
};
template <>
struct DepthTraits<PF_Pixel16> {
  using Cell = AccumCell16;
  using IterateSuite = PF_iterate16Suite1;
  static constexpr bool kInteger = true;
  static constexpr double kFullScale = 32768.0;
  static constexpr PF_PixelFormat kFormat = PF_PixelFormat_ARGB64;
};
template <>
struct DepthTraits<PF_PixelFloat> {
  using Cell = AccumCellF;
  using IterateSuite = PF_iterateFloatSuite1;
  static constexpr bool kInteger = false;
  static constexpr double kFullScale = 1.0;
  static constexpr PF_PixelFormat kFormat = PF_PixelFormat_ARGB128;
};

namespace detail {

// Truncation toward zero into an integer channel or cell field, wrapping as the narrow field does.
template <typename Field>
inline Field TruncInto(double v) {
  return static_cast<Field>(static_cast<int64_t>(v));
}

}  // namespace detail

template <typename Pixel>
PF_Err Accumulate(void* refcon, A_long x, A_long y, Pixel* in, Pixel* /*out: never written*/) {
  using Traits = DepthTraits<Pixel>;
  using Cell = typename Traits::Cell;
  const BlendRefcon& rc = *static_cast<const BlendRefcon*>(refcon);
  if (in->alpha == 0) return PF_Err_NONE;

  // A pixel whose cell lies outside the buffer is skipped: one unsigned compare per axis.
  const uint32_t column = static_cast<uint32_t>(x) + static_cast<uint32_t>(rc.offset_x);
  const uint32_t row = static_cast<uint32_t>(y) + static_cast<uint32_t>(rc.offset_y);
  if (column >= static_cast<uint32_t>(rc.width) || row >= static_cast<uint32_t>(rc.height)) return PF_Err_NONE;

  if constexpr (Traits::kInteger) {
    using Field = decltype(Cell::alpha);
    const int64_t wa = static_cast<int64_t>(static_cast<double>(in->alpha) * rc.weight);
    if (wa == 0) return PF_Err_NONE;
    Cell& cell = static_cast<Cell*>(*rc.buffer)[static_cast<size_t>(row) * static_cast<uint32_t>(rc.width) + column];
    cell.alpha = static_cast<Field>(cell.alpha + static_cast<Field>(wa));
    const double f = static_cast<double>(wa) / Traits::kFullScale;
    cell.red = static_cast<Field>(cell.red + detail::TruncInto<Field>(static_cast<double>(in->red) * f));
    cell.green = static_cast<Field>(cell.green + detail::TruncInto<Field>(static_cast<double>(in->green) * f));
    cell.blue = static_cast<Field>(cell.blue + detail::TruncInto<Field>(static_cast<double>(in->blue) * f));
  } else {
    const double wa = static_cast<double>(in->alpha) * rc.weight;
    if (wa == 0.0) return PF_Err_NONE;
    Cell& cell = static_cast<Cell*>(*rc.buffer)[static_cast<size_t>(row) * static_cast<uint32_t>(rc.width) + column];
    cell.alpha = wa + cell.alpha;
    const double f = wa;
    cell.red = (static_cast<double>(in->red) * f) + cell.red;
    cell.green = (static_cast<double>(in->green) * f) + cell.green;
    cell.blue = (static_cast<double>(in->blue) * f) + cell.blue;
  }
  return PF_Err_NONE;
}

template <typename Pixel>
PF_Err Normalise(void* refcon, A_long x, A_long y, Pixel* /*in: never read*/, Pixel* out) {
  using Traits = DepthTraits<Pixel>;
  using Cell = typename Traits::Cell;
  using Channel = decltype(Pixel::alpha);
  const BlendRefcon& rc = *static_cast<const BlendRefcon*>(refcon);
  const Cell& cell = static_cast<const Cell*>(
      *rc.buffer)[static_cast<size_t>(static_cast<uint32_t>(y)) * static_cast<uint32_t>(rc.width) +
                  static_cast<uint32_t>(x)];
  const double s = static_cast<double>(cell.alpha);
  if (s == 0.0) {
    out->alpha = Channel(0);
    return PF_Err_NONE;
  }
  if constexpr (Traits::kInteger) {
    out->alpha = detail::TruncInto<Channel>(s * rc.inv_total_weight);
    const double k = Traits::kFullScale / s;
    out->red = detail::TruncInto<Channel>(static_cast<double>(cell.red) * k);
    out->green = detail::TruncInto<Channel>(static_cast<double>(cell.green) * k);
    out->blue = detail::TruncInto<Channel>(static_cast<double>(cell.blue) * k);
  } else {
    out->alpha = static_cast<float>(s * rc.inv_total_weight);
    const double k = 1.0 / s;
    out->red = static_cast<float>(k * cell.red);
    out->green = static_cast<float>(k * cell.green);
    out->blue = static_cast<float>(k * cell.blue);
  }
  return PF_Err_NONE;
}

// One pass over a world through the depth's iteration suite, acquired for the pass alone.
template <typename Pixel>
PF_Err IteratePass(PF_InData* in_data, A_long progress_base, A_long progress_final, PF_EffectWorld* src,
                   const PF_Rect* area, void* refcon, PF_IteratePixelFn<Pixel> pix_fn, PF_EffectWorld* dst) {
  SuiteHandler suites(in_data->pica_basicP);
  const auto& suite = suites.Get<typename DepthTraits<Pixel>::IterateSuite>();
  return suite.iterate(in_data, progress_base, progress_final, src, area, refcon, pix_fn, dst);
}

// The effect's named instances.
inline constexpr PF_IteratePixelFn<PF_Pixel8> Accumulate8 = Accumulate<PF_Pixel8>;
inline constexpr PF_IteratePixelFn<PF_Pixel16> Accumulate16 = Accumulate<PF_Pixel16>;
inline constexpr PF_IteratePixelFn<PF_PixelFloat> AccumulateF = Accumulate<PF_PixelFloat>;
inline constexpr PF_IteratePixelFn<PF_Pixel8> Normalise8 = Normalise<PF_Pixel8>;
inline constexpr PF_IteratePixelFn<PF_Pixel16> Normalise16 = Normalise<PF_Pixel16>;
inline constexpr PF_IteratePixelFn<PF_PixelFloat> NormaliseF = Normalise<PF_PixelFloat>;
inline constexpr auto Iterate8 = IteratePass<PF_Pixel8>;
inline constexpr auto Iterate16 = IteratePass<PF_Pixel16>;
inline constexpr auto IterateF = IteratePass<PF_PixelFloat>;

}  // namespace zelvane
