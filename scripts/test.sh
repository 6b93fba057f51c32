#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Tests that
# need PostgreSQL or MariaDB get real servers on loopback for this run only.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

BUILD="$(bash scripts/build.sh | tail -n 1)"

source scripts/test-services.sh
trap kq_services_stop EXIT
kq_services_start

cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" --timeout 300
