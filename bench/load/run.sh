#!/usr/bin/env bash
# Load benchmark of a framed page: starts a release build of the server on a
# private MariaDB, drives it with wrk for an anonymous and for a logged-in
# session, and in the same run drives nginx serving the very same response
# bytes as a static file. Prints requests per second and p50/p99 latency of
# each, with the ratio to nginx.
#
#   bench/load/run.sh [PATH] [SECONDS] [CONNECTIONS]
# PATH defaults to the front page "/", SECONDS to 10, CONNECTIONS to 32.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
PAGE=${1:-/}
SECS=${2:-10}
CONNS=${3:-32}

scripts/deps.sh --bench >/dev/null
export CCACHE_BASEDIR=$ROOT
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DHEXMOOR_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target hexmoor >/dev/null

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
WORK=$(mktemp -d /tmp/hxload.XXXXXX)
DB_PORT=$(free_port)
PORT=$(free_port)
NGINX_PORT=$(free_port)
SERVER_PID=""
NGINX_STARTED=""
cleanup() {
  if [[ -n "$SERVER_PID" ]]; then kill -TERM "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  if [[ -n "$NGINX_STARTED" ]]; then nginx -p "$WORK/nginx" -c nginx.conf -s stop 2>/dev/null || true; fi
  scripts/mariadb.sh stop "$WORK/db" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

scripts/mariadb.sh start "$WORK/db" "$DB_PORT" >/dev/null
DBPASS=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
mariadb --no-defaults --socket="$WORK/db/mysqld.sock" -uroot <<SQL
CREATE DATABASE hexmoor CHARACTER SET utf8mb4;
CREATE USER 'hxload'@'127.0.0.1' IDENTIFIED BY '$DBPASS';
GRANT ALL PRIVILEGES ON hexmoor.* TO 'hxload'@'127.0.0.1';
SQL
ADMIN_PASS=load-Admin-Pass-1
cat >"$WORK/hexmoor.yaml" <<YAML
site:
  baseURL: "http://127.0.0.1:$PORT"
  rateLimit:
    rate: 10000000.0
    burst: 10000000
logging:
  logLevel: "warning"
YAML
HEXMOOR_DATABASE_HOST="127.0.0.1:$DB_PORT" HEXMOOR_DATABASE_USER=hxload HEXMOOR_DATABASE_PASSWORD="$DBPASS" \
  HEXMOOR_DATABASE_NAME=hexmoor HEXMOOR_LISTEN="127.0.0.1:$PORT" HEXMOOR_ADMIN_PASSWORD="$ADMIN_PASS" \
  HEXMOOR_MAIL_HOST=127.0.0.1 HEXMOOR_MAIL_PORT=9 \
  build/release/hexmoor -C "$WORK/hexmoor.yaml" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
URL="http://127.0.0.1:$PORT"
for _ in $(seq 1 300); do
  if curl -s -o /dev/null "$URL/"; then break; fi
  kill -0 "$SERVER_PID" 2>/dev/null || { tail -n 30 "$WORK/server.log" >&2; exit 1; }
  sleep 0.2
done

# A logged-in session: the log-in form with its anti-forgery token, then the
# session cookie it leaves behind.
JAR="$WORK/cookies"
form=$(curl -s -c "$JAR" -b "$JAR" "$URL/login")
csrf=$(sed -n 's/.*name="hxm_csrf" value="\([^"]*\)".*/\1/p' <<<"$form" | head -n 1)
curl -s -o /dev/null -c "$JAR" -b "$JAR" --data-urlencode "hxm_csrf=$csrf" --data-urlencode "user=Administrator" \
  --data-urlencode "pass=$ADMIN_PASS" --data-urlencode "login=Log In" --data-urlencode "tgt=/" "$URL/login"
SESSION=$(awk '$0 !~ /^#/ && NF >= 7 {printf "%s%s=%s", sep, $6, $7; sep="; "}' "$JAR")
logged_in=""
if curl -s -H "Cookie: $SESSION" "$URL$PAGE" | grep -q "You are logged in as"; then logged_in=1; fi

# nginx serving the anonymous page's bytes.
mkdir -p "$WORK/nginx/html" "$WORK/nginx/logs"
curl -s "$URL$PAGE" >"$WORK/nginx/html/page.html"
cat >"$WORK/nginx/nginx.conf" <<NGINX
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { root $WORK/nginx/html; try_files /page.html =404; default_type text/html; }
  }
}
NGINX
nginx -p "$WORK/nginx" -c nginx.conf
NGINX_STARTED=1

# Runs wrk; prints "rps p50 p99" (latencies in milliseconds).
run_wrk() {
  local out
  out=$(wrk -t2 -c"$CONNS" -d"${SECS}s" --latency "$@")
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    / Non-2xx or 3xx responses:/ { bad = $NF }
    END { printf "%.0f %.2f %.2f %s\n", rps, p50, p99, (bad == "" ? 0 : bad) }' <<<"$out"
}

read -r n_rps n_p50 n_p99 n_bad < <(run_wrk "http://127.0.0.1:$NGINX_PORT/")
read -r a_rps a_p50 a_p99 a_bad < <(run_wrk "$URL$PAGE")
if [[ -n "$logged_in" ]]; then
  read -r l_rps l_p50 l_p99 l_bad < <(run_wrk -H "Cookie: $SESSION" "$URL$PAGE")
fi

printf '\nframed page %s, %s s, %s connections, %s bytes\n' "$PAGE" "$SECS" "$CONNS" "$(wc -c <"$WORK/nginx/html/page.html")"
printf '%-22s %10s %9s %9s %9s %8s\n' "target" "req/s" "p50 ms" "p99 ms" "vs nginx" "errors"
row() { printf '%-22s %10s %9s %9s %9s %8s\n' "$1" "$2" "$3" "$4" "$(awk -v a="$2" -v b="$n_rps" 'BEGIN{printf "%.2f", a/b}')" "$5"; }
row "nginx (same bytes)" "$n_rps" "$n_p50" "$n_p99" "$n_bad"
row "hexmoor anonymous" "$a_rps" "$a_p50" "$a_p99" "$a_bad"
if [[ -n "$logged_in" ]]; then
  row "hexmoor logged in" "$l_rps" "$l_p50" "$l_p99" "$l_bad"
else
  echo "hexmoor logged in: log-in did not succeed, row left out"
fi
