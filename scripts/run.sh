#!/usr/bin/env bash
# Installs what is missing, builds the console and runs it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/install-deps.sh

export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
BUILD="${KQ_BUILD_DIR:-$ROOT/build}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target kestrodata-quillomere

BIN="$BUILD/kestrodata-quillomere"
"$BIN" version
