#!/usr/bin/env bash
# Installs what the build and the tests need, then builds and runs the whole test suite: the Linux
# release tree, and the Windows module with the suite cross-built and run under Wine.
# Usage: scripts/test.sh   (as root or with sudo on a fresh Debian 12 machine)
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/ci/stages.sh

stage "packages (linux, windows, farm)" bash scripts/install-deps.sh linux windows farm || { stages_summary; exit 1; }
stage "linux: release build and tests" bash scripts/ci/linux.sh
stage "windows: cross build, tests under wine" bash scripts/ci/windows.sh
stages_summary
