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

#define ENGINE_LAMBDA_INLINE __attribute__((always_inline))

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

// The pairs of kRoundedDown8 found without a branch: lane (wa, c) looks up entry (c ^ (wa << 2)) & 63
// of a table of products, and is such a pair exactly when the entry is c x wa (the twelve pairs
// take distinct entries, and no other pair of 8-bit values meets its entry's product there).
struct RoundedTable {
  uint16_t products[64];
};
constexpr int RoundedSlot(int wa, int c) { return (c ^ (wa << 2)) & 63; }
constexpr RoundedTable MakeRoundedTable() {
  RoundedTable t{};
  for (uint16_t& p : t.products) p = 0xFFFF;  // above every product of two 8-bit values
  for (const RoundedDown8& e : kRoundedDown8) {
    for (int32_t j = 0; j < e.count; ++j) t.products[RoundedSlot(e.wa, e.products[j] / e.wa)] = e.products[j];
  }
  return t;
}
constexpr RoundedTable kRoundedTable = MakeRoundedTable();
constexpr bool IsRoundedPair(int wa, int c) {
  for (const RoundedDown8& e : kRoundedDown8) {
    for (int32_t j = 0; j < e.count; ++j) {
      if (e.wa == wa && e.products[j] == c * wa) return true;
    }
  }
  return false;
}
constexpr bool RoundedTableIsExact() {
  int found = 0;
  for (int wa = 0; wa < 256; ++wa) {
    for (int c = 0; c < 256; ++c) {
      if (kRoundedTable.products[RoundedSlot(wa, c)] != c * wa) continue;
      if (!IsRoundedPair(wa, c)) return false;
      ++found;
    }
  }
  return found == 12;  // every pair found
}
static_assert(RoundedTableIsExact());

struct Wide8Ops {
  using Pixel = PF_Pixel8;
  static constexpr int kGroup = 16 * kBlocks8;
  struct Acc {
    __m512i lo[kBlocks8], hi[kBlocks8];
  };
  static ENGINE_INLINE Acc Zero() {
    Acc acc;
    ForBlocks<kBlocks8>([&](auto block_) ENGINE_LAMBDA_INLINE {
      constexpr int b = decltype(block_)::value;
      acc.lo[b] = acc.hi[b] = _mm512_setzero_si512();
    });
    return acc;
  }

