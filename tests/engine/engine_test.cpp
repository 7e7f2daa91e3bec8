// The blend engine against the module, byte for byte, on every instruction set it dispatches to:
// the module file driven through the host runtime renders a frame of random pixels; the engine,
// fed the frames of that frame's own pre-render, must write the same bytes. Cases are drawn from a
// fixed seed (printed with every failure): every depth, step counts 0-126 with and without doubling,
// opaque, transparent and partly transparent pixels, frames missing or outside the footage, frames
// lent smaller and away from their place, and float alpha that is NaN, negative or -0. Integer cells
// that wrap need weights no step count gives: those are checked against the module's own kernels,
// compiled here from its header and run through the host runtime's iterate.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "blend/accumulate.h"
#include "engine/engine.h"
#include "engine/kernel.h"
#include "sampling/pre_render_data.h"
#include "tests/support/blend_host.h"
#include "tests/support/scene_layer.h"

namespace zelvane_test {
namespace {

using minihost::Depth;
using minihost::World;

constexpr uint32_t kSeed = 20261224;
const Depth kDepths[] = {Depth::k8, Depth::k16, Depth::kFloat};

uint32_t Hash(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return zelvane_test::Hash(zelvane_test::Hash(a, b, c), d, 0x27D4EB2Fu);
}

enum class AlphaMix { kOpaque, kTransparent, kPartial, kSpecial };
const char* Name(AlphaMix a) {
  switch (a) {
    case AlphaMix::kOpaque:
      return "opaque";
    case AlphaMix::kTransparent:
      return "transparent";
    case AlphaMix::kPartial:
      return "partial";
    case AlphaMix::kSpecial:
      return "special";
  }
  return "?";
}

// Every pixel a hash of (layer x, layer y, time, seed); transparent outside the footage's times.
class RandomLayer : public minihost::LayerSource {
 public:
  RandomLayer(A_long width, A_long height, AlphaMix mix, uint32_t seed, A_long first, A_long last)
      : width_(width), height_(height), mix_(mix), seed_(seed), first_(first), last_(last) {}

  PF_LRect Bounds() const override { return {0, 0, width_, height_}; }

  std::shared_ptr<const World> Frame(const minihost::FrameRequest& r) override {
    auto world = std::make_shared<World>(r.depth, r.area.right - r.area.left, r.area.bottom - r.area.top,
                                         static_cast<A_long>(Hash(r.area.left, r.area.top, seed_, 7) % 3) * 16);
    if (r.time < first_ || r.time > last_) return world;  // outside the footage: transparent
    for (A_long y = 0; y < world->height(); ++y) {
      for (A_long x = 0; x < world->width(); ++x) {
        const uint32_t lx = static_cast<uint32_t>(r.area.left + x), ly = static_cast<uint32_t>(r.area.top + y);
        const uint32_t t = static_cast<uint32_t>(r.time);
        const uint32_t h[4] = {Hash(lx, ly, t, seed_), Hash(lx, ly, t, seed_ + 1), Hash(lx, ly, t, seed_ + 2),
                               Hash(lx, ly, t, seed_ + 3)};
        switch (r.depth) {
          case Depth::k8:
            world->At<PF_Pixel8>(x, y) = {Alpha8(h[0]), Colour8(h[1]), Colour8(h[2]), Colour8(h[3])};
            break;
          case Depth::k16:
            world->At<PF_Pixel16>(x, y) = {Alpha16(h[0]), Colour16(h[1]), Colour16(h[2]), Colour16(h[3])};
            break;
          case Depth::kFloat:
            world->At<PF_PixelFloat>(x, y) = {AlphaF(h[0]), ColourF(h[1]), ColourF(h[2]), ColourF(h[3])};
            break;
        }
      }
    }
    return world;
  }

