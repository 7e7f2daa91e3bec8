// The effect's per-pixel arithmetic, one pixel at a time: the accumulation cells, the depth traits,
// and the two operations every blend is made of (a sample added into a cell; a cell normalised
// into an output pixel), written once over the depth. The truncation points, the order of the
// floating-point factors and the wrap of the integer cells are part of the effect's output.
//
// Header-only and free of host calls: the module's callbacks, the blend engine's scalar kernels,
// the OpenFX plug-in and the tests all compute through these. Code built with other compiler
// options than the module's must keep its floating-point arithmetic exact (no contraction into
// fused multiply-adds, no fast-math: the zelvane_kernel_arithmetic target).
#pragma once

#include <cstdint>
#include <type_traits>

#include "host/host_api.h"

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

// Cell: the accumulation cell (its fields wrap as their type does); Channel: the pixel's channel
// type; kInteger: truncating integer arithmetic; kFullScale: the channel value of full opacity.
template <typename Pixel>
struct DepthTraits;  // unspecialised: an unsupported pixel type does not compile

template <>
struct DepthTraits<PF_Pixel8> {
  using Cell = AccumCell8;
  using Channel = A_u_char;
  using IterateSuite = PF_Iterate8Suite1;
  static constexpr bool kInteger = true;
  static constexpr double kFullScale = 255.0;
  static constexpr PF_PixelFormat kFormat = PF_PixelFormat_ARGB32;
};
template <>
struct DepthTraits<PF_Pixel16> {
  using Cell = AccumCell16;
  using Channel = uint16_t;
  using IterateSuite = PF_iterate16Suite1;
  static constexpr bool kInteger = true;
  static constexpr double kFullScale = 32768.0;
  static constexpr PF_PixelFormat kFormat = PF_PixelFormat_ARGB64;
};
template <>
struct DepthTraits<PF_PixelFloat> {
  using Cell = AccumCellF;
  using Channel = float;
  using IterateSuite = PF_iterateFloatSuite1;
  static constexpr bool kInteger = false;
  static constexpr double kFullScale = 1.0;
  static constexpr PF_PixelFormat kFormat = PF_PixelFormat_ARGB128;
};

// The operations of one depth. Tag: a type of the including file's own (one in an unnamed
// namespace) gives that file its own copy of every function here, so that code compiled for one
// instruction set never stands in for another file's.
template <typename Pixel, typename Tag = void>
struct PixelArith {
  using Traits = DepthTraits<Pixel>;
  using Cell = typename Traits::Cell;
  using Field = decltype(Cell::alpha);
  using Channel = typename Traits::Channel;
  static_assert(std::is_same_v<Channel, decltype(Pixel::alpha)>, "the traits' channel is the pixel's");

  // Truncation toward zero into an integer channel or cell field, wrapping as the narrow field does.
  template <typename Narrow>
  static Narrow TruncInto(double v) {
    return static_cast<Narrow>(static_cast<int64_t>(v));
  }

  // Adds the pixel under `weight` to the cell. Integer depths: wa = trunc(alpha x weight), the
  // colour factor f = wa / full scale, each colour adds trunc(colour x f); a pixel of alpha 0 or
  // wa 0 adds nothing. Float: wa = alpha x weight, each colour adds colour x wa; skipped when wa
  // compares equal to 0 (a NaN does not).
  static void Accumulate(Cell& cell, const Pixel& in, double weight) {
    if (in.alpha == 0) return;
    if constexpr (Traits::kInteger) {
      const int64_t wa = static_cast<int64_t>(static_cast<double>(in.alpha) * weight);
      if (wa == 0) return;
      const double f = static_cast<double>(wa) / Traits::kFullScale;
      cell.alpha = static_cast<Field>(cell.alpha + static_cast<Field>(wa));
      cell.red = static_cast<Field>(cell.red + TruncInto<Field>(static_cast<double>(in.red) * f));
      cell.green = static_cast<Field>(cell.green + TruncInto<Field>(static_cast<double>(in.green) * f));
      cell.blue = static_cast<Field>(cell.blue + TruncInto<Field>(static_cast<double>(in.blue) * f));
    } else {
      const double wa = static_cast<double>(in.alpha) * weight;
      if (wa == 0.0) return;
      cell.alpha = wa + cell.alpha;
      cell.red = (static_cast<double>(in.red) * wa) + cell.red;
      cell.green = (static_cast<double>(in.green) * wa) + cell.green;
      cell.blue = (static_cast<double>(in.blue) * wa) + cell.blue;
    }
  }

  // Writes the cell into `out`: alpha = s x inv_total_weight for the alpha sum s, each colour =
  // field x k with k = full scale / s (float: k = 1 / s first), truncated into the integer channel
  // or rounded to float. s = 0 writes alpha 0 and leaves the colour as `out` held it.
  static void Normalise(const Cell& cell, double inv_total_weight, Pixel& out) {
    const double s = static_cast<double>(cell.alpha);
    if (s == 0.0) {
      out.alpha = Channel(0);
      return;
    }
    if constexpr (Traits::kInteger) {
      const double k = Traits::kFullScale / s;
      out.alpha = TruncInto<Channel>(s * inv_total_weight);
      out.red = TruncInto<Channel>(static_cast<double>(cell.red) * k);
      out.green = TruncInto<Channel>(static_cast<double>(cell.green) * k);
      out.blue = TruncInto<Channel>(static_cast<double>(cell.blue) * k);
    } else {
      out.alpha = static_cast<float>(s * inv_total_weight);
      const double k = 1.0 / s;
      out.red = static_cast<float>(k * cell.red);
      out.green = static_cast<float>(k * cell.green);
      out.blue = static_cast<float>(k * cell.blue);
    }
  }
};

}  // namespace zelvane
