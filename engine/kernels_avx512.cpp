// The vector kernels for AVX-512 (F, BW, VL and DQ). This file alone is compiled with those flags;
// the engine calls it only on a CPU that has them. A plane's visit covers 256 bytes of its row (64
// pixels in 8-bit, 32 in 16-bit, 16 in float): the plane's mode and constants are read once for
// the visit, and the group's cells stay in registers across every plane.
//
// 8-bit and 16-bit weights in [0, 1] take integer arithmetic that is the module's exactly; other
// weights add the module's own double arithmetic into the same cells (the cells wrap as integers
// do, so the order of integer terms is free). Float keeps the module's order of additions.
#define ENGINE_LANES 4
#define ENGINE_NAMESPACE avx512
#include "engine/simd_kernels.h"

#if !defined(__AVX512F__) || !defined(__AVX512BW__) || !defined(__AVX512VL__) || !defined(__AVX512DQ__)
#error "kernels_avx512.cpp needs -mavx512f -mavx512bw -mavx512vl -mavx512dq"
#endif

#include <cmath>

// GCC 12 takes the undefined upper halves inside its own AVX-512 conversion intrinsics for
// uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define ENGINE_INLINE inline __attribute__((always_inline))
#define ENGINE_OUT_OF_LINE __attribute__((noinline))

namespace engine::detail::avx512 {
namespace {

// The further lines of a later visit of a plane's row (the row loop prefetches its first line). By
// address: a visit of a partial group reads a buffer on the stack, and a prefetch never faults.
ENGINE_INLINE void PrefetchVisit(const void* p) {
  const uintptr_t c = reinterpret_cast<uintptr_t>(p) + kPrefetchBytes;
  __builtin_prefetch(reinterpret_cast<const void*>(c + 64));
  __builtin_prefetch(reinterpret_cast<const void*>(c + 128));
  __builtin_prefetch(reinterpret_cast<const void*>(c + 192));
}

// (a ? b : c) bit by bit.
ENGINE_INLINE __m512i Select(__m512i a, __m512i b, __m512i c) { return _mm512_ternarylogic_epi32(a, b, c, 0xCA); }

// trunc(v) into 64 bits as the module's conversion does (out of range or NaN: INT64_MIN), in the
// low bits of each lane.
ENGINE_INLINE __m512i Trunc64(__m512d v) { return _mm512_cvttpd_epi64(v); }

// ---- 8-bit -----------------------------------------------------------------------------------------
// Each 16-pixel block of the group in two registers of 16-bit lanes: lo holds (alpha, green) of
// each pixel, hi (red, blue). With wa <= 255 and a channel c <= 255, trunc(c x (wa / 255.0)) is
// floor(c x wa / 255) = mulhi(c x wa, 0x8081) >> 7, one less for the pairs of kRoundedDown8; the
// alpha lane multiplies 255 by wa, so that the same steps give wa itself.
constexpr int kBlocks8 = 4;

// Lanes whose weighted alpha is one of kRoundedDown8's: looked up by its low six bits.
struct RoundedTable {
  uint16_t words[64];
};
constexpr RoundedTable MakeRoundedTable() {
  RoundedTable t{};
  for (uint16_t& w : t.words) w = 0xFFFF;
  for (const RoundedDown8& e : kRoundedDown8) t.words[e.wa & 63] = e.wa;
  return t;
}
constexpr RoundedTable kRoundedTable = MakeRoundedTable();
static_assert([] {
  int distinct = 0;
  for (int i = 0; i < 64; ++i) distinct += kRoundedTable.words[i] != 0xFFFF ? 1 : 0;
  return distinct == 5;
}());

struct Wide8Ops {
  using Pixel = PF_Pixel8;
  static constexpr int kGroup = 16 * kBlocks8;
  struct Acc {
    __m512i lo[kBlocks8], hi[kBlocks8];
  };
  static ENGINE_INLINE Acc Zero() {
    Acc acc;
    for (int b = 0; b < kBlocks8; ++b) acc.lo[b] = acc.hi[b] = _mm512_setzero_si512();
    return acc;
  }

