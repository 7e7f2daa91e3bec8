// The vector kernels for AVX2, eight pixels a group in the integer depths. This file alone is
// compiled with -mavx2; the engine calls it only on a CPU that has AVX2.
#define ENGINE_LANES 4
#define ENGINE_KERNELS Avx2Kernels
#define ENGINE_NAMESPACE avx2
#include "engine/simd_kernels.h"
