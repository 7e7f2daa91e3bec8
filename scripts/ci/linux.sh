#!/usr/bin/env bash
# The Linux release tree (module, host runtime, tools, tests, benchmarks): configure, build, and
# run the whole test suite. Usage: scripts/ci/linux.sh   (packages: scripts/install-deps.sh linux)
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${ZELVANE_JOBS:-$(nproc)}
cmake --preset release
cmake --build --preset release --parallel "$jobs"
ctest --preset release --parallel "$jobs"