 private:
  uint8_t Alpha8(uint32_t h) const {
    if (mix_ == AlphaMix::kOpaque) return 255;
    if (mix_ == AlphaMix::kTransparent) return 0;
    // Among them the weighted alphas whose colour factor rounds some products down.
    const uint8_t pick[] = {0, 1, 2, 127, 147, 155, 171, 187, 195, 254, 255};
    return (h & 8) ? uint8_t(h >> 8) : pick[(h >> 4) % 11];
  }
  // Often a channel whose product with one of those weighted alphas is a multiple of 255.
  static uint8_t Colour8(uint32_t h) {
    const uint8_t pick[] = {51, 75, 85, 102, 150, 153, 165, 170, 204};
    return (h & 3) == 0 ? pick[(h >> 8) % 9] : uint8_t(h >> 16);
  }
  uint16_t Alpha16(uint32_t h) const {
    if (mix_ == AlphaMix::kOpaque) return 32768;
    if (mix_ == AlphaMix::kTransparent) return 0;
    const uint16_t pick[] = {0, 1, 2, 16384, 32767, 32768};
    return (h & 8) ? uint16_t((h >> 8) % 32769) : pick[(h >> 4) % 6];
  }
  static uint16_t Colour16(uint32_t h) { return (h & 1) ? uint16_t(h >> 16) : uint16_t((h >> 8) % 32769); }
  float AlphaF(uint32_t h) const {
    if (mix_ == AlphaMix::kOpaque) return 1.0f;
    if (mix_ == AlphaMix::kTransparent) return 0.0f;
    if (mix_ == AlphaMix::kSpecial && (h & 0x30) == 0) {
      const float special[] = {std::numeric_limits<float>::quiet_NaN(), -0.0f, -0.25f, -1e-30f, 1.5f, 1e-40f};
      return special[(h >> 8) % 6];
    }
    return (h & 8) ? float(h >> 8) / float(1u << 24) : ((h >> 4) & 1 ? 1.0f : 0.0f);
  }
  float ColourF(uint32_t h) const {
    if (mix_ == AlphaMix::kSpecial && (h & 0x3F) == 0) return std::numeric_limits<float>::quiet_NaN();
    return float(h >> 8) / float(1u << 23) - 0.5f;
  }

