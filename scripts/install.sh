#!/usr/bin/env bash
# Installs what the build needs, builds the release tree's renderer and module, and installs them
# as PREFIX/bin/zelvane and PREFIX/lib/zelvane/Zelvane.so, with the OFX bundle beside the module
# (PREFIX/lib/zelvane/Zelvane.ofx.bundle; under /usr, /usr/OFX/Plugins/Zelvane.ofx.bundle).
# Usage: scripts/install.sh [PREFIX]   (default: ~/.local; /usr/local needs root)
set -euo pipefail
prefix=$(realpath -m "${1:-$HOME/.local}")
cd "$(dirname "$0")/.."
bash scripts/build-renderer.sh
cmake --install build/release --prefix "$prefix"
if [ "$prefix" = /usr ]; then ofx=/usr/OFX/Plugins; else ofx=$prefix/lib/zelvane; fi
echo "install: $ofx/Zelvane.ofx.bundle (OFX hosts: OFX_PLUGIN_PATH=$ofx)"
case ":$PATH:" in
  *":$prefix/bin:"*) echo "install: $prefix/bin/zelvane" ;;
  *) echo "install: $prefix/bin/zelvane; $prefix/bin is not on PATH: add it, for example with" \
          "echo 'export PATH=\"$prefix/bin:\$PATH\"' >> ~/.bashrc" ;;
esac
