#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Tests that
# need PostgreSQL or MariaDB get real servers on loopback for this run only.
#
#   scripts/test.sh               the suite, once
#   scripts/test.sh --stress N    the whole suite N times at once beside one
#                                 busy loop per CPU (KQ_STRESS_LOAD overrides
#                                 the number of loops, KQ_STRESS_JOBS the tests
#                                 each run starts at a time, default 1); prints
#                                 every test that failed at least once. Not
#                                 part of the default run.
#   scripts/test.sh --sanitize    the suite, once, built with AddressSanitizer
#                                 and UndefinedBehaviorSanitizer in build-asan/;
#                                 any report fails the test that caused it.
#                                 Not part of the default run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

STRESS=0
if [ "${1:-}" = "--stress" ]; then
  STRESS="${2:-}"
  if ! [[ "$STRESS" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: scripts/test.sh [--stress RUNS | --sanitize]" >&2
    exit 2
  fi
elif [ "${1:-}" = "--sanitize" ] && [ $# -eq 1 ]; then
  export KQ_SANITIZE=ON KQ_BUILD_DIR="${KQ_BUILD_DIR:-$ROOT/build-asan}"
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=0}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
elif [ $# -gt 0 ]; then
  echo "usage: scripts/test.sh [--stress RUNS | --sanitize]" >&2
  exit 2
fi

BUILD="$(bash scripts/build.sh | tail -n 1)"

if [ "$STRESS" -eq 0 ]; then
  source scripts/test-services.sh
  trap kq_services_stop EXIT
  kq_services_start
  cd "$BUILD"
  ctest --output-on-failure -j "$(nproc)" --timeout 900
  exit
fi

# Stress mode. Every run's tests hold store connections at once.
export KQ_SERVICES_MAX_CONNECTIONS=$((STRESS * ${KQ_STRESS_JOBS:-1} * 8 + 100))
LOAD="${KQ_STRESS_LOAD:-$(nproc)}"
OUT="$(mktemp -d /tmp/kq-stress.XXXXXX)"
busy=()
stress_stop() {
  local pid
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  kq_services_stop
}
source scripts/test-services.sh
trap stress_stop EXIT
kq_services_start

cd "$BUILD"
# Lists the tests once, so the runs below find the test lists made already
# instead of writing them at the same time.
ctest -N >/dev/null

for _ in $(seq 1 "$LOAD"); do
  ( while :; do :; done ) &
  busy+=($!)
done

echo "stress: $STRESS runs of the suite at once, $LOAD busy loops, logs in $OUT"
start=$(date +%s)
runs=()
for i in $(seq 1 "$STRESS"); do
  ctest --output-on-failure -j "${KQ_STRESS_JOBS:-1}" --timeout 900 >"$OUT/run-$i.log" 2>&1 &
  runs+=($!)
done
failed_runs=0
for pid in "${runs[@]}"; do wait "$pid" || failed_runs=$((failed_runs + 1)); done
elapsed=$(($(date +%s) - start))

# ctest lists each failed test as "<tab><number> - <name> (<reason>)".
sed -n 's/^[[:space:]]*[0-9]\+ - \(.*\) ([A-Za-z ]*)$/\1/p' "$OUT"/run-*.log | sort | uniq -c | sort -rn >"$OUT/failed.txt"
total=$(cat "$OUT"/run-*.log | grep -c '^ *[0-9]\+/[0-9]\+ Test ' || true)
echo
if [ -s "$OUT/failed.txt" ]; then
  echo "tests that failed at least once (failures, name):"
  cat "$OUT/failed.txt"
fi
echo "stress: $STRESS runs, $total tests run, $failed_runs runs with failures, $(wc -l <"$OUT/failed.txt") distinct tests failed, ${elapsed}s"
[ "$failed_runs" -eq 0 ]
