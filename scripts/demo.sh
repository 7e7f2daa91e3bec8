#!/usr/bin/env bash
# The main job on a fresh machine: install what the build needs, build the release tree, and run the
# renderer's built-in demo. Usage: scripts/demo.sh [OUTPUT_DIR]   (default: build/release/demo)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh linux
cmake --preset release >/dev/null
cmake --build --preset release --target zelvane Zelvane
out=${1:-build/release/demo}
build/release/tools/zelvane/zelvane demo "$out"
