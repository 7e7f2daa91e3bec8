// What an OFX host learns from the bundle: the binary's plug-in record, the descriptor's properties,
// each context's clips and parameters.
#include <gtest/gtest.h>

#include "ofx_support.h"

namespace zelvane_ofx_test {
namespace {

using Strings = std::vector<std::string>;

// Plugin(0) is dereferenced further down, so the checks before it are ASSERTs: with no binary or
// another count the test stops there. An index past the count, here 1, has to give null rather
// than a stale record.
TEST(OfxDescribe, TheBinaryHoldsOneImageEffectPlugin) {
  auto binary = LoadedBinary();
  ASSERT_NE(binary, nullptr);
  ASSERT_EQ(binary->PluginCount(), 1);
  EXPECT_EQ(binary->Plugin(1), nullptr);
  const OfxPlugin& p = *binary->Plugin(0);
  EXPECT_STREQ(p.pluginApi, "OfxImageEffectPluginAPI");
  EXPECT_EQ(p.apiVersion, 1);
  EXPECT_NE(std::string(p.pluginIdentifier).find("Zelvane"), std::string::npos) << p.pluginIdentifier;
  EXPECT_EQ(std::string(p.pluginIdentifier).find(' '), std::string::npos) << "no blank in an identifier";
  // Version 1.9 stands in two places, this record and the descriptor's kOfxPropVersion checked in
  // the next test; a new version has to change both, and both tests.
  EXPECT_EQ(p.pluginVersionMajor, 1u);
  EXPECT_EQ(p.pluginVersionMinor, 9u);
}

// The descriptor is filled by the describe action, so it is read only after Load and Describe have
// both succeeded.
TEST(OfxDescribe, DescriptorSaysWhatTheEffectIs) {
  ofxhost::Host host(LoadedBinary());
  ASSERT_EQ(host.Load(), kOfxStatOK);
  ASSERT_EQ(host.Describe(), kOfxStatOK);
  const ofxhost::PropertySet& d = host.descriptor();
  EXPECT_EQ(d.String(kOfxPropLabel), "QX Zelvane");
  EXPECT_EQ(d.String(kOfxImageEffectPluginPropGrouping), "Time");
  EXPECT_EQ(d.String(kOfxPropPluginDescription), "Weighted blend of frames sampled over specified timespan.");
  EXPECT_EQ(d.Ints(kOfxPropVersion), (std::vector<int>{1, 9}));
  // Lists are compared as vectors, so their order counts too: Filter before General here, and
  // byte, short, float for the depths.
  EXPECT_EQ(d.Strings(kOfxImageEffectPropSupportedContexts),
            (Strings{kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral}));
  EXPECT_EQ(d.Strings(kOfxImageEffectPropSupportedPixelDepths),
            (Strings{kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat}));
  EXPECT_EQ(d.String(kOfxImageEffectPluginRenderThreadSafety), kOfxImageEffectRenderFullySafe);
  EXPECT_EQ(d.Int(kOfxImageEffectPropSupportsTiles), 1);
  EXPECT_EQ(d.Int(kOfxImageEffectPropSupportsMultiResolution), 1);
  EXPECT_EQ(d.Int(kOfxImageEffectPropTemporalClipAccess), 1);
  EXPECT_EQ(d.Int(kOfxImageEffectPluginPropSingleInstance), 0);
  EXPECT_EQ(d.Int(kOfxImageEffectPluginPropHostFrameThreading), 1);
  EXPECT_EQ(d.Int(kOfxImageEffectInstancePropSequentialRender, 0, -1), 0);
  // Fielded footage: every field on its own, from line-doubled images of the same grid as the output.
  EXPECT_EQ(d.Int(kOfxImageEffectPluginPropFieldRenderTwiceAlways, 0, -1), 1);
  EXPECT_TRUE(host.counters().Balanced());
}

// The parameter is the context's name; each lookup below passes it on, so one body checks both
// contexts and they cannot drift apart unnoticed.
class OfxContext : public ::testing::TestWithParam<const char*> {};

TEST_P(OfxContext, ClipsAndParameters) {
  ofxhost::Host host(LoadedBinary());
  ASSERT_EQ(host.Load(), kOfxStatOK);
  ASSERT_EQ(host.Describe(), kOfxStatOK);
  ASSERT_EQ(host.DescribeInContext(GetParam()), kOfxStatOK);
  EXPECT_EQ(host.ClipNames(GetParam()), (Strings{"Source", "Output"}));
  const ofxhost::PropertySet* source = host.ClipDescriptor(GetParam(), "Source");
  // An ASSERT, because the pointer is dereferenced next; a missing clip ends the test instead of
  // crashing the run.
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->Strings(kOfxImageEffectPropSupportedComponents),
            (Strings{kOfxImageComponentRGBA, kOfxImageComponentRGB, kOfxImageComponentAlpha}));
  EXPECT_EQ(source->Int(kOfxImageEffectPropTemporalClipAccess), 1);
  EXPECT_EQ(source->Int(kOfxImageEffectPropSupportsTiles), 1);
  EXPECT_EQ(source->Int(kOfxImageClipPropOptional), 0);
  EXPECT_EQ(source->String(kOfxImageClipPropFieldExtraction), kOfxImageFieldDoubled);
  const ofxhost::PropertySet* output = host.ClipDescriptor(GetParam(), "Output");
  ASSERT_NE(output, nullptr);
  // Narrower than the source's list: RGB and alpha sources are accepted, but the result is RGBA
  // alone.
  EXPECT_EQ(output->Strings(kOfxImageEffectPropSupportedComponents), (Strings{kOfxImageComponentRGBA}));
  EXPECT_EQ(output->String(kOfxImageClipPropFieldExtraction), kOfxImageFieldDoubled);

