// Loops over rows of pixels built twice by GCC, for the baseline processor and for AVX2 (twice the
// lanes), the one the processor has chosen when the program loads. Both run the same operations
// in the same order (AVX2 without fused multiply-adds), so they give the same values. Elsewhere
// (clang, other systems) the baseline alone.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define ZELVANE_ROW_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define ZELVANE_ROW_LOOP
#endif
