// The vector kernels, written once for every instruction set: included by one translation unit per
// instruction set, which defines ENGINE_LANES (pixels per group in the integer depths: 4) and
// ENGINE_NAMESPACE (the set's own namespace) and ENGINE_KERNELS (the name of its KernelSet function;
// a file that makes its own table leaves it undefined) and is compiled with that set's flags. Every
// operation is the module's own, lane by lane: int32 -> double conversions, double products and
// quotients (each correctly rounded, no contraction), truncating conversions to int32, wrapping
// integer adds; where a value could leave int32 the group falls back to the scalar arithmetic.
//
// Everything here but the KernelSet function lies in the set's own namespace with internal linkage,
// and every template it instantiates is over a type of that namespace: no function compiled for a
// wider instruction set can stand in for one of another translation unit (the engine's tests check
// the objects' symbols).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/kernel.h"

// With AVX2 and FMA: truncation to double (vroundpd) keeps the sums in double, and wa / 255 comes
// from a corrected product in place of a division (the same double for every |wa| <= 2^20).
#if defined(__AVX2__) && defined(__FMA__)
#define ENGINE_WIDE 1
#include <immintrin.h>
#else
#define ENGINE_WIDE 0
#include <emmintrin.h>
#endif

#if !defined(ENGINE_LANES) || !defined(ENGINE_NAMESPACE)
#error "define ENGINE_LANES and ENGINE_NAMESPACE before including simd_kernels.h"
#endif
#if ENGINE_LANES != 4
#error "the integer kernels take four pixels a group: ENGINE_LANES 4"
#endif

#define ENGINE_INLINE inline __attribute__((always_inline))