  // MakePlugin sets its step counts through these same names, and saved projects find parameters
  // by name, so a rename breaks more than this test.
  EXPECT_EQ(host.ParamNames(GetParam()), (Strings{"backwardSteps", "forwardSteps"}));
  // The first pair spells out its type, from which the loop's list is deduced; with bare braces on
  // both, it would not compile.
  for (const auto& [name, label] :
       {std::pair<const char*, const char*>{"backwardSteps", "Backward Steps"}, {"forwardSteps", "Forward Steps"}}) {
    SCOPED_TRACE(name);
    const ofxhost::PropertySet* p = host.ParamDescriptor(GetParam(), name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->String(kOfxParamPropType), kOfxParamTypeInteger);
    EXPECT_EQ(p->String(kOfxPropLabel), label);
    EXPECT_EQ(p->Int(kOfxParamPropDefault, 0, -1), 1);
    EXPECT_EQ(p->Int(kOfxParamPropMin, 0, -1), 0);
    // The hard range is 0 to 126 while the display range ends at 16: a slider shows 0 to 16, yet a
    // value such as 40 is still valid.
    EXPECT_EQ(p->Int(kOfxParamPropMax, 0, -1), 126);
    EXPECT_EQ(p->Int(kOfxParamPropDisplayMin, 0, -1), 0);
    EXPECT_EQ(p->Int(kOfxParamPropDisplayMax, 0, -1), 16);
    EXPECT_EQ(p->Int(kOfxParamPropAnimates, 0, -1), 1);
  }
}

// The same two contexts the descriptor lists as supported; one added there needs a value here to
// be tested.
INSTANTIATE_TEST_SUITE_P(FilterAndGeneral, OfxContext,
                         ::testing::Values(kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral));

// The effect needs frames at other times: a host that says it cannot fetch them is refused at
// describe; one that does not say is trusted.
TEST(OfxDescribe, AHostWithoutTemporalAccessIsRefused) {
  // Each pass has a host of its own, so the refusal in the first leaves nothing behind for the
  // second. Load returns OK in both: with 0 it is Describe that refuses, with 1 it passes.
  for (const auto& [temporal, status] : {std::pair{0, kOfxStatErrMissingHostFeature}, std::pair{1, kOfxStatOK}}) {
    SCOPED_TRACE(temporal);
    ofxhost::Host host(LoadedBinary());
    host.host_properties().SetInt(kOfxImageEffectPropTemporalClipAccess, 0, temporal);
    ASSERT_EQ(host.Load(), kOfxStatOK);
    EXPECT_EQ(host.Describe(), status);
  }
  ofxhost::Host silent(LoadedBinary());
  ASSERT_EQ(silent.host_properties().Reset(kOfxImageEffectPropTemporalClipAccess), kOfxStatOK);
  ASSERT_EQ(silent.Load(), kOfxStatOK);
  EXPECT_EQ(silent.Describe(), kOfxStatOK);
}

// Load and Describe succeed first, so the refusal comes from the context asked for and from
// nothing earlier.
TEST(OfxDescribe, OtherContextsAreRefused) {
  ofxhost::Host host(LoadedBinary());
  ASSERT_EQ(host.Load(), kOfxStatOK);
  ASSERT_EQ(host.Describe(), kOfxStatOK);
  EXPECT_EQ(host.DescribeInContext("OfxImageEffectContextGenerator"), kOfxStatErrUnsupported);
}

// A host without one of the suites the effect needs: the load says which failure it is, and
// nothing else is asked of the host.
class OfxMissingSuite : public ::testing::TestWithParam<const char*> {};

// The fault is set before Load, since that is where the suites are fetched. Describe afterwards
// must repeat the same status instead of calling through a suite it never got. A refused count of
// at least 1 shows that the withheld suite was really asked for, and the balance that a load
// broken off halfway keeps nothing.
TEST_P(OfxMissingSuite, LoadFailsWithMissingHostFeature) {
  ofxhost::Host host(LoadedBinary());
  ofxhost::Faults faults;
  faults.missing_suites = {GetParam()};
  host.SetFaults(faults);
  EXPECT_EQ(host.Load(), kOfxStatErrMissingHostFeature);
  EXPECT_EQ(host.Describe(), kOfxStatErrMissingHostFeature);
  EXPECT_GE(host.counters().suites_refused, 1);
  EXPECT_TRUE(host.counters().Balanced());
}

// Each run withholds one suite and leaves the other three, so a check forgotten for a single suite
// shows under that suite's name.
INSTANTIATE_TEST_SUITE_P(EverySuite, OfxMissingSuite,
                         ::testing::Values(kOfxPropertySuite, kOfxImageEffectSuite, kOfxParameterSuite,
                                           kOfxMemorySuite));

}  // namespace
}  // namespace zelvane_ofx_test