  // The module's double arithmetic for one plane's pixels, as the terms each lane adds.
  static ENGINE_OUT_OF_LINE Acc ExactTerms(const Pixel* p, double weight) {
    using Scalar = ScalarOps<Pixel, Tag>;
    alignas(64) uint32_t lo[kGroup], hi[kGroup];
    for (int i = 0; i < kGroup; ++i) {
      typename Scalar::Acc cell = Scalar::Zero();
      Scalar::Add(cell, p + i, weight);
      lo[i] = uint32_t{cell.alpha} | (uint32_t{cell.green} << 16);
      hi[i] = uint32_t{cell.red} | (uint32_t{cell.blue} << 16);
    }
    Acc t;
    for (int b = 0; b < kBlocks8; ++b) {
      t.lo[b] = _mm512_load_si512(lo + 16 * b);
      t.hi[b] = _mm512_load_si512(hi + 16 * b);
    }
    return t;
  }

  // 1 in both lanes of the pixels whose alpha has its bit set in the plane's table of 256 bits.
  static ENGINE_INLINE __m512i AlphaDown(__m512i px, __m512i table) {
    const __m512i a = _mm512_and_si512(px, _mm512_set1_epi32(0xFF));
    const __m512i word = _mm512_permutexvar_epi32(_mm512_srli_epi32(a, 5), table);
    const __m512i bit =
        _mm512_and_si512(_mm512_srlv_epi32(word, _mm512_and_si512(a, _mm512_set1_epi32(31))), _mm512_set1_epi32(1));
    return _mm512_or_si512(bit, _mm512_slli_epi32(bit, 16));
  }

  // One less in the colour lanes where (wa, c x wa) is a pair of kRoundedDown8.
  static ENGINE_INLINE void RoundDown(__m512i wa2, __m512i xlo, __m512i xhi, __m512i& qlo, __m512i& qhi,
                                      const Plane& plane) {
    const __m512i t0 = _mm512_loadu_si512(kRoundedTable.words), t1 = _mm512_loadu_si512(kRoundedTable.words + 32);
    const __mmask32 hit = _mm512_cmpeq_epi16_mask(_mm512_permutex2var_epi16(t0, wa2, t1), wa2);
    if (hit == 0) return;
    const __m512i one = _mm512_set1_epi16(1);
    for (int32_t k = 0; k < plane.rounded_down_count; ++k) {
      const RoundedDown8& e = kRoundedDown8[plane.rounded_down[k]];
      const __mmask32 here = _mm512_mask_cmpeq_epi16_mask(hit, wa2, _mm512_set1_epi16(static_cast<short>(e.wa)));
      if (here == 0) continue;
      __mmask32 dlo = 0, dhi = 0;
      for (int32_t j = 0; j < e.count; ++j) {
        const __m512i x = _mm512_set1_epi16(static_cast<short>(e.products[j]));
        dlo |= _mm512_mask_cmpeq_epi16_mask(here, xlo, x);
        dhi |= _mm512_mask_cmpeq_epi16_mask(here, xhi, x);
      }
      // The alpha lanes hold 255 x wa, never one of the products.
      qlo = _mm512_mask_sub_epi16(qlo, dlo, qlo, one);
      qhi = _mm512_mask_sub_epi16(qhi, dhi, qhi, one);
    }
  }

