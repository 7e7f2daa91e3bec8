// The instance actions besides render: frames needed (the effect's sample rule, its doubling, the
// clip's range), region of definition, regions of interest, identity, clip preferences.
#include <gtest/gtest.h>

#include <ostream>

#include "ofx_support.h"

namespace zelvane_ofx_test {
namespace {

struct FramesCase {
  const char* name;
  double output_rate, source_rate;
  OfxRangeD range;
  double time;
  int backward, forward;
  std::vector<double> frames;  // each asked for as a range of its own
};
std::ostream& operator<<(std::ostream& os, const FramesCase& c) { return os << c.name; }

class OfxFramesNeeded : public ::testing::TestWithParam<FramesCase> {};

TEST_P(OfxFramesNeeded, AreTheSampleRulesFrames) {
  const FramesCase& c = GetParam();
  Shot shot;
  shot.output_rate = c.output_rate;
  shot.source_rate = c.source_rate;
  shot.range = c.range;
  Plugin p = MakePlugin(shot, Depth::k8, c.backward, c.forward);
  ASSERT_NE(p.instance, nullptr);
  std::vector<OfxRangeD> ranges;
  ASSERT_EQ(p.instance->FramesNeeded(c.time, &ranges), kOfxStatOK);
  std::vector<double> frames;
  for (const OfxRangeD& r : ranges) {
    EXPECT_EQ(r.min, r.max);
    frames.push_back(r.min);
  }
  EXPECT_EQ(frames, c.frames);
}

const OfxRangeD kLong{-1000, 1000};
INSTANTIATE_TEST_SUITE_P(
    Cases, OfxFramesNeeded,
    ::testing::Values(FramesCase{"Defaults", 24, 24, kLong, 10, 1, 1, {9, 10, 11}},
                      FramesCase{"Uneven", 24, 24, kLong, 10, 2, 1, {8, 9, 10, 11}},
                      FramesCase{"NoSteps", 24, 24, kLong, 10, 0, 0, {10}},
                      FramesCase{"FractionalTime", 24, 24, kLong, 10.25, 1, 1, {9.25, 10.25, 11.25}},
                      // 60 over 24 is more than 5/3: half a frame apart, both counts doubled.
                      FramesCase{"Doubled", 60, 24, kLong, 10, 1, 2, {9, 9.5, 10, 10.5, 11, 11.5, 12}},
                      // 40 over 24 is 5/3 exactly: not doubled.
                      FramesCase{"FiveThirdsIsNotOver", 40, 24, kLong, 10, 1, 1, {9, 10, 11}},
                      FramesCase{"SlowerOutput", 12, 24, kLong, 10, 1, 1, {9, 10, 11}},
                      // The clip's edges: frames beyond them are never fetched (the layer is transparent there);
                      // what is asked for is clamped into the range.
                      FramesCase{"ClipStart", 24, 24, {0, 20}, 0, 2, 2, {0, 1, 2}},
                      FramesCase{"ClipEnd", 24, 24, {0, 20}, 20, 0, 3, {20}},
                      // The last frame lasts a source frame: 2.5 output frames at 60 over 24.
                      FramesCase{"ClipEndDoubled", 60, 24, {0, 20}, 19.5, 1, 1, {18.5, 19, 19.5, 20, 20.5}},
                      FramesCase{"ClipEndDoubledBeyond", 60, 24, {0, 20}, 21.5, 1, 1, {20, 20.5, 21, 21.5, 22}},
                      // Half a frame past the last frame's start (a second field): still the clip.
                      FramesCase{"LastFramesSecondHalf", 24, 24, {0, 20}, 20.5, 1, 1, {19.5, 20, 20.5}}),
    [](const ::testing::TestParamInfo<FramesCase>& i) { return std::string(i.param.name); });

TEST(OfxFramesNeeded, WidestWindowIsFiveHundredAndFiveFrames) {
  Shot shot;
  shot.output_rate = 60;
  Plugin p = MakePlugin(shot, Depth::k8, 126, 126);
  std::vector<OfxRangeD> ranges;
  ASSERT_EQ(p.instance->FramesNeeded(200, &ranges), kOfxStatOK);
  ASSERT_EQ(ranges.size(), 505u);
  EXPECT_EQ(ranges.front().min, 200 - 126);
  EXPECT_EQ(ranges.back().max, 200 + 126);
}

TEST(OfxFramesNeeded, StepsAreReadAtTheFramesTime) {
  Plugin p = MakePlugin(Shot{}, Depth::k8, 1, 1);
  p.instance->SetParam("backwardSteps", [](double t) { return t < 5 ? 0 : 3; });
  std::vector<OfxRangeD> ranges;
  ASSERT_EQ(p.instance->FramesNeeded(4, &ranges), kOfxStatOK);
  EXPECT_EQ(ranges.size(), 2u);
  ASSERT_EQ(p.instance->FramesNeeded(5, &ranges), kOfxStatOK);
  EXPECT_EQ(ranges.size(), 5u);
}

// The source moves one pixel a frame: the output's region is the union over the frames taken
// inside the clip's range.
TEST(OfxRegions, DefinitionIsTheUnionOverTheFramesTaken) {
  Shot shot;
  shot.range = {0, 12};
  Plugin p = MakePlugin(shot, Depth::k8, 2, 1);
  // (The instance's clip was made from the setup; give it a moving region.)
  ofxhost::Host& host = *p.host;
  ofxhost::InstanceSetup setup;
  setup.source.frame_range = shot.range;
  setup.source.region_at = [](double t) { return OfxRectD{t, 0, t + 10, 10}; };
  OfxStatus st = kOfxStatFailed;
  auto instance = host.CreateInstance(kOfxImageEffectContextFilter, setup, &st);
  ASSERT_EQ(st, kOfxStatOK);
  instance->SetParam("backwardSteps", 2);
  instance->SetParam("forwardSteps", 1);
  OfxRectD rod{};
  ASSERT_EQ(instance->RegionOfDefinition(10, {1, 1}, &rod), kOfxStatOK);
  EXPECT_EQ(rod.x1, 8);
  EXPECT_EQ(rod.x2, 21);
  EXPECT_EQ(rod.y2, 10);
  ASSERT_EQ(instance->RegionOfDefinition(12, {1, 1}, &rod), kOfxStatOK);  // frame 13 lies beyond the clip
  EXPECT_EQ(rod.x1, 10);
  EXPECT_EQ(rod.x2, 22);
  ASSERT_EQ(instance->RegionOfDefinition(20, {1, 1}, &rod), kOfxStatOK);  // nothing taken inside it
  EXPECT_EQ(rod.x2 - rod.x1, 0);
}

TEST(OfxRegions, InterestIsTheRegionAskedFor) {
  Plugin p = MakePlugin(Shot{}, Depth::k8, 3, 3);
  OfxRectD roi{};
  ASSERT_EQ(p.instance->RegionsOfInterest(5, {0.5, 0.5}, {2, 3, 11, 7}, &roi), kOfxStatOK);
  EXPECT_EQ(roi.x1, 2);
  EXPECT_EQ(roi.y1, 3);
  EXPECT_EQ(roi.x2, 11);
  EXPECT_EQ(roi.y2, 7);
}

struct IdentityCase {
  const char* name;
  int backward, forward;
  double time;
  bool identity;
};
class OfxIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(OfxIdentity, OnlyWithoutStepsInsideTheClip) {
  const IdentityCase& c = GetParam();
  Shot shot;
  shot.range = {0, 20};
  Plugin p = MakePlugin(shot, Depth::k16, c.backward, c.forward);
  std::string clip;
  double time = -1;
  const OfxStatus st = p.instance->IsIdentity(c.time, {0, 0, 24, 16}, {1, 1}, &clip, &time);
  if (c.identity) {
    ASSERT_EQ(st, kOfxStatOK);
    EXPECT_EQ(clip, "Source");
    EXPECT_EQ(time, c.time);
  } else {
    EXPECT_EQ(st, kOfxStatReplyDefault);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OfxIdentity,
                         ::testing::Values(IdentityCase{"NoSteps", 0, 0, 5.5, true},
                                           IdentityCase{"Backward", 1, 0, 5, false},
                                           IdentityCase{"Forward", 0, 1, 5, false},
                                           // the host would show its held end frame: the effect is transparent
                                           IdentityCase{"BeyondTheClip", 0, 0, 21, false},
                                           IdentityCase{"InsideTheLastFrame", 0, 0, 20.75, true}),
                         [](const ::testing::TestParamInfo<IdentityCase>& i) { return std::string(i.param.name); });

TEST(OfxClipPreferences, OutputTakesTheSourcesDepthAndConvention) {
  for (Depth depth : {Depth::k8, Depth::k16, Depth::kFloat}) {
    for (bool premultiplied : {false, true}) {
      Shot shot;
      shot.premultiplied = premultiplied;
      Plugin p = MakePlugin(shot, depth, 1, 1);
      ofxhost::PropertySet out;
      ASSERT_EQ(p.instance->ClipPreferences(&out), kOfxStatOK);
      EXPECT_EQ(out.String("OfxImageClipPropDepth_Output"), ofxhost::DepthName(depth));
      EXPECT_EQ(out.String("OfxImageClipPropComponents_Output"), kOfxImageComponentRGBA);
      EXPECT_EQ(out.String(kOfxImageEffectPropPreMultiplication),
                premultiplied ? kOfxImagePreMultiplied : kOfxImageUnPreMultiplied);
    }
  }
}

// RGB and alpha-only sources are asked for as RGBA, and the result is RGBA; an opaque source's
// result is declared premultiplied (it has partial alpha).
TEST(OfxClipPreferences, OtherComponentsAreMappedToRGBA) {
  for (const auto& [components, premultiplication] : {std::pair{kOfxImageComponentRGB, kOfxImageOpaque},
                                                      std::pair{kOfxImageComponentAlpha, kOfxImageUnPreMultiplied}}) {
    SCOPED_TRACE(components);
    ofxhost::Host host(LoadedBinary());
    ASSERT_EQ(host.Load(), kOfxStatOK);
    ASSERT_EQ(host.Describe(), kOfxStatOK);
    ASSERT_EQ(host.DescribeInContext(kOfxImageEffectContextFilter), kOfxStatOK);
    ofxhost::InstanceSetup setup;
    setup.source.components = components;
    setup.source.premultiplication = premultiplication;
    OfxStatus st = kOfxStatFailed;
    auto instance = host.CreateInstance(kOfxImageEffectContextFilter, setup, &st);
    ASSERT_EQ(st, kOfxStatOK);
    ofxhost::PropertySet out;
    ASSERT_EQ(instance->ClipPreferences(&out), kOfxStatOK);
    EXPECT_EQ(out.String("OfxImageClipPropComponents_Source"), kOfxImageComponentRGBA);
    EXPECT_EQ(out.String("OfxImageClipPropComponents_Output"), kOfxImageComponentRGBA);
    EXPECT_EQ(out.String(kOfxImageEffectPropPreMultiplication),
              std::string(premultiplication) == kOfxImageOpaque ? kOfxImagePreMultiplied : kOfxImageUnPreMultiplied);
  }
}

// A host asks again once the source has changed: the depth asked for is the source's own (its
// unmapped depth), not the one the last preferences mapped it to; a host that leaves the unmapped
// depth unset ("none") is answered from the clip's depth.
TEST(OfxClipPreferences, DepthIsTheSourcesUnmappedOne) {
  struct Case {
    const char* unmapped;
    const char* mapped;
    const char* asked;
  };
  for (const Case& c : {Case{kOfxBitDepthFloat, kOfxBitDepthByte, kOfxBitDepthFloat},
                        Case{kOfxBitDepthShort, kOfxBitDepthFloat, kOfxBitDepthShort},
                        Case{kOfxBitDepthNone, kOfxBitDepthShort, kOfxBitDepthShort},
                        Case{kOfxBitDepthHalf, kOfxBitDepthByte, kOfxBitDepthFloat}}) {
    SCOPED_TRACE(std::string(c.unmapped) + " mapped to " + c.mapped);
    Plugin p = MakePlugin(Shot{}, Depth::k8, 1, 1);
    ofxhost::PropertySet& source = p.instance->clip_properties("Source");
    source.SetString(kOfxImageClipPropUnmappedPixelDepth, 0, c.unmapped);
    source.SetString(kOfxImageEffectPropPixelDepth, 0, c.mapped);
    for (int again = 0; again < 2; ++again) {  // asked twice, as hosts do: the same answer
      ofxhost::PropertySet out;
      ASSERT_EQ(p.instance->ClipPreferences(&out), kOfxStatOK);
      EXPECT_EQ(out.String("OfxImageClipPropDepth_Source"), c.asked);
      EXPECT_EQ(out.String("OfxImageClipPropDepth_Output"), c.asked);
    }
  }
}

// Actions the effect has nothing to do for are answered "do the default" (never a failure), and
// leave the instance rendering as before.
TEST(OfxOtherActions, AreAnsweredWithTheDefault) {
  Plugin p = MakePlugin(Shot{}, Depth::k8, 1, 1);
  for (const char* action :
       {kOfxActionPurgeCaches, kOfxActionSyncPrivateData, kOfxActionBeginInstanceChanged, kOfxActionInstanceChanged,
        kOfxActionEndInstanceChanged, kOfxImageEffectActionGetTimeDomain, "OfxImageEffectActionGetOutputColourspace",
        "OfxActionNotYetThought"}) {
    SCOPED_TRACE(action);
    ofxhost::PropertySet in, out;
    in.SetString(kOfxPropType, 0, kOfxTypeParameter);
    in.SetString(kOfxPropName, 0, "backwardSteps");
    in.SetString("OfxPropChangeReason", 0, "OfxChangeUserEdited");
    in.SetDouble(kOfxPropTime, 0, 3);
    in.SetDoubles(kOfxImageEffectPropRenderScale, {1, 1});
    EXPECT_EQ(p.instance->Action(action, &in, &out), kOfxStatReplyDefault);
  }
  ofxhost::Image out(Depth::k8, {0, 0, 24, 16});
  ASSERT_EQ(PluginFrame(p, 5, {0, 0, 24, 16}, {1, 1}, &out), kOfxStatOK);
  EXPECT_EQ(Difference(ModuleFrame(Shot{}, Depth::k8, 1, 1, 5, {0, 0, 24, 16}), out), "");
  EXPECT_TRUE(p.host->counters().Balanced());
}

}  // namespace
}  // namespace zelvane_ofx_test