  A_long width_, height_;
  AlphaMix mix_;
  uint32_t seed_;
  A_long first_, last_;
};

struct Case {
  Depth depth;
  A_long backward, forward;
  bool doubling;
  AlphaMix mix;
  A_long width, height;
  std::optional<PF_LRect> request;
  std::optional<PF_LRect> lent_area;
  A_long shift_x = 0, shift_y = 0;
  A_long time, first, last;
  std::set<A_long> missing;    // checkout ids lent without a world
  std::set<A_long> no_pixels;  // checkout ids lent as a world without pixels
  bool fill_output;
  A_long padding;
  uint32_t seed;
};

std::string Describe(const Case& c) {
  std::ostringstream s;
  s << "seed " << kSeed << " case seed " << c.seed << ": " << minihost::Name(c.depth) << ", " << c.backward << "/"
    << c.forward << (c.doubling ? " doubled" : "") << ", " << Name(c.mix) << ", layer " << c.width << "x" << c.height
    << ", t=" << c.time << " footage " << c.first << ".." << c.last;
  if (c.request)
    s << ", request " << c.request->left << "," << c.request->top << "," << c.request->right << ","
      << c.request->bottom;
  if (c.lent_area)
    s << ", lent " << c.lent_area->left << "," << c.lent_area->top << "," << c.lent_area->right << ","
      << c.lent_area->bottom << " shifted " << c.shift_x << "," << c.shift_y;
  s << ", missing";
  for (A_long id : c.missing) s << " " << id;
  s << ", without pixels";
  for (A_long id : c.no_pixels) s << " " << id;
  return s.str();
}

std::vector<Case> MakeCases() {
  std::mt19937 rng(kSeed);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::pair<A_long, A_long> fixed[] = {{0, 0}, {0, 1}, {0, 5},   {4, 0},   {1, 0},   {126, 126},
                                             {1, 1}, {2, 2}, {126, 0}, {0, 126}, {10, 10}, {3, 17}};
  std::vector<Case> cases;
  for (int k = 0; k < 72; ++k) {
    Case c{};
    c.seed = static_cast<uint32_t>(rng());
    c.depth = kDepths[k % 3];
    if (k / 3 < static_cast<int>(std::size(fixed))) {
      std::tie(c.backward, c.forward) = fixed[k / 3];
    } else {
      c.backward = uniform(0, 126) >> uniform(0, 5);
      c.forward = uniform(0, 126) >> uniform(0, 5);
    }
    c.doubling = (k / 3) % 2 == 1;
    c.mix = static_cast<AlphaMix>(uniform(0, 7) < 4 ? 2 : uniform(0, 3));
    if (c.depth == Depth::kFloat && uniform(0, 1) == 0) c.mix = AlphaMix::kSpecial;
    c.width = uniform(1, 47);
    c.height = uniform(1, 11);
    switch (uniform(0, 3)) {
      case 0:
        break;
      case 1:  // an output larger than the layer
        c.request = PF_LRect{-uniform(0, 3), -uniform(0, 3), c.width + uniform(0, 3), c.height + uniform(0, 3)};
        break;
      case 2:  // a part of it
        c.request = PF_LRect{uniform(0, c.width / 2), uniform(0, c.height / 2), c.width, c.height};
        break;
      case 3:
        c.request = PF_LRect{uniform(-2, 2), uniform(-2, 2), uniform(1, c.width + 2), uniform(1, c.height + 2)};
        break;
    }
    if (uniform(0, 3) == 0) {  // frames lent smaller than asked and away from their place
      c.lent_area =
          PF_LRect{uniform(0, c.width / 2), uniform(0, c.height / 2), uniform(1, c.width), uniform(1, c.height)};
      c.shift_x = uniform(-3, 3);
      c.shift_y = uniform(-3, 3);
    }
    c.time = uniform(0, 40);
    c.first = uniform(0, 1) ? -1000 : c.time - uniform(0, 8);
    c.last = uniform(0, 1) ? 1000 : c.time + uniform(0, 8);
    const A_long n = c.doubling ? 2 * c.backward : c.backward, m = c.doubling ? 2 * c.forward : c.forward;
    for (int j = uniform(0, 3); j > 0; --j) {
      const int side = uniform(0, 2);
      const A_long id = side == 0   ? 0
                        : side == 1 ? (n > 0 ? 1000 + uniform(1, n) : 0)
                                    : (m > 0 ? 2000 + uniform(1, m) : 0);
      (uniform(0, 1) ? c.missing : c.no_pixels).insert(id);
    }
    c.fill_output = uniform(0, 1) == 1;
    c.padding = uniform(0, 2) * 8;
    cases.push_back(c);
  }
  return cases;
}

// Lends what the host runtime lends for the case: the same areas, origins and missing frames.
engine::FetchFrame CaseFetch(const Case& c, std::shared_ptr<minihost::LayerSource> layer) {
  engine::FetchFrame plain = engine::FetchFromLayer(layer, c.depth);
  return [c, layer, plain](const minihost::LayerCheckoutRequest& r) -> engine::LentFrame {
    if (c.missing.count(r.id) != 0 || c.no_pixels.count(r.id) != 0) return {};
    if (!c.lent_area && c.shift_x == 0 && c.shift_y == 0) return plain(r);
    minihost::LayerCheckoutRequest moved = r;
    if (c.lent_area) moved.rect = *c.lent_area;
    engine::LentFrame lent = plain(moved);
    lent.origin_x = static_cast<A_long>(static_cast<uint32_t>(lent.origin_x) + static_cast<uint32_t>(c.shift_x));
    lent.origin_y = static_cast<A_long>(static_cast<uint32_t>(lent.origin_y) + static_cast<uint32_t>(c.shift_y));
    return lent;
  };
}

std::vector<engine::Isa> IsasToTest() {
  std::vector<engine::Isa> isas;
  for (engine::Isa isa : {engine::Isa::kScalar, engine::Isa::kSse2, engine::Isa::kAvx2, engine::Isa::kAvx512}) {
    if (engine::Supported(isa)) {
      isas.push_back(isa);
    } else {
      std::cout << "[ SKIPPED  ] instruction set " << engine::Name(isa) << ": not on this machine\n";
    }
  }
  return isas;
}

// A parallel-for over a few threads, each claiming tasks in turn.
void ThreeThreads(int tasks, const std::function<void(int)>& body) {
  std::atomic<int> next{0};
  auto worker = [&] {
    for (int t = next++; t < tasks; t = next++) body(t);
  };
  std::thread a(worker), b(worker);
  worker();
  a.join();
  b.join();
}

std::string FirstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, Depth depth) {
  const size_t px = minihost::PixelBytes(depth);
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (got[i] != want[i]) {
      std::ostringstream s;
      s << "first difference at pixel " << i / px << " byte " << i % px << ": got " << +got[i] << ", want " << +want[i];
      return s.str();
    }
  }
  return got.size() == want.size() ? "none" : "sizes differ";
}

class EngineAgainstModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { isas_ = IsasToTest(); }
  static std::vector<engine::Isa> isas_;
};
std::vector<engine::Isa> EngineAgainstModule::isas_;

TEST_F(EngineAgainstModule, SameBytesOnRandomFramesAndWindows) {
  int compared = 0;
  for (const Case& c : MakeCases()) {
    SCOPED_TRACE(Describe(c));
    auto layer = std::make_shared<RandomLayer>(c.width, c.height, c.mix, c.seed, c.first, c.last);
    minihost::HostOptions options;
    options.iterate_threads = 1;
    options.record_calls = false;
    auto host = MakeHost(layer, c.backward, c.forward, options);
    host->SetTimeBase({2, c.doubling ? 4 : 2, 24, 0});
    std::vector<minihost::Fault> faults;
    for (A_long id : c.missing) {
      faults.push_back({minihost::HostCall::CheckoutLayerPixels, minihost::Fault::Kind::kNull, 0, 0, "", id});
    }
    for (A_long id : c.no_pixels) {
      faults.push_back({minihost::HostCall::CheckoutLayerPixels, minihost::Fault::Kind::kNoPixels, 0, 0, "", id});
    }
    host->SetFaults(faults);
    minihost::FrameOptions fo;
    fo.depth = c.depth;
    fo.request = c.request;
    fo.lent_area = c.lent_area;
    fo.lent_origin_shift_x = c.shift_x;
    fo.lent_origin_shift_y = c.shift_y;
    fo.fill_output = c.fill_output;
    fo.output_row_padding = c.padding;
    const minihost::FrameResult ref = host->RenderFrame(c.time, fo);
    ASSERT_EQ(ref.pre_render_err, PF_Err_NONE);
    ASSERT_EQ(ref.render_err, PF_Err_NONE);
    if (ref.output == nullptr) continue;  // an empty output area: nothing to compare

    const minihost::PreRenderResult pre = host->PreRender(c.time, fo, nullptr);
    engine::PlannedFrame planned;
    ASSERT_EQ(engine::PlanFrame(pre, CaseFetch(c, layer), &planned), engine::Status::kOk);
    const A_long n = c.doubling ? 2 * c.backward : c.backward, m = c.doubling ? 2 * c.forward : c.forward;
    ASSERT_EQ(planned.samples.backward, n);
    ASSERT_EQ(planned.samples.forward, m);
    const std::vector<uint8_t> want = ref.output->PackedPixels();
    for (engine::Isa isa : isas_) {
      const engine::Engine blend(isa);
      for (bool threads : {false, true}) {
        World out(c.depth, pre.result_rect.right - pre.result_rect.left, pre.result_rect.bottom - pre.result_rect.top,
                  c.padding);
        if (c.fill_output) out.FillBytes(minihost::kOutputMarker);
        ASSERT_EQ(blend.Blend(planned.samples, out, threads ? engine::ParallelFor(ThreeThreads) : nullptr),
                  engine::Status::kOk);
        const std::vector<uint8_t> got = out.PackedPixels();
        ASSERT_TRUE(got == want) << engine::Name(isa) << (threads ? ", three threads" : "") << ": "
                                 << FirstDifference(got, want, c.depth);
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 100);
}

// Consecutive outputs of a wide window blended as one group: each output still the module's. The
// group splits the width into strips of at least 64 columns, sized from the core's L2: frames
// narrower than a strip, one of 64 columns and just over one (the widest float windows where the L2
// is 512 KB or not known), and a row wide enough for several strips and a short last one anywhere.
TEST_F(EngineAgainstModule, GroupOfConsecutiveOutputsGivesEachOutputsBytes) {
  struct Size {
    A_long width, height, steps;  // steps on each side
  };
  const Size sizes[] = {{150, 3, 40}, {32, 24, 8},  {1, 1, 126}, {2, 1, 126},   {63, 1, 126},
                        {64, 1, 126}, {65, 1, 126}, {65, 2, 40}, {1600, 1, 126}};
  for (const Size& size : sizes) {
    for (Depth depth : kDepths) {
      SCOPED_TRACE(std::string("seed ") + std::to_string(kSeed) + ", " + minihost::Name(depth) + ", " +
                   std::to_string(size.width) + "x" + std::to_string(size.height) + ", steps " +
                   std::to_string(size.steps));
      auto layer = std::make_shared<RandomLayer>(size.width, size.height, AlphaMix::kPartial, kSeed, -1000, 1000);
      minihost::HostOptions options;
      options.iterate_threads = 1;
      options.record_calls = false;
      auto host = MakeHost(layer, size.steps, size.steps, options);
      host->SetTimeBase({2, 2, 24, 0});
      minihost::FrameOptions fo;
      fo.depth = depth;
      std::vector<engine::PlannedFrame> planned(5);
      std::vector<std::vector<uint8_t>> want;
      std::vector<World> outs;
      for (size_t k = 0; k < planned.size(); ++k) {
        const A_long t = 2 * static_cast<A_long>(k);
        want.push_back(host->RenderFrame(t, fo).output->PackedPixels());
        ASSERT_EQ(engine::PlanFrame(host->PreRender(t, fo, nullptr), engine::FetchFromLayer(layer, depth), &planned[k]),
                  engine::Status::kOk);
        outs.emplace_back(depth, size.width, size.height);
      }
      for (engine::Isa isa : isas_) {
        const engine::Engine blend(isa);
        std::vector<engine::BlendJob> jobs;
        for (size_t k = 0; k < planned.size(); ++k) {
          outs[k].Clear();
          jobs.push_back({&planned[k].samples, &outs[k]});
        }
        ASSERT_EQ(blend.BlendGroup(jobs, ThreeThreads), engine::Status::kOk);
        for (size_t k = 0; k < planned.size(); ++k) {
          const std::vector<uint8_t> got = outs[k].PackedPixels();
          ASSERT_TRUE(got == want[k]) << engine::Name(isa) << ", output " << k << ": "
                                      << FirstDifference(got, want[k], depth);
        }
      }
    }
  }
}

// The plan the engine accepts is the effect's: ids 0, 1001..1000+n, 2001..2000+m in that order,
// the same counts in the pre-render data (the effect's layout), at most the effect's most steps a
// side. Anything else is refused before a frame is fetched.
TEST(EnginePlan, OnlyTheEffectsPlanIsAccepted) {
  struct PlanCase {
    const char* what;
    PF_Err err;
    bool has_data;
    size_t data_bytes;  // 0: the whole step counts
    A_long n, m;        // the step counts stored
    std::vector<A_long> ids;
    engine::Status want;
  };
  std::vector<A_long> widest = {zelvane::CHECKOUT_CURRENT};
  for (A_long i = 1; i <= zelvane::MAX_STEPS_PER_SIDE + 1; ++i) widest.push_back(zelvane::CHECKOUT_BACKWARD_BASE + i);
  const PlanCase cases[] = {
      {"the copy", 0, true, 0, 0, 0, {0}, engine::Status::kOk},
      {"one each side", 0, true, 0, 1, 1, {0, 1001, 2001}, engine::Status::kOk},
      {"forward only", 0, true, 0, 0, 2, {0, 2001, 2002}, engine::Status::kOk},
      {"a failed pre-render", PF_Err_OUT_OF_MEMORY, true, 0, 1, 1, {0, 1001, 2001}, engine::Status::kBadPlan},
      {"no pre-render data", 0, false, 0, 1, 1, {0, 1001, 2001}, engine::Status::kNoPreRenderData},
      {"data too short for the counts", 0, true, 4, 1, 0, {0, 1001}, engine::Status::kBadPlan},
      {"counts that disagree", 0, true, 0, 2, 1, {0, 1001, 2001}, engine::Status::kBadPlan},
      {"no current frame", 0, true, 0, 1, 0, {1001}, engine::Status::kBadPlan},
      {"a step missing", 0, true, 0, 2, 0, {0, 1002}, engine::Status::kBadPlan},
      {"forward before backward", 0, true, 0, 1, 1, {0, 2001, 1001}, engine::Status::kBadPlan},
      {"an id of no side", 0, true, 0, 0, 0, {0, 3001}, engine::Status::kBadPlan},
      {"more steps than a side has", 0, true, 0, zelvane::MAX_STEPS_PER_SIDE + 1, 0, widest, engine::Status::kBadPlan},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    minihost::PreRenderResult pre;
    pre.err = c.err;
    pre.result_rect = {0, 0, 4, 2};
    pre.has_pre_render_data = c.has_data;
    if (c.has_data) {
      const zelvane::StepCounts counts{c.n, c.m};
      pre.pre_render_data.resize(sizeof counts);
      std::memcpy(pre.pre_render_data.data(), &counts, sizeof counts);
      if (c.data_bytes != 0) pre.pre_render_data.resize(c.data_bytes);
    }
    for (A_long id : c.ids) {
      minihost::LayerCheckoutRequest r;
      r.id = id;
      r.rect = pre.result_rect;
      pre.checkouts.push_back(r);
    }
    int fetched = 0;
    engine::PlannedFrame planned;
    const engine::Status got = engine::PlanFrame(
        pre,
        [&](const minihost::LayerCheckoutRequest&) {
          ++fetched;
          return engine::LentFrame{};
        },
        &planned);
    EXPECT_EQ(got, c.want) << engine::Describe(got);
    EXPECT_EQ(fetched, c.want == engine::Status::kOk ? static_cast<int>(c.ids.size()) : 0);
  }
}

// An engine's instruction set is its own, fixed when it is made: by default the best one, or the one
// ZELVANE_ENGINE_ISA names when the CPU has it; explicit sets are kept whatever the variable says.
TEST(EngineIsa, TheEnvironmentChoosesTheDefaultSetOnly) {
  const char* saved = std::getenv("ZELVANE_ENGINE_ISA");
  const std::string kept = saved != nullptr ? saved : "";
  const engine::Isa best = engine::BestIsa();
  const engine::Isa avx2 = engine::Supported(engine::Isa::kAvx2) ? engine::Isa::kAvx2 : best;
  const engine::Isa avx512 = engine::Supported(engine::Isa::kAvx512) ? engine::Isa::kAvx512 : best;
  const std::pair<const char*, engine::Isa> cases[] = {
      {nullptr, best},
      {"scalar", engine::Isa::kScalar},
      {"sse2", engine::Isa::kSse2},
      {"avx2", avx2},
      {"avx512", avx512},
      {"AVX2", best},
      {"", best},
      {"neon", best},
  };
  for (const auto& [value, want] : cases) {
    if (value == nullptr) {
      unsetenv("ZELVANE_ENGINE_ISA");
    } else {
      setenv("ZELVANE_ENGINE_ISA", value, 1);
    }
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    EXPECT_EQ(engine::DefaultIsa(), want);
    EXPECT_EQ(engine::Engine().isa(), want);
    EXPECT_EQ(engine::Engine(engine::Isa::kSse2).isa(), engine::Isa::kSse2);
  }
  if (saved != nullptr) {
    setenv("ZELVANE_ENGINE_ISA", kept.c_str(), 1);
  } else {
    unsetenv("ZELVANE_ENGINE_ISA");
  }
}

// The AVX2 kernels form the 8-bit colour factor wa / 255 without a division: q0 = wa x RN(1/255),
// the residual wa - 255 q0 by FMA, one correction. That is the correctly rounded quotient for
// every weighted alpha the weights allow (|wa| <= 255 x 1024), and beyond.
TEST(EngineArithmetic, CorrectedProductIsTheQuotientBy255) {
  const double c = 1.0 / 255.0;
  int64_t wrong = 0;
  for (int64_t wa = -(int64_t{1} << 20); wa <= (int64_t{1} << 20); ++wa) {
    const double a = static_cast<double>(wa);
    const double q0 = a * c;
    const double q1 = std::fma(std::fma(-q0, 255.0, a), c, q0);
    if (q1 != a / 255.0) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

// The AVX2 8-bit kernels add trunc(c x (wa / 255.0)) for wa, c <= 255 in 16-bit integers: the
// quotient floor(c x wa / 255) by a multiply-high, one less for the pairs of the table.
TEST(EngineArithmetic, IntegerColourTermsAreTheModulesForEveryAlphaAndChannel) {
  int64_t wrong = 0;
  for (uint32_t wa = 0; wa < 256; ++wa) {
    const double f = static_cast<double>(wa) / 255.0;
    for (uint32_t c = 0; c < 256; ++c) {
      const uint32_t x = c * wa;
      uint32_t term = (((x * 0x8081u) >> 16) & 0xFFFFu) >> 7;
      for (const engine::detail::RoundedDown8& e : engine::detail::kRoundedDown8) {
        for (int32_t j = 0; j < e.count; ++j) term -= (e.wa == wa && e.products[j] == x) ? 1 : 0;
      }
      if (term != static_cast<uint32_t>(static_cast<int64_t>(static_cast<double>(c) * f))) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
}

// ---- Weights beyond the step counts' against the module's own kernels ------------------------------
template <typename Pixel>
std::vector<uint8_t> ModuleKernels(minihost::Host& host, const engine::FrameSamples& s, World& out) {
  using Cell = typename zelvane::DepthTraits<Pixel>::Cell;
  std::vector<Cell> cells(static_cast<size_t>(out.width()) * static_cast<size_t>(out.height()));
  void* block = cells.data();
  zelvane::BlendRefcon rc;
  std::memset(&rc, 0, sizeof rc);
  rc.buffer = &block;
  rc.width = out.width();
  rc.height = out.height();
  double total = 0.0;
  for (size_t k = 0; k < s.samples.size(); ++k) {
    const engine::Sample& sample = s.samples[k];
    if (k > 0) total += sample.weight;
    if (sample.frame == nullptr || sample.frame->record()->data == nullptr) continue;
    if (k == 0) total = sample.weight;
    PF_EffectWorld frame = *sample.frame->record();
    rc.offset_x = sample.offset_x;
    rc.offset_y = sample.offset_y;
    rc.weight = sample.weight;
    EXPECT_EQ(host.Iterate<Pixel>(nullptr, 0, 0, &frame, nullptr, &rc, zelvane::Accumulate<Pixel>, &frame), 0);
  }
  rc.inv_total_weight = 1.0 / (total == 0.0 ? 1.0 : total);
  EXPECT_EQ(host.Iterate<Pixel>(nullptr, 0, 0, nullptr, nullptr, &rc, zelvane::Normalise<Pixel>, out.record()), 0);
  return out.PackedPixels();
}

TEST_F(EngineAgainstModule, LargeWeightsWrapTheIntegerCellsAsTheModulesKernelsDo) {
  minihost::HostOptions options;
  options.iterate_threads = 1;
  minihost::Host host(LoadedModule(), options);
  std::mt19937 rng(kSeed);
  for (int k = 0; k < 12; ++k) {
    const Depth depth = kDepths[k % 3];
    SCOPED_TRACE(std::string("seed ") + std::to_string(kSeed) + ", round " + std::to_string(k) + ", " +
                 minihost::Name(depth));
    const A_long w = 13 + k, h = 5;
    RandomLayer layer(w, h, k % 2 ? AlphaMix::kOpaque : AlphaMix::kPartial, static_cast<uint32_t>(rng()), -1000, 1000);
    engine::FrameSamples s;
    s.backward = 60;
    s.forward = 3;
    std::vector<std::shared_ptr<const World>> frames;
    for (int i = 0; i < 1 + s.backward + s.forward; ++i) {
      minihost::FrameRequest r;
      r.time = i;
      r.area = {0, 0, w, h};
      r.depth = depth;
      frames.push_back(layer.Frame(r));
      engine::Sample sample;
      sample.frame = frames.back().get();
      sample.offset_x = std::uniform_int_distribution<int>(-2, 2)(rng);
      sample.offset_y = std::uniform_int_distribution<int>(-1, 1)(rng);
      // Mostly large, some negative, some fractional: sums far beyond the cells' widths.
      sample.weight = std::uniform_real_distribution<double>(-64.0, engine::kMaxWeight)(rng);
      if (i % 7 == 3) sample.weight = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
      s.samples.push_back(sample);
    }
    World want_world(depth, w, h);
    want_world.FillBytes(minihost::kOutputMarker);
    std::vector<uint8_t> want;
    switch (depth) {
      case Depth::k8:
        want = ModuleKernels<PF_Pixel8>(host, s, want_world);
        break;
      case Depth::k16:
        want = ModuleKernels<PF_Pixel16>(host, s, want_world);
        break;
      case Depth::kFloat:
        want = ModuleKernels<PF_PixelFloat>(host, s, want_world);
        break;
    }
    for (engine::Isa isa : isas_) {
      World out(depth, w, h);
      out.FillBytes(minihost::kOutputMarker);
      ASSERT_EQ(engine::Engine(isa).Blend(s, out), engine::Status::kOk);
      const std::vector<uint8_t> got = out.PackedPixels();
      ASSERT_TRUE(got == want) << engine::Name(isa) << ": " << FirstDifference(got, want, depth);
    }
  }
}

}  // namespace
}  // namespace zelvane_test
