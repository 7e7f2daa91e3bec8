// Exact frame rates and the integer time base that holds two of them at once.
#pragma once

#include <cstdint>
#include <string>

namespace footage {

__extension__ typedef __int128 Int128;  // for products of times, counts and rate terms

// A positive rational number, always in lowest terms.
struct Rational {
  int64_t num = 0;
  int64_t den = 1;

  static Rational Make(int64_t num, int64_t den);  // reduced; FootageError unless both are positive
  double value() const { return static_cast<double>(num) / static_cast<double>(den); }
  std::string ToString() const;  // "24", "30000/1001"
};
bool operator==(const Rational& a, const Rational& b);
bool operator!=(const Rational& a, const Rational& b);
bool operator<(const Rational& a, const Rational& b);  // exact

// Reads a frame rate: "24", "30000/1001", or a decimal such as "23.976" or "29.97" (the decimals
// that round NTSC rates, k*1000/1001, stand for those rates exactly). FootageError when it is not a
// positive rate of at most 1000 frames per second.
Rational ParseRate(const std::string& text);

// The integer time base for a composition at `comp_rate` over a layer at `layer_rate`: the smallest
// time scale in which both frame durations are whole numbers (24000/1001 in 30000/1001: 120000,
// with steps 5005 and 4004). FootageError when it does not fit the host's 32-bit fields.
struct TimeSteps {
  uint32_t time_scale = 0;
  int32_t time_step = 0;        // the composition's frame duration
  int32_t local_time_step = 0;  // the layer's frame duration
};
TimeSteps MakeTimeSteps(Rational comp_rate, Rational layer_rate);

// The number of frames at `to_rate` that a clip of `frames` frames at `from_rate` covers (rounded up:
// a partly covered frame counts).
int64_t FramesCovering(int64_t frames, Rational from_rate, Rational to_rate);

// floor(a / b) for b > 0, also for negative a.
constexpr int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && (a < 0) ? 1 : 0); }

}  // namespace footage
