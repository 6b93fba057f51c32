#!/usr/bin/env bash
# Builds the query-language fuzz target with AddressSanitizer,
# UndefinedBehaviorSanitizer and coverage instrumentation in build-fuzz/ and
# runs it with libFuzzer. Not part of the default build or test run.
#
#   scripts/fuzz.sh [SECONDS] [libFuzzer flags...]
#
# SECONDS (default 300) bounds the run. The seeds are the inputs of the
# query corpora under src/kestrodb/kestroql/testdata; what libFuzzer adds
# stays in build-fuzz/corpus/ for the next run, and an input that fails a
# check or crashes is written to build-fuzz/findings/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

SECONDS_TO_RUN="${1:-300}"
[ $# -gt 0 ] && shift
if ! [[ "$SECONDS_TO_RUN" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [libFuzzer flags...]" >&2
  exit 2
fi

bash scripts/install-deps.sh >&2
if ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends libclang-rt-14-dev >&2
fi

export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
BUILD="${KQ_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKQ_SANITIZE=ON -DKQ_FUZZ=ON \
  -DKQ_BUILD_TESTS=OFF -DKQ_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target kq_kestroql_fuzz >&2

# Seeds: every input line of the query corpora, one file each.
SEEDS="$BUILD/seeds"
rm -rf "$SEEDS"
mkdir -p "$SEEDS" "$BUILD/corpus" "$BUILD/findings"
n=0
for f in src/kestrodb/kestroql/testdata/corpus.txt src/kestrodb/kestroql/testdata/statement_corpus.txt; do
  [ -f "$f" ] || continue
  while IFS= read -r line; do
    case "$line" in ''|'#'*|'=>'*) continue ;; esac
    n=$((n + 1))
    printf '%s' "$line" >"$SEEDS/seed-$n"
  done <"$f"
done

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
exec "$BUILD/tools/fuzz/kq_kestroql_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -timeout=10 \
  -artifact_prefix="$BUILD/findings/" -print_final_stats=1 "$@" "$BUILD/corpus" "$SEEDS"