  // The module's double arithmetic for any weight (|wa| <= 255 x kMaxWeight): wa = trunc(a x weight),
  // f = RN(wa / 255) by a corrected product, each colour adds trunc(c x f); all of them fit int32,
  // whose low 16 bits are the field's term. A pixel with wa = 0 adds zeros.
  static ENGINE_INLINE void AddExact(Acc& acc, const Pixel* p, double weight) {
    const __m512d w = _mm512_set1_pd(weight), c255 = _mm512_set1_pd(255.0), r255 = _mm512_set1_pd(1.0 / 255.0);
    const __m512i byte = _mm512_set1_epi32(0xFF), low16 = _mm512_set1_epi32(0xFFFF);
    ForBlocks<kBlocks8>([&](auto block_) ENGINE_LAMBDA_INLINE {
      constexpr int b = decltype(block_)::value;
      const __m512i px = _mm512_loadu_si512(p + 16 * b);
      const __m512i ch[4] = {_mm512_and_si512(px, byte), _mm512_and_si512(_mm512_srli_epi32(px, 8), byte),
                             _mm512_and_si512(_mm512_srli_epi32(px, 16), byte), _mm512_srli_epi32(px, 24)};
      __m256i t[4][2];
      for (int h = 0; h < 2; ++h) {
        auto half = [h](__m512i v) {
          return _mm512_cvtepi32_pd(h == 0 ? _mm512_castsi512_si256(v) : _mm512_extracti64x4_epi64(v, 1));
        };
        const __m512d wa = _mm512_roundscale_pd(_mm512_mul_pd(half(ch[0]), w), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m512d q0 = _mm512_mul_pd(wa, r255);
        const __m512d f = _mm512_fmadd_pd(_mm512_fnmadd_pd(q0, c255, wa), r255, q0);
        t[0][h] = _mm512_cvttpd_epi32(wa);
        for (int c = 1; c < 4; ++c) t[c][h] = _mm512_cvttpd_epi32(_mm512_mul_pd(half(ch[c]), f));
      }
      __m512i v[4];
      for (int c = 0; c < 4; ++c) v[c] = _mm512_inserti64x4(_mm512_castsi256_si512(t[c][0]), t[c][1], 1);
      acc.lo[b] = _mm512_add_epi16(acc.lo[b], Select(low16, v[0], _mm512_slli_epi32(v[2], 16)));
      acc.hi[b] = _mm512_add_epi16(acc.hi[b], Select(low16, v[1], _mm512_slli_epi32(v[3], 16)));
    });
  }

  // 1 in both lanes of the pixels whose alpha has its bit set in the plane's table of 256 bits.
  static ENGINE_INLINE __m512i AlphaDown(__m512i px, __m512i table) {
    const __m512i a = _mm512_and_si512(px, _mm512_set1_epi32(0xFF));
    const __m512i word = _mm512_permutexvar_epi32(_mm512_srli_epi32(a, 5), table);
    const __m512i bit =
        _mm512_and_si512(_mm512_srlv_epi32(word, _mm512_and_si512(a, _mm512_set1_epi32(31))), _mm512_set1_epi32(1));
    return _mm512_or_si512(bit, _mm512_slli_epi32(bit, 16));
  }

  // One less in the lanes where (wa, c) is a pair of kRoundedDown8 (lo's alpha lanes hold c = 255,
  // never one).
  static ENGINE_INLINE void RoundDown(__m512i wa2, __m512i lo, __m512i hi, __m512i xlo, __m512i xhi, __m512i& qlo,
                                      __m512i& qhi) {
    const __m512i t0 = _mm512_loadu_si512(kRoundedTable.products), t1 = _mm512_loadu_si512(kRoundedTable.products + 32);
    const __m512i w4 = _mm512_slli_epi16(wa2, 2), one = _mm512_set1_epi16(1);
    const __mmask32 dlo = _mm512_cmpeq_epi16_mask(_mm512_permutex2var_epi16(t0, _mm512_xor_si512(lo, w4), t1), xlo);
    const __mmask32 dhi = _mm512_cmpeq_epi16_mask(_mm512_permutex2var_epi16(t0, _mm512_xor_si512(hi, w4), t1), xhi);
    qlo = _mm512_mask_sub_epi16(qlo, dlo, qlo, one);
    qhi = _mm512_mask_sub_epi16(qhi, dhi, qhi, one);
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
    if constexpr (kDown) {
      down_table = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(plane.alpha_down)));
    }
    ForBlocks<kBlocks8>([&](auto block_) ENGINE_LAMBDA_INLINE {
      constexpr int b = decltype(block_)::value;
      const __m512i px = _mm512_loadu_si512(p + 16 * b);
      const __m512i lo = _mm512_ternarylogic_epi32(px, alpha_byte, bytes, 0xA8);  // (px | 0xFF) & 0x00FF00FF
      const __m512i hi = _mm512_srli_epi16(px, 8);
      __m512i wa2 = _mm512_shuffle_epi8(px, spread);
      if constexpr (kMultiply) wa2 = _mm512_mulhi_epu16(wa2, multiplier);
      if constexpr (kDown) wa2 = _mm512_sub_epi16(wa2, AlphaDown(px, down_table));
      const __m512i xlo = _mm512_mullo_epi16(lo, wa2), xhi = _mm512_mullo_epi16(hi, wa2);
      __m512i qlo = _mm512_srli_epi16(_mm512_mulhi_epu16(xlo, by255), 7);
      __m512i qhi = _mm512_srli_epi16(_mm512_mulhi_epu16(xhi, by255), 7);
      if constexpr (kRounded) RoundDown(wa2, lo, hi, xlo, xhi, qlo, qhi);
      acc.lo[b] = _mm512_add_epi16(acc.lo[b], qlo);
      acc.hi[b] = _mm512_add_epi16(acc.hi[b], qhi);
    });
  }

  static constexpr int kKinds = kKinds8;
  static int Kind(const Plane& plane) { return KindOf8(plane); }

  // The group's lines of the row four on in the loop, into the L1 while this one is added. Between
  // two visits of one row every other row's visit passes (64 KB at 253 samples, more than the L1
  // holds), so what PrefetchVisit fetches along the row itself is mostly gone from the L1 again when
  // its visit comes (it still brings the lines from memory into the L2 for a group's first output).
  static constexpr ptrdiff_t kRowsAhead = 4;
  static ENGINE_INLINE void PrefetchRow(uintptr_t at) {
    for (uintptr_t line = 0; line < 256; line += 64) __builtin_prefetch(reinterpret_cast<const void*>(at + line), 0, 3);
  }

  template <int K>
  static ENGINE_INLINE void AddKind(Acc& acc, const Pixel* p, const Plane& plane) {
    PrefetchVisit(p);
    if constexpr (K == kDouble) {
      AddExact(acc, p, plane.weight);
    } else {
      AddBlocks<K >= kMultiply, K >= kDown, (K - kIdentity) % 2 == 1>(acc, p, plane);
    }
  }

  // The module's normalise for cells whose values the vector steps cannot take (an alpha that
  // leaves int32 under inv_total_weight).
  static ENGINE_OUT_OF_LINE void StoreExact(const Acc& acc, Pixel* out, double inv_total_weight) {
    using Scalar = ScalarOps<Pixel, Tag>;
    alignas(64) uint32_t lo[kGroup], hi[kGroup];
    ForBlocks<kBlocks8>([&](auto block_) ENGINE_LAMBDA_INLINE {
      constexpr int b = decltype(block_)::value;
      _mm512_store_si512(lo + 16 * b, acc.lo[b]);
      _mm512_store_si512(hi + 16 * b, acc.hi[b]);
    });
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
      const Acc cells = acc;  // a copy: the group's cells themselves never leave the registers
      StoreExact(cells, out, inv_total_weight);
      return;
    }
    const __m512d inv = _mm512_set1_pd(inv_total_weight), full = _mm512_set1_pd(255.0);
    const __m512i low16 = _mm512_set1_epi32(0xFFFF);
    ForBlocks<kBlocks8>([&](auto block_) ENGINE_LAMBDA_INLINE {
      constexpr int b = decltype(block_)::value;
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
    });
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
    ForBlocks<kBlocks16>([&](auto block_) ENGINE_LAMBDA_INLINE {
      constexpr int b = decltype(block_)::value;
      acc.even[b] = acc.odd[b] = _mm512_setzero_si512();
    });
    return acc;
  }

  // The module's double arithmetic for any weight: wa = trunc(a x weight) (|wa| < 2^27), each colour
  // adds trunc(c x wa x 2^-15), all exact in double and within int32. A pixel with wa = 0 adds zeros.
  static ENGINE_INLINE void AddExact(Acc& acc, const Pixel* p, double weight) {
    const __m512d w = _mm512_set1_pd(weight), scale = _mm512_set1_pd(1.0 / 32768.0);
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    // (a, r) and (g, b) of pixels 0..7 into the lanes of `even` and `odd`.
    const __m512i even = _mm512_setr_epi32(0, 8, 16, 24, 2, 10, 18, 26, 4, 12, 20, 28, 6, 14, 22, 30);
    const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
    ForBlocks<kBlocks16>([&](auto block_) ENGINE_LAMBDA_INLINE {
      constexpr int b = decltype(block_)::value;
      const __m512i px = _mm512_loadu_si512(p + 8 * b);
      const __m256i ar = _mm512_cvtepi64_epi32(px), gb = _mm512_cvtepi64_epi32(_mm512_srli_epi64(px, 32));
      const __m256i ch[4] = {_mm256_and_si256(ar, low16), _mm256_srli_epi32(ar, 16), _mm256_and_si256(gb, low16),
                             _mm256_srli_epi32(gb, 16)};
      const __m512d wa =
          _mm512_roundscale_pd(_mm512_mul_pd(_mm512_cvtepi32_pd(ch[0]), w), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
      const __m512d f = _mm512_mul_pd(wa, scale);
      __m256i t[4];
      t[0] = _mm512_cvttpd_epi32(wa);
      for (int c = 1; c < 4; ++c) t[c] = _mm512_cvttpd_epi32(_mm512_mul_pd(_mm512_cvtepi32_pd(ch[c]), f));
      const __m512i tar = _mm512_inserti64x4(_mm512_castsi256_si512(t[0]), t[1], 1);
      const __m512i tgb = _mm512_inserti64x4(_mm512_castsi256_si512(t[2]), t[3], 1);
      acc.even[b] = _mm512_add_epi32(acc.even[b], _mm512_permutex2var_epi32(tar, even, tgb));
      acc.odd[b] = _mm512_add_epi32(acc.odd[b], _mm512_permutex2var_epi32(tar, odd, tgb));
    });
  }

  static ENGINE_INLINE void AddBlocks(Acc& acc, const Pixel* p, double weight) {
    const __m512d w = _mm512_set1_pd(weight);
    // The low word of dword j / 4 into word j: wa of pixel j / 4 in its four words.
    const __m512i spread = _mm512_set_epi16(14, 14, 14, 14, 12, 12, 12, 12, 10, 10, 10, 10, 8, 8, 8, 8, 6, 6, 6, 6, 4,
                                            4, 4, 4, 2, 2, 2, 2, 0, 0, 0, 0);
    const __m512i full = _mm512_set1_epi16(static_cast<short>(0x8000));
    ForBlocks<kBlocks16>([&](auto block_) ENGINE_LAMBDA_INLINE {
      constexpr int b = decltype(block_)::value;
      const __m512i px = _mm512_loadu_si512(p + 8 * b);
      const __m256i a = _mm256_and_si256(_mm512_cvtepi64_epi32(px), _mm256_set1_epi32(0xFFFF));
      const __m256i wa = _mm512_cvttpd_epi32(_mm512_mul_pd(_mm512_cvtepi32_pd(a), w));
      const __m512i wa4 = _mm512_permutexvar_epi16(spread, _mm512_castsi256_si512(wa));
      const __m512i c = _mm512_mask_mov_epi16(px, 0x11111111, full);
      const __m512i lo = _mm512_mullo_epi16(c, wa4), hi = _mm512_mulhi_epu16(c, wa4);
      acc.even[b] = _mm512_add_epi32(acc.even[b], _mm512_srli_epi32(_mm512_unpacklo_epi16(lo, hi), 15));
      acc.odd[b] = _mm512_add_epi32(acc.odd[b], _mm512_srli_epi32(_mm512_unpackhi_epi16(lo, hi), 15));
    });
  }

  // Weights in [0, 1] take the integer terms, others the double arithmetic.
  enum Kind16 { kIntegerTerms, kDoubleTerms, kKinds16 };
  static constexpr int kKinds = kKinds16;
  static int Kind(const Plane& plane) {
    return plane.weight >= 0.0 && plane.weight <= 1.0 ? kIntegerTerms : kDoubleTerms;
  }

  template <int K>
  static ENGINE_INLINE void AddKind(Acc& acc, const Pixel* p, const Plane& plane) {
    PrefetchVisit(p);
    if constexpr (K == kIntegerTerms) {
      AddBlocks(acc, p, plane.weight);
    } else {
      AddExact(acc, p, plane.weight);
    }
  }

  // alpha = trunc(s x inv_total_weight), k = 32768 / s, colour = trunc(field x k), each truncated
  // into 64 bits and wrapped into 16 as the module's conversions do; s = 0 writes alpha 0 and keeps
  // the colour.
  static ENGINE_INLINE void Store(const Acc& acc, Pixel* out, double inv_total_weight) {
    const __m512d inv = _mm512_set1_pd(inv_total_weight), full = _mm512_set1_pd(32768.0);
    const __m512i low16 = _mm512_set1_epi64(0xFFFF);
    ForBlocks<kBlocks16>([&](auto block_) ENGINE_LAMBDA_INLINE {
      constexpr int b = decltype(block_)::value;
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
    });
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
    ForBlocks<kBlocksF>([&](auto block_) ENGINE_LAMBDA_INLINE {
      constexpr int b = decltype(block_)::value;
      acc.c[b] = _mm512_setzero_pd();
    });
    return acc;
  }

  // The four lines of a later visit of this row, fetched at two distances: into the L2 sixteen
  // groups ahead (a group's planes are read side by side, so memory sees many rows at once and
  // needs that many lines in flight) and from there into the L1 two groups ahead. In a band of
  // rows, the lines past a row's end are the next row's first ones.
  static constexpr uintptr_t kL2Ahead = 4096, kL1Ahead = 512;
  static ENGINE_INLINE void Prefetch(const Pixel* at) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(at);
    for (uintptr_t line = 0; line < 256; line += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(a + kL2Ahead + line), 0, 2);
      __builtin_prefetch(reinterpret_cast<const void*>(a + kL1Ahead + line), 0, 3);
    }
  }

  // wa = a x weight; alpha adds wa, each colour c x wa, all skipped where wa compares equal to 0
  // (a NaN does not): the lanes of a skipped pixel are not added to at all.
  static ENGINE_INLINE void Add(Acc& acc, const Pixel* p, const Plane& plane) {
    const __m512d w = _mm512_set1_pd(plane.weight);
    ForBlocks<kBlocksF>([&](auto block_) ENGINE_LAMBDA_INLINE {
      constexpr int b = decltype(block_)::value;
      const __m512d d = _mm512_cvtps_pd(_mm256_loadu_ps(&p[2 * b].alpha));
      const __m512d wa = _mm512_mul_pd(_mm512_permutex_pd(d, 0), w);  // wa in every lane of its pixel
      const __m512d terms = _mm512_mask_mul_pd(wa, 0xEE, d, wa);      // wa, r x wa, g x wa, b x wa
      const __mmask8 keep = _mm512_cmp_pd_mask(wa, _mm512_setzero_pd(), _CMP_NEQ_UQ);
      acc.c[b] = _mm512_mask_add_pd(acc.c[b], keep, terms, acc.c[b]);
    });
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
