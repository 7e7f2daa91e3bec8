// The module's per-pixel accumulate and normalise callbacks over the accumulation buffer, written
// once over the depth. Each computes what PixelArith (blend/pixel_arith.h) defines: the integer
// depths through two-lane SSE2 arithmetic where every value fits it (the same double products and
// truncations), through PixelArith itself everywhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "blend/pixel_arith.h"
#include "host/host_api.h"
#include "host/suite_handler.h"

namespace zelvane {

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

namespace detail {

// wa / 255.0 for every weighted alpha an 8-bit pixel gives under a weight of at most 1: the same
// double division, done once at compile time. Constant data; the callbacks keep no state.
struct ColourFactors8 {
  double value[256];
};
constexpr ColourFactors8 MakeColourFactors8() {
  ColourFactors8 t{};
  for (int wa = 0; wa < 256; ++wa) t.value[wa] = static_cast<double>(wa) / 255.0;
  return t;
}
inline constexpr ColourFactors8 kColourFactors8 = MakeColourFactors8();

// The colour factor f of a weighted alpha wa (> 0): wa / full scale in double.
template <typename Traits>
inline double ColourFactor(int64_t wa) {
  if constexpr (std::is_same_v<typename Traits::Cell, AccumCell8>) {
    if (static_cast<uint64_t>(wa) < 256) return kColourFactors8.value[wa];
  }
  return static_cast<double>(wa) / Traits::kFullScale;
}

// The largest weighted alpha of the two-lane path: it keeps f below 2 and so every lane of the
// truncating conversions below 2^17, well inside int32 (cvttpd's range).
template <typename Traits>
inline constexpr int64_t kLaneWeightedAlphaMax = std::is_same_v<typename Traits::Cell, AccumCell8> ? 255 : 65535;

#if defined(__SSE2__)
// The four channels of a pixel, or the four fields of an 8-bit cell, as int32 lanes a, r, g, b.
inline __m128i Lanes(const PF_Pixel8& p) {
  int32_t word;
  std::memcpy(&word, &p, sizeof word);
  const __m128i zero = _mm_setzero_si128();
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero);
}
template <typename FourU16>
inline __m128i Lanes16(const FourU16& p) {
  static_assert(sizeof(FourU16) == 8, "four 16-bit fields");
  return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&p)), _mm_setzero_si128());
}
inline __m128i Lanes(const PF_Pixel16& p) { return Lanes16(p); }

// trunc(a x m0), trunc(r x m1), trunc(g x m2), trunc(b x m3) as int32 lanes: the same double
// products as the scalar code, two at a time. Every product must lie inside int32.
inline __m128i TruncProducts(__m128i lanes, __m128d m01, __m128d m23) {
  const __m128d ar = _mm_cvtepi32_pd(lanes);
  const __m128d gb = _mm_cvtepi32_pd(_mm_shuffle_epi32(lanes, _MM_SHUFFLE(3, 2, 3, 2)));
  return _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_mul_pd(ar, m01)), _mm_cvttpd_epi32(_mm_mul_pd(gb, m23)));
}

// Adds (wa, trunc(r x f), trunc(g x f), trunc(b x f)) to the cell; lane a recomputes wa = trunc(a x
// weight), which fits by the caller's bound. The integer adds wrap as the fields do.
inline void AddLanes(AccumCell8& cell, const PF_Pixel8& in, double weight, double f) {
  const __m128i sums = TruncProducts(Lanes(in), _mm_set_pd(f, weight), _mm_set1_pd(f));
  __m128i* const p = reinterpret_cast<__m128i*>(&cell);
  _mm_storel_epi64(p, _mm_add_epi16(_mm_loadl_epi64(p), _mm_packs_epi32(sums, sums)));  // lanes <= 255
}
inline void AddLanes(AccumCell16& cell, const PF_Pixel16& in, double weight, double f) {
  const __m128i sums = TruncProducts(Lanes(in), _mm_set_pd(f, weight), _mm_set1_pd(f));
  __m128i* const p = reinterpret_cast<__m128i*>(&cell);
  _mm_storeu_si128(p, _mm_add_epi32(_mm_loadu_si128(p), sums));
}
#endif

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

  Cell& cell = static_cast<Cell*>(*rc.buffer)[static_cast<size_t>(row) * static_cast<uint32_t>(rc.width) + column];
#if defined(__SSE2__)
  if constexpr (Traits::kInteger) {
    const int64_t wa = static_cast<int64_t>(static_cast<double>(in->alpha) * rc.weight);
    if (wa == 0) return PF_Err_NONE;
    if (static_cast<uint64_t>(wa) <= static_cast<uint64_t>(detail::kLaneWeightedAlphaMax<Traits>)) {
      detail::AddLanes(cell, *in, rc.weight, detail::ColourFactor<Traits>(wa));
      return PF_Err_NONE;
    }
  }
#endif
  PixelArith<Pixel>::Accumulate(cell, *in, rc.weight);
  return PF_Err_NONE;
}

template <typename Pixel>
PF_Err Normalise(void* refcon, A_long x, A_long y, Pixel* /*in: never read*/, Pixel* out) {
  using Traits = DepthTraits<Pixel>;
  using Cell = typename Traits::Cell;
  const BlendRefcon& rc = *static_cast<const BlendRefcon*>(refcon);
  const Cell& cell = static_cast<const Cell*>(
      *rc.buffer)[static_cast<size_t>(static_cast<uint32_t>(y)) * static_cast<uint32_t>(rc.width) +
                  static_cast<uint32_t>(x)];
#if defined(__SSE2__)
  if constexpr (std::is_same_v<Pixel, PF_Pixel8>) {
    using Channel = typename Traits::Channel;
    if (cell.alpha == 0) {
      out->alpha = Channel(0);
      return PF_Err_NONE;
    }
    // Colour lanes: field <= 65535 and k <= 255, so every product fits int32. The alpha lane may
    // not (inv_total_weight is the driver's): cvttpd's INT_MIN sends it to the 64-bit truncation.
    const double s = static_cast<double>(cell.alpha);
    const double k = Traits::kFullScale / s;
    const __m128i t = detail::TruncProducts(detail::Lanes16(cell), _mm_set_pd(k, rc.inv_total_weight), _mm_set1_pd(k));
    const __m128i low8 = _mm_and_si128(t, _mm_set1_epi32(0xFF));  // the store wraps to 8 bits
    const __m128i zero = _mm_setzero_si128();
    const int32_t word = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(low8, zero), zero));
    std::memcpy(out, &word, sizeof word);
    if (_mm_cvtsi128_si32(t) == INT32_MIN) {
      out->alpha = PixelArith<Pixel>::template TruncInto<Channel>(s * rc.inv_total_weight);
    }
    return PF_Err_NONE;
  }
#endif
  PixelArith<Pixel>::Normalise(cell, rc.inv_total_weight, *out);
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
