#!/usr/bin/env bash
# Installs what the build needs and builds the release tree's renderer and the module it loads:
# build/release/tools/zelvane/zelvane and build/release/module/Zelvane.so, and the OFX bundle
# build/release/ofx/Zelvane.ofx.bundle.
# Usage: scripts/build-renderer.sh   (scripts/demo.sh and scripts/install.sh start with it)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh linux
cmake --preset release >/dev/null
cmake --build --preset release --target zelvane Zelvane ZelvaneOfx