  template <bool kMultiply, bool kDown, bool kRounded>
  static ENGINE_INLINE void AddBlocks(Acc& acc, const Pixel* p, const Plane& plane) {
    const __m512i bytes = _mm512_set1_epi32(0x00FF00FF), alpha_byte = _mm512_set1_epi32(0xFF);
    // Each pixel's byte 0 into both of its 16-bit lanes.
    const __m512i spread =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, -128, 0, -128, 4, -128, 4, -128, 8, -128, 8, -128, 12, -128, 12, -128));
    const __m512i by255 = _mm512_set1_epi16(static_cast<short>(0x8081));
    const __m512i multiplier = _mm512_set1_epi16(static_cast<short>(plane.wa_multiplier));
    __m512i down_table = _mm512_setzero_si512();
    if constexpr (kDown)
      down_table = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(plane.alpha_down)));
    for (int b = 0; b < kBlocks8; ++b) {
      const __m512i px = _mm512_loadu_si512(p + 16 * b);
      const __m512i lo = _mm512_ternarylogic_epi32(px, alpha_byte, bytes, 0xA8);  // (px | 0xFF) & 0x00FF00FF
      const __m512i hi = _mm512_srli_epi16(px, 8);
      __m512i wa2 = _mm512_shuffle_epi8(px, spread);
      if constexpr (kMultiply) wa2 = _mm512_mulhi_epu16(wa2, multiplier);
      if constexpr (kDown) wa2 = _mm512_sub_epi16(wa2, AlphaDown(px, down_table));
      const __m512i xlo = _mm512_mullo_epi16(lo, wa2), xhi = _mm512_mullo_epi16(hi, wa2);
      __m512i qlo = _mm512_srli_epi16(_mm512_mulhi_epu16(xlo, by255), 7);
      __m512i qhi = _mm512_srli_epi16(_mm512_mulhi_epu16(xhi, by255), 7);
      if constexpr (kRounded) RoundDown(wa2, xlo, xhi, qlo, qhi, plane);
      acc.lo[b] = _mm512_add_epi16(acc.lo[b], qlo);
      acc.hi[b] = _mm512_add_epi16(acc.hi[b], qhi);
    }
  }

  static ENGINE_INLINE void Add(Acc& acc, const Pixel* p, const Plane& plane) {
    PrefetchVisit(p);
    const bool rounded = plane.rounded_down_count > 0;
    switch (plane.wa_mode) {
      case kWaIdentity:
        rounded ? AddBlocks<false, false, true>(acc, p, plane) : AddBlocks<false, false, false>(acc, p, plane);
        return;
      case kWaMultiply:
        if (plane.has_alpha_down) {
          rounded ? AddBlocks<true, true, true>(acc, p, plane) : AddBlocks<true, true, false>(acc, p, plane);
        } else {
          rounded ? AddBlocks<true, false, true>(acc, p, plane) : AddBlocks<true, false, false>(acc, p, plane);
        }
        return;
      default: {
        const Acc t = ExactTerms(p, plane.weight);
        for (int b = 0; b < kBlocks8; ++b) {
          acc.lo[b] = _mm512_add_epi16(acc.lo[b], t.lo[b]);
          acc.hi[b] = _mm512_add_epi16(acc.hi[b], t.hi[b]);
        }
      }
    }
  }

  // The module's normalise for cells whose values the vector steps cannot take (an alpha that
  // leaves int32 under inv_total_weight).
  static ENGINE_OUT_OF_LINE void StoreExact(const Acc& acc, Pixel* out, double inv_total_weight) {
    using Scalar = ScalarOps<Pixel, Tag>;
    alignas(64) uint32_t lo[kGroup], hi[kGroup];
    for (int b = 0; b < kBlocks8; ++b) {
      _mm512_store_si512(lo + 16 * b, acc.lo[b]);
      _mm512_store_si512(hi + 16 * b, acc.hi[b]);
    }
    for (int i = 0; i < kGroup; ++i) {
      const typename Scalar::Acc cell{uint16_t(lo[i]), uint16_t(hi[i]), uint16_t(lo[i] >> 16), uint16_t(hi[i] >> 16)};
      Scalar::Store(cell, out + i, inv_total_weight);
    }
  }

  // alpha = trunc(s x inv_total_weight), k = 255 / s, colour = trunc(field x k), each wrapped into a
  // byte; s = 0 writes alpha 0 and keeps the colour. Fields are at most 65535 and k at most 255, so
  // only the alpha can leave int32, and not while |inv_total_weight| < 32768.
  static ENGINE_INLINE void Store(const Acc& acc, Pixel* out, double inv_total_weight) {
    if (!(std::fabs(inv_total_weight) < 32768.0)) {
      StoreExact(acc, out, inv_total_weight);
      return;
    }
    const __m512d inv = _mm512_set1_pd(inv_total_weight), full = _mm512_set1_pd(255.0);
    const __m512i low16 = _mm512_set1_epi32(0xFFFF);
    for (int b = 0; b < kBlocks8; ++b) {
      const __m512i fields[4] = {_mm512_and_si512(acc.lo[b], low16), _mm512_and_si512(acc.hi[b], low16),
                                 _mm512_srli_epi32(acc.lo[b], 16), _mm512_srli_epi32(acc.hi[b], 16)};
      __m256i t[4][2];
      for (int h = 0; h < 2; ++h) {
        auto half = [h](__m512i v) {
          return _mm512_cvtepi32_pd(h == 0 ? _mm512_castsi512_si256(v) : _mm512_extracti64x4_epi64(v, 1));
        };
        const __m512d s = half(fields[0]);
        const __m512d k = _mm512_div_pd(full, s);
        t[0][h] = _mm512_cvttpd_epi32(_mm512_mul_pd(s, inv));
        for (int c = 1; c < 4; ++c) t[c][h] = _mm512_cvttpd_epi32(_mm512_mul_pd(half(fields[c]), k));
      }
      __m512i v[4];
      for (int c = 0; c < 4; ++c) v[c] = _mm512_inserti64x4(_mm512_castsi256_si512(t[c][0]), t[c][1], 1);
      __m512i px =
          Select(_mm512_set1_epi32(0xFF), v[0],
                 Select(_mm512_set1_epi32(0xFF00), _mm512_slli_epi32(v[1], 8),
                        Select(_mm512_set1_epi32(0xFF0000), _mm512_slli_epi32(v[2], 16), _mm512_slli_epi32(v[3], 24))));
      const __mmask16 zero = _mm512_testn_epi32_mask(acc.lo[b], low16);
      if (zero != 0) {
        px = _mm512_mask_and_epi32(px, zero, _mm512_loadu_si512(out + 16 * b),
                                   _mm512_set1_epi32(static_cast<int32_t>(0xFFFFFF00u)));
      }
      _mm512_storeu_si512(out + 16 * b, px);
    }
  }
};

