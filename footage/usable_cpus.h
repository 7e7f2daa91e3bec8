// How many threads a render (its blend, its decoders) may keep busy: the CPUs this process may run on (its affinity, as
// a batch scheduler or `taskset` sets it) and no more than its control group's CPU quota allows.
#pragma once

namespace footage {

// At least 1.
int UsableCpus();

}  // namespace footage
