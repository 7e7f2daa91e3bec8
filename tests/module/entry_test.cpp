// The entry point through the loaded module file: what each command returns and exactly which bytes
// of PF_OutData it writes, the about text, and the failure guard's mapping of raised failures.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "minihost/host.h"
#include "tests/support/blend_host.h"

namespace {

using minihost::CallRecord;
using minihost::Fault;
using minihost::FrameResult;
using minihost::Host;
using minihost::HostCall;

constexpr char kFixedAbout[] =
    "Tavrin Effects HD 1.8.9\rQX Zelvane, v1.9  (Win x64)\rMade by Tavrin Effects\r\r"
    "Weighted blend of frames sampled over specified timespan.";

// Every byte a different-looking value, return_msg cleared (an empty incoming message).
PF_OutData Patterned() {
  PF_OutData out;
  auto* bytes = reinterpret_cast<uint8_t*>(&out);
  for (size_t i = 0; i < sizeof(out); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  std::memset(out.return_msg, 0, sizeof(out.return_msg));
  return out;
}

// The offsets at which two records differ, for failure messages.
std::string Differences(const PF_OutData& want, const PF_OutData& got) {
  std::string s;
  const auto* a = reinterpret_cast<const uint8_t*>(&want);
  const auto* b = reinterpret_cast<const uint8_t*>(&got);
  for (size_t i = 0; i < sizeof(want); ++i) {
    if (a[i] != b[i]) s += " " + std::to_string(i);
  }
  return s.empty() ? "none" : s;
}

class EntryTest : public ::testing::Test {
 protected:
  EntryTest() : host_(zelvane_test::LoadedModule()) {}
  Host host_;
};

// Each command writes exactly its fields; every other byte of the record stays as the host set it.
TEST_F(EntryTest, EachCommandWritesOnlyItsFields) {
  struct Case {
    PF_Cmd cmd;
    void (*expect)(PF_OutData&);  // the writes the command makes
  };
  const Case cases[] = {
      {PF_Cmd_ABOUT, [](PF_OutData& o) { std::memcpy(o.return_msg, kFixedAbout, sizeof(kFixedAbout)); }},
      {PF_Cmd_GLOBAL_SETUP,
       [](PF_OutData& o) {
         o.my_version = 0x000C8600;  // overwritten
         o.out_flags |= 0x02080002;  // the host's bits kept
         o.out_flags2 |= 0x08021400;
       }},
      {PF_Cmd_PARAMS_SETUP, [](PF_OutData& o) { o.num_params = 4; }},
      // Every other command, the older non-smart render and global set-down included, does nothing.
      {PF_Cmd_RENDER, [](PF_OutData&) {}},
      {PF_Cmd_GLOBAL_SETDOWN, [](PF_OutData&) {}},
      {PF_Cmd_SEQUENCE_SETUP, [](PF_OutData&) {}},
      {2, [](PF_OutData&) {}},
      {999, [](PF_OutData&) {}},
      {-1, [](PF_OutData&) {}},
      {INT32_MIN, [](PF_OutData&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("command " + std::to_string(c.cmd));
    const PF_OutData before = Patterned();
    PF_OutData want = before;
    c.expect(want);
    PF_OutData got = before;
    EXPECT_EQ(host_.Command(c.cmd, got), PF_Err_NONE);
    EXPECT_EQ(std::memcmp(&want, &got, sizeof(got)), 0) << "bytes that differ:" << Differences(want, got);
    if (c.cmd != PF_Cmd_ABOUT && c.cmd != PF_Cmd_PARAMS_SETUP) {
      EXPECT_TRUE(host_.calls().empty()) << minihost::Name(host_.calls().front().call);
    }
  }
  EXPECT_TRUE(host_.counters().Balanced()) << host_.counters().Describe();
}

TEST_F(EntryTest, AboutTextByteForByte) {
  const std::string full(255, 'm');
  struct Case {
    const char* what;
    std::string incoming;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", kFixedAbout},
      {"a message", "Host note.", std::string(kFixedAbout) + "Host note."},
      {"a full message, cut at 255", full, (std::string(kFixedAbout) + full).substr(0, 255)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    EXPECT_EQ(host_.About(&text, c.incoming), PF_Err_NONE);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(host_.out_data().return_msg[c.want.size()], '\0');
    // Composed with the host's sprintf, then copied with it under "%s".
    const std::vector<CallRecord>& calls = host_.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].call, HostCall::Sprintf);
    EXPECT_EQ(calls[0].text, "%s\r%s, v%d.%d  (%s)\r%s%s");
    EXPECT_EQ(calls[0].result, static_cast<PF_Err>(std::strlen(kFixedAbout) + c.incoming.size()));
    EXPECT_EQ(calls[1].text, "%s");
  }
}

// ---- Failures under pre-render and render -------------------------------------------------------
class OpaqueLayer : public minihost::LayerSource {
 public:
  PF_LRect Bounds() const override { return {0, 0, 12, 6}; }
  std::shared_ptr<const minihost::World> Frame(const minihost::FrameRequest& r) override {
    auto w = std::make_shared<minihost::World>(r.depth, r.area.right - r.area.left, r.area.bottom - r.area.top, 4);
    for (A_long y = 0; y < w->height(); ++y) std::memset(w->RowBytes(y), 0xFF, w->rowbytes());
    return w;
  }
};

Fault Failing(HostCall call, Fault::Kind kind, int nth = 1, std::string suite = {}, PF_Err code = 516) {
  Fault f;
  f.call = call;
  f.kind = kind;
  f.nth = nth;
  f.suite = std::move(suite);
  f.code = code;
  return f;
}

// A missing basic suite or a suite that cannot be had: 516, with every suite acquired before it
// released, every frame checked in and the pre-render data disposed of.
TEST(EntryFailureTest, MissingSuitesGive516AndReleaseEverything) {
  using Kind = Fault::Kind;
  struct Case {
    const char* what;
    bool no_basic_suite;
    bool no_basic_suite_in_render;
    std::vector<Fault> faults;
    PF_Err pre_render, render;
  };
  const Case cases[] = {
      {"pre-render without a basic suite", true, false, {}, 516, 0},
      {"render without a basic suite", false, true, {}, 0, 516},
      {"no handle suite", false, false, {Failing(HostCall::AcquireSuite, Kind::kErrorCode, 1, kPFHandleSuite)}, 516, 0},
      {"a null iterate8 suite",
       false,
       false,
       {Failing(HostCall::AcquireSuite, Kind::kNull, 1, kPFIterate8Suite)},
       0,
       516},
      {"the second iterate8 suite refused",
       false,
       false,
       {Failing(HostCall::AcquireSuite, Kind::kErrorCode, 2, kPFIterate8Suite)},
       0,
       516},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = zelvane_test::MakeHost(std::make_shared<OpaqueLayer>(), 1, 1);
    host->SetBasicSuiteMissing(c.no_basic_suite);
    host->SetFaults(c.faults);
    minihost::FrameOptions options;
    options.basic_suite_missing_in_render = c.no_basic_suite_in_render;
    const FrameResult r = host->RenderFrame(10, options);
    EXPECT_EQ(r.pre_render_err, c.pre_render);
    EXPECT_EQ(r.rendered, c.pre_render == 0);
    if (r.rendered) {
      EXPECT_EQ(r.render_err, c.render);
    }
    const minihost::Counters counters = host->counters();
    EXPECT_TRUE(counters.Balanced()) << counters.Describe();
    EXPECT_EQ(counters.host_checkins_other, 0);
  }
}

// A failure raised by a host callback unwinds through the module to the entry point's guard: out of
// memory gives 4, a raised host code itself, anything else 516; the scopes it leaves release what
// they held.
TEST(EntryFailureTest, TheGuardMapsRaisedFailures) {
  using Kind = Fault::Kind;
  enum class Where { kAbout, kParams, kFrame };
  struct Case {
    const char* what;
    Where where;
    Fault fault;
    PF_Err pre_render, render;  // kAbout and kParams: the command's code in pre_render
  };
  const Case cases[] = {
      {"sprintf out of memory", Where::kAbout, Failing(HostCall::Sprintf, Kind::kThrowBadAlloc), 4, 0},
      {"add_param raising 77", Where::kParams, Failing(HostCall::AddParam, Kind::kThrowCode, 2, {}, 77), 77, 0},
      {"checkout_layer out of memory", Where::kFrame, Failing(HostCall::CheckoutLayer, Kind::kThrowBadAlloc, 2), 4, 0},
      {"checkout_layer raising 1234", Where::kFrame, Failing(HostCall::CheckoutLayer, Kind::kThrowCode, 1, {}, 1234),
       1234, 0},
      {"checkout_layer raising something else", Where::kFrame, Failing(HostCall::CheckoutLayer, Kind::kThrowOther), 516,
       0},
      {"new handle out of memory in the pre-render", Where::kFrame, Failing(HostCall::NewHandle, Kind::kThrowBadAlloc),
       4, 0},
      {"checkout of frame 1001 out of memory", Where::kFrame,
       Failing(HostCall::CheckoutLayerPixels, Kind::kThrowBadAlloc, 2), 0, 4},
      {"the second pass raising something else", Where::kFrame, Failing(HostCall::Iterate, Kind::kThrowOther, 2), 0,
       516},
      {"a raised code 4 is itself", Where::kFrame, Failing(HostCall::CheckinLayerPixels, Kind::kThrowCode, 1, {}, 4), 0,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = zelvane_test::MakeHost(std::make_shared<OpaqueLayer>(), 1, 1);
    host->SetFaults({c.fault});
    switch (c.where) {
      case Where::kAbout: {
        std::string text;
        EXPECT_EQ(host->About(&text), c.pre_render);
        break;
      }
      case Where::kParams:
        EXPECT_EQ(host->ParamsSetup(), c.pre_render);
        break;
      case Where::kFrame: {
        const FrameResult r = host->RenderFrame(10);
        EXPECT_EQ(r.pre_render_err, c.pre_render);
        if (r.rendered) {
          EXPECT_EQ(r.render_err, c.render);
        }
        break;
      }
    }
    const minihost::Counters counters = host->counters();
    EXPECT_TRUE(counters.Balanced()) << counters.Describe();
  }
}

}  // namespace
