#!/usr/bin/env bash
# Builds Hexmoor with sanitizers and runs every test: the unit and database
# tests through CTest against a private MariaDB and a loopback mail catcher,
# then the browser tests when they exist. Exits non-zero on any failure.
#
#   scripts/test.sh [ctest arguments...]     e.g. scripts/test.sh -R test_util
# Environment: BUILD_DIR (default build/test), SANITIZE (default address,undefined),
#              HEXMOOR_SKIP_E2E=1 to skip the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

with_browser=""
if [[ -f e2e/package.json && "${HEXMOOR_SKIP_E2E:-}" != "1" ]]; then with_browser="--browser"; fi
scripts/deps.sh --test $with_browser

BUILD_DIR=${BUILD_DIR:-build/test}
SANITIZE=${SANITIZE-address,undefined}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=$ROOT
# Debug builds name their directory in the object files; leave it out of the
# cache key so that checkouts in other directories share the cache.
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE="$SANITIZE" \
  -DHEXMOOR_WERROR=ON -DHEXMOOR_TESTS=ON -DCMAKE_CXX_FLAGS="-O1" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

RUN_DIR=$(mktemp -d /tmp/hexmoor-test.XXXXXX)
DB_PID=""
MAIL_PID=""
cleanup() {
  if [[ -n "$MAIL_PID" ]]; then kill -TERM "$MAIL_PID" 2>/dev/null || true; wait "$MAIL_PID" 2>/dev/null || true; fi
  if [[ -n "$DB_PID" ]]; then scripts/mariadb.sh stop "$RUN_DIR/db" || true; fi
  rm -rf "$RUN_DIR"
}
trap cleanup EXIT

DB_PORT=$(free_port)
DB_PID=$(scripts/mariadb.sh start "$RUN_DIR/db" "$DB_PORT")
MAIL_PORT=$(free_port)
/usr/bin/python3 scripts/mailcatcher.py --port "$MAIL_PORT" --dir "$RUN_DIR/mail" --quiet \
  >"$RUN_DIR/mail.log" 2>&1 &
MAIL_PID=$!

export HEXMOOR_TEST_DB_HOST=127.0.0.1
export HEXMOOR_TEST_DB_PORT=$DB_PORT
export HEXMOOR_TEST_DB_USER=root
export HEXMOOR_TEST_DB_PASSWORD=
export HEXMOOR_TEST_MAIL_PORT=$MAIL_PORT
export HEXMOOR_TEST_MAIL_DIR=$RUN_DIR/mail
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/scripts/lsan.supp}

status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" "$@") || status=$?

if [[ $status -eq 0 && -n "$with_browser" && $# -eq 0 ]]; then
  e2e/run.sh "$BUILD_DIR" || status=$?
fi
exit $status