// ---- 16-bit ----------------------------------------------------------------------------------------
// wa = trunc(a x weight) in double; with a weight in [0, 1] wa <= 65535, and c x (wa / 32768) is
// c x wa x 2^-15 exactly (c x wa < 2^32), so the colour term is (c x wa) >> 15, and 32768 in the
// alpha lane gives wa. Each 8-pixel block's cells in two registers of 32-bit lanes: `even` holds
// pixels 0, 2, 4, 6 (alpha, red, green, blue of one pixel in each 128-bit lane), `odd` 1, 3, 5, 7.
constexpr int kBlocks16 = 4;

struct Wide16Ops {
  using Pixel = PF_Pixel16;
  static constexpr int kGroup = 8 * kBlocks16;
  struct Acc {
    __m512i even[kBlocks16], odd[kBlocks16];
  };
  static ENGINE_INLINE Acc Zero() {
    Acc acc;
    for (int b = 0; b < kBlocks16; ++b) acc.even[b] = acc.odd[b] = _mm512_setzero_si512();
    return acc;
  }

  // Lane positions: pixel i of a block is lane (i & 1 ? odd : even), 32-bit lanes 4 (i >> 1) .. + 3.
  static ENGINE_OUT_OF_LINE Acc ExactTerms(const Pixel* p, double weight) {
    using Scalar = ScalarOps<Pixel, Tag>;
    alignas(64) uint32_t even[kBlocks16][16], odd[kBlocks16][16];
    for (int i = 0; i < kGroup; ++i) {
      typename Scalar::Acc cell = Scalar::Zero();
      Scalar::Add(cell, p + i, weight);
      uint32_t* lanes = (i & 1 ? odd : even)[i / 8] + 4 * ((i % 8) >> 1);
      lanes[0] = cell.alpha;
      lanes[1] = cell.red;
      lanes[2] = cell.green;
      lanes[3] = cell.blue;
    }
    Acc t;
    for (int b = 0; b < kBlocks16; ++b) {
      t.even[b] = _mm512_load_si512(even[b]);
      t.odd[b] = _mm512_load_si512(odd[b]);
    }
    return t;
  }

