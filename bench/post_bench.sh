#!/usr/bin/env bash
# Builds the seed tool and the post benchmark (release build in build/bench),
# starts a private MariaDB, seeds it with 100,000 posts and runs the
# benchmark against it. Extra arguments go to the benchmark binary.
#   bench/post_bench.sh [--benchmark_filter=...]
# Environment: BUILD_DIR (default build/bench), BUILD_TYPE (default Release),
#              POSTS (default 100000).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/bench}
BUILD_TYPE=${BUILD_TYPE:-Release}
POSTS=${POSTS:-100000}
export CCACHE_BASEDIR=$(pwd)

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DHEXMOOR_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" -j 2 --target hexmoor-seed post_bench

RUN_DIR=$(mktemp -d /tmp/hexmoor-bench.XXXXXX)
cleanup() {
  scripts/mariadb.sh stop "$RUN_DIR/db" || true
  rm -rf "$RUN_DIR"
}
trap cleanup EXIT
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
scripts/mariadb.sh start "$RUN_DIR/db" "$PORT" >/dev/null

(cd "$RUN_DIR" && HEXMOOR_ADMIN_PASSWORD=bench-admin "$OLDPWD/$BUILD_DIR/hexmoor-seed" \
  --host "127.0.0.1:$PORT" --user root --database hexmoor_bench --seed 1 \
  --users 1000 --communities 5 --conferences 4 --topics 100 --posts "$POSTS") | grep '^hexmoor-seed:'

HEXMOOR_BENCH_DB_HOST="127.0.0.1:$PORT" HEXMOOR_BENCH_DB_USER=root HEXMOOR_BENCH_DB_NAME=hexmoor_bench \
  "$BUILD_DIR/post_bench" "$@" 2>&1 | grep -v '^time=\|level=' 
