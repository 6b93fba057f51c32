#!/usr/bin/env bash
# Installs what is missing, builds the console and runs it. Until the server
# is part of the build this prints the version and, when there is no
# configuration yet, writes the default one with `init`.
#
#   KQ_CONFIG   configuration file (default: ~/.config/kestro-quillomere/console.toml)
#   KQ_BUILD_DIR  build folder (default: build)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/install-deps.sh

export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
BUILD="${KQ_BUILD_DIR:-$ROOT/build}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target kestrodata-quillomere

BIN="$BUILD/kestrodata-quillomere"
CONFIG="${KQ_CONFIG:-${XDG_CONFIG_HOME:-$HOME/.config}/kestro-quillomere/console.toml}"

"$BIN" version
if [ ! -e "$CONFIG" ]; then
  "$BIN" init -c "$CONFIG"
else
  echo "Using the configuration at $CONFIG"
fi
