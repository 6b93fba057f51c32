#!/usr/bin/env bash
# Builds test executables with ThreadSanitizer in build-tsan/ and runs them;
# any report fails the run. Not part of the default suite.
#
#   scripts/tsan.sh TARGET[:GTEST_FILTER] ...
#   scripts/tsan.sh kq_kestrodb_tsdb_test:'IndexConcurrency.*'
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
if [ $# -eq 0 ]; then
  echo "usage: scripts/tsan.sh TARGET[:GTEST_FILTER] ..." >&2
  exit 2
fi

targets=()
for arg in "$@"; do targets+=("${arg%%:*}"); done
export KQ_SANITIZE=thread KQ_BUILD_DIR="${KQ_BUILD_DIR:-$ROOT/build-tsan}"
BUILD="$(bash scripts/build.sh "${targets[@]}" | tail -n 1)"

export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp}"
status=0
for arg in "$@"; do
  target="${arg%%:*}"
  filter="*"
  [ "$arg" != "$target" ] && filter="${arg#*:}"
  exe="$(find "$BUILD/pkg" -type f -name "$target" -perm -u+x | head -n 1)"
  if [ -z "$exe" ]; then
    echo "tsan: no executable $target in $BUILD" >&2
    status=1
    continue
  fi
  echo "tsan: $target --gtest_filter=$filter" >&2
  # setarch -R: ThreadSanitizer needs a memory layout without randomisation
  # on newer kernels.
  if ! setarch "$(uname -m)" -R "$exe" --gtest_filter="$filter"; then status=1; fi
done
exit $status
