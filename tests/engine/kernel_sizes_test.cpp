// Every instruction set's kernels against the module file driven through the host runtime, byte for
// byte, at the sizes where vector code goes wrong: one pixel, odd widths, widths just below and
// above each set's vector and group sizes (4, 16, 32, 64 pixels), rows and strides that start
// anywhere (row padding of a few bytes on frames and output), frames lent away from their place so
// that every group of a row meets a plane's first or last pixel. A set the CPU lacks is skipped by
// name.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "tests/support/blend_host.h"
#include "tests/support/scene_layer.h"

namespace zelvane_test {
namespace {

using minihost::Depth;
using minihost::World;

uint32_t Mix(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return Hash(Hash(a, b, c), d, 0x9E3779B9u); }

// Pixels hashed from (layer x, y, time, channel), often the values where the 8-bit arithmetic
// rounds differently from exact quotients; frames lent with `padding` bytes after each row.
class PickedLayer : public minihost::LayerSource {
 public:
  PickedLayer(A_long width, A_long height, A_long padding) : width_(width), height_(height), padding_(padding) {}
  PF_LRect Bounds() const override { return {0, 0, width_, height_}; }

  std::shared_ptr<const World> Frame(const minihost::FrameRequest& r) override {
    auto world = std::make_shared<World>(r.depth, r.area.right - r.area.left, r.area.bottom - r.area.top, padding_);
    for (A_long y = 0; y < world->height(); ++y) {
      for (A_long x = 0; x < world->width(); ++x) {
        uint32_t h[4];
        for (uint32_t c = 0; c < 4; ++c) {
          h[c] = Mix(static_cast<uint32_t>(r.area.left + x), static_cast<uint32_t>(r.area.top + y),
                     static_cast<uint32_t>(r.time), c);
        }
        switch (r.depth) {
          case Depth::k8: {
            const uint8_t alphas[] = {0, 1, 147, 155, 171, 187, 195, 255, 255};
            const uint8_t colours[] = {0, 51, 75, 85, 102, 150, 153, 165, 170, 204, 255};
            auto colour = [&](uint32_t v) { return (v & 1) ? colours[(v >> 8) % 11] : uint8_t(v >> 16); };
            world->At<PF_Pixel8>(x, y) = {(h[0] & 1) ? alphas[(h[0] >> 8) % 9] : uint8_t(h[0] >> 16), colour(h[1]),
                                          colour(h[2]), colour(h[3])};
            break;
          }
          case Depth::k16: {
            auto level = [](uint32_t v) { return (v & 3) == 0 ? uint16_t(v >> 16) : uint16_t((v >> 8) % 32769); };
            world->At<PF_Pixel16>(x, y) = {(h[0] & 7) == 0 ? uint16_t(32768) : level(h[0]), level(h[1]), level(h[2]),
                                           level(h[3])};
            break;
          }
          case Depth::kFloat: {
            auto value = [](uint32_t v) { return float(v >> 8) / float(1u << 23) - 0.25f; };
            world->At<PF_PixelFloat>(x, y) = {(h[0] & 7) == 0 ? 0.0f : float(h[0] >> 8) / float(1u << 24), value(h[1]),
                                              value(h[2]), value(h[3])};
            break;
          }
        }
      }
    }
    return world;
  }

