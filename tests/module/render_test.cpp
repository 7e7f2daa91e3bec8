// The render command through the loaded module: the driver's call order, progress values, weights
// and totals (seen in the call log and in the output pixels), the copy path, the choice of depth and
// the failure paths, each with the host's counters balanced and at most one input frame held.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/blend_host.h"

namespace zelvane_test {
namespace {

using minihost::CallRecord;
using minihost::Depth;
using minihost::Fault;
using minihost::FrameOptions;
using minihost::FrameResult;
using minihost::HostCall;

constexpr A_long kStep = 10;  // host and layer frame step: no doubling
constexpr A_long kNow = 100;
constexpr A_long kWidth = 4;
constexpr A_long kHeight = 100;

// Every sample opaque; red only at the current time, green only before it, blue only after it, so
// that each output channel shows the weight that one side of the window carried.
Levels SideColours(A_long, A_long, A_long time) {
  const uint32_t full = Level8(255);
  if (time == kNow) return {full, full, 0, 0};
  return time < kNow ? Levels{full, 0, full, 0} : Levels{full, 0, 0, full};
}

std::shared_ptr<minihost::LayerSource> SidesLayer() {
  return std::make_shared<FunctionLayer>(kWidth, kHeight, SideColours);
}

std::unique_ptr<minihost::Host> SidesHost(A_long backward, A_long forward, std::vector<Fault> faults = {}) {
  auto host = MakeHost(SidesLayer(), backward, forward);
  host->SetTimeBase({kStep, kStep, 24, 0});
  host->SetFaults(std::move(faults));
  return host;
}

// `frames_held` counts as the host does: a checkout that returned 0 is held until it is checked in,
// with or without a world.
::testing::AssertionResult NothingLeft(const minihost::Host& host, const FrameResult& frame, int frames_held = 1) {
  const minihost::Counters c = host.counters();
  if (!c.Balanced()) return ::testing::AssertionFailure() << "counters not balanced: " << c.Describe();
  if (c.host_checkins_other != 0) return ::testing::AssertionFailure() << "a step frame was left checked out";
  if (frame.max_frames_held > frames_held)
    return ::testing::AssertionFailure() << frame.max_frames_held << " frames held";
  return ::testing::AssertionSuccess();
}

Fault MakeFault(HostCall call, Fault::Kind kind, int nth = 1) {
  Fault f;
  f.call = call;
  f.kind = kind;
  f.nth = nth;
  return f;
}

bool Called(const FrameResult& frame, HostCall call) {
  for (const CallRecord& c : frame.calls)
    if (c.command == PF_Cmd_SMART_RENDER && c.call == call) return true;
  return false;
}

bool OutputIsMarker(const FrameResult& frame) {
  if (frame.output == nullptr) return false;
  for (uint8_t b : frame.output->PackedPixels())
    if (b != minihost::kOutputMarker) return false;
  return true;
}

PF_Pixel8 Pixel8(const FrameResult& frame, A_long x, A_long y) { return frame.output->At<PF_Pixel8>(x, y); }

::testing::AssertionResult Is(const PF_Pixel8& got, const PF_Pixel8& want) {
  if (std::memcmp(&got, &want, sizeof(got)) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << +got.alpha << ", " << +got.red << ", " << +got.green << ", "
                                       << +got.blue << "), want (" << +want.alpha << ", " << +want.red << ", "
                                       << +want.green << ", " << +want.blue << ")";
}

// ---- The order of a blend, in every depth ------------------------------------------------------

struct DepthCase {
  Depth depth;
  const char* iterate_suite;
  int cell_bytes;
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << minihost::Name(c.depth); }

class RenderOrder : public ::testing::TestWithParam<DepthCase> {};

TEST_P(RenderOrder, TwoStepsEachSide) {
  const DepthCase& d = GetParam();
  auto host = SidesHost(2, 2);
  FrameOptions options;
  options.depth = d.depth;
  const FrameResult frame = host->RenderFrame(kNow, options);
  ASSERT_EQ(frame.pre_render_err, PF_Err_NONE);
  ASSERT_EQ(frame.render_err, PF_Err_NONE);

  const std::string suite = d.iterate_suite;
  auto pass = [&](const std::string& what) { return "acquire " + suite + "; " + what + "; release " + suite; };
  const std::string want =
      "checkout 0; output; acquire PF World Suite; format; release PF World Suite; new " +
      std::to_string(kWidth * kHeight * d.cell_bytes) + "; " + pass("iterate 0/500") + "; checkin 0; checkout 1001; " +
      pass("iterate 100/500") + "; checkin 1001; checkout 1002; " + pass("iterate 200/500") +
      "; checkin 1002; checkout 2001; " + pass("iterate 300/500") + "; checkin 2001; checkout 2002; " +
      pass("iterate 400/500") + "; checkin 2002; " + pass("normalise 400/500") + "; dispose";
  EXPECT_EQ(RenderTrace(frame.calls), want);
  EXPECT_TRUE(NothingLeft(*host, frame));
  EXPECT_EQ(host->counters().host_checkins, 0);
}

INSTANTIATE_TEST_SUITE_P(Depths, RenderOrder,
                         ::testing::Values(DepthCase{Depth::k8, "PF Iterate8 Suite", 8},
                                           DepthCase{Depth::k16, "PF iterate16 Suite", 16},
                                           DepthCase{Depth::kFloat, "PF iterateFloat Suite", 32}),
                         [](const auto& p) { return std::to_string(static_cast<int>(p.param.depth)); });

// ---- Weights, totals and progress in 8-bit -----------------------------------------------------
// Expected pixels follow the kernels by hand: weights 1 - i/(k+1) in double, weighted alpha and
// colour truncated, alpha divided by the total weight, colour by the alpha sum.

struct WeightCase {
  const char* name;
  A_long backward, forward;
  std::vector<Fault> faults;
  std::string passes;  // the iterate calls of the render
  PF_Pixel8 pixel;
  bool id0_checked_in;
  int frames_held = 1;
};

void PrintTo(const WeightCase& c, std::ostream* os) { *os << c.name; }

class RenderWeights : public ::testing::TestWithParam<WeightCase> {};

TEST_P(RenderWeights, OutputAndProgress) {
  const WeightCase& c = GetParam();
  auto host = SidesHost(c.backward, c.forward, c.faults);
  const FrameResult frame = host->RenderFrame(kNow);
  ASSERT_EQ(frame.render_err, PF_Err_NONE);
  std::string passes;
  bool id0_checked_in = false;
  for (const CallRecord& r : frame.calls) {
    if (r.command != PF_Cmd_SMART_RENDER) continue;
    if (r.call == HostCall::CheckinLayerPixels && r.id == 0) id0_checked_in = true;
    if (r.call != HostCall::Iterate) continue;
    if (!passes.empty()) passes += " ";
    passes += (r.has_src ? "" : "n") + std::to_string(r.progress_base) + "/" + std::to_string(r.progress_final);
  }
  EXPECT_EQ(passes, c.passes);
  EXPECT_EQ(id0_checked_in, c.id0_checked_in);
  for (A_long y : {0, kHeight - 1})
    for (A_long x : {0, kWidth - 1}) EXPECT_TRUE(Is(Pixel8(frame, x, y), c.pixel)) << "at " << x << ", " << y;
  EXPECT_TRUE(NothingLeft(*host, frame, c.frames_held));
  EXPECT_EQ(host->counters().host_checkins, c.id0_checked_in ? 0 : 1);
}

Fault Lent(A_long id, Fault::Kind kind) {
  Fault f = MakeFault(HostCall::CheckoutLayerPixels, kind);
  f.checkout_id = id;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderWeights,
    ::testing::Values(
        // Alpha 255 + 170 + 85 + 170 + 85 = 765 over a total of 3.0000000000000004 (the double sum)
        // gives 254; each colour 255 of 765 gives 85.
        WeightCase{"TwoTwo", 2, 2, {}, "0/500 100/500 200/500 300/500 400/500 n400/500", {254, 85, 85, 85}, true},
        // 255 + 127 (backward, 1/2) + 170 + 85 = 637 over 2.5000000000000004.
        WeightCase{"OneTwo", 1, 2, {}, "0/400 100/400 200/400 300/400 n300/400", {254, 102, 50, 102}, true},
        // Frame 1002 lent without pixels: no pass, but its 1/3 stays in the total, so 680 / 3 = 226.
        WeightCase{"NoPixels1002",
                   2,
                   2,
                   {Lent(1002, Fault::Kind::kNoPixels)},
                   "0/500 100/500 300/500 400/500 n400/500",
                   {226, 95, 63, 95},
                   true},
        // Frame 1002 lent as no world at all (code 0): the same, and still checked in.
        WeightCase{"NoFrame1002",
                   2,
                   2,
                   {Lent(1002, Fault::Kind::kNull)},
                   "0/500 100/500 300/500 400/500 n400/500",
                   {226, 95, 63, 95},
                   true},
        // Frame 2002 as an empty world: the same as without pixels, the normalise pass at 2001's base.
        WeightCase{"Empty2002",
                   2,
                   2,
                   {Lent(2002, Fault::Kind::kEmptyWorld)},
                   "0/500 100/500 200/500 300/500 n300/500",
                   {226, 95, 95, 63},
                   true},
        // No frame at the current time: no pass, no check-in, no weight 1; 127 over a total of 0.5.
        // The host lent id 0 with code 0 and keeps it until its own check-in at the end of the
        // command, so by its count two frames are out while 1001 is.
        WeightCase{"NoInput", 1, 0, {Lent(0, Fault::Kind::kNull)}, "100/200 n100/200", {254, 0, 255, 0}, false, 2},
        // An empty frame at the current time, or one lent without pixels, is checked in and adds no
        // weight.
        WeightCase{"EmptyInput", 1, 0, {Lent(0, Fault::Kind::kEmptyWorld)}, "100/200 n100/200", {254, 0, 255, 0}, true},
        WeightCase{
            "InputWithoutPixels", 1, 0, {Lent(0, Fault::Kind::kNoPixels)}, "100/200 n100/200", {254, 0, 255, 0}, true},
        // Step 4 of 4 weighs 1 - 4/5 = 0.19999999999999996: alpha 255 adds 50, not 51.
        WeightCase{"FourBack", 4, 0, {}, "0/500 100/500 200/500 300/500 400/500 n400/500", {254, 85, 169, 0}, true}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- The copy path ---------------------------------------------------------------------------

// With no steps the input is copied: its extent_hint as the source rectangle, the same rectangle
// moved by the difference of the origins as the destination. The host's output here starts 5
// pixels above and left of the layer, so the two worlds' origins differ.
TEST(RenderCopy, CopiesTheInputIntoItsPlace) {
  auto layer = std::make_shared<SceneLayer>(Scene::kNoise, 12, 9);
  auto host = MakeHost(layer, 0, 0);
  FrameOptions options;
  options.request = PF_LRect{-5, -5, 12, 9};
  options.initial_max_result_rect = PF_LRect{-5, -5, 0, 0};
  options.fill_output = true;
  const FrameResult frame = host->RenderFrame(3, options);
  ASSERT_EQ(frame.render_err, PF_Err_NONE);
  ASSERT_NE(frame.output, nullptr);
  ASSERT_EQ(frame.output->width(), 17);
  ASSERT_EQ(frame.output->height(), 14);

  EXPECT_EQ(RenderTrace(frame.calls),
            "checkout 0; output; acquire PF World Suite; format; release PF World Suite; copy");
  for (const CallRecord& r : frame.calls) {
    if (r.call != HostCall::Copy) continue;
    EXPECT_EQ(r.src_rect.left, 0);
    EXPECT_EQ(r.src_rect.top, 0);
    EXPECT_EQ(r.src_rect.right, 12);
    EXPECT_EQ(r.src_rect.bottom, 9);
    EXPECT_EQ(r.dst_rect.left, 5);
    EXPECT_EQ(r.dst_rect.top, 5);
    EXPECT_EQ(r.dst_rect.right, 17);
    EXPECT_EQ(r.dst_rect.bottom, 14);
  }
  for (A_long y = 0; y < 14; ++y) {
    for (A_long x = 0; x < 17; ++x) {
      const PF_Pixel8 got = Pixel8(frame, x, y);
      if (x >= 5 && y >= 5) {
        EXPECT_TRUE(Is(got, layer->At<PF_Pixel8>(x - 5, y - 5, 3))) << x << ", " << y;
      } else {
        EXPECT_TRUE(Is(
            got, {minihost::kOutputMarker, minihost::kOutputMarker, minihost::kOutputMarker, minihost::kOutputMarker}))
            << "outside the input: left as the host gave it, at " << x << ", " << y;
      }
    }
  }
  // Id 0 is left to the host on this path; nothing else is.
  EXPECT_EQ(host->counters().host_checkins, 1);
  EXPECT_TRUE(NothingLeft(*host, frame));
}

// With no input frame at the current time, or one lent without pixels, there is nothing to copy:
// the output becomes transparent (every byte zero, which is alpha and colour 0 in every depth), not
// left as the host gave it.
TEST(RenderCopy, NoInputGivesATransparentOutput) {
  for (const auto& [depth, lent] : {std::pair{Depth::k8, Fault::Kind::kNull},
                                    {Depth::k16, Fault::Kind::kNull},
                                    {Depth::kFloat, Fault::Kind::kNull},
                                    {Depth::k8, Fault::Kind::kNoPixels},
                                    {Depth::kFloat, Fault::Kind::kNoPixels}}) {
    SCOPED_TRACE(std::string(minihost::Name(depth)) + (lent == Fault::Kind::kNull ? ", no frame" : ", no pixels"));
    auto host = MakeHost(std::make_shared<SceneLayer>(Scene::kDisc, 9, 7), 0, 0);
    host->SetFaults({Lent(0, lent)});
    FrameOptions options;
    options.depth = depth;
    options.fill_output = true;
    options.output_row_padding = 12;
    const FrameResult frame = host->RenderFrame(0, options);
    ASSERT_EQ(frame.render_err, PF_Err_NONE);
    ASSERT_NE(frame.output, nullptr);
    EXPECT_FALSE(Called(frame, HostCall::Copy));
    for (uint8_t b : frame.output->PackedPixels()) ASSERT_EQ(b, 0);
    // The row padding is not the module's to write.
    const minihost::World& out = *frame.output;
    const size_t pixel_bytes = static_cast<size_t>(out.width()) * minihost::PixelBytes(depth);
    for (A_long y = 0; y < out.height(); ++y)
      for (size_t i = pixel_bytes; i < static_cast<size_t>(out.rowbytes()); ++i)
        ASSERT_EQ(out.RowBytes(y)[i], minihost::kOutputMarker);
    EXPECT_TRUE(NothingLeft(*host, frame));
  }
}

// ---- The choice of depth ---------------------------------------------------------------------

std::string IterateSuites(const FrameResult& frame) {
  std::string suites;
  for (const CallRecord& r : frame.calls)
    if (r.command == PF_Cmd_SMART_RENDER && r.call == HostCall::Iterate && suites.find(r.suite) == std::string::npos)
      suites += r.suite;
  return suites;
}

// Without the World Suite the depth comes from the world's flags: deep is 16-bit, else 8-bit.
TEST(RenderDepth, WithoutTheWorldSuiteTheFlagsDecide) {
  for (const auto& [depth, suite] : {std::pair{Depth::k16, "PF iterate16 Suite"}, {Depth::k8, "PF Iterate8 Suite"}}) {
    SCOPED_TRACE(minihost::Name(depth));
    auto host = SidesHost(1, 1);
    Fault missing = MakeFault(HostCall::AcquireSuite, Fault::Kind::kErrorCode, 0);
    missing.suite = "PF World Suite";
    host->SetFaults({missing});
    FrameOptions options;
    options.depth = depth;
    const FrameResult frame = host->RenderFrame(kNow, options);
    ASSERT_EQ(frame.render_err, PF_Err_NONE);
    EXPECT_FALSE(Called(frame, HostCall::GetPixelFormat));
    EXPECT_EQ(IterateSuites(frame), suite);
    EXPECT_TRUE(NothingLeft(*host, frame));
  }
}

// ---- Failures ----------------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  A_long backward, forward;
  std::vector<Fault> faults;
  PF_Err code;
  std::string trace;  // the render's calls
  bool basic_suite_missing = false;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RenderFailures : public ::testing::TestWithParam<FailureCase> {};

// The output is never written on these paths; nothing leaks; no step frame stays checked out.
TEST_P(RenderFailures, CodeAndCalls) {
  const FailureCase& c = GetParam();
  auto host = SidesHost(c.backward, c.forward, c.faults);
  FrameOptions options;
  options.fill_output = true;
  options.basic_suite_missing_in_render = c.basic_suite_missing;
  const FrameResult frame = host->RenderFrame(kNow, options);
  ASSERT_EQ(frame.pre_render_err, PF_Err_NONE);
  EXPECT_EQ(frame.render_err, c.code);
  EXPECT_EQ(RenderTrace(frame.calls), c.trace);
  EXPECT_TRUE(frame.output == nullptr || OutputIsMarker(frame)) << "the output was written";
  EXPECT_TRUE(NothingLeft(*host, frame));
}

Fault Fails(HostCall call, int nth = 1, PF_Err code = 33) {
  Fault f = MakeFault(call, Fault::Kind::kErrorCode, nth);
  f.code = code;
  return f;
}
Fault FailsId(HostCall call, A_long id, PF_Err code = 33) {
  Fault f = Fails(call, 1, code);
  f.checkout_id = id;
  return f;
}
Fault SuiteFails(const char* suite, int nth) {
  Fault f = Fails(HostCall::AcquireSuite, nth);
  f.suite = suite;
  return f;
}

const char kHead[] = "checkout 0; output; acquire PF World Suite; format; release PF World Suite; new 3200";
const char kPass0[] = "acquire PF Iterate8 Suite; iterate 0/300; release PF Iterate8 Suite; checkin 0";

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderFailures,
    ::testing::Values(
        FailureCase{"NoBasicSuite", 1, 1, {}, PF_Err_BAD_CALLBACK_PARAM, "", true},
        FailureCase{"Input", 1, 1, {FailsId(HostCall::CheckoutLayerPixels, 0)}, 33, "checkout 0"},
        FailureCase{"Output", 1, 1, {Fails(HostCall::CheckoutOutput)}, 33, "checkout 0; output"},
        FailureCase{
            "NoOutput", 1, 1, {MakeFault(HostCall::CheckoutOutput, Fault::Kind::kNull)}, 0, "checkout 0; output"},
        FailureCase{"EmptyOutput",
                    1,
                    1,
                    {MakeFault(HostCall::CheckoutOutput, Fault::Kind::kEmptyWorld)},
                    0,
                    "checkout 0; output"},
        FailureCase{"OutputWithoutPixels",
                    1,
                    1,
                    {MakeFault(HostCall::CheckoutOutput, Fault::Kind::kNoPixels)},
                    0,
                    "checkout 0; output"},
        FailureCase{"UnknownFormat",
                    1,
                    1,
                    {[] {
                      Fault f = MakeFault(HostCall::GetPixelFormat, Fault::Kind::kPixelFormat);
                      f.pixel_format = 0x34333231;
                      return f;
                    }()},
                    PF_Err_BAD_CALLBACK_PARAM,
                    "checkout 0; output; acquire PF World Suite; format; release PF World Suite"},
        FailureCase{"InvalidFormat",
                    1,
                    1,
                    {[] {
                      Fault f = MakeFault(HostCall::GetPixelFormat, Fault::Kind::kPixelFormat);
                      f.pixel_format = PF_PixelFormat_INVALID;
                      return f;
                    }()},
                    PF_Err_BAD_CALLBACK_PARAM,
                    "checkout 0; output; acquire PF World Suite; format; release PF World Suite"},
        // The pre-render's handle (the frame's first) not made: no pre-render data, 4, no buffer.
        FailureCase{"NoPreRenderData",
                    1,
                    1,
                    {MakeFault(HostCall::NewHandle, Fault::Kind::kNull)},
                    PF_Err_OUT_OF_MEMORY,
                    "checkout 0; output; acquire PF World Suite; format; release PF World Suite"},
        FailureCase{"NoBuffer",
                    1,
                    1,
                    {MakeFault(HostCall::NewHandle, Fault::Kind::kNull, 2)},
                    PF_Err_OUT_OF_MEMORY,
                    "checkout 0; output; acquire PF World Suite; format; release PF World Suite; new 3200"},
        FailureCase{"CopyFails",
                    0,
                    0,
                    {Fails(HostCall::Copy)},
                    33,
                    "checkout 0; output; acquire PF World Suite; format; release PF World Suite; copy"},
        FailureCase{
            "CurrentPass",
            1,
            1,
            {Fails(HostCall::Iterate)},
            33,
            std::string(kHead) + "; acquire PF Iterate8 Suite; iterate 0/300; release PF Iterate8 Suite; dispose"},
        FailureCase{"CheckinOfId0",
                    1,
                    1,
                    {FailsId(HostCall::CheckinLayerPixels, 0)},
                    33,
                    std::string(kHead) + "; " + kPass0 + "; dispose"},
        FailureCase{"Checkout1001",
                    1,
                    1,
                    {FailsId(HostCall::CheckoutLayerPixels, 1001)},
                    33,
                    std::string(kHead) + "; " + kPass0 + "; checkout 1001; dispose"},
        FailureCase{"Pass1001",
                    1,
                    1,
                    {Fails(HostCall::Iterate, 2)},
                    33,
                    std::string(kHead) + "; " + kPass0 +
                        "; checkout 1001; acquire PF Iterate8 Suite; iterate 100/300; release PF Iterate8 Suite; "
                        "checkin 1001; dispose"},
        // A suite that cannot be acquired raises 516 through the open checkout, which checks 1001 in.
        FailureCase{
            "Suite1001",
            1,
            1,
            {SuiteFails("PF Iterate8 Suite", 2)},
            PF_Err_BAD_CALLBACK_PARAM,
            std::string(kHead) + "; " + kPass0 + "; checkout 1001; acquire PF Iterate8 Suite; checkin 1001; dispose"},
        FailureCase{"Normalise",
                    1,
                    1,
                    {Fails(HostCall::Iterate, 4)},
                    33,
                    std::string(kHead) + "; " + kPass0 +
                        "; checkout 1001; acquire PF Iterate8 Suite; iterate 100/300; release PF Iterate8 Suite; "
                        "checkin 1001; checkout 2001; acquire PF Iterate8 Suite; iterate 200/300; release PF "
                        "Iterate8 Suite; checkin 2001; acquire PF Iterate8 Suite; normalise 200/300; release PF "
                        "Iterate8 Suite; dispose"}),
    [](const auto& p) { return std::string(p.param.name); });

// A step frame's failed check-in is dropped: the blend goes on and the output is the usual one. The
// same holds for a host that throws through its check-in callback.
TEST(RenderFailures, StepCheckinCodeIsDropped) {
  auto healthy = SidesHost(1, 1);
  const FrameResult want = healthy->RenderFrame(kNow);
  for (Fault::Kind kind : {Fault::Kind::kErrorCode, Fault::Kind::kThrowCode}) {
    Fault fault = FailsId(HostCall::CheckinLayerPixels, 1001);
    fault.kind = kind;
    auto host = SidesHost(1, 1, {fault});
    const FrameResult frame = host->RenderFrame(kNow);
    ASSERT_EQ(frame.render_err, PF_Err_NONE);
    ASSERT_NE(frame.output, nullptr);
    EXPECT_EQ(frame.output->PackedPixels(), want.output->PackedPixels());
    EXPECT_TRUE(host->counters().Balanced()) << host->counters().Describe();
  }
}

// A host that throws through a callback: releases made at the end of a scope (a step frame's
// check-in, the buffer's disposal) that throw do not end the process, also while another failure
// unwinds, and the render's own code comes back; a throwing pixel-format query still releases the
// World Suite and its code comes back through the entry point.
TEST(RenderFailures, ThrowingReleasesDoNotEndTheRender) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    PF_Err code;
  };
  Fault throwing_checkin = FailsId(HostCall::CheckinLayerPixels, 1001, 77);
  throwing_checkin.kind = Fault::Kind::kThrowCode;
  Fault throwing_dispose = Fails(HostCall::DisposeHandle, 1, 77);
  throwing_dispose.kind = Fault::Kind::kThrowCode;
  Fault throwing_query = Fails(HostCall::GetPixelFormat, 1, 77);
  throwing_query.kind = Fault::Kind::kThrowCode;
  const Case cases[] = {
      {"pixel-format query", {throwing_query}, 77},
      {"check-in, unwinding", {throwing_checkin, SuiteFails("PF Iterate8 Suite", 2)}, PF_Err_BAD_CALLBACK_PARAM},
      {"disposal", {throwing_dispose}, PF_Err_NONE},
      {"disposal, unwinding", {throwing_dispose, SuiteFails("PF Iterate8 Suite", 1)}, PF_Err_BAD_CALLBACK_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = SidesHost(1, 1, c.faults);
    EXPECT_EQ(host->RenderFrame(kNow).render_err, c.code);
    const minihost::Counters counters = host->counters();
    EXPECT_EQ(counters.suites_acquired, counters.suites_released) << counters.Describe();
  }
}

}  // namespace
}  // namespace zelvane_test
