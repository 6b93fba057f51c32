#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Tests that
# need PostgreSQL or MariaDB get real servers on loopback for this run only.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/install-deps.sh

export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
BUILD="${KQ_BUILD_DIR:-$ROOT/build}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD"

source scripts/test-services.sh
trap kq_services_stop EXIT
kq_services_start

cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" --timeout 300
