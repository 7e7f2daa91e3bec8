// The sample plan as a pure function: counts after the doubling rule, spacing, checkout step and
// the (id, time) of every checkout in request order, and the step weights the render uses.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "resources/effect_params.h"
#include "sampling/sample_plan.h"

namespace zelvane {
namespace {

// The ends of the 32-bit range serve as extreme inputs and as expected results: a checkout step of
// 2^31 or more is held at kMax, while one of exactly -2^31 still fits and comes out as kMin.
constexpr A_long kMin = INT32_MIN;
constexpr A_long kMax = INT32_MAX;
// Of the popup values tried in the table, kOn is the one expected to give a checkout step; kOff, 0
// and 3 leave it at 0 whatever the angle.
constexpr A_long kOn = MOTION_BLUR_ON;
constexpr A_long kOff = MOTION_BLUR_OFF;

struct Checkout {
  A_long id;
  A_long time;
};

// `count` checkouts with ids first_id, first_id + 1, ... at times t0, t0 + delta, ... (delta
// applied in 64 bits and expected to stay in range: the wrap cases are spelled out literally).
std::vector<Checkout> Run(A_long first_id, int count, int64_t t0, int64_t delta) {
  // Ids count upward on both sides of the frame and the sign of delta alone sets the direction in
  // time: Run(1001, 252, -500, -500) goes from id 1001 at -500 to id 1252 at -126000.
  std::vector<Checkout> out;
  // The product is 64 bits wide because delta is, so the narrowing cast sees the finished time and
  // not a partial result.
  for (int i = 0; i < count; ++i) out.push_back({first_id + i, static_cast<A_long>(t0 + i * delta)});
  return out;
}

// Joins the runs end to end without sorting, because the test compares by position: id 0, then the
// backward side, then the forward side.
std::vector<Checkout> Concat(std::vector<std::vector<Checkout>> parts) {
  std::vector<Checkout> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct PlanCase {
  // Goes into the failure trace, so a failing row can be found in the table.
  const char* name;
  PlanInputs in;  // current_time, time_step, local_time_step, shutter_angle, backward, forward, motion_blur
  // The rows fill these fields by position, so moving or inserting one changes what the existing
  // numbers mean. The counts are those after clamping and doubling, not the steps given in the
  // inputs.
  struct {
    A_long backward_count, forward_count, spacing, checkout_step;
    bool doubled;
  } want;
  // The length is checked as well as the content: a row without steps still lists one checkout,
  // the current frame.
  std::vector<Checkout> checkouts;  // in request order, id 0 first
};

// Puts the whole plan on one line for the failure trace, shortening long ones.
std::string Describe(const SamplePlan& p) {
  std::ostringstream s;
  s << "plan: n=" << p.backward_count << " m=" << p.forward_count << " S=" << p.spacing << " B=" << p.checkout_step
    << (p.doubled ? " doubled" : " not doubled") << ", " << p.size() << " checkouts:";
  for (int k = 0; k < p.size(); ++k) {
    // A plan of more than 12 checkouts shows its first 8 and last 4. With 505 of them, k jumps
    // from 8 to 501 and the loop goes on through 504; at exactly 12 there would be nothing to
    // leave out.
    if (k == 8 && p.size() > 12) {
      s << " ...";
      k = p.size() - 4;
    }
    s << " " << p[k].id << "@" << p[k].time;
  }
  return s.str();
}

// The angle is printed in hex because it is a fixed-point number with 16 fraction bits: 0xC000 is
// easier to read as 3/4 than 49152. The stream goes back to decimal before the counts.
std::string Describe(const PlanInputs& in) {
  std::ostringstream s;
  s << "inputs: t=" << in.current_time << " T=" << in.time_step << " local=" << in.local_time_step << " angle=0x"
    << std::hex << in.shutter_angle << std::dec << " backward=" << in.backward_steps << " forward=" << in.forward_steps
    << " blur=" << in.motion_blur;
  return s.str();
}

// Take "(2,1) doubled": 1001 / 2002 is 0.5, below 0.6, so 2 and 1 steps become 4 and 2 and the
// spacing is 1001 / 2, truncated to 500. Backward samples subtract it from 10000 (9500, 9000,
// 8500, 8000) and forward ones add it (10500, 11000). With a negative step the two sides swap
// direction.
const std::vector<PlanCase>& Cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Clamping before doubling shows in the row with 200 steps: 200 becomes 126 and then 252,
  // where the other order would end at 126.
  static const std::vector<PlanCase> cases = {
      // The defaults with a step that keeps the doubling rule off.
      {"defaults", {5005, 1001, 1001, 0, 1, 1, kOff}, {1, 1, 1001, 0, false}, {{0, 5005}, {1001, 4004}, {2001, 6006}}},
      {"no steps", {5005, 1001, 1001, 0, 0, 0, kOff}, {0, 0, 1001, 0, false}, {{0, 5005}}},
      {"no steps, doubled", {5005, 1001, 2002, 0, 0, 0, kOff}, {0, 0, 500, 0, true}, {{0, 5005}}},
      {"(2,1) doubled",
       {10000, 1001, 2002, 0, 2, 1, kOff},
       {4, 2, 500, 0, true},
       {{0, 10000}, {1001, 9500}, {1002, 9000}, {1003, 8500}, {1004, 8000}, {2001, 10500}, {2002, 11000}}},
      {"T=1 doubled: every sample at t",
       {77, 1, 2, 0, 1, 1, kOff},
       {2, 2, 0, 0, true},
       {{0, 77}, {1001, 77}, {1002, 77}, {2001, 77}, {2002, 77}}},
      {"126/126 doubled: 505 checkouts, negative times as computed",
       {0, 1001, 2002, 0, 126, 126, kOff},
       {252, 252, 500, 0, true},
       Concat({{{0, 0}}, Run(1001, 252, -500, -500), Run(2001, 252, 500, 500)})},

      // The doubling rule: R = T / local_time_step in double, doubled strictly below 0.6.
      {"R = 3/5 is 0.6: not below", {0, 3, 5, 0, 1, 1, kOff}, {1, 1, 3, 0, false}, {{0, 0}, {1001, -3}, {2001, 3}}},
      {"R = 0.599: doubled", {0, 599, 1000, 0, 1, 0, kOff}, {2, 0, 299, 0, true}, {{0, 0}, {1001, -299}, {1002, -598}}},
      {"local 0, T > 0: +inf",
       {100, 1001, 0, 0, 1, 1, kOff},
       {1, 1, 1001, 0, false},
       {{0, 100}, {1001, -901}, {2001, 1101}}},
      {"local 0, T = 0: NaN", {100, 0, 0, 0, 1, 1, kOff}, {1, 1, 0, 0, false}, {{0, 100}, {1001, 100}, {2001, 100}}},
      {"local 0, T < 0: -inf, S truncated toward zero",
       {100, -1001, 0, 0, 1, 1, kOff},
       {2, 2, -500, 0, true},
       {{0, 100}, {1001, 600}, {1002, 1100}, {2001, -400}, {2002, -900}}},
      {"opposite signs: T > 0, local < 0",
       {0, 1001, -1001, 0, 1, 0, kOff},
       {2, 0, 500, 0, true},
       {{0, 0}, {1001, -500}, {1002, -1000}}},
      {"opposite signs: T < 0, local > 0",
       {0, -1001, 1001, 0, 0, 1, kOff},
       {0, 2, -500, 0, true},
       {{0, 0}, {2001, -500}, {2002, -1000}}},

      // The checkout step B = T / A, A = angle * 2^-16, truncated toward zero; only with the popup at 1.
      {"blur on, angle 0: B = T", {0, 1001, 1001, 0, 0, 0, kOn}, {0, 0, 1001, 1001, false}, {{0, 0}}},
      {"blur on, angle 1/4", {0, 1001, 1001, 0x4000, 0, 0, kOn}, {0, 0, 1001, 4004, false}, {{0, 0}}},
      {"blur on, angle 1/2", {0, 1001, 1001, 0x8000, 0, 0, kOn}, {0, 0, 1001, 2002, false}, {{0, 0}}},
      {"blur on, angle 3/4: 1334.67", {0, 1001, 1001, 0xC000, 0, 0, kOn}, {0, 0, 1001, 1334, false}, {{0, 0}}},
      {"blur on, angle 1", {0, 1001, 1001, 0x10000, 0, 0, kOn}, {0, 0, 1001, 1001, false}, {{0, 0}}},
      {"blur on, negative angle: B = T", {0, 1001, 1001, -0x8000, 0, 0, kOn}, {0, 0, 1001, 1001, false}, {{0, 0}}},
      {"blur on, T < 0, angle 3/4: -1334.67 toward zero",
       {0, -1001, -1001, 0xC000, 0, 0, kOn},
       {0, 0, -1001, -1334, false},
       {{0, 0}}},
      {"blur on, B from T before halving",
       {0, 1001, 2002, 0x8000, 1, 0, kOn},
       {2, 0, 500, 2002, true},
       {{0, 0}, {1001, -500}, {1002, -1000}}},
      {"blur off, angle 0", {0, 1001, 1001, 0, 0, 0, kOff}, {0, 0, 1001, 0, false}, {{0, 0}}},
      {"blur off, angle 1/4", {0, 1001, 1001, 0x4000, 0, 0, kOff}, {0, 0, 1001, 0, false}, {{0, 0}}},
      {"blur off, angle 1/2", {0, 1001, 1001, 0x8000, 0, 0, kOff}, {0, 0, 1001, 0, false}, {{0, 0}}},
      {"blur off, angle 3/4", {0, 1001, 1001, 0xC000, 0, 0, kOff}, {0, 0, 1001, 0, false}, {{0, 0}}},
      {"blur off, angle 1", {0, 1001, 1001, 0x10000, 0, 0, kOff}, {0, 0, 1001, 0, false}, {{0, 0}}},
      {"blur off, negative angle", {0, 1001, 1001, -0x8000, 0, 0, kOff}, {0, 0, 1001, 0, false}, {{0, 0}}},
      {"popup 0 counts as off", {0, 1001, 1001, 0x8000, 0, 0, 0}, {0, 0, 1001, 0, false}, {{0, 0}}},
      {"popup 3 counts as off", {0, 1001, 1001, 0x8000, 0, 0, 3}, {0, 0, 1001, 0, false}, {{0, 0}}},

      // T / A beyond 32 bits saturates; the edges that fit are exact.
      {"tiny angle, T/A = 2^31 - 65536 fits",
       {0, 32767, 32767, 1, 0, 0, kOn},
       {0, 0, 32767, 2147418112, false},
       {{0, 0}}},
      {"tiny angle, T/A = 2^31 saturates", {0, 32768, 32768, 1, 0, 0, kOn}, {0, 0, 32768, kMax, false}, {{0, 0}}},
      {"tiny angle, large T", {0, kMax, kMax, 1, 0, 0, kOn}, {0, 0, kMax, kMax, false}, {{0, 0}}},
      {"tiny angle, T/A = -2^31 fits", {0, -32768, -32768, 1, 0, 0, kOn}, {0, 0, -32768, kMin, false}, {{0, 0}}},
      {"tiny angle, large negative T", {0, kMin, kMin, 1, 0, 0, kOn}, {0, 0, kMin, kMin, false}, {{0, 0}}},

      // Counts a misbehaving host hands outside 0..126 are clamped before the doubling rule.
      {"counts 127 and -5 clamp to 126 and 0",
       {0, 1, 1, 0, 127, -5, kOff},
       {126, 0, 1, 0, false},
       Concat({{{0, 0}}, Run(1001, 126, -1, -1)})},
      {"counts INT32_MAX and INT32_MIN clamp to 126 and 0, doubled",
       {0, 2, 4, 0, kMax, kMin, kOff},
       {252, 0, 1, 0, true},
       Concat({{{0, 0}}, Run(1001, 252, -1, -1)})},
      {"counts clamp, then double to 252 each",
       {0, 2, 4, 0, 1000, 200, kOff},
       {252, 252, 1, 0, true},
       Concat({{{0, 0}}, Run(1001, 252, -1, -1), Run(2001, 252, 1, 1)})},

      // Sample times step in signed 32-bit arithmetic and wrap.
      {"backward times wrap below INT32_MIN",
       {kMin + 100, 1001, 1001, 0, 2, 0, kOff},
       {2, 0, 1001, 0, false},
       {{0, kMin + 100}, {1001, 2147482747}, {1002, 2147481746}}},
      {"forward times wrap above INT32_MAX",
       {kMax - 100, 1001, 1001, 0, 0, 2, kOff},
       {0, 2, 1001, 0, false},
       {{0, kMax - 100}, {2001, -2147482748}, {2002, -2147481747}}},
      {"i * S beyond 32 bits wraps like repeated steps",
       {0, 0x40000000, 0x40000000, 0, 3, 3, kOff},
       {3, 3, 0x40000000, 0, false},
       {{0, 0},
        {1001, -0x40000000},
        {1002, kMin},
        {1003, 0x40000000},
        {2001, 0x40000000},
        {2002, kMin},
        {2003, -0x40000000}}},
  };
  return cases;
}

TEST(SamplePlan, Table) {
  for (const PlanCase& c : Cases()) {
    // The plan comes from the inputs alone, so the rows are independent and their order does not
    // matter.
    const SamplePlan plan = MakeSamplePlan(c.in);
    // Attaches the case's name, inputs and plan to any failure reported until this pass of the
    // loop ends. The text is built for passing rows too.
    SCOPED_TRACE(std::string(c.name) + "\n  " + Describe(c.in) + "\n  " + Describe(plan));
    EXPECT_EQ(plan.current_time, c.in.current_time);
    EXPECT_EQ(plan.backward_count, c.want.backward_count);
    EXPECT_EQ(plan.forward_count, c.want.forward_count);
    EXPECT_EQ(plan.spacing, c.want.spacing);
    EXPECT_EQ(plan.checkout_step, c.want.checkout_step);
    EXPECT_EQ(plan.doubled, c.want.doubled);
    // The same step asked for directly from the raw inputs must agree with the plan's. It comes
    // from the undivided time step: in "B from T before halving", 1001 / 0.5 gives 2002, although
    // the spacing is 500.
    EXPECT_EQ(CheckoutStep(c.in.time_step, c.in.shutter_angle, c.in.motion_blur), c.want.checkout_step);
    // The largest plans in the table have 1 + 252 + 252 = 505 checkouts.
    EXPECT_LE(plan.size(), MAX_CHECKOUTS);
    // The lengths must match before the loop below indexes both lists with the same k. A mismatch
    // is recorded and the next row still runs, which a fatal assertion would prevent.
    if (plan.size() != static_cast<int>(c.checkouts.size())) {
      ADD_FAILURE() << plan.size() << " checkouts, want " << c.checkouts.size();
      continue;
    }
    for (int k = 0; k < plan.size(); ++k) {
      const PlannedCheckout got = plan[k];
      // Id and time are compared together, so one message shows the whole pair.
      if (got.id != c.checkouts[k].id || got.time != c.checkouts[k].time) {
        ADD_FAILURE() << "checkout " << k << ": got id " << got.id << " at " << got.time << ", want id "
                      << c.checkouts[k].id << " at " << c.checkouts[k].time;
        // One wrong spacing would put nearly every later time off too, so the first mismatch is
        // enough for a row.
        break;
      }
    }
  }
}

// The render's weights: 1 - i / (k + 1) for step i of k.
TEST(SamplePlan, StepWeights) {
  // Thirds and 253rds have no exact binary form, so the weights are compared within a tolerance.
  constexpr double kTol = 1e-15;  // a few units in the last place of values below 1
  struct {
    A_long i, count;
    // For example, step 1 of 3 weighs 1 - 1/4 = 0.75 and step 3 of 3 weighs 1 - 3/4 = 0.25.
    double want;
  } rows[] = {
      {1, 1, 0.5},  {1, 2, 2.0 / 3.0},       {2, 2, 1.0 / 3.0},       {1, 3, 0.75},
      {3, 3, 0.25}, {1, 252, 252.0 / 253.0}, {252, 252, 1.0 / 253.0},
  };
  for (const auto& r : rows) {
    EXPECT_NEAR(StepWeight(r.i, r.count), r.want, kTol) << "step " << r.i << " of " << r.count;
  }
  // One side of k steps weighs k / 2 in all, so a render weighs at most 1 + 252/2 + 252/2 = 253.
  for (A_long k = 0; k <= MAX_STEPS_PER_SIDE; ++k) {
    // A side without steps never enters the inner loop and must sum to 0, which is 0 / 2.
    double sum = 0.0;
    for (A_long i = 1; i <= k; ++i) {
      const double w = StepWeight(i, k);
      // The last step has the smallest weight, 1 / (k + 1), so even the farthest sample still
      // counts. A fatal check stops at the first bad pair instead of repeating the message for
      // thousands.
      ASSERT_GT(w, 0.0) << "step " << i << " of " << k;
      ASSERT_LT(w, 1.0) << "step " << i << " of " << k;
      sum += w;
    }
    // For k = 3 the sum is 0.75 + 0.5 + 0.25 = 1.5. The tolerance is wider than for a single
    // weight because rounding errors build up over the additions.
    EXPECT_NEAR(sum, k / 2.0, 1e-12) << "side of " << k << " steps";
  }
}

}  // namespace
}  // namespace zelvane
