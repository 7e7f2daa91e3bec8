// On Linux the property list travels in a section of its own, where a host reads it from the module
// file without loading it. (The Windows module carries the same bytes as a "PIPL" resource.)
#include "resources/pipl.h"

#if defined(__ELF__)
namespace zelvane {
[[gnu::section(".zelvane_pipl"), gnu::used, gnu::retain]] constexpr pipl::Bytes kPiPLSection = pipl::kPiPL;
}  // namespace zelvane
#endif