namespace engine::detail::ENGINE_NAMESPACE {
namespace {

constexpr int N = ENGINE_LANES;
typedef int32_t i32v __attribute__((vector_size(4 * N)));
typedef uint32_t u32v __attribute__((vector_size(4 * N)));
typedef double f64x4 __attribute__((vector_size(32)));
typedef int64_t i64x4 __attribute__((vector_size(32)));
typedef float f32x4 __attribute__((vector_size(16)));
typedef double f64x2 __attribute__((vector_size(16)));
typedef int64_t i64x2 __attribute__((vector_size(16)));
typedef float f32x2 __attribute__((vector_size(8)));

struct Tag {};

template <typename V>
inline V LoadV(const void* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename V>
inline void StoreV(void* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// The words of N 8-byte pixels: even ones (alpha, red) and odd ones (green, blue), and back.
inline void Deinterleave(u32v w0, u32v w1, u32v& even, u32v& odd) {
  even = __builtin_shufflevector(w0, w1, 0, 2, 4, 6);
  odd = __builtin_shufflevector(w0, w1, 1, 3, 5, 7);
}
inline void Interleave(u32v even, u32v odd, u32v& w0, u32v& w1) {
  w0 = __builtin_shufflevector(even, odd, 0, 4, 1, 5);
  w1 = __builtin_shufflevector(even, odd, 2, 6, 3, 7);
}

// Double arithmetic four lanes at a time (one AVX register, two SSE2 ones): quarter q of an N-lane
// integer vector, and N lanes put back together from their quarters.
typedef int32_t i32x4 __attribute__((vector_size(16)));
typedef uint32_t u32x4 __attribute__((vector_size(16)));
constexpr int kQuarters = N / 4;
inline i32x4 Quarter(i32v v, int /*q: always 0*/) { return v; }
inline u32v Join(const u32x4 (&q)[kQuarters]) { return q[0]; }
inline bool Any(const i64x4 (&m)[kQuarters]) {
  i64x4 r = m[0];
  for (int q = 1; q < kQuarters; ++q) r |= m[q];
  return (r[0] | r[1] | r[2] | r[3]) != 0;
}

#if ENGINE_WIDE
inline f64x4 ToDouble(i32x4 v) { return _mm256_cvtepi32_pd(reinterpret_cast<__m128i>(v)); }
inline i32x4 Trunc(f64x4 v) { return reinterpret_cast<i32x4>(_mm256_cvttpd_epi32(v)); }
#else
inline f64x4 ToDouble(i32x4 v) { return __builtin_convertvector(v, f64x4); }
inline i32x4 Trunc(f64x4 v) { return __builtin_convertvector(v, i32x4); }
#endif
// Unsigned 32-bit fields: through the signed conversion, 2^32 added back where the sign bit was set.
inline f64x4 ToDoubleUnsigned(u32x4 v) {
  const f64x4 d = ToDouble(reinterpret_cast<i32x4>(v));
  return d + reinterpret_cast<f64x4>(reinterpret_cast<i64x4>(d < 0.0) & reinterpret_cast<i64x4>(f64x4{} + 0x1p32));
}
// Lanes whose truncation fits int32.
inline i64x4 Fits(f64x4 v) { return (v > -2147483649.0) & (v < 2147483648.0); }

#if ENGINE_WIDE
// trunc(v) as a double: the integer the module's truncating conversion gives.
inline f64x4 TruncToDouble(f64x4 v) { return _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
// RN(wa / 255) for integer wa: q0 = wa x RN(1/255), its residual wa - 255 q0 exact by FMA, and one
// correction step: the correctly rounded quotient for every |wa| <= 2^20 (checked exhaustively in
// the engine's tests), where the weights allow |wa| <= 255 x kMaxWeight.
inline f64x4 Over255(f64x4 wa) {
  const __m256d c = _mm256_set1_pd(1.0 / 255.0);
  const __m256d q0 = _mm256_mul_pd(wa, c);
  const __m256d r = _mm256_fnmadd_pd(q0, _mm256_set1_pd(255.0), wa);
  return _mm256_fmadd_pd(r, c, q0);
}
// An exact integer sum (|x| < 2^53) modulo 2^32, as a wrapping 32-bit field holds it.
inline u32x4 ModU32(f64x4 x) {
  const f64x4 floor = _mm256_round_pd(x * 0x1p-32, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const f64x4 y = x - floor * 0x1p32;  // in [0, 2^32), exact
  return reinterpret_cast<u32x4>(Trunc(y - 0x1p31)) ^ 0x80000000u;
}
#endif

// ---- 8-bit and 16-bit: one pixel per lane ------------------------------------------------------------
template <typename PixelT>
struct IntOps {
  using Pixel = PixelT;
  static constexpr bool k8 = std::is_same_v<Pixel, PF_Pixel8>;
  static constexpr double kFullScale = k8 ? 255.0 : 32768.0;
  static constexpr int kGroup = N;
#if ENGINE_WIDE
  using Sum = f64x4;  // exact integer sums in double (far below 2^53), wrapped when stored
#else
  using Sum = u32x4;  // wrapping modulo 2^32
#endif
  struct Acc {
    Sum a[kQuarters], r[kQuarters], g[kQuarters], b[kQuarters];  // the cells' fields, by quarter
  };
  static Acc Zero() { return Acc{}; }

  static void Channels(const Pixel* p, i32v& a, i32v& r, i32v& g, i32v& b) {
    if constexpr (k8) {
      const u32v w = LoadV<u32v>(p);
      a = reinterpret_cast<i32v>(w & 0xFF);
      r = reinterpret_cast<i32v>((w >> 8) & 0xFF);
      g = reinterpret_cast<i32v>((w >> 16) & 0xFF);
      b = reinterpret_cast<i32v>(w >> 24);
    } else {
      u32v even, odd;
      Deinterleave(LoadV<u32v>(p), LoadV<u32v>(reinterpret_cast<const uint8_t*>(p) + sizeof(u32v)), even, odd);
      a = reinterpret_cast<i32v>(even & 0xFFFF);
      r = reinterpret_cast<i32v>(even >> 16);
      g = reinterpret_cast<i32v>(odd & 0xFFFF);
      b = reinterpret_cast<i32v>(odd >> 16);
    }
  }

  // wa = trunc(a x weight); f = wa / full scale; each colour adds trunc(c x f). A pixel with wa = 0
  // adds zeros, which is what skipping it leaves.
  static void Add(Acc& acc, const Pixel* p, const Plane& plane) { Add(acc, p, plane.weight); }
  static void Add(Acc& acc, const Pixel* p, double weight) {
    i32v a, r, g, b;
    Channels(p, a, r, g, b);
    for (int q = 0; q < kQuarters; ++q) {
#if ENGINE_WIDE
      const f64x4 wa = TruncToDouble(ToDouble(Quarter(a, q)) * weight);
      f64x4 f;
      if constexpr (k8) {
        f = Over255(wa);
      } else {
        f = wa * (1.0 / kFullScale);  // wa / 32768: an exact scaling
      }
      acc.a[q] += wa;
      acc.r[q] += TruncToDouble(ToDouble(Quarter(r, q)) * f);
      acc.g[q] += TruncToDouble(ToDouble(Quarter(g, q)) * f);
      acc.b[q] += TruncToDouble(ToDouble(Quarter(b, q)) * f);
#else
      const i32x4 wa = Trunc(ToDouble(Quarter(a, q)) * weight);
      const f64x4 f = ToDouble(wa) / kFullScale;
      acc.a[q] += reinterpret_cast<u32x4>(wa);
      acc.r[q] += reinterpret_cast<u32x4>(Trunc(ToDouble(Quarter(r, q)) * f));
      acc.g[q] += reinterpret_cast<u32x4>(Trunc(ToDouble(Quarter(g, q)) * f));
      acc.b[q] += reinterpret_cast<u32x4>(Trunc(ToDouble(Quarter(b, q)) * f));
#endif
    }
  }

  // The four fields of a quarter's cells as the module's cells hold them.
  struct Fields {
    u32x4 a, r, g, b;
  };
  static Fields Wrapped(const Acc& acc, int q) {
    Fields c;
#if ENGINE_WIDE
    c = {ModU32(acc.a[q]), ModU32(acc.r[q]), ModU32(acc.g[q]), ModU32(acc.b[q])};
#else
    c = {acc.a[q], acc.r[q], acc.g[q], acc.b[q]};
#endif
    if constexpr (k8) c = {c.a & 0xFFFF, c.r & 0xFFFF, c.g & 0xFFFF, c.b & 0xFFFF};
    return c;
  }

  static void StoreScalar(const Fields (&cells)[kQuarters], Pixel* out, double inv_total_weight) {
    using Scalar = ScalarOps<Pixel, Tag>;
    using Field = typename Scalar::Field;
    for (int q = 0; q < kQuarters; ++q) {
      const Fields& c = cells[q];
      for (int i = 0; i < 4; ++i) {
        const typename Scalar::Acc cell{Field(c.a[i]), Field(c.r[i]), Field(c.g[i]), Field(c.b[i])};
        Scalar::Store(cell, out + 4 * q + i, inv_total_weight);
      }
    }
  }

  // alpha = trunc(s x inv_total_weight), k = full scale / s, colour = trunc(field x k), each stored
  // into the channel's width; s = 0 writes alpha 0 and leaves the colour.
  static void Store(const Acc& acc, Pixel* out, double inv_total_weight) {
    Fields cells[kQuarters];
    for (int q = 0; q < kQuarters; ++q) cells[q] = Wrapped(acc, q);
    StoreFields(cells, out, inv_total_weight);
  }

  // A field as a double: 8-bit cells hold 16 bits, 16-bit ones all 32.
  static f64x4 FieldToDouble(u32x4 v) {
    if constexpr (k8) {
      return ToDouble(reinterpret_cast<i32x4>(v));
    } else {
      return ToDoubleUnsigned(v);
    }
  }

  static void StoreFields(const Fields (&cells)[kQuarters], Pixel* out, double inv_total_weight) {
    u32x4 ta[kQuarters], tr[kQuarters], tg[kQuarters], tb[kQuarters], zq[kQuarters];
    i64x4 zero[kQuarters], bad[kQuarters];
    for (int q = 0; q < kQuarters; ++q) {
      const Fields& c = cells[q];
      const f64x4 s = FieldToDouble(c.a);
      const f64x4 alpha = s * inv_total_weight;
      const f64x4 k = kFullScale / s;
      const f64x4 cr = FieldToDouble(c.r) * k, cg = FieldToDouble(c.g) * k, cb = FieldToDouble(c.b) * k;
      zero[q] = s == 0.0;
      bad[q] = ~(Fits(alpha) & Fits(cr) & Fits(cg) & Fits(cb)) & ~zero[q];
      ta[q] = reinterpret_cast<u32x4>(Trunc(alpha));
      tr[q] = reinterpret_cast<u32x4>(Trunc(cr));
      tg[q] = reinterpret_cast<u32x4>(Trunc(cg));
      tb[q] = reinterpret_cast<u32x4>(Trunc(cb));
      zq[q] = reinterpret_cast<u32x4>(__builtin_convertvector(zero[q], i32x4));
    }
    if (Any(bad)) {
      StoreScalar(cells, out, inv_total_weight);
      return;
    }
    const u32v a = Join(ta), r = Join(tr), g = Join(tg), b = Join(tb), z = Join(zq);
    const bool any_zero = Any(zero);
    if constexpr (k8) {
      u32v px = (a & 0xFF) | ((r & 0xFF) << 8) | ((g & 0xFF) << 16) | ((b & 0xFF) << 24);
      if (any_zero) px = (px & ~z) | (LoadV<u32v>(out) & 0xFFFFFF00u & z);  // alpha 0, colour kept
      StoreV(out, px);
    } else {
      u32v lo = (a & 0xFFFF) | (r << 16), hi = (g & 0xFFFF) | (b << 16);
      if (any_zero) {
        u32v old_lo, old_hi;
        Deinterleave(LoadV<u32v>(out), LoadV<u32v>(reinterpret_cast<uint8_t*>(out) + sizeof(u32v)), old_lo, old_hi);
        lo = (lo & ~z) | (old_lo & 0xFFFF0000u & z);
        hi = (hi & ~z) | (old_hi & z);
      }
      u32v w0, w1;
      Interleave(lo, hi, w0, w1);
      StoreV(out, w0);
      StoreV(reinterpret_cast<uint8_t*>(out) + sizeof(u32v), w1);
    }
  }
};

// ---- Float: the four channels of a pixel in the lanes of one vector of doubles ----------------------
struct FloatOps {
  using Pixel = PF_PixelFloat;
  static constexpr int kGroup = N;
  // A visit's line fetched at two distances: into the L2 64 groups ahead (a group's planes are read
  // side by side, so memory sees many rows at once and needs that many lines in flight) and from
  // there into the L1 eight groups ahead.
  static ENGINE_INLINE void Prefetch(const Pixel* at) {
    static_assert(N * sizeof(Pixel) == 64, "a group is one line");
    __builtin_prefetch(reinterpret_cast<const uint8_t*>(at) + 4096, 0, 2);
    __builtin_prefetch(reinterpret_cast<const uint8_t*>(at) + 512, 0, 3);
  }
#if ENGINE_WIDE
  struct Acc {
    f64x4 c[N];  // alpha, red, green, blue sums of each pixel of the group
  };
#else
  struct Acc {
    f64x2 ar[N], gb[N];  // (alpha, red) and (green, blue) sums of each pixel of the group
  };
#endif
  static Acc Zero() { return Acc{}; }

  // wa = a x weight; alpha adds wa, each colour c x wa, all skipped when wa compares equal to 0 (a
  // NaN does not). The cells never hold -0, so adding +0 in place of a skipped pixel changes nothing.
  static void Add(Acc& acc, const Pixel* p, const Plane& plane) {
    const double weight = plane.weight;
#if ENGINE_WIDE
    // Intrinsics: GCC takes the generic conversion of four floats in halves through the stack.
    const __m256d w = _mm256_set1_pd(weight);
    for (int j = 0; j < N; ++j) {
      const __m256d d = _mm256_cvtps_pd(_mm_loadu_ps(&p[j].alpha));
      const __m256d wa = _mm256_mul_pd(_mm256_permute4x64_pd(d, 0), w);
      const __m256d factors = _mm256_blend_pd(wa, w, 0x1);  // weight, wa, wa, wa
      const __m256d terms = _mm256_mul_pd(d, factors);      // a x weight, r x wa, ...
      const __m256d keep = _mm256_cmp_pd(wa, _mm256_setzero_pd(), _CMP_NEQ_UQ);
      acc.c[j] = _mm256_add_pd(_mm256_and_pd(terms, keep), acc.c[j]);
    }
#else
    const f64x2 w = f64x2{} + weight;
    for (int j = 0; j < N; ++j) {
      // Intrinsics: GCC converts the generic vectors of two floats one float at a time.
      const __m128 px = _mm_loadu_ps(&p[j].alpha);
      const f64x2 ar = _mm_cvtps_pd(px);
      const f64x2 gb = _mm_cvtps_pd(_mm_movehl_ps(px, px));
      const f64x2 wa = __builtin_shufflevector(ar, ar, 0, 0) * w;
      const f64x2 factors = __builtin_shufflevector(w, wa, 0, 3);  // weight, wa
      const i64x2 keep = wa != 0.0;
      acc.ar[j] = reinterpret_cast<f64x2>(reinterpret_cast<i64x2>(ar * factors) & keep) + acc.ar[j];
      acc.gb[j] = reinterpret_cast<f64x2>(reinterpret_cast<i64x2>(gb * wa) & keep) + acc.gb[j];
    }
#endif
  }

  // alpha = s x inv_total_weight, colour = (1 / s) x field, each rounded to float; s = 0 writes
  // alpha +0 and leaves the colour.
  static void Store(const Acc& acc, Pixel* out, double inv_total_weight) {
#if ENGINE_WIDE
    // The four pixels' sums gathered for one division.
    const __m256d c0 = acc.c[0], c1 = acc.c[1], c2 = acc.c[2], c3 = acc.c[3];
    const __m256d s = _mm256_permute2f128_pd(_mm256_unpacklo_pd(c0, c1), _mm256_unpacklo_pd(c2, c3), 0x20);
    const __m256d k = _mm256_div_pd(_mm256_set1_pd(1.0), s);
    const __m256d inv = _mm256_set1_pd(inv_total_weight);
    const int zero = _mm256_movemask_pd(_mm256_cmp_pd(s, _mm256_setzero_pd(), _CMP_EQ_OQ));
    const __m256d kj[4] = {_mm256_permute4x64_pd(k, 0x00), _mm256_permute4x64_pd(k, 0x55),
                           _mm256_permute4x64_pd(k, 0xAA), _mm256_permute4x64_pd(k, 0xFF)};
    for (int j = 0; j < N; ++j) {
      const __m256d factors = _mm256_blend_pd(kj[j], inv, 0x1);  // inv, k, k, k
      __m128 px = _mm256_cvtpd_ps(_mm256_mul_pd(acc.c[j], factors));
      if (zero & (1 << j)) px = _mm_blend_ps(_mm_loadu_ps(&out[j].alpha), _mm_setzero_ps(), 0x1);
      _mm_storeu_ps(&out[j].alpha, px);
    }
#else
    // The sums of pixels (0, 1) and (2, 3) gathered for one division each.
    const f64x2 one = f64x2{} + 1.0;
    const f64x2 k01 = one / __builtin_shufflevector(acc.ar[0], acc.ar[1], 0, 2);
    const f64x2 k23 = one / __builtin_shufflevector(acc.ar[2], acc.ar[3], 0, 2);
    for (int j = 0; j < N; ++j) {
      const f64x2 ar = acc.ar[j];
      const double s = ar[0];
      if (s == 0.0) {
        out[j].alpha = 0.0f;
        continue;
      }
      const f64x2 k2 = f64x2{} + (j < 2 ? k01 : k23)[j & 1];
      const f64x2 lhs = __builtin_shufflevector(ar, k2, 0, 2);                          // s, k
      const f64x2 rhs = __builtin_shufflevector(f64x2{} + inv_total_weight, ar, 0, 3);  // inv, red
      const f32x2 out_ar = __builtin_convertvector(lhs * rhs, f32x2);
      const f32x2 out_gb = __builtin_convertvector(k2 * acc.gb[j], f32x2);
      StoreV(out + j, __builtin_shufflevector(out_ar, out_gb, 0, 1, 2, 3));
    }
#endif
  }
};

#if ENGINE_WIDE
// ---- 8-bit on AVX2: integer arithmetic in 16-bit lanes -----------------------------------------------
// With a weight in [0, 1] every weighted alpha and channel is at most 255, so c x wa fits 16 bits,
// and trunc(c x (wa / 255.0)) is floor(c x wa / 255) = mulhi(c x wa, 0x8081) >> 7, one less for
// the pairs of kRoundedDown8; the alpha lane multiplies 255 by wa, so that the same steps give wa
// itself. Other weights take the module's double arithmetic. The 8-bit cells are 16 bits wide and
// wrap as 16-bit lanes do, so the planes may be added in any order: they are visited by kind. A
// group is four blocks of eight pixels, each in two registers: lo holds (alpha, green) of each
// pixel, hi (red, blue).
// f(Block<0>{}) ... f(Block<N - 1>{}): the blocks of a group unrolled with constant indices, so that
// the compiler keeps a group's cells in registers.
template <int B>
struct Block {
  static constexpr int value = B;
};
template <int Count, int B = 0, typename F>
ENGINE_INLINE void ForBlocks(const F& f) {
  if constexpr (B < Count) {
    f(Block<B>{});
    ForBlocks<Count, B + 1>(f);
  }
}

// The 8-bit planes by how wa is formed and whether any of its values takes a rounded-down pair.
enum Kind8 { kIdentity, kIdentityRounded, kMultiply, kMultiplyRounded, kDown, kDownRounded, kDouble, kKinds8 };
inline int KindOf8(const Plane& plane) {
  const int rounded = plane.rounded_down_count > 0 ? 1 : 0;
  switch (plane.wa_mode) {
    case kWaIdentity:
      return kIdentity + rounded;
    case kWaMultiply:
      return (plane.has_alpha_down ? kDown : kMultiply) + rounded;
    default:
      return kDouble;
  }
}

struct Fast8Ops {
  using Pixel = PF_Pixel8;
  using Exact = IntOps<PF_Pixel8>;
  static constexpr int kBlocks = 4;
  static constexpr int kGroup = 8 * kBlocks;
  static constexpr int kKinds = kKinds8;
  static int Kind(const Plane& plane) { return KindOf8(plane); }
  struct Acc {
    __m256i lo[kBlocks], hi[kBlocks];
  };
  static ENGINE_INLINE Acc Zero() {
    Acc acc;
    ForBlocks<kBlocks>([&](auto block) {
      constexpr int b = decltype(block)::value;
      acc.lo[b] = acc.hi[b] = _mm256_setzero_si256();
    });
    return acc;
  }

  // The module's double arithmetic for eight pixels, added in the same lanes.
  static ENGINE_INLINE void AddExact(__m256i& acc_lo, __m256i& acc_hi, const Pixel* p, double weight) {
    u32x4 lo[2], hi[2];
    for (int q = 0; q < 2; ++q) {
      const u32x4 w = LoadV<u32x4>(p + 4 * q);
      const f64x4 wa = TruncToDouble(ToDouble(reinterpret_cast<i32x4>(w & 0xFF)) * weight);
      const f64x4 f = Over255(wa);
      const u32x4 ca = reinterpret_cast<u32x4>(Trunc(wa));
      const u32x4 cr = reinterpret_cast<u32x4>(Trunc(ToDouble(reinterpret_cast<i32x4>((w >> 8) & 0xFF)) * f));
      const u32x4 cg = reinterpret_cast<u32x4>(Trunc(ToDouble(reinterpret_cast<i32x4>((w >> 16) & 0xFF)) * f));
      const u32x4 cb = reinterpret_cast<u32x4>(Trunc(ToDouble(reinterpret_cast<i32x4>(w >> 24)) * f));
      lo[q] = (ca & 0xFFFF) | (cg << 16);
      hi[q] = (cr & 0xFFFF) | (cb << 16);
    }
    acc_lo =
        _mm256_add_epi16(acc_lo, _mm256_set_m128i(reinterpret_cast<__m128i>(lo[1]), reinterpret_cast<__m128i>(lo[0])));
    acc_hi =
        _mm256_add_epi16(acc_hi, _mm256_set_m128i(reinterpret_cast<__m128i>(hi[1]), reinterpret_cast<__m128i>(hi[0])));
  }

  // 1 in both lanes of the pixels whose alpha has its bit set in the plane's table of 256 bits.
  static ENGINE_INLINE __m256i AlphaDown(__m256i px, __m256i table) {
    const __m256i a = _mm256_and_si256(px, _mm256_set1_epi32(0xFF));
    const __m256i word = _mm256_permutevar8x32_epi32(table, _mm256_srli_epi32(a, 5));
    const __m256i bit =
        _mm256_and_si256(_mm256_srlv_epi32(word, _mm256_and_si256(a, _mm256_set1_epi32(31))), _mm256_set1_epi32(1));
    return _mm256_or_si256(bit, _mm256_slli_epi32(bit, 16));
  }

  // One less in the colour lanes where (wa, c x wa) is a pair of kRoundedDown8 (lo's alpha lanes
  // hold 255 x wa, never one of the products).
  static ENGINE_INLINE void RoundDown(__m256i wa2, __m256i xlo, __m256i xhi, __m256i& qlo, __m256i& qhi,
                                      const Plane& plane) {
    for (int32_t k = 0; k < plane.rounded_down_count; ++k) {
      const RoundedDown8& e = kRoundedDown8[plane.rounded_down[k]];
      const __m256i here = _mm256_cmpeq_epi16(wa2, _mm256_set1_epi16(static_cast<short>(e.wa)));
      if (_mm256_testz_si256(here, here)) continue;
      __m256i dlo = _mm256_setzero_si256(), dhi = _mm256_setzero_si256();
      for (int32_t j = 0; j < e.count; ++j) {
        const __m256i x = _mm256_set1_epi16(static_cast<short>(e.products[j]));
        dlo = _mm256_or_si256(dlo, _mm256_cmpeq_epi16(xlo, x));
        dhi = _mm256_or_si256(dhi, _mm256_cmpeq_epi16(xhi, x));
      }
      qlo = _mm256_add_epi16(qlo, _mm256_and_si256(dlo, here));  // -1 where both hold
      qhi = _mm256_add_epi16(qhi, _mm256_and_si256(dhi, here));
    }
  }

  template <bool kMultiply, bool kDownTable, bool kRounded>
  static ENGINE_INLINE void AddBlocks(Acc& acc, const Pixel* p, const Plane& plane) {
    const __m256i bytes = _mm256_set1_epi32(0x00FF00FF), alpha_byte = _mm256_set1_epi32(0xFF);
    // Each pixel's byte 0 into both of its 16-bit lanes.
    const __m256i spread = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(0, -128, 0, -128, 4, -128, 4, -128, 8, -128, 8, -128, 12, -128, 12, -128));
    const __m256i by255 = _mm256_set1_epi16(static_cast<short>(0x8081));
    const __m256i multiplier = _mm256_set1_epi16(static_cast<short>(plane.wa_multiplier));
    __m256i down_table = _mm256_setzero_si256();
    if constexpr (kDownTable) down_table = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plane.alpha_down));
    ForBlocks<kBlocks>([&](auto block) {
      constexpr int b = decltype(block)::value;
      const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * b));
      const __m256i lo = _mm256_and_si256(_mm256_or_si256(px, alpha_byte), bytes);  // (255, green)
      const __m256i hi = _mm256_srli_epi16(px, 8);                                  // (red, blue)
      __m256i wa2 = _mm256_shuffle_epi8(px, spread);
      if constexpr (kMultiply) wa2 = _mm256_mulhi_epu16(wa2, multiplier);
      if constexpr (kDownTable) wa2 = _mm256_sub_epi16(wa2, AlphaDown(px, down_table));
      const __m256i xlo = _mm256_mullo_epi16(lo, wa2), xhi = _mm256_mullo_epi16(hi, wa2);
      __m256i qlo = _mm256_srli_epi16(_mm256_mulhi_epu16(xlo, by255), 7);
      __m256i qhi = _mm256_srli_epi16(_mm256_mulhi_epu16(xhi, by255), 7);
      if constexpr (kRounded) RoundDown(wa2, xlo, xhi, qlo, qhi, plane);
      acc.lo[b] = _mm256_add_epi16(acc.lo[b], qlo);
      acc.hi[b] = _mm256_add_epi16(acc.hi[b], qhi);
    });
  }

