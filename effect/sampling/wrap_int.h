// Signed 32-bit arithmetic that wraps modulo 2^32, as the host's integer times and progress values
// do, written so that the undefined-behaviour sanitizer stays quiet.
#pragma once

#include <cstdint>

namespace zelvane {

constexpr int32_t WrapToInt32(uint32_t v) {
  return v <= 0x7FFFFFFFu ? static_cast<int32_t>(v) : -static_cast<int32_t>(~v) - 1;
}
constexpr int32_t AddWrap(int32_t a, int32_t b) {
  return WrapToInt32(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t SubWrap(int32_t a, int32_t b) {
  return WrapToInt32(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
constexpr int32_t MulWrap(int32_t a, int32_t b) {
  return WrapToInt32(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

static_assert(AddWrap(0x7FFFFFFF, 1) == INT32_MIN, "wraps");
static_assert(SubWrap(INT32_MIN, 1) == 0x7FFFFFFF, "wraps");
static_assert(MulWrap(-3, 7) == -21, "signed product");

}  // namespace zelvane
