// Reference renders kept as small text in tests/ref/: one line per rendered frame with a checksum of
// its packed pixels, compared bit-exactly. ZELVANE_UPDATE_REFS=1 writes the lines instead (into the
// source tree named by ZELVANE_SOURCE_DIR); review the difference before committing it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelvane_test {

// 64-bit FNV-1a of the bytes, as 16 lower-case hexadecimal digits.
std::string Fnv1a64(const std::vector<uint8_t>& bytes);

bool UpdatingReferences();

// tests/ref/<name>.txt against `lines` (comment lines starting with '#' are kept but not compared).
// On a mismatch the result names every line that differs, as "want" and "got".
::testing::AssertionResult MatchesReference(const std::string& name, const std::vector<std::string>& lines);

}  // namespace zelvane_test
