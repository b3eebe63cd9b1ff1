#!/usr/bin/env bash
# Builds the fuzz targets under fuzz/ and runs each for a while. With a
# clang that can build the project (std::expected needs clang 16 or later)
# they use libFuzzer; otherwise g++ with fuzz/driver_main.cpp, a small random
# mutator, under the address and undefined-behaviour sanitizers.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target name]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER=${1:-60}
ONLY=${2:-}
OUT=build/fuzz
mkdir -p "$OUT"

# Sources each target needs: the fuzzed code and its helpers.
HTTP_SRCS=(src/platform/http/form.cpp src/platform/http/request.cpp src/platform/http/response.cpp
  src/platform/http/router.cpp src/platform/http/ip_extractor.cpp src/platform/http/middleware.cpp
  src/logging.cpp src/util/strings.cpp src/util/error.cpp src/util/context.cpp)

if [[ -n "${FUZZ_CXX:-}" ]]; then
  CXX=$FUZZ_CXX
  FLAGS=(-std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc)
  DRIVER=()
else
  CXX=g++
  FLAGS=(-std=c++23 -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -Isrc)
  DRIVER=(fuzz/driver_main.cpp)
fi

build_and_run() {
  local name=$1; shift
  [[ -n "$ONLY" && "$ONLY" != "$name" ]] && return 0
  echo "== $name"
  "$CXX" "${FLAGS[@]}" "fuzz/$name.cpp" "${DRIVER[@]}" "$@" -o "$OUT/$name" -lfmt -lcrypto -pthread
  # libFuzzer adds what it finds to the first directory; the seeds stay as
  # they are.
  mkdir -p "$OUT/$name.corpus"
  "$OUT/$name" -max_total_time="$SECONDS_PER" -max_len=8192 "$OUT/$name.corpus" "fuzz/seeds/$name"
}

build_and_run http_request_fuzz "${HTTP_SRCS[@]}"
