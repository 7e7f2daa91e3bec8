// What the engine's driver hands its kernels, and the row loop every instruction set shares: for
// each output row, the sample rows that cover it; for each group of pixels, every sample added into
// the group's cells (held in registers), then the group normalised and written once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "blend/pixel_arith.h"
#include "host/host_api.h"

namespace engine::detail {

enum : int32_t { kWaDouble, kWaIdentity, kWaMultiply };

// For weighted alphas wa and channels c up to 255, trunc(c x (wa / 255.0)) is floor(c x wa / 255)
// except for these twelve pairs, where c x wa is a multiple of 255 that the rounded factor puts just
// below: one less. Each entry: a weighted alpha and the products c x wa where that happens.
struct RoundedDown8 {
  uint16_t wa;
  int32_t count;
  uint16_t products[4];
};
constexpr RoundedDown8 kRoundedDown8[5] = {{147, 2, {12495, 24990}},
                                           {155, 4, {7905, 15810, 23715, 31620}},
                                           {171, 2, {14535, 29070}},
                                           {187, 3, {14025, 28050, 30855}},
                                           {195, 1, {29835}}};

// A sample frame with pixels, as the kernels see it.
struct Plane {
  const uint8_t* data;
  ptrdiff_t rowbytes;
  int64_t offset_x, offset_y;  // frame pixel (x, y) lands on output pixel (x + offset_x, y + offset_y)
  int64_t width, height;
  double weight;
  // 8-bit: how the kernels may form wa = trunc(a x weight) for every alpha a: a itself (weight 1),
  // ((a x wa_multiplier) >> 16) less bit a of alpha_down (a multiplier and the alphas it puts one
  // too high, checked against the module's product for all 256 alphas), or only in double.
  int32_t wa_mode = kWaDouble;
  uint16_t wa_multiplier = 0;
  bool has_alpha_down = false;
  uint8_t alpha_down[32] = {};
  // The entries of kRoundedDown8 whose weighted alpha some alpha reaches under this weight.
  int32_t rounded_down_count = 0;
  uint16_t rounded_down[5] = {};
};

// One output frame: the frames with pixels in accumulation order, the output, the inverse weight.
struct Job {
  std::vector<Plane> planes;
  uint8_t* out;
  ptrdiff_t out_rowbytes;
  int64_t width, height;
  double inv_total_weight;
  bool out_unfilled = false;  // the output holds nothing yet: each group is zeroed in cache before its store
};

// The job's planes as an array. Out of line, compiled for the baseline: the instruction sets' files
// instantiate nothing of the standard library's containers.
struct PlaneArray {
  const Plane* data;
  size_t size;
};
PlaneArray PlanesOf(const Job& job);

// Writes output rows [y0, y1), columns [x0, x1) of the job (inside the output).
using RowsFn = void (*)(const Job& job, int64_t y0, int64_t y1, int64_t x0, int64_t x1);
struct KernelSet {
  RowsFn rows8, rows16, rows_float;
};
KernelSet ScalarKernels();
KernelSet Sse2Kernels();
KernelSet Avx2Kernels();
KernelSet Avx512Kernels();

// Ops: Pixel; kGroup (pixels per group); Acc (the group's cells); Zero(); Add(acc, pixels, plane)
// over kGroup pixels; Store(acc, out, inv_total_weight) over kGroup output pixels. A pixel of all
// zero bytes adds nothing in any depth, which pads partial groups.
//
// Ops whose additions may come in any order (wrapping integer cells) may also sort the planes into
// kinds: kKinds, Kind(plane) in [0, kKinds), and AddKind<K>(acc, pixels, plane) in place of Add.
// Each kind's planes are then visited by a loop of its own, so that the constants of one kind's
// arithmetic and the group's cells fit the registers together.
constexpr int64_t kPrefetchBytes = 1024;

template <typename Ops, typename = void>
struct KindsOf {
  static constexpr int value = 1;
};
template <typename Ops>
struct KindsOf<Ops, std::void_t<decltype(Ops::kKinds)>> {
  static constexpr int value = Ops::kKinds;
};

// Ops may prefetch for themselves: Prefetch(at) before the visit of a whole group at `at` (a
// prefetch never faults, so it may reach past the row). Without it the row loop prefetches the
// line kPrefetchBytes ahead.
template <typename Ops, typename = void>
struct HasPrefetch : std::false_type {};
template <typename Ops>
struct HasPrefetch<Ops, std::void_t<decltype(Ops::Prefetch(nullptr))>> : std::true_type {};

// Ops may also fetch a later row's part of the same group: before each visit, PrefetchRow(address)
// with where the group's pixels lie in the row kRowsAhead on in the same kind's loop (that row may
// not cover the group: the address may lie outside its frame). A kind's last rows fetch nothing.
template <typename Ops, typename = void>
struct HasRowsAhead : std::false_type {};
template <typename Ops>
struct HasRowsAhead<Ops, std::void_t<decltype(Ops::kRowsAhead)>> : std::true_type {};

template <typename Ops, int K>
inline __attribute__((always_inline)) void AddKindOf(typename Ops::Acc& acc, const typename Ops::Pixel* pixels,
                                                     const Plane& plane) {
  if constexpr (KindsOf<Ops>::value == 1) {
    Ops::Add(acc, pixels, plane);
  } else {
    Ops::template AddKind<K>(acc, pixels, plane);
  }
}

// The rows [row, end) of kind K added into one group [x, xe) of an output row.
template <typename Ops, int K, typename Row>
inline __attribute__((always_inline)) void AddRowsOfKind(typename Ops::Acc& acc, const Row* row, const Row* end,
                                                         int64_t x, int64_t xe) {
  using Pixel = typename Ops::Pixel;
  constexpr int64_t kGroup = Ops::kGroup;
  for (; row < end; ++row) {
    const Pixel* src = reinterpret_cast<const Pixel*>(row->row);
    if constexpr (HasRowsAhead<Ops>::value) {
      if (end - row > Ops::kRowsAhead) {
        const Row& ahead = row[Ops::kRowsAhead];
        Ops::PrefetchRow(reinterpret_cast<uintptr_t>(ahead.row) +
                         static_cast<uintptr_t>(x - ahead.offset_x) * sizeof(Pixel));
      }
    }
    if (x >= row->x0 && x + kGroup <= row->x1) {
      // Many rows are read side by side, more than a core's stream prefetchers follow.
      if constexpr (HasPrefetch<Ops>::value) {
        Ops::Prefetch(src + (x - row->offset_x));
      } else {
        __builtin_prefetch(reinterpret_cast<const uint8_t*>(src + (x - row->offset_x)) + kPrefetchBytes);
      }
      AddKindOf<Ops, K>(acc, src + (x - row->offset_x), *row->plane);
    } else if (x < row->x1 && xe > row->x0) {
      Pixel part[kGroup];
      std::memset(part, 0, sizeof part);
      const int64_t c1 = xe < row->x1 ? xe : row->x1;
      for (int64_t c = x < row->x0 ? row->x0 : x; c < c1; ++c) part[c - x] = src[c - row->offset_x];
      AddKindOf<Ops, K>(acc, part, *row->plane);
    }
  }
}

template <typename Ops, int K, typename Row>
inline __attribute__((always_inline)) void AddRowsFromKind(typename Ops::Acc& acc, const Row* active,
                                                           const size_t* starts, int64_t x, int64_t xe) {
  AddRowsOfKind<Ops, K>(acc, active + starts[K], active + starts[K + 1], x, xe);
  if constexpr (K + 1 < KindsOf<Ops>::value) AddRowsFromKind<Ops, K + 1>(acc, active, starts, x, xe);
}

// Everything an instruction set's file instantiates from here has internal linkage there: the
// kernels are templates over that file's own Ops, and the loop calls no function template of the
// standard library (whose instances the linker would share between files compiled for different
// instruction sets).
template <typename Ops>
void RunRows(const Job& job, int64_t y0, int64_t y1, int64_t x0, int64_t x1) {
  using Pixel = typename Ops::Pixel;
  constexpr int64_t kGroup = Ops::kGroup;
  constexpr int kKinds = KindsOf<Ops>::value;
  auto lesser = [](int64_t a, int64_t b) { return a < b ? a : b; };
  auto greater = [](int64_t a, int64_t b) { return a < b ? b : a; };
  // One sample's row over one output row: output columns [x0, x1) read pixels row[x - offset_x].
  // (Declared here so that each instruction set's instantiation has its own.)
  struct ActiveRow {
    const uint8_t* row;
    int64_t offset_x;
    int64_t x0, x1;
    const Plane* plane;
  };
  struct PlaneRef {
    const Plane* plane;
  };
  struct ActiveRows {
    std::unique_ptr<ActiveRow[]> rows;
    std::unique_ptr<PlaneRef[]> by_kind;
    size_t capacity = 0;
  };
  thread_local ActiveRows storage;
  const PlaneArray list = PlanesOf(job);
  const size_t plane_count = list.size;
  if (storage.capacity < plane_count) {
    storage.rows.reset(new ActiveRow[plane_count]);
    storage.by_kind.reset(new PlaneRef[plane_count]);
    storage.capacity = plane_count;
  }
  ActiveRow* const active = storage.rows.get();
  // The planes sorted by kind, each kind in plane order: by_kind[first[K]] .. by_kind[first[K + 1] - 1].
  PlaneRef* const by_kind = storage.by_kind.get();
  size_t first[kKinds + 1] = {};
  for (size_t k = 0; k < plane_count; ++k) {
    if constexpr (kKinds > 1) {
      ++first[Ops::Kind(list.data[k]) + 1];
    } else {
      ++first[1];
    }
  }
  for (int kind = 0; kind < kKinds; ++kind) first[kind + 1] += first[kind];
  {
    size_t next[kKinds];
    for (int kind = 0; kind < kKinds; ++kind) next[kind] = first[kind];
    for (size_t k = 0; k < plane_count; ++k) {
      int kind = 0;
      if constexpr (kKinds > 1) kind = Ops::Kind(list.data[k]);
      by_kind[next[kind]++] = {&list.data[k]};
    }
  }
  for (int64_t y = y0; y < y1; ++y) {
    // The rows of kind K are active[starts[K]] .. active[starts[K + 1] - 1].
    size_t starts[kKinds + 1];
    size_t count = 0;
    for (int kind = 0; kind < kKinds; ++kind) {
      starts[kind] = count;
      for (size_t k = first[kind]; k < first[kind + 1]; ++k) {
        const Plane& p = *by_kind[k].plane;
        const int64_t sy = y - p.offset_y;
        if (sy < 0 || sy >= p.height) continue;
        const int64_t c0 = greater(x0, p.offset_x);
        const int64_t c1 = lesser(x1, p.offset_x + p.width);
        if (c0 >= c1) continue;
        active[count++] = {p.data + sy * p.rowbytes, p.offset_x, c0, c1, &p};
      }
    }
    starts[kKinds] = count;
    Pixel* out = reinterpret_cast<Pixel*>(job.out + y * job.out_rowbytes);
    for (int64_t x = x0; x < x1; x += kGroup) {
      const int64_t xe = lesser(x + kGroup, x1);
      typename Ops::Acc acc = Ops::Zero();
      AddRowsFromKind<Ops, 0>(acc, active, starts, x, xe);
      if (xe - x == kGroup) {
        // An unfilled output's group zeroed just before its store, in lines the store then writes.
        if (job.out_unfilled) std::memset(static_cast<void*>(out + x), 0, sizeof(Pixel) * kGroup);
        Ops::Store(acc, out + x, job.inv_total_weight);
      } else {
        Pixel part[kGroup];
        std::memset(part, 0, sizeof part);
        if (!job.out_unfilled) std::memcpy(part, out + x, static_cast<size_t>(xe - x) * sizeof(Pixel));
        Ops::Store(acc, part, job.inv_total_weight);
        std::memcpy(out + x, part, static_cast<size_t>(xe - x) * sizeof(Pixel));
      }
    }
  }
}

// ---- The effect's arithmetic, one pixel at a time ---------------------------------------------------
// Tag: a type of the including translation unit's own, so that kernels compiled for another
// instruction set instantiate their own copy.
template <typename PixelT, typename Tag = void>
struct ScalarOps {
  using Pixel = PixelT;
  using Arith = zelvane::PixelArith<Pixel, Tag>;
  using Acc = typename Arith::Cell;
  using Field = typename Arith::Field;
  static constexpr int kGroup = 1;
  static Acc Zero() { return Acc{}; }
  static void Add(Acc& c, const Pixel* p, const Plane& plane) { Arith::Accumulate(c, *p, plane.weight); }
  static void Add(Acc& c, const Pixel* p, double weight) { Arith::Accumulate(c, *p, weight); }
  // An alpha sum of zero leaves the colour channels as the output held them.
  static void Store(const Acc& c, Pixel* p, double inv_total_weight) { Arith::Normalise(c, inv_total_weight, *p); }
};

}  // namespace engine::detail