  static ENGINE_INLINE void AddBlocks(Acc& acc, const Pixel* p, double weight) {
    const __m512d w = _mm512_set1_pd(weight);
    // The low word of dword j / 4 into word j: wa of pixel j / 4 in its four words.
    const __m512i spread = _mm512_set_epi16(14, 14, 14, 14, 12, 12, 12, 12, 10, 10, 10, 10, 8, 8, 8, 8, 6, 6, 6, 6, 4,
                                            4, 4, 4, 2, 2, 2, 2, 0, 0, 0, 0);
    const __m512i full = _mm512_set1_epi16(static_cast<short>(0x8000));
    for (int b = 0; b < kBlocks16; ++b) {
      const __m512i px = _mm512_loadu_si512(p + 8 * b);
      const __m256i a = _mm256_and_si256(_mm512_cvtepi64_epi32(px), _mm256_set1_epi32(0xFFFF));
      const __m256i wa = _mm512_cvttpd_epi32(_mm512_mul_pd(_mm512_cvtepi32_pd(a), w));
      const __m512i wa4 = _mm512_permutexvar_epi16(spread, _mm512_castsi256_si512(wa));
      const __m512i c = _mm512_mask_mov_epi16(px, 0x11111111, full);
      const __m512i lo = _mm512_mullo_epi16(c, wa4), hi = _mm512_mulhi_epu16(c, wa4);
      acc.even[b] = _mm512_add_epi32(acc.even[b], _mm512_srli_epi32(_mm512_unpacklo_epi16(lo, hi), 15));
      acc.odd[b] = _mm512_add_epi32(acc.odd[b], _mm512_srli_epi32(_mm512_unpackhi_epi16(lo, hi), 15));
    }
  }

  static ENGINE_INLINE void Add(Acc& acc, const Pixel* p, const Plane& plane) {
    PrefetchVisit(p);
    if (plane.weight >= 0.0 && plane.weight <= 1.0) {
      AddBlocks(acc, p, plane.weight);
      return;
    }
    const Acc t = ExactTerms(p, plane.weight);
    for (int b = 0; b < kBlocks16; ++b) {
      acc.even[b] = _mm512_add_epi32(acc.even[b], t.even[b]);
      acc.odd[b] = _mm512_add_epi32(acc.odd[b], t.odd[b]);
    }
  }

  // alpha = trunc(s x inv_total_weight), k = 32768 / s, colour = trunc(field x k), each truncated
  // into 64 bits and wrapped into 16 as the module's conversions do; s = 0 writes alpha 0 and keeps
  // the colour.
  static ENGINE_INLINE void Store(const Acc& acc, Pixel* out, double inv_total_weight) {
    const __m512d inv = _mm512_set1_pd(inv_total_weight), full = _mm512_set1_pd(32768.0);
    const __m512i low16 = _mm512_set1_epi64(0xFFFF);
    for (int b = 0; b < kBlocks16; ++b) {
      // Field c of pixels 0..7: lanes c, 16 + c, 4 + c, 20 + c, ... of (even, odd).
      __m512d f[4];
      for (int c = 0; c < 4; ++c) {
        const __m512i index =
            _mm512_setr_epi32(c, 16 + c, 4 + c, 20 + c, 8 + c, 24 + c, 12 + c, 28 + c, 0, 0, 0, 0, 0, 0, 0, 0);
        f[c] = _mm512_cvtepu32_pd(_mm512_castsi512_si256(_mm512_permutex2var_epi32(acc.even[b], index, acc.odd[b])));
      }
      const __m512d k = _mm512_div_pd(full, f[0]);
      const __m512i a = _mm512_and_si512(Trunc64(_mm512_mul_pd(f[0], inv)), low16);
      const __m512i r = _mm512_and_si512(Trunc64(_mm512_mul_pd(f[1], k)), low16);
      const __m512i g = _mm512_and_si512(Trunc64(_mm512_mul_pd(f[2], k)), low16);
      const __m512i bl = Trunc64(_mm512_mul_pd(f[3], k));
      __m512i px = _mm512_or_si512(_mm512_or_si512(a, _mm512_slli_epi64(r, 16)),
                                   _mm512_or_si512(_mm512_slli_epi64(g, 32), _mm512_slli_epi64(bl, 48)));
      const __mmask8 zero = _mm512_cmp_pd_mask(f[0], _mm512_setzero_pd(), _CMP_EQ_OQ);
      if (zero != 0) {
        px = _mm512_mask_and_epi64(px, zero, _mm512_loadu_si512(out + 8 * b),
                                   _mm512_set1_epi64(static_cast<int64_t>(0xFFFFFFFFFFFF0000ull)));
      }
      _mm512_storeu_si512(out + 8 * b, px);
    }
  }
};