  template <int K>
  static ENGINE_INLINE void AddKind(Acc& acc, const Pixel* p, const Plane& plane) {
    // The visit's second line (the row loop prefetches its first). By address: a partial group's
    // visit reads a buffer on the stack, and a prefetch never faults.
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + kPrefetchBytes + 64));
    if constexpr (K == kDouble) {
      ForBlocks<kBlocks>([&](auto block) {
        constexpr int b = decltype(block)::value;
        AddExact(acc.lo[b], acc.hi[b], p + 8 * b, plane.weight);
      });
    } else {
      AddBlocks<K >= kMultiply, K >= kDown, (K - kIdentity) % 2 == 1>(acc, p, plane);
    }
  }

  // alpha = trunc(s x inv_total_weight), k = 255 / s, colour = trunc(field x k), each wrapped into a
  // byte; s = 0 writes alpha 0 and keeps the colour. Fields are at most 65535 and k at most 255, so
  // only the alpha can leave int32, and not while |inv_total_weight| < 32768; beyond that the
  // module's steps with their checks.
  static ENGINE_INLINE void Store(const Acc& acc, Pixel* out, double inv_total_weight) {
    const bool in_range = std::fabs(inv_total_weight) < 32768.0;
    const __m256d inv = _mm256_set1_pd(inv_total_weight), full = _mm256_set1_pd(255.0);
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    ForBlocks<kBlocks>([&](auto block) {
      constexpr int b = decltype(block)::value;
      const __m256i fields[4] = {_mm256_and_si256(acc.lo[b], low16), _mm256_and_si256(acc.hi[b], low16),
                                 _mm256_srli_epi32(acc.lo[b], 16), _mm256_srli_epi32(acc.hi[b], 16)};
      Pixel* o = out + 8 * b;
      if (!in_range) {
        u32x4 f[4][2];
        for (int c = 0; c < 4; ++c) StoreV(f[c], fields[c]);
        for (int q = 0; q < 2; ++q) {
          const Exact::Fields cells[1] = {{f[0][q], f[1][q], f[2][q], f[3][q]}};
          Exact::StoreFields(cells, o + 4 * q, inv_total_weight);
        }
        return;
      }
      __m128i t[4][2];
      for (int q = 0; q < 2; ++q) {
        auto quarter = [q](__m256i v) {
          return _mm256_cvtepi32_pd(q == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1));
        };
        const __m256d s = quarter(fields[0]);
        const __m256d k = _mm256_div_pd(full, s);
        t[0][q] = _mm256_cvttpd_epi32(_mm256_mul_pd(s, inv));
        for (int c = 1; c < 4; ++c) t[c][q] = _mm256_cvttpd_epi32(_mm256_mul_pd(quarter(fields[c]), k));
      }
      __m256i v[4];
      for (int c = 0; c < 4; ++c) v[c] = _mm256_set_m128i(t[c][1], t[c][0]);
      const __m256i byte = _mm256_set1_epi32(0xFF);
      __m256i px = _mm256_or_si256(
          _mm256_or_si256(_mm256_and_si256(v[0], byte), _mm256_slli_epi32(_mm256_and_si256(v[1], byte), 8)),
          _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(v[2], byte), 16), _mm256_slli_epi32(v[3], 24)));
      const __m256i zero = _mm256_cmpeq_epi32(fields[0], _mm256_setzero_si256());
      if (!_mm256_testz_si256(zero, zero)) {
        const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o));
        px = _mm256_blendv_epi8(px, _mm256_and_si256(old, _mm256_set1_epi32(static_cast<int32_t>(0xFFFFFF00u))), zero);
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), px);
    });
  }
};
using Ops8 = Fast8Ops;
#else
using Ops8 = IntOps<PF_Pixel8>;
#endif

}  // namespace
}  // namespace engine::detail::ENGINE_NAMESPACE

#ifdef ENGINE_KERNELS
namespace engine::detail {
KernelSet ENGINE_KERNELS() {
  using namespace ENGINE_NAMESPACE;
  return {RunRows<Ops8>, RunRows<IntOps<PF_Pixel16>>, RunRows<FloatOps>};
}
}  // namespace engine::detail
#endif
