// Writes the property list as a Windows resource script (and as raw bytes, for the file checks).
// Built and run on the build machine: the bytes come from the same constexpr description that the
// module compiles, so the resource cannot drift from registration and global set-up.
//   pipl_rc OUT.rc OUT.bin
#include <cstdio>

#include "resources/pipl.h"

namespace {

constexpr unsigned kResourceId = 16000;
// Raw resource data is written in 16-bit words, so the list must have an even size (it has: a
// 10-byte header and properties padded to 4).
static_assert(zelvane::pipl::kSize % 2 == 0, "the property list has an odd size");

bool WriteRc(const char* path) {
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) return false;
  const auto& b = zelvane::pipl::kPiPL.data;
  std::fprintf(out,
               "// The plug-in property list, generated from effect/resources/pipl.h. Do not edit.\n"
               "LANGUAGE 9, 1\n"
               "%u PIPL\n"
               "BEGIN\n",
               kResourceId);
  for (size_t i = 0; i < zelvane::pipl::kSize; i += 2) {
    const unsigned word = unsigned(b[i]) | (unsigned(b[i + 1]) << 8);
    std::fprintf(out, "%s0x%04X%s", i % 16 == 0 ? "  " : "", word,
                 i + 2 == zelvane::pipl::kSize ? "\n" : (i % 16 == 14 ? ",\n" : ", "));
  }
  std::fprintf(out, "END\n");
  return std::fclose(out) == 0;
}

bool WriteBin(const char* path) {
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return false;
  const bool written = std::fwrite(zelvane::pipl::kPiPL.data, 1, zelvane::pipl::kSize, out) == zelvane::pipl::kSize;
  return (std::fclose(out) == 0) && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pipl_rc OUT.rc OUT.bin\n");
    return 2;
  }
  if (!WriteRc(argv[1]) || !WriteBin(argv[2])) {
    std::fprintf(stderr, "pipl_rc: cannot write %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
