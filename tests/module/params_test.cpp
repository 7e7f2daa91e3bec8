// The parameter definitions through the loaded module file: every byte of each definition, the
// defaults and ranges the host then enforces, and a failing add_param.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "minihost/host.h"
#include "tests/support/blend_host.h"

namespace {

using minihost::CallRecord;
using minihost::Host;
using minihost::HostCall;

PF_ParamDef Cleared(PF_ParamType type, A_long id, const char* name) {
  PF_ParamDef def;
  std::memset(&def, 0, sizeof(def));
  def.param_type = type;
  def.uu.id = id;
  std::strcpy(def.name, name);
  return def;
}

PF_ParamDef StepsSlider(A_long id, const char* name) {
  PF_ParamDef def = Cleared(PF_Param_SLIDER, id, name);
  def.u.sd.value = 1;
  def.u.sd.valid_min = 0;
  def.u.sd.valid_max = 126;
  def.u.sd.slider_min = 0;
  def.u.sd.slider_max = 16;
  def.u.sd.dephault = 1;
  return def;
}

class ParamsTest : public ::testing::Test {
 protected:
  ParamsTest() : host_(zelvane_test::LoadedModule()) {}
  Host host_;
};

TEST_F(ParamsTest, ThreeDefinitionsByteForByte) {
  ASSERT_EQ(host_.ParamsSetup(), PF_Err_NONE);
  EXPECT_EQ(host_.out_data().num_params, 4);
  ASSERT_EQ(host_.params().size(), 4);
  EXPECT_EQ(host_.params().Definition(0).param_type, PF_Param_LAYER);  // the host's input layer stays first

  PF_ParamDef popup = Cleared(PF_Param_POPUP, 3, "Native Motion Blur");
  popup.u.pd.value = 2;
  popup.u.pd.num_choices = 2;
  popup.u.pd.dephault = 2;
  const PF_ParamDef want[] = {StepsSlider(1, "Forward Steps"), StepsSlider(2, "Backward Steps"), popup};
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(want[i - 1].name);
    PF_ParamDef got = host_.params().Definition(i);
    if (got.param_type == PF_Param_POPUP) {
      ASSERT_NE(got.u.pd.u.namesptr, nullptr);
      EXPECT_STREQ(got.u.pd.u.namesptr, "On|Off");
      got.u.pd.u.namesptr = nullptr;  // compared as text above
    }
    EXPECT_EQ(std::memcmp(&got, &want[i - 1], sizeof(got)), 0);
  }
  // Appended one after the other with index -1.
  int added = 0;
  for (const CallRecord& c : host_.calls()) {
    if (c.call != HostCall::AddParam) continue;
    EXPECT_EQ(c.index, -1);
    ++added;
  }
  EXPECT_EQ(added, 3);
}

TEST_F(ParamsTest, DefaultsAndTheValidRangeTheHostEnforces) {
  ASSERT_EQ(host_.ParamsSetup(), PF_Err_NONE);
  minihost::ParamStore& params = host_.params();
  EXPECT_EQ(params.ValueAt(1, 0), 1);  // Forward Steps
  EXPECT_EQ(params.ValueAt(2, 0), 1);  // Backward Steps
  EXPECT_EQ(params.ValueAt(3, 0), 2);  // Native Motion Blur: Off
  struct Case {
    int index;
    A_long value;
    bool accepted;
  };
  for (const Case c : {Case{1, 126, true}, Case{1, 17, true}, Case{1, 127, false}, Case{2, 0, true}, Case{2, -1, false},
                       Case{3, 1, true}, Case{3, 3, false}, Case{3, 0, false}}) {
    EXPECT_EQ(params.Set(c.index, c.value), c.accepted) << c.index << " = " << c.value;
  }
}

// A failing add_param ends the set-up with its code: the parameters before it stay, the later ones
// are not added, and num_params keeps the host's value.
TEST_F(ParamsTest, AFailingAddParamStopsTheSetUp) {
  const char* const names[] = {"Forward Steps", "Backward Steps", "Native Motion Blur"};
  for (int nth = 1; nth <= 3; ++nth) {
    SCOPED_TRACE("add_param " + std::to_string(nth) + " fails");
    minihost::Fault fault;
    fault.call = HostCall::AddParam;
    fault.nth = nth;
    fault.code = 77;
    host_.SetFaults({fault});
    PF_OutData out;
    std::memset(&out, 0, sizeof(out));
    out.num_params = 9;
    EXPECT_EQ(host_.Command(PF_Cmd_PARAMS_SETUP, out), 77);
    EXPECT_EQ(out.num_params, 9);
    ASSERT_EQ(host_.params().size(), nth);  // the input layer and the parameters added before
    if (nth > 1) {
      EXPECT_STREQ(host_.params().Definition(nth - 1).name, names[nth - 2]);
    }
    int calls = 0;
    for (const CallRecord& c : host_.calls()) calls += c.call == HostCall::AddParam;
    EXPECT_EQ(calls, nth);  // none after the failing one
  }
}

}  // namespace
