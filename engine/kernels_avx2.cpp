// The vector kernels for AVX2 with FMA: sixteen pixels a group in 8-bit, four in 16-bit and float.
// This file alone is compiled with -mavx2 -mfma; the engine calls it only on a CPU that has them.
#define ENGINE_LANES 4
#define ENGINE_KERNELS Avx2Kernels
#define ENGINE_NAMESPACE avx2
#include "engine/simd_kernels.h"
