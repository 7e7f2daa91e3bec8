// Reference renders: generated moving scenes with partial alpha, rendered through pre-render and
// render in every depth with a handful of step settings. Each frame's output is checked against a
// plain computation of the blend (the sample times and weights written here from their formulas,
// each pixel through the effect's per-pixel arithmetic), and its checksum against
// the text reference in tests/ref/blend-<scene>.txt, bit-exactly. ZELVANE_UPDATE_REFS=1 rewrites
// the references, and only from outputs that match the scalar computation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include "blend/pixel_arith.h"
#include "tests/support/blend_host.h"
#include "tests/support/blend_refs.h"

namespace zelvane_test {
namespace {

using minihost::Depth;
using minihost::FrameOptions;
using minihost::FrameResult;
using minihost::World;

constexpr A_long kStep = 2;  // the host's frame step, in the scenes' time units

struct Setting {
  A_long backward, forward;
  bool doubling;  // the layer's own step twice the host's: spacing halved, counts doubled
};
const Setting kSettings[] = {{0, 0, false}, {1, 1, false}, {2, 2, false}, {3, 1, false}, {2, 1, true}};
const A_long kTimes[] = {0, 2, 4, 6, 8, 10};  // backward samples of the first frames lie before 0
const Depth kDepths[] = {Depth::k8, Depth::k16, Depth::kFloat};

struct SceneCase {
  Scene scene;
  A_long width, height;
  // The output area asked for and where the output's union starts: an output larger than the
  // layer moves every frame by an offset within it.
  PF_LRect request, initial_union;
};

minihost::TimeBase TimeBaseFor(const Setting& s) { return {kStep, s.doubling ? 2 * kStep : kStep, 24, 0}; }

struct Rendered {
  Depth depth;
  Setting setting;
  A_long time;
  FrameResult frame;
};

std::vector<Rendered> RenderAll(const SceneCase& c, const std::shared_ptr<SceneLayer>& layer,
                                minihost::HostOptions options = {}) {
  std::vector<Rendered> out;
  for (const Setting& s : kSettings) {
    auto host = MakeHost(layer, s.backward, s.forward, options);
    host->SetTimeBase(TimeBaseFor(s));
    for (Depth depth : kDepths) {
      FrameOptions fo;
      fo.depth = depth;
      fo.request = c.request;
      fo.initial_max_result_rect = c.initial_union;
      fo.fill_output = true;
      fo.output_row_padding = 8;
      for (A_long t : kTimes) out.push_back({depth, s, t, host->RenderFrame(t, fo)});
    }
    EXPECT_TRUE(host->counters().Balanced()) << host->counters().Describe();
  }
  return out;
}

std::string Line(const Rendered& r) {
  std::ostringstream line;
  line << minihost::Name(r.depth) << ", " << r.setting.backward << ", " << r.setting.forward << ", "
       << (r.setting.doubling ? "doubling" : "plain") << ", t=" << r.time << ", ";
  if (r.frame.render_err != 0 || r.frame.output == nullptr) {
    line << "error " << r.frame.pre_render_err << "/" << r.frame.render_err;
  } else {
    line << r.frame.output->width() << "x" << r.frame.output->height() << ", "
         << Fnv1a64(r.frame.output->PackedPixels());
  }
  return line.str();
}

// ---- The blend, computed one pixel at a time through the effect's arithmetic --------------------

// The expected output world of one frame: `output` as the host lent it (marker bytes, origin and
// size) with the blend written over it.
template <typename Pixel>
World ExpectedBlend(const SceneLayer& layer, const SceneCase& c, const Setting& s, A_long t, const World& host_out) {
  World out = host_out;  // origin and size as the host gave them
  out.FillBytes(minihost::kOutputMarker);

  // The samples: time and weight, current frame first.
  const A_long n = s.doubling ? 2 * s.backward : s.backward;
  const A_long m = s.doubling ? 2 * s.forward : s.forward;
  const A_long spacing = s.doubling ? kStep / 2 : kStep;
  std::vector<std::pair<A_long, double>> samples = {{t, 1.0}};
  for (A_long i = 1; i <= n; ++i) samples.push_back({t - i * spacing, 1.0 - double(i) / double(n + 1)});
  for (A_long i = 1; i <= m; ++i) samples.push_back({t + i * spacing, 1.0 - double(i) / double(m + 1)});
  double total = 0.0;
  for (const auto& sample : samples) total += sample.second;
  const double inv = 1.0 / total;

  // Every frame covers the request within the layer.
  const PF_LRect area{std::max(c.request.left, 0), std::max(c.request.top, 0), std::min(c.request.right, c.width),
                      std::min(c.request.bottom, c.height)};
  for (A_long y = 0; y < out.height(); ++y) {
    for (A_long x = 0; x < out.width(); ++x) {
      const A_long lx = x + out.origin_x(), ly = y + out.origin_y();
      const bool covered = lx >= area.left && lx < area.right && ly >= area.top && ly < area.bottom;
      Pixel& o = out.At<Pixel>(x, y);
      if (n + m == 0) {  // copied: the input's area only
        if (covered) o = layer.At<Pixel>(lx, ly, t);
        continue;
      }
      using Arith = zelvane::PixelArith<Pixel>;
      typename Arith::Cell cell{};
      if (covered) {
        for (const auto& [time, w] : samples) Arith::Accumulate(cell, layer.At<Pixel>(lx, ly, time), w);
      }
      Arith::Normalise(cell, inv, o);
    }
  }
  return out;
}

::testing::AssertionResult MatchesScalar(const SceneLayer& layer, const SceneCase& c, const Rendered& r) {
  if (r.frame.render_err != 0 || r.frame.output == nullptr)
    return ::testing::AssertionFailure() << "not rendered: " << r.frame.pre_render_err << "/" << r.frame.render_err;
  const World& got = *r.frame.output;
  const World want = r.depth == Depth::k8    ? ExpectedBlend<PF_Pixel8>(layer, c, r.setting, r.time, got)
                     : r.depth == Depth::k16 ? ExpectedBlend<PF_Pixel16>(layer, c, r.setting, r.time, got)
                                             : ExpectedBlend<PF_PixelFloat>(layer, c, r.setting, r.time, got);
  const std::vector<uint8_t> a = got.PackedPixels(), b = want.PackedPixels();
  if (a == b) return ::testing::AssertionSuccess();
  const size_t pixel = minihost::PixelBytes(r.depth);
  size_t i = 0;
  while (a[i] == b[i]) ++i;
  const size_t at = i / pixel;
  return ::testing::AssertionFailure() << "first difference at pixel (" << at % size_t(got.width()) << ", "
                                       << at / size_t(got.width()) << "), byte " << i % pixel;
}

// ---- The scenes -------------------------------------------------------------------------------

const SceneCase kScenes[] = {
    {Scene::kDisc, 40, 24, {-3, -2, 40, 24}, {-3, -2, 0, 0}},  // output 3 left and 2 above the layer
    {Scene::kBars, 33, 17, {0, 0, 33, 17}, {}},
    {Scene::kNoise, 16, 12, {2, 1, 14, 12}, {}},  // a part of the layer
};

void PrintTo(const SceneCase& c, std::ostream* os) { *os << Name(c.scene); }

class ReferenceRenders : public ::testing::TestWithParam<SceneCase> {
 protected:
  std::shared_ptr<SceneLayer> layer() const {
    const SceneCase& c = GetParam();
    return std::make_shared<SceneLayer>(c.scene, c.width, c.height);
  }
};

TEST_P(ReferenceRenders, EveryFrameMatchesTheScalarBlend) {
  const auto scene = layer();
  for (const Rendered& r : RenderAll(GetParam(), scene)) EXPECT_TRUE(MatchesScalar(*scene, GetParam(), r)) << Line(r);
}

TEST_P(ReferenceRenders, ChecksumsMatchTheReference) {
  const auto scene = layer();
  const std::vector<Rendered> all = RenderAll(GetParam(), scene);
  std::vector<std::string> lines = {std::string("# ") + Name(GetParam().scene) +
                                    ": depth, backward, forward, plain|doubling, time, output size, fnv1a-64"};
  bool scalar_ok = true;
  for (const Rendered& r : all) {
    lines.push_back(Line(r));
    if (UpdatingReferences() && !MatchesScalar(*scene, GetParam(), r)) scalar_ok = false;
  }
  ASSERT_TRUE(scalar_ok) << "not writing references from outputs that differ from the scalar blend";
  EXPECT_TRUE(MatchesReference(std::string("blend-") + Name(GetParam().scene), lines));
}

// The same frames, iterated on the caller alone and split across many threads in small pieces,
// and rendered from several threads at once, give the same bytes.
TEST_P(ReferenceRenders, SameBytesOnOneThreadAndMany) {
  const auto scene = layer();
  const std::vector<Rendered> one = RenderAll(GetParam(), scene, {1, 0, false});
  const std::vector<Rendered> many = RenderAll(GetParam(), scene, {8, 1, false});
  ASSERT_EQ(one.size(), many.size());
  for (size_t i = 0; i < one.size(); ++i) {
    ASSERT_NE(one[i].frame.output, nullptr) << Line(one[i]);
    ASSERT_NE(many[i].frame.output, nullptr) << Line(many[i]);
    EXPECT_EQ(one[i].frame.output->PackedPixels(), many[i].frame.output->PackedPixels()) << Line(one[i]);
  }

  const Setting s = {2, 2, false};
  auto host = MakeHost(scene, s.backward, s.forward, {4, 1, false});
  host->SetTimeBase(TimeBaseFor(s));
  std::vector<std::vector<uint8_t>> alone, together(std::size(kTimes));
  FrameOptions fo;
  fo.depth = Depth::kFloat;
  for (A_long t : kTimes) alone.push_back(host->RenderFrame(t, fo).output->PackedPixels());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(kTimes); ++i)
    threads.emplace_back([&, i] { together[i] = host->RenderFrame(kTimes[i], fo).output->PackedPixels(); });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(alone, together);
  EXPECT_TRUE(host->counters().Balanced()) << host->counters().Describe();
}

INSTANTIATE_TEST_SUITE_P(Scenes, ReferenceRenders, ::testing::ValuesIn(kScenes),
                         [](const auto& p) { return std::string(Name(p.param.scene)); });

}  // namespace
}  // namespace zelvane_test
