#!/usr/bin/env bash
# The Windows tree cross-built with mingw-w64 (Zelvane.aex, the host runtime and the test suite),
# then the suite run under Wine in a prefix of the build tree, and the module's file checks.
# Usage: scripts/ci/windows.sh   (packages: scripts/install-deps.sh windows)
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${ZELVANE_JOBS:-$(nproc)}
prefix=$PWD/build/windows/wine
# Wine's server and the prefix's system processes outlive the tests; stop them however this ends.
trap 'cmake/wine-run.sh --stop "$prefix"' EXIT
cmake --preset windows
cmake --build --preset windows --parallel "$jobs"
# A test that fails is run once more, and the second run decides: Wine now and then fails to start a
# process on a loaded machine, with no output at all (the same tests run natively, without a second
# chance, in the Linux and sanitizer trees). ctest lists every test that needed it.
ctest --preset windows --parallel "$jobs" --repeat until-pass:2
