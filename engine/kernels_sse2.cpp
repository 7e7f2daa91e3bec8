// The vector kernels for the x86-64 baseline: SSE2, four pixels a group in the integer depths.
#define ENGINE_LANES 4
#define ENGINE_KERNELS Sse2Kernels
#define ENGINE_NAMESPACE sse2
#include "engine/simd_kernels.h"