 private:
  A_long width_, height_, padding_;
};

struct SizeCase {
  A_long width, height;
  A_long backward, forward;
  A_long frame_padding, output_padding;  // bytes after each row: rows start anywhere modulo 64
  A_long shift_x;                        // frames lent this far to the right of their place
};

// Widths around 4 (SSE2), 16 (AVX2 8-bit, AVX-512 float), 32 (AVX-512 16-bit), 64 (AVX-512 8-bit)
// and 128; steps whose weights take every 8-bit mode (10 steps: alphas that a multiplier puts one
// too high).
std::vector<SizeCase> Cases() {
  const A_long widths[] = {1, 2, 3, 4, 5, 7, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 97, 127, 128, 129, 191, 257};
  const A_long paddings[] = {0, 4, 12, 20, 36, 60};
  std::vector<SizeCase> cases;
  int k = 0;
  for (A_long w : widths) {
    const A_long steps = k % 3 == 0 ? 10 : k % 3 == 1 ? 2 : 1;
    cases.push_back({w, 1 + k % 3, steps, k % 2 == 0 ? steps - 1 : 3, paddings[k % 6], paddings[(k + 3) % 6],
                     k % 4 == 1 ? 0 : A_long(1 + k % 5)});
    ++k;
  }
  cases.push_back({33, 2, 0, 0, 4, 12, 3});  // no steps: the current frame copied, shifted off the left edge
  return cases;
}

std::string Describe(const SizeCase& c, Depth depth) {
  std::ostringstream s;
  s << minihost::Name(depth) << ", " << c.width << "x" << c.height << ", steps " << c.backward << "/" << c.forward
    << ", frame row padding " << c.frame_padding << ", output row padding " << c.output_padding << ", shift "
    << c.shift_x;
  return s.str();
}

class EngineSizes : public ::testing::TestWithParam<engine::Isa> {
 protected:
  void SetUp() override {
    if (!engine::Supported(GetParam())) {
      GTEST_SKIP() << "instruction set " << engine::Name(GetParam()) << " is not on this machine";
    }
  }
};

// The module's bytes for one case. Filled: the module's output and the engine's start as the same
// marker bytes (what a blend leaves as it was shows). Unfilled: the module renders into the zeroed
// output the host lends, and the engine into an output of marker bytes that it is told holds nothing.
void ExpectModuleBytes(const engine::Engine& blend, const SizeCase& c, Depth depth, bool unfilled) {
  SCOPED_TRACE(Describe(c, depth) + (unfilled ? ", unfilled output" : ""));
  auto layer = std::make_shared<PickedLayer>(c.width, c.height, c.frame_padding);
  minihost::HostOptions options;
  options.iterate_threads = 1;
  options.record_calls = false;
  auto host = MakeHost(layer, c.backward, c.forward, options);
  host->SetTimeBase({2, 2, 24, 0});
  minihost::FrameOptions fo;
  fo.depth = depth;
  fo.fill_output = !unfilled;
  fo.output_row_padding = c.output_padding;
  fo.lent_origin_shift_x = c.shift_x;
  const A_long t = 20;
  const minihost::FrameResult ref = host->RenderFrame(t, fo);
  ASSERT_EQ(ref.render_err, PF_Err_NONE);
  ASSERT_NE(ref.output, nullptr);

  const minihost::PreRenderResult pre = host->PreRender(t, fo, nullptr);
  engine::FetchFrame plain = engine::FetchFromLayer(layer, depth);
  const A_long shift = c.shift_x;
  engine::PlannedFrame planned;
  ASSERT_EQ(engine::PlanFrame(
                pre,
                [&](const minihost::LayerCheckoutRequest& r) {
                  engine::LentFrame lent = plain(r);
                  lent.origin_x += shift;
                  return lent;
                },
                &planned),
            engine::Status::kOk);
  World out(depth, pre.result_rect.right - pre.result_rect.left, pre.result_rect.bottom - pre.result_rect.top,
            c.output_padding);
  out.FillBytes(minihost::kOutputMarker);
  ASSERT_EQ(blend.BlendGroup({engine::BlendJob{&planned.samples, &out, unfilled}}), engine::Status::kOk);
  const std::vector<uint8_t> want = ref.output->PackedPixels(), got = out.PackedPixels();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(+got[i], +want[i]) << "pixel " << i / minihost::PixelBytes(depth) << ", byte "
                                 << i % minihost::PixelBytes(depth);
  }
}

TEST_P(EngineSizes, SameBytesAsTheModuleAtEveryEdgeOfTheVectors) {
  const engine::Engine blend(GetParam());
  for (const SizeCase& c : Cases()) {
    for (Depth depth : {Depth::k8, Depth::k16, Depth::kFloat}) {
      for (bool unfilled : {false, true}) {
        ExpectModuleBytes(blend, c, depth, unfilled);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The 16-bit kernels add (c x wa) >> 15 for trunc(c x (wa / 32768)) with weights in [0, 1]: wa / 32768
// is an exact scaling and c x wa < 2^32 is exact in double, so the product is exact and its
// truncation the shift. (Checked over all 2^32 pairs once; here every weighted alpha against a
// spread of channels and the ends.)
TEST(EngineArithmetic16, ColourTermIsTheShiftedProduct) {
  std::vector<uint32_t> channels = {0, 1, 2, 32767, 32768, 32769, 65534, 65535};
  for (uint32_t c = 3; c < 65535; c += 251) channels.push_back(c);
  int64_t wrong = 0;
  for (uint32_t wa = 0; wa < 65536; ++wa) {
    const double f = static_cast<double>(wa) / 32768.0;
    for (uint32_t c : channels) {
      const auto term = static_cast<uint32_t>(static_cast<int64_t>(static_cast<double>(c) * f));
      wrong += term != ((c * wa) >> 15) ? 1 : 0;
    }
  }
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(EverySet, EngineSizes,
                         ::testing::Values(engine::Isa::kScalar, engine::Isa::kSse2, engine::Isa::kAvx2,
                                           engine::Isa::kAvx512),
                         [](const ::testing::TestParamInfo<engine::Isa>& set) {
                           return std::string(engine::Name(set.param));
                         });

}  // namespace
}  // namespace zelvane_test
