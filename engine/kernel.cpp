// The row loop's helpers that touch the standard library's templates, compiled for the baseline.
#include "engine/kernel.h"

namespace engine::detail {

PlaneArray PlanesOf(const Job& job) { return {job.planes.data(), job.planes.size()}; }

}  // namespace engine::detail
