#!/usr/bin/env bash
# Installs what is missing and builds the given targets (everything when none
# are named) in $KQ_BUILD_DIR (default: build). KQ_SANITIZE=ON builds with the
# address and undefined-behaviour sanitizers, KQ_SANITIZE=thread with
# ThreadSanitizer (use a build folder of its own; scripts/tsan.sh does).
# Prints the build folder's path as its last line.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/install-deps.sh >&2

export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
BUILD="${KQ_BUILD_DIR:-$ROOT/build}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKQ_SANITIZE="${KQ_SANITIZE:-OFF}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$BUILD" "${targets[@]}" >&2
echo "$BUILD"
