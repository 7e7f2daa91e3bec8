// Renders through the bundle, each compared byte for byte with the module's frame through the host
// runtime: three depths, fractional times, doubling, the clip's edges, premultiplied sources, tiles,
// several threads at once, and the host's faults. Every render ends with every image and every
// block of memory handed back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <thread>
#include <tuple>
#include <utility>

#include "ofx_support.h"

namespace zelvane_ofx_test {
namespace {

constexpr OfxRectI kFull{0, 0, 24, 16};

struct RenderCase {
  const char* name;
  Depth depth;
  double time;
  int backward, forward;
  double output_rate = 24;
  OfxRangeD range{-1000, 1000};
  bool premultiplied = false;
  OfxRectI window = kFull;
  OfxPointD scale{1, 1};    // the host's images then cover the window's canonical region, more than the window
  double pixel_aspect = 1;  // the host's images cover the region asked for, which is wider by it in canonical x
  bool negative_row_bytes = false;
};
std::ostream& operator<<(std::ostream& os, const RenderCase& c) { return os << c.name; }

Shot ShotOf(const RenderCase& c) {
  Shot shot;
  shot.output_rate = c.output_rate;
  shot.range = c.range;
  shot.premultiplied = c.premultiplied;
  shot.pixel_aspect = c.pixel_aspect;
  shot.negative_row_bytes = c.negative_row_bytes;
  return shot;
}

// Each case through both of the plug-in's blends: the engine's fused kernels and pixel by pixel.
class OfxRender : public ::testing::TestWithParam<std::tuple<RenderCase, bool>> {
 protected:
  void SetUp() override { UseEngine(std::get<1>(GetParam())); }
};

TEST_P(OfxRender, IsTheModulesFrame) {
  const RenderCase& c = std::get<0>(GetParam());
  const Shot shot = ShotOf(c);
  Plugin p = MakePlugin(shot, c.depth, c.backward, c.forward);
  ASSERT_NE(p.instance, nullptr);
  ofxhost::Image out(c.depth, kFull, 20);
  ASSERT_EQ(PluginFrame(p, c.time, c.window, c.scale, &out), kOfxStatOK);
  ofxhost::Image window_only(c.depth, c.window);
  for (int y = c.window.y1; y < c.window.y2; ++y) {
    std::memcpy(window_only.Row(y), out.Row(y) + (c.window.x1 - kFull.x1) * ofxhost::PixelBytes(c.depth),
                static_cast<size_t>(window_only.row_bytes));
  }
  EXPECT_EQ(Difference(ModuleFrame(shot, c.depth, c.backward, c.forward, c.time, c.window), window_only), "");
  EXPECT_TRUE(p.host->counters().Balanced());
}

const OfxRangeD kClip{0, 6};
INSTANTIATE_TEST_SUITE_P(
    Cases, OfxRender,
    ::testing::Combine(
        ::testing::Values(
            RenderCase{"Byte", Depth::k8, 5, 2, 2}, RenderCase{"ShortFractional", Depth::k16, 5.25, 1, 3},
            RenderCase{"FloatFractional", Depth::kFloat, 4.75, 3, 1}, RenderCase{"ByteDoubled", Depth::k8, 5, 2, 1, 60},
            RenderCase{"ShortDoubledHalfFrame", Depth::k16, 4.5, 1, 2, 60},
            RenderCase{"FloatDoubled", Depth::kFloat, 6, 2, 2, 60}, RenderCase{"ByteNoSteps", Depth::k8, 3, 0, 0},
            RenderCase{"ShortNoSteps", Depth::k16, 3.5, 0, 0},
            // The clip's edges: outside [0, 6] the layer is transparent whatever the host holds there.
            RenderCase{"ByteClipStart", Depth::k8, 0, 3, 1, 24, kClip},
            RenderCase{"ShortClipEnd", Depth::k16, 6, 1, 3, 24, kClip},
            RenderCase{"FloatBeyondTheClip", Depth::kFloat, 7, 2, 2, 24, kClip},
            RenderCase{"ByteNoStepsBeyondTheClip", Depth::k8, 8, 0, 0, 24, kClip},
            // The last frame is the clip until a source frame after it starts (here a second field's time).
            RenderCase{"ShortInsideTheLastFrame", Depth::k16, 6.5, 2, 2, 24, kClip},
            RenderCase{"FloatNoStepsInsideTheLastFrame", Depth::kFloat, 6.5, 0, 0, 24, kClip},
            RenderCase{"ByteDoubledPastTheLastFrame", Depth::k8, 6.5, 2, 2, 60, kClip},
            // Premultiplied sources: straight again for the blend, premultiplied again after it.
            RenderCase{"BytePremultiplied", Depth::k8, 5, 2, 2, 24, {-1000, 1000}, true},
            RenderCase{"ShortPremultiplied", Depth::k16, 5.25, 1, 1, 24, {-1000, 1000}, true},
            RenderCase{"FloatPremultiplied", Depth::kFloat, 5, 1, 2, 60, {-1000, 1000}, true},
            // Tiles: a window of the frame, and one at its corner.
            RenderCase{"ByteTile", Depth::k8, 5, 2, 2, 24, {-1000, 1000}, false, {5, 3, 17, 11}},
            RenderCase{"ShortCornerTile", Depth::k16, 5, 1, 1, 60, {-1000, 1000}, true, {20, 12, 24, 16}},
            RenderCase{"FloatTile", Depth::kFloat, 5.5, 2, 1, 24, {-1000, 1000}, false, {0, 7, 24, 8}},
            RenderCase{"ByteHalfScaleTile", Depth::k8, 5, 2, 2, 24, {-1000, 1000}, false, {3, 2, 11, 7}, {0.5, 0.5}},
            // Anamorphic clips: a tile's canonical region is its pixels times the aspect ratio in x.
            RenderCase{"ShortWidePixelsTile", Depth::k16, 5, 1, 2, 24, {-1000, 1000}, false, {5, 3, 17, 11}, {1, 1}, 2},
            RenderCase{"FloatWidePixelsHalfScale",
                       Depth::kFloat,
                       4.5,
                       2,
                       1,
                       60,
                       {-1000, 1000},
                       true,
                       {2, 1, 9, 8},
                       {0.5, 0.5},
                       1.0667},
            // Source rows top-down in memory (a negative row stride).
            RenderCase{"ByteRowsTopDown", Depth::k8, 5, 2, 2, 24, {-1000, 1000}, true, {3, 2, 20, 13}, {1, 1}, 1, true},
            RenderCase{
                "FloatNoStepsRowsTopDown", Depth::kFloat, 5, 0, 0, 24, {-1000, 1000}, false, kFull, {1, 1}, 1, true}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<RenderCase, bool>>& i) {
      return std::string(std::get<0>(i.param).name) + "_" + BlendName(std::get<1>(i.param));
    });

// The host slices one frame into rows on several threads, and renders other frames at the same
// time on others: every tile is the module's.
TEST(OfxRenderThreads, FramesAndSlicesAtOnce) {
  UseEngine(true);
  const Shot shot;
  const Depth depths[] = {Depth::k8, Depth::k16, Depth::kFloat};
  std::vector<Plugin> plugins;
  for (Depth d : depths) plugins.push_back(MakePlugin(shot, d, 2, 2));
  constexpr int kThreads = 12;
  std::vector<ofxhost::Image> outputs;
  std::vector<ofxhost::Image> expected;
  std::vector<OfxRectI> windows;
  std::vector<double> times;
  for (int i = 0; i < kThreads; ++i) {
    const Depth d = depths[i % 3];
    const double time = 3 + (i / 3) * 0.75;
    const OfxRectI window{0, (i % 4) * 4, 24, (i % 4) * 4 + 4};
    outputs.emplace_back(d, kFull);
    expected.push_back(ModuleFrame(shot, d, 2, 2, time, window));
    windows.push_back(window);
    times.push_back(time);
  }
  std::vector<OfxStatus> status(kThreads, kOfxStatFailed);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int repeat = 0; repeat < 4; ++repeat) {
        status[i] = PluginFrame(plugins[i % 3], times[i], windows[i], {1, 1}, &outputs[i]);
        if (status[i] != kOfxStatOK) return;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(status[i], kOfxStatOK);
    ofxhost::Image tile(outputs[i].depth, windows[i]);
    for (int y = windows[i].y1; y < windows[i].y2; ++y) {
      std::memcpy(tile.Row(y), outputs[i].Row(y), static_cast<size_t>(tile.row_bytes));
    }
    EXPECT_EQ(Difference(expected[i], tile), "");
  }
  for (const Plugin& p : plugins) EXPECT_TRUE(p.host->counters().Balanced());
}

// Frames that cover different rows of the window (a source whose region moves), at the widest
// window: the engine's blend runs in bands of one row there, and agrees with the pixel-by-pixel
// blend in every band, the current frame's weight included where it has no pixels.
TEST(OfxRenderBlends, AgreeWhereFramesCoverPartsOfTheWindow) {
  constexpr int kWidth = 2048, kHeight = 6;
  ofxhost::InstanceSetup setup;
  setup.frame_rate = 60;  // doubled: 505 frames
  setup.source.depth = Depth::kFloat;
  setup.source.region_of_definition = {0, 0, kWidth, kHeight};
  setup.source.images = [](double t, const OfxRectD&) {
    const int first = static_cast<int>(std::lround(t * 2)) % 4;  // rows [first, first + 3)
    auto image = std::make_shared<ofxhost::Image>(Depth::kFloat, OfxRectI{0, first, kWidth, first + 3});
    float* v = reinterpret_cast<float*>(image->pixels.data());
    for (size_t i = 0; i < image->pixels.size() / sizeof(float); ++i) {
      v[i] = static_cast<float>((i * 7 + static_cast<size_t>(t * 8)) % 13) / 12.0f;
    }
    return std::shared_ptr<const ofxhost::Image>(image);
  };
  ofxhost::Image outputs[2] = {ofxhost::Image(Depth::kFloat, {0, 0, kWidth, kHeight}),
                               ofxhost::Image(Depth::kFloat, {0, 0, kWidth, kHeight})};
  for (bool engine : {false, true}) {
    UseEngine(engine);
    ofxhost::Host host(LoadedBinary());
    ASSERT_EQ(host.Load(), kOfxStatOK);
    ASSERT_EQ(host.Describe(), kOfxStatOK);
    ASSERT_EQ(host.DescribeInContext(kOfxImageEffectContextFilter), kOfxStatOK);
    OfxStatus st = kOfxStatFailed;
    auto instance = host.CreateInstance(kOfxImageEffectContextFilter, setup, &st);
    ASSERT_EQ(st, kOfxStatOK);
    instance->SetParam("backwardSteps", 126);
    instance->SetParam("forwardSteps", 126);
    ofxhost::PropertySet prefs;
    ASSERT_EQ(instance->ClipPreferences(&prefs), kOfxStatOK);
    ASSERT_EQ(instance->Render(300.5, {0, 0, kWidth, kHeight}, {1, 1}, &outputs[engine]), kOfxStatOK);
    EXPECT_TRUE(host.counters().Balanced());
  }
  EXPECT_EQ(Difference(outputs[0], outputs[1]), "");
}

// The engine's blend holds every frame of the window at once; past the bound on those bytes a render
// holds one source frame at a time (besides the output) and is still the module's frame.
TEST(OfxRenderMemory, PastTheBoundOneFrameIsHeldAtATime) {
  UseEngine(true);
  struct Case {
    const char* bound;
    int64_t most_held;
  };
#if defined(ZELVANE_OFX_ENGINE)
  constexpr int64_t kAll = 8;  // the output and seven frames
#else
  constexpr int64_t kAll = 2;  // pixel by pixel whatever the bound
#endif
  for (const Case& c : {Case{nullptr, kAll}, Case{"1", kAll}, Case{"0", 2}}) {
    SCOPED_TRACE(c.bound != nullptr ? c.bound : "default");
    BoundHeldMegabytes(c.bound);
    Plugin p = MakePlugin(Shot{}, Depth::kFloat, 3, 3);
    ofxhost::Image out(Depth::kFloat, kFull);
    ASSERT_EQ(PluginFrame(p, 5, kFull, {1, 1}, &out), kOfxStatOK);
    EXPECT_EQ(Difference(ModuleFrame(Shot{}, Depth::kFloat, 3, 3, 5, kFull), out), "");
    EXPECT_EQ(p.host->counters().images_held_most, c.most_held);
    EXPECT_TRUE(p.host->counters().Balanced());
  }
  BoundHeldMegabytes(nullptr);
}

// Images the host cannot give are the module's missing frames: the current frame's weight goes,
// a step's stays.
struct MissingCase {
  const char* name;
  double missing_time;
  A_long checkout_id;
};
class OfxMissingImage : public ::testing::TestWithParam<MissingCase> {};

TEST_P(OfxMissingImage, IsTheModulesMissingFrame) {
  const MissingCase& c = GetParam();
  const Shot shot;
  for (auto [depth, engine] : {std::pair{Depth::k8, true}, std::pair{Depth::k16, false}, std::pair{Depth::kFloat, true},
                               std::pair{Depth::k8, false}}) {
    SCOPED_TRACE(std::string(ofxhost::DepthName(depth)) + " " + BlendName(engine));
    UseEngine(engine);
    Plugin p = MakePlugin(shot, depth, 2, 2);
    ofxhost::Faults faults;
    faults.missing_images = {c.missing_time};
    p.host->SetFaults(faults);
    ofxhost::Image out(depth, kFull);
    ASSERT_EQ(PluginFrame(p, 5, kFull, {1, 1}, &out), kOfxStatOK);
    minihost::Fault null_world;
    null_world.call = minihost::HostCall::CheckoutLayerPixels;
    null_world.kind = minihost::Fault::Kind::kNull;
    null_world.nth = 0;
    null_world.checkout_id = c.checkout_id;
    EXPECT_EQ(Difference(ModuleFrame(shot, depth, 2, 2, 5, kFull, {null_world}), out), "");
    EXPECT_TRUE(p.host->counters().Balanced());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OfxMissingImage,
                         ::testing::Values(MissingCase{"Current", 5, 0}, MissingCase{"Backward", 4, 1001},
                                           MissingCase{"Forward", 7, 2002}),
                         [](const ::testing::TestParamInfo<MissingCase>& i) { return std::string(i.param.name); });

// A fetch the host refuses, or memory it cannot give: the render fails with that status and hands
// back everything it held.
TEST(OfxRenderFaults, RefusedFetchFailsTheRenderAndReleasesEverything) {
  for (auto [refused, engine] : {std::pair{5.0, true}, std::pair{4.0, true}, std::pair{7.0, true},
                                 std::pair{4.0, false}, std::pair{7.0, false}}) {
    SCOPED_TRACE(std::to_string(refused) + " " + BlendName(engine));
    UseEngine(engine);
    Plugin p = MakePlugin(Shot{}, Depth::k16, 2, 2);
    ofxhost::Faults faults;
    faults.refused_fetches = {{refused, kOfxStatErrMemory}};
    p.host->SetFaults(faults);
    ofxhost::Image out(Depth::k16, kFull);
    EXPECT_EQ(PluginFrame(p, 5, kFull, {1, 1}, &out), kOfxStatErrMemory);
    const ofxhost::Counters n = p.host->counters();
    EXPECT_GE(n.images_fetched, 1);
    EXPECT_TRUE(n.Balanced()) << n.images_fetched << " images fetched, " << n.images_released << " released";
  }
}

// (The engine's frames come from the process's heap, not the host's memory suite.)
TEST(OfxRenderFaults, NoMemoryFailsThePixelByPixelRender) {
  UseEngine(false);
  Plugin p = MakePlugin(Shot{}, Depth::k8, 1, 1);
  ofxhost::Faults faults;
  faults.memory_fails = true;
  p.host->SetFaults(faults);
  ofxhost::Image out(Depth::k8, kFull);
  EXPECT_EQ(PluginFrame(p, 5, kFull, {1, 1}, &out), kOfxStatErrMemory);
  EXPECT_TRUE(p.host->counters().Balanced());
  EXPECT_EQ(p.host->counters().memory_allocated, 0);
}

TEST(OfxRenderFaults, NoOutputImageFailsTheRender) {
  Plugin p = MakePlugin(Shot{}, Depth::k8, 1, 1);
  EXPECT_EQ(PluginFrame(p, 5, kFull, {1, 1}, nullptr), kOfxStatFailed);
  EXPECT_TRUE(p.host->counters().Balanced());
}

TEST(OfxRenderFaults, AFrameOfAnotherDepthIsAFormatError) {
  // The host ignores the clip preferences and hands 8-bit frames to a 16-bit output.
  Plugin p = MakePlugin(Shot{}, Depth::k8, 1, 1);
  ofxhost::Image out(Depth::k16, kFull);
  EXPECT_EQ(PluginFrame(p, 5, kFull, {1, 1}, &out), kOfxStatErrImageFormat);
  EXPECT_TRUE(p.host->counters().Balanced());
}

// A host that gives the render up: the plug-in stops fetching (of 253 frames it takes a few), returns,
// and hands back everything it held.
TEST(OfxRenderAbort, StopsFetchingAndReleasesEverything) {
  for (bool engine : {true, false}) {
    SCOPED_TRACE(BlendName(engine));
    UseEngine(engine);
    Plugin p = MakePlugin(Shot{}, Depth::k8, 126, 126);
    ofxhost::Faults faults;
    faults.abort_after_images = 4;  // the output and three sources
    p.host->SetFaults(faults);
    ofxhost::Image out(Depth::k8, kFull);
    EXPECT_EQ(PluginFrame(p, 200, kFull, {1, 1}, &out), kOfxStatOK);
    const ofxhost::Counters n = p.host->counters();
    EXPECT_EQ(n.images_fetched, 4);
    EXPECT_TRUE(n.Balanced());
  }
}

TEST(OfxRenderSequence, BeginAndEndAreAnswered) {
  Plugin p = MakePlugin(Shot{}, Depth::k8, 1, 1);
  EXPECT_EQ(p.instance->BeginSequenceRender(0, 10), kOfxStatOK);
  EXPECT_EQ(p.instance->EndSequenceRender(0, 10), kOfxStatOK);
}

}  // namespace
}  // namespace zelvane_ofx_test