// ---- Float -----------------------------------------------------------------------------------------
// Two pixels in each register of doubles, (alpha, red, green, blue) in each 256-bit half.
constexpr int kBlocksF = 8;

struct WideFloatOps {
  using Pixel = PF_PixelFloat;
  static constexpr int kGroup = 2 * kBlocksF;
  struct Acc {
    __m512d c[kBlocksF];
  };
  static ENGINE_INLINE Acc Zero() {
    Acc acc;
    for (int b = 0; b < kBlocksF; ++b) acc.c[b] = _mm512_setzero_pd();
    return acc;
  }

  // wa = a x weight; alpha adds wa, each colour c x wa, all skipped where wa compares equal to 0
  // (a NaN does not): the lanes of a skipped pixel are not added to at all.
  static ENGINE_INLINE void Add(Acc& acc, const Pixel* p, const Plane& plane) {
    PrefetchVisit(p);
    const __m512d w = _mm512_set1_pd(plane.weight);
    for (int b = 0; b < kBlocksF; ++b) {
      const __m512d d = _mm512_cvtps_pd(_mm256_loadu_ps(&p[2 * b].alpha));
      const __m512d wa = _mm512_mul_pd(_mm512_permutex_pd(d, 0), w);
      const __m512d terms = _mm512_mul_pd(d, _mm512_mask_mov_pd(wa, 0x11, w));  // a x weight, r x wa, ...
      const __mmask8 keep = _mm512_cmp_pd_mask(wa, _mm512_setzero_pd(), _CMP_NEQ_UQ);
      acc.c[b] = _mm512_mask_add_pd(acc.c[b], keep, terms, acc.c[b]);
    }
  }

  // alpha = s x inv_total_weight, colour = (1 / s) x field, each rounded to float; s = 0 writes
  // alpha +0 and keeps the colour. The sums of eight pixels gathered for one division.
  static ENGINE_INLINE void Store(const Acc& acc, Pixel* out, double inv_total_weight) {
    const __m512d inv = _mm512_set1_pd(inv_total_weight);
    const __m512i gather = _mm512_setr_epi64(0, 4, 8, 12, 0, 4, 8, 12);
    for (int e = 0; e < kBlocksF; e += 4) {
      const __m512d s01 = _mm512_permutex2var_pd(acc.c[e], gather, acc.c[e + 1]);
      const __m512d s23 = _mm512_permutex2var_pd(acc.c[e + 2], gather, acc.c[e + 3]);
      const __m512d s = _mm512_shuffle_f64x2(s01, s23, 0x44);  // pixels 0..7 of these four blocks
      const __m512d k = _mm512_div_pd(_mm512_set1_pd(1.0), s);
      const __mmask8 zero = _mm512_cmp_pd_mask(s, _mm512_setzero_pd(), _CMP_EQ_OQ);
      for (int j = 0; j < 4; ++j) {
        const __m512i pick = _mm512_setr_epi64(2 * j, 2 * j, 2 * j, 2 * j, 2 * j + 1, 2 * j + 1, 2 * j + 1, 2 * j + 1);
        const __m512d factors = _mm512_mask_permutexvar_pd(inv, 0xEE, pick, k);  // inv, k, k, k per pixel
        __m256 px = _mm512_cvtpd_ps(_mm512_mul_pd(acc.c[e + j], factors));
        Pixel* o = out + 2 * (e + j);
        const unsigned z = (zero >> (2 * j)) & 3u;
        if (z != 0) {
          const __mmask8 lanes = static_cast<__mmask8>((z & 1 ? 0x0F : 0) | (z & 2 ? 0xF0 : 0));
          px = _mm256_mask_mov_ps(px, lanes & 0xEE, _mm256_loadu_ps(&o->alpha));
          px = _mm256_mask_mov_ps(px, lanes & 0x11, _mm256_setzero_ps());
        }
        _mm256_storeu_ps(&o->alpha, px);
      }
    }
  }
};

}  // namespace
}  // namespace engine::detail::avx512

namespace engine::detail {
KernelSet Avx512Kernels() {
  using namespace avx512;
  return {RunRows<Wide8Ops>, RunRows<Wide16Ops>, RunRows<WideFloatOps>};
}
}  // namespace engine::detail
