#!/usr/bin/env bash
# Builds every fuzz target under fuzz/ (fuzz/<name>_fuzz.cpp, see
# cmake/gen_fuzz.cmake) under the address and undefined-behaviour sanitizers
# and runs each for a bounded time on its seeds (fuzz/seeds/<name>/). With a
# clang that can build the project (std::expected needs clang 16 or later),
# named by FUZZ_CXX, they use libFuzzer; otherwise g++ with
# fuzz/driver_main.cpp, a small random mutator. A fault stops the script;
# the input that caused it is left in build/fuzz/<name>.crash/.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target name]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_PER=${1:-60}
ONLY=${2:-}
OUT=$(realpath -m "${BUILD_DIR:-build/fuzz}")

# The same flags as scripts/test.sh, so that the library's objects come from
# the compiler cache when the tests were built before.
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=$ROOT
export CCACHE_NOHASHDIR=1
SANITIZE=address,undefined
COMPILER=()
if [[ -n "${FUZZ_CXX:-}" ]]; then
  SANITIZE=fuzzer-no-link,address,undefined
  COMPILER=(-DCMAKE_CXX_COMPILER="$FUZZ_CXX")
fi
cmake -S . -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE="$SANITIZE" \
  -DHEXMOOR_WERROR=ON -DHEXMOOR_TESTS=OFF -DHEXMOOR_FUZZ=ON -DCMAKE_CXX_FLAGS="-O1" \
  "${COMPILER[@]}" >/dev/null

TARGETS=()
for f in fuzz/*_fuzz.cpp; do
  name=$(basename "$f" .cpp)
  [[ -n "$ONLY" && "$ONLY" != "$name" ]] && continue
  TARGETS+=("$name")
done
if [[ ${#TARGETS[@]} -eq 0 ]]; then
  echo "no fuzz target named $ONLY" >&2
  exit 2
fi
cmake --build "$OUT" -j "$(nproc)" --target "${TARGETS[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for name in "${TARGETS[@]}"; do
  echo "== $name (${SECONDS_PER}s)"
  # libFuzzer adds what it finds to the first folder; the seeds stay as they
  # are. Faults are written into the crash folder.
  mkdir -p "$OUT/$name.corpus" "$OUT/$name.crash"
  (cd "$OUT/$name.crash" && "$OUT/$name" -max_total_time="$SECONDS_PER" -max_len=8192 \
    -timeout=10 "$OUT/$name.corpus" "$ROOT/fuzz/seeds/$name")
done
