// The per-pixel accumulate and normalise callbacks, called directly on a BlendRefcon and a buffer
// behind a local handle. Integer results are compared exactly; float results too, since every case
// below is exact in binary (the tolerance is zero by construction).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "blend/accumulate.h"

namespace zelvane {
namespace {

// The named callbacks and the test values of each depth.
template <typename Pixel>
struct Depth;
template <>
struct Depth<PF_Pixel8> {
  static constexpr PF_IteratePixelFn<PF_Pixel8> kAccumulate = Accumulate8;
  static constexpr PF_IteratePixelFn<PF_Pixel8> kNormalise = Normalise8;
  static PF_Pixel8 Opaque() { return {255, 10, 20, 30}; }
  static PF_Pixel8 OpaqueUnderTwo() { return {127, 10, 20, 30}; }  // 255 / 2 truncated, colour kept
  static PF_Pixel8 Marker() { return {77, 1, 2, 3}; }
};
template <>
struct Depth<PF_Pixel16> {
  static constexpr PF_IteratePixelFn<PF_Pixel16> kAccumulate = Accumulate16;
  static constexpr PF_IteratePixelFn<PF_Pixel16> kNormalise = Normalise16;
  static PF_Pixel16 Opaque() { return {32768, 1000, 20000, 32768}; }
  static PF_Pixel16 OpaqueUnderTwo() { return {16384, 1000, 20000, 32768}; }
  static PF_Pixel16 Marker() { return {7777, 1, 2, 3}; }
};
template <>
struct Depth<PF_PixelFloat> {
  static constexpr PF_IteratePixelFn<PF_PixelFloat> kAccumulate = AccumulateF;
  static constexpr PF_IteratePixelFn<PF_PixelFloat> kNormalise = NormaliseF;
  static PF_PixelFloat Opaque() { return {1.0f, 0.25f, -0.5f, 2.0f}; }
  static PF_PixelFloat OpaqueUnderTwo() { return {0.5f, 0.25f, -0.5f, 2.0f}; }
  static PF_PixelFloat Marker() { return {0.75f, 0.125f, 0.375f, 0.625f}; }
};

template <typename Pixel>
bool SamePixel(const Pixel& a, const Pixel& b) {
  return std::memcmp(&a, &b, sizeof(Pixel)) == 0;
}

template <typename Pixel>
::testing::AssertionResult PixelIs(const Pixel& got, const Pixel& want) {
  if (got.alpha == want.alpha && got.red == want.red && got.green == want.green && got.blue == want.blue)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << +got.alpha << ", " << +got.red << ", " << +got.green << ", "
                                       << +got.blue << "), want (" << +want.alpha << ", " << +want.red << ", "
                                       << +want.green << ", " << +want.blue << ")";
}

// A w x h accumulation buffer behind a handle, with guard cells on both sides that no callback may
// touch, and the refcon the driver would hand to every pass.
template <typename Pixel>
class Blend {
 public:
  using Cell = typename DepthTraits<Pixel>::Cell;
  static constexpr A_long kGuard = 16;

  Blend(A_long w, A_long h) : storage_(static_cast<size_t>(w * h + 2 * kGuard)) {
    std::memset(storage_.data(), 0, storage_.size() * sizeof(Cell));
    cells_ = storage_.data() + kGuard;
    rc_.buffer = &cells_;
    rc_.width = w;
    rc_.height = h;
  }

  // One frame pixel (x, y) of weight `weight` in a frame offset by (ox, oy) from the output.
  void Add(A_long x, A_long y, Pixel in, double weight, A_long ox = 0, A_long oy = 0) {
    rc_.weight = weight;
    rc_.offset_x = ox;
    rc_.offset_y = oy;
    const Pixel marker = Depth<Pixel>::Marker();
    Pixel out = marker;
    EXPECT_EQ(Depth<Pixel>::kAccumulate(&rc_, x, y, &in, &out), PF_Err_NONE);
    EXPECT_TRUE(SamePixel(out, marker)) << "accumulate wrote its out pixel";
  }

