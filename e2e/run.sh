#!/usr/bin/env bash
# Browser tests: starts the built server against the private MariaDB and
# mail catcher of scripts/test.sh, then runs every e2e/tests/*.test.mjs with
# Node's test runner driving Debian's Chromium through playwright-core.
#   e2e/run.sh BUILD_DIR [TEST_FILE...]   (the services' variables must be exported)
set -euo pipefail
cd "$(dirname "$0")"
E2E=$(pwd)
BUILD_DIR=$(realpath "../${1:-build/test}")
shift || true
TESTS=("$@")
if ((${#TESTS[@]} == 0)); then TESTS=(tests/); fi

if [[ ! -d node_modules/playwright-core ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
PORT=$(free_port)
OUT=$E2E/out
rm -rf "$OUT"
mkdir -p "$OUT/screens"

# The server's own account and database on the private server.
DBNAME="hexmoor_e2e_$$"
DBPASS=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
mariadb --no-defaults -h"$HEXMOOR_TEST_DB_HOST" -P"$HEXMOOR_TEST_DB_PORT" -u"$HEXMOOR_TEST_DB_USER" <<SQL
CREATE DATABASE \`$DBNAME\` CHARACTER SET utf8mb4;
CREATE USER 'hxe2e$$'@'127.0.0.1' IDENTIFIED BY '$DBPASS';
GRANT ALL PRIVILEGES ON \`$DBNAME\`.* TO 'hxe2e$$'@'127.0.0.1';
SQL
export HEXMOOR_DATABASE_HOST="$HEXMOOR_TEST_DB_HOST:$HEXMOOR_TEST_DB_PORT"
export HEXMOOR_DATABASE_USER="hxe2e$$"
export HEXMOOR_DATABASE_PASSWORD="$DBPASS"
export HEXMOOR_DATABASE_NAME="$DBNAME"
export HEXMOOR_MAIL_HOST=127.0.0.1
export HEXMOOR_MAIL_PORT="$HEXMOOR_TEST_MAIL_PORT"
export HEXMOOR_LISTEN="127.0.0.1:$PORT"
export HEXMOOR_ADMIN_PASSWORD=${HEXMOOR_ADMIN_PASSWORD:-e2e-Admin-Pass-1}
# The server needs a configuration to point mail links at its own address.
cat >"$OUT/hexmoor.yaml" <<YAML
site:
  baseURL: "http://127.0.0.1:$PORT"
  rateLimit:
    rate: 1000.0
    burst: 1000
YAML

"$BUILD_DIR/hexmoor" -C "$OUT/hexmoor.yaml" >"$OUT/server.log" 2>&1 &
SERVER_PID=$!
cleanup() {
  kill -TERM "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
}
trap cleanup EXIT

for _ in $(seq 1 600); do
  # Any answer will do: the server is up once it speaks HTTP.
  if curl -s -o /dev/null "http://127.0.0.1:$PORT/"; then break; fi
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then
    echo "server failed to start:" >&2
    tail -n 40 "$OUT/server.log" >&2
    exit 1
  fi
  sleep 0.2
done

export BASE_URL="http://127.0.0.1:$PORT"
export MAIL_DIR="$HEXMOOR_TEST_MAIL_DIR"
export SCREEN_DIR="$OUT/screens"
status=0
node --test --test-concurrency=1 "${TESTS[@]}" || status=$?
if [[ $status -ne 0 ]]; then
  echo "---- server log (tail)" >&2
  tail -n 60 "$OUT/server.log" >&2
fi
exit $status