  // The output pixel (x, y) under `total_weight`; `out` starts as the output world's old pixel.
  Pixel Out(A_long x, A_long y, double total_weight, Pixel out = Depth<Pixel>::Marker()) {
    rc_.inv_total_weight = 1.0 / total_weight;
    EXPECT_EQ(Depth<Pixel>::kNormalise(&rc_, x, y, nullptr, &out), PF_Err_NONE);
    return out;
  }

  Cell& At(A_long x, A_long y) { return static_cast<Cell*>(cells_)[y * rc_.width + x]; }
  bool AllZero() const {
    const std::vector<Cell> zero(storage_.size(), Cell{});
    return std::memcmp(zero.data(), storage_.data(), storage_.size() * sizeof(Cell)) == 0;
  }

 private:
  std::vector<Cell> storage_;
  void* cells_;
  BlendRefcon rc_{};
};

template <typename Pixel>
class KernelsAllDepths : public ::testing::Test {};
using Pixels = ::testing::Types<PF_Pixel8, PF_Pixel16, PF_PixelFloat>;
TYPED_TEST_SUITE(KernelsAllDepths, Pixels);

TYPED_TEST(KernelsAllDepths, TransparentPixelAddsNothing) {
  Blend<TypeParam> blend(2, 2);
  TypeParam clear = Depth<TypeParam>::Opaque();
  clear.alpha = 0;
  blend.Add(1, 1, clear, 1.0);
  EXPECT_TRUE(blend.AllZero());
}

TYPED_TEST(KernelsAllDepths, UntouchedCellWritesZeroAlphaAndLeavesColour) {
  Blend<TypeParam> blend(2, 2);
  blend.Add(0, 0, Depth<TypeParam>::Opaque(), 1.0);
  TypeParam want = Depth<TypeParam>::Marker();
  want.alpha = 0;
  EXPECT_TRUE(PixelIs(blend.Out(1, 0, 1.0), want));
  EXPECT_TRUE(PixelIs(blend.Out(1, 1, 1.0), want));
}

TYPED_TEST(KernelsAllDepths, OpaquePixelAloneKeepsColourAndHalvesAlpha) {
  Blend<TypeParam> blend(3, 2);
  blend.Add(2, 1, Depth<TypeParam>::Opaque(), 1.0);
  EXPECT_TRUE(PixelIs(blend.Out(2, 1, 2.0), Depth<TypeParam>::OpaqueUnderTwo()));
}

// A frame pixel whose cell would lie outside the buffer is skipped, whatever the offsets (signed
// sums wrapping at 2^31 included); pixels inside land in the cell under them.
TYPED_TEST(KernelsAllDepths, PixelsOutsideTheBufferAreSkipped) {
  constexpr A_long kMax = std::numeric_limits<A_long>::max();
  constexpr A_long kMin = std::numeric_limits<A_long>::min();
  struct Case {
    A_long x, y, ox, oy;
  };
  const Case outside[] = {
      {0, 0, -1, 0},   {0, 0, 0, -1},   {3, 0, 0, 0},       {0, 2, 0, 0},       {2, 0, 1, 0},
      {0, 1, 0, 1},    {5, 5, -2, -5},  {1, 1, kMax, 0},    {1, 1, 0, kMax},    {0, 0, kMin, 0},
      {0, 0, 0, kMin}, {kMax, 0, 1, 0}, {kMax, 0, kMin, 0}, {kMax, kMax, 0, 0}, {kMax, 0, -kMax + 3, 0},
  };
  Blend<TypeParam> blend(3, 2);
  for (const Case& c : outside) {
    blend.Add(c.x, c.y, Depth<TypeParam>::Opaque(), 1.0, c.ox, c.oy);
    EXPECT_TRUE(blend.AllZero()) << "pixel (" << c.x << ", " << c.y << ") offset (" << c.ox << ", " << c.oy << ")";
  }

  struct Inside {
    A_long x, y, ox, oy, cell_x, cell_y;
  };
  const Inside inside[] = {{1, 1, -1, -1, 0, 0}, {0, 0, 2, 1, 2, 1}, {kMax, 0, -kMax + 1, 0, 1, 0}};
  for (const Inside& c : inside) {
    Blend<TypeParam> one(3, 2);
    one.Add(c.x, c.y, Depth<TypeParam>::Opaque(), 1.0, c.ox, c.oy);
    EXPECT_TRUE(PixelIs(one.Out(c.cell_x, c.cell_y, 1.0), Depth<TypeParam>::Opaque()))
        << "pixel (" << c.x << ", " << c.y << ") offset (" << c.ox << ", " << c.oy << ")";
    one.At(c.cell_x, c.cell_y) = {};
    EXPECT_TRUE(one.AllZero()) << "only the cell under the pixel is touched";
  }
}

// ---- 8-bit --------------------------------------------------------------------------------------

TEST(Kernels8, AlphaOneUnderTwoThirdsAddsNothing) {
  Blend<PF_Pixel8> blend(1, 1);
  blend.Add(0, 0, {1, 255, 255, 255}, 1.0 - 1.0 / 3.0);  // trunc(0.67) = 0
  EXPECT_TRUE(blend.AllZero());
}

TEST(Kernels8, TwoOpaqueSamplesGiveAlpha254) {
  Blend<PF_Pixel8> blend(1, 1);
  blend.Add(0, 0, {255, 200, 100, 0}, 1.0);
  blend.Add(0, 0, {255, 0, 0, 0}, 0.5);  // weighted alpha 127.5, truncated to 127
  const AccumCell8 cell = blend.At(0, 0);
  EXPECT_EQ(cell.alpha, 382);
  EXPECT_EQ(cell.red, 200);
  EXPECT_EQ(cell.green, 100);
  EXPECT_EQ(cell.blue, 0);
  EXPECT_TRUE(PixelIs(blend.Out(0, 0, 1.5), PF_Pixel8{254, 133, 66, 0}));
}

// The colour factor wa / 255 is rounded before the product: 85 * (147 / 255.0) = 48.99999999999999.
TEST(Kernels8, ColourFactorIsRoundedBeforeTheProduct) {
  Blend<PF_Pixel8> blend(1, 1);
  blend.Add(0, 0, {147, 85, 255, 0}, 1.0);
  const AccumCell8 cell = blend.At(0, 0);
  EXPECT_EQ(cell.alpha, 147);
  EXPECT_EQ(cell.red, 48);
  EXPECT_EQ(cell.green, 147);
  EXPECT_EQ(cell.blue, 0);
}

// The normalise factor 255 / s is rounded first: 25 * 10.2 = 254.99999999999997.
TEST(Kernels8, NormaliseFactorIsRoundedBeforeTheProduct) {
  Blend<PF_Pixel8> blend(1, 1);
  blend.At(0, 0) = {25, 25, 25, 0};
  EXPECT_TRUE(PixelIs(blend.Out(0, 0, 1.0), PF_Pixel8{25, 254, 254, 0}));
}

TEST(Kernels8, CellFieldsWrapModulo2To16) {
  Blend<PF_Pixel8> blend(1, 1);
  blend.At(0, 0) = {65500, 65500, 65535, 0};
  blend.Add(0, 0, {255, 255, 1, 0}, 1.0);
  const AccumCell8 cell = blend.At(0, 0);
  EXPECT_EQ(cell.alpha, (65500 + 255) % 65536);
  EXPECT_EQ(cell.red, (65500 + 255) % 65536);
  EXPECT_EQ(cell.green, 0);
}

// ---- 16-bit -------------------------------------------------------------------------------------

TEST(Kernels16, FullScaleWhiteUnderOneAndAHalf) {
  Blend<PF_Pixel16> blend(1, 1);
  blend.Add(0, 0, {32768, 32768, 32768, 32768}, 1.0);
  EXPECT_TRUE(PixelIs(blend.Out(0, 0, 1.5), PF_Pixel16{21845, 32768, 32768, 32768}));
}

// wa = trunc(32768 * (1 - 1/3)) = 21845; the factor wa / 32768 is exact, so each colour adds
// trunc(c * 21845 / 32768) of the exact quotient.
TEST(Kernels16, ColourFactorIsAnExactScaling) {
  Blend<PF_Pixel16> blend(1, 1);
  blend.Add(0, 0, {32768, 32768, 12345, 1}, 1.0 - 1.0 / 3.0);
  const AccumCell16 cell = blend.At(0, 0);
  EXPECT_EQ(cell.alpha, 21845u);
  EXPECT_EQ(cell.red, 21845u);
  EXPECT_EQ(cell.green, 12345u * 21845u / 32768u);
  EXPECT_EQ(cell.blue, 0u);
}

TEST(Kernels16, CellFieldsWrapModulo2To32) {
  Blend<PF_Pixel16> blend(1, 1);
  blend.At(0, 0) = {0xFFFFFFF0u, 0xFFFFFFFFu, 0, 0};
  blend.Add(0, 0, {32768, 32768, 0, 0}, 1.0);
  const AccumCell16 cell = blend.At(0, 0);
  EXPECT_EQ(cell.alpha, 32768u - 16u);
  EXPECT_EQ(cell.red, 32767u);
}

// ---- float --------------------------------------------------------------------------------------

TEST(KernelsF, NanAlphaTurnsEveryChannelNan) {
  Blend<PF_PixelFloat> blend(1, 1);
  blend.Add(0, 0, {1.0f, 0.5f, 0.5f, 0.5f}, 1.0);
  blend.Add(0, 0, {std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f, 0.5f}, 0.5);
  const PF_PixelFloat out = blend.Out(0, 0, 1.5);
  EXPECT_TRUE(std::isnan(out.alpha));
  EXPECT_TRUE(std::isnan(out.red));
  EXPECT_TRUE(std::isnan(out.green));
  EXPECT_TRUE(std::isnan(out.blue));
}

TEST(KernelsF, NegativeAlphaIsAccumulated) {
  Blend<PF_PixelFloat> blend(1, 1);
  blend.Add(0, 0, {-0.5f, 0.25f, 1.0f, -2.0f}, 1.0);
  const AccumCellF cell = blend.At(0, 0);
  EXPECT_EQ(cell.alpha, -0.5);
  EXPECT_EQ(cell.red, -0.125);
  EXPECT_EQ(cell.blue, 1.0);
  EXPECT_TRUE(PixelIs(blend.Out(0, 0, 2.0), PF_PixelFloat{-0.25f, 0.25f, 1.0f, -2.0f}));
}

TEST(KernelsF, NegativeZeroAlphaIsSkippedAndZeroAlphaIsWrittenPositive) {
  Blend<PF_PixelFloat> blend(1, 1);
  blend.Add(0, 0, {-0.0f, 1.0f, 1.0f, 1.0f}, 1.0);
  blend.Add(0, 0, {std::numeric_limits<float>::denorm_min(), 1.0f, 1.0f, 1.0f}, 0.0);  // wa = 0: skipped
  EXPECT_TRUE(blend.AllZero());
  const PF_PixelFloat out = blend.Out(0, 0, 1.0, {-1.0f, 0.125f, 0.25f, 0.5f});
  EXPECT_EQ(out.alpha, 0.0f);
  EXPECT_FALSE(std::signbit(out.alpha));
  EXPECT_TRUE(PixelIs(out, PF_PixelFloat{0.0f, 0.125f, 0.25f, 0.5f}));
}

// Channels are widened to double before the product, so sums keep the product's double precision.
TEST(KernelsF, ChannelsAreWidenedBeforeTheProduct) {
  const float a = 0.3f, c = 0.1f;
  ASSERT_NE(static_cast<double>(c) * static_cast<double>(a), static_cast<double>(c * a));
  Blend<PF_PixelFloat> blend(1, 1);
  blend.Add(0, 0, {a, c, c, c}, 1.0);
  blend.Add(0, 0, {a, c, c, c}, 0.5);
  const double wa0 = static_cast<double>(a), wa1 = static_cast<double>(a) * 0.5;
  const AccumCellF cell = blend.At(0, 0);
  EXPECT_EQ(cell.alpha, wa1 + wa0);
  EXPECT_EQ(cell.red, static_cast<double>(c) * wa1 + static_cast<double>(c) * wa0);
  const PF_PixelFloat out = blend.Out(0, 0, 1.5);
  EXPECT_EQ(out.alpha, static_cast<float>(cell.alpha * (1.0 / 1.5)));
  EXPECT_EQ(out.red, static_cast<float>((1.0 / cell.alpha) * cell.red));
}

// ---- the integer callbacks against the effect's arithmetic -----------------------------------------
//
// PixelArith is the effect's arithmetic one double operation at a time, with the 64-bit truncation
// and the narrow field's wrap; the callbacks take faster paths where the values allow. They must
// match it bit for bit over every 8-bit alpha and channel value, a dense sample of 16-bit values,
// and every 8-bit alpha sum.

template <typename Pixel>
typename DepthTraits<Pixel>::Cell ReferenceAccumulate(typename DepthTraits<Pixel>::Cell cell, const Pixel& in,
                                                      double weight) {
  PixelArith<Pixel>::Accumulate(cell, in, weight);
  return cell;
}

template <typename Pixel>
Pixel ReferenceNormalise(const typename DepthTraits<Pixel>::Cell& cell, double inv_total_weight, Pixel out) {
  PixelArith<Pixel>::Normalise(cell, inv_total_weight, out);
  return out;
}

// Frame weights of the driver (1, 1 - i / (k + 1)) and, past them, weights no driver sets (above 1,
// negative, huge) so that every path of the callbacks is compared.
const double kSweepWeights[] = {1.0,
                                1.0 - 1.0 / 3.0,
                                1.0 - 2.0 / 3.0,
                                0.5,
                                1.0 / 253.0,
                                252.0 / 253.0,
                                0.75,
                                1.0 - 1.0 / 127,
                                0.999999,
                                1.5,
                                257.0,
                                -0.5,
                                65537.0 / 3,
                                1e9};

// A 1 x 1 buffer holding `cell`, run through one callback.
template <typename Pixel>
typename DepthTraits<Pixel>::Cell RunAccumulate(typename DepthTraits<Pixel>::Cell cell, Pixel in, double weight) {
  void* cells = &cell;
  BlendRefcon rc{};
  rc.buffer = &cells;
  rc.width = rc.height = 1;
  rc.weight = weight;
  Pixel out = Depth<Pixel>::Marker();
  Depth<Pixel>::kAccumulate(&rc, 0, 0, &in, &out);
  return cell;
}
template <typename Pixel>
Pixel RunNormalise(typename DepthTraits<Pixel>::Cell cell, double inv_total_weight, Pixel out) {
  void* cells = &cell;
  BlendRefcon rc{};
  rc.buffer = &cells;
  rc.width = rc.height = 1;
  rc.inv_total_weight = inv_total_weight;
  Depth<Pixel>::kNormalise(&rc, 0, 0, nullptr, &out);
  return out;
}

template <typename T>
bool SameBits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Every pair (alpha a, channel c) of `values` as the pixel {a, c, top - c, c ^ mask}, accumulated onto
// each start cell under each sweep weight, against the reference: how many differ (the first five
// reported).
template <typename Pixel>
int64_t AccumulateMismatches(const std::vector<int>& values,
                             const std::vector<typename DepthTraits<Pixel>::Cell>& starts, int top, int mask) {
  using Channel = typename DepthTraits<Pixel>::Channel;
  int64_t mismatches = 0;
  for (const double weight : kSweepWeights) {
    for (const auto& start : starts) {
      for (const int a : values) {
        for (const int c : values) {
          const Pixel in{static_cast<Channel>(a), static_cast<Channel>(c), static_cast<Channel>(top - c),
                         static_cast<Channel>(c ^ mask)};
          const auto got = RunAccumulate(start, in, weight);
          const auto want = ReferenceAccumulate(start, in, weight);
          if (!SameBits(got, want) && ++mismatches <= 5)
            ADD_FAILURE() << "weight " << weight << " alpha " << a << " channel " << c << " start alpha "
                          << start.alpha;
        }
      }
    }
  }
  return mismatches;
}

TEST(Kernels8, AccumulateMatchesTheArithmeticForEveryAlphaAndChannel) {
  std::vector<int> values(256);
  for (int v = 0; v < 256; ++v) values[v] = v;
  const std::vector<AccumCell8> starts = {
      {0, 0, 0, 0}, {65535, 65535, 65535, 65535}, {65280, 65500, 65435, 1}, {12345, 54321, 32768, 65534}};
  EXPECT_EQ(AccumulateMismatches<PF_Pixel8>(values, starts, 255, 0x5A), 0);
}

TEST(Kernels16, AccumulateMatchesTheArithmeticOnADenseSample) {
  std::vector<int> values;
  for (int v = 0; v < 65536; v += 251) values.push_back(v);
  for (int v = 0; v < 65536; v += 4093) values.push_back(v + 1);
  for (int v : {1, 2, 32766, 32767, 32768, 32769, 65534, 65535}) values.push_back(v);
  const std::vector<AccumCell16> starts = {{0, 0, 0, 0},
                                           {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
                                           {0xFFFFFF00u, 0xFFFFFFF0u, 0x7FFFFFFFu, 0x80000000u}};
  EXPECT_EQ(AccumulateMismatches<PF_Pixel16>(values, starts, 65535, 0x5A5A), 0);
}

// Every alpha sum s of an 8-bit cell against colour sums on a stride and at the edges, under the
// driver's inverse total weights and ones that push the alpha product out of 32 bits or below zero.
TEST(Kernels8, NormaliseMatchesTheArithmeticForEveryAlphaSum) {
  std::vector<int> fields;
  for (int v = 0; v < 65536; v += 509) fields.push_back(v);
  for (int v : {1, 254, 255, 256, 65534, 65535}) fields.push_back(v);
  const double invs[] = {1.0 / 1.5, 1.0, 1.0 / 253.0, 1.0 / 3.0, 1e6, 4e4, -3.0};
  const PF_Pixel8 old{9, 8, 7, 6};
  int64_t mismatches = 0;
  for (const double inv : invs) {
    for (int s = 0; s < 65536; ++s) {
      for (const int c : fields) {
        const AccumCell8 cell{static_cast<uint16_t>(s), static_cast<uint16_t>(c), static_cast<uint16_t>(s),
                              static_cast<uint16_t>(65535 - c)};
        if (!SameBits(RunNormalise(cell, inv, old), ReferenceNormalise(cell, inv, old)) && ++mismatches <= 5)
          ADD_FAILURE() << "inv " << inv << " s " << s << " field " << c;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Kernels16, NormaliseMatchesTheArithmeticOnADenseSample) {
  std::vector<uint32_t> sums;
  for (uint32_t v = 0; v < 8290304u; v += 4099) sums.push_back(v);
  for (uint32_t v : {1u, 2u, 32767u, 32768u, 65535u, 65536u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) sums.push_back(v);
  std::vector<uint32_t> fields;
  for (uint32_t v = 0; v < 8290304u; v += 65521) fields.push_back(v);
  for (uint32_t v : {1u, 32768u, 65535u, 0xFFFFFFFFu}) fields.push_back(v);
  const PF_Pixel16 old{9, 8, 7, 6};
  int64_t mismatches = 0;
  for (const double inv : {1.0 / 1.5, 1.0 / 253.0}) {
    for (const uint32_t s : sums) {
      for (const uint32_t c : fields) {
        const AccumCell16 cell{s, c, s, 0xFFFFFFFFu - c};
        if (!SameBits(RunNormalise(cell, inv, old), ReferenceNormalise(cell, inv, old)) && ++mismatches <= 5)
          ADD_FAILURE() << "inv " << inv << " s " << s << " field " << c;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace zelvane
