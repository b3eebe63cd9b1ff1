#!/usr/bin/env bash
# A private MariaDB server in a directory of ours.
#   scripts/mariadb.sh start DIR PORT   -> prints the server's pid once it answers
#   scripts/mariadb.sh stop DIR         -> stops it by its pid (TERM), waits
set -euo pipefail
cmd=$1
dir=$(realpath -m "$2")

case "$cmd" in
start)
  port=$3
  mkdir -p "$dir"
  if [[ ! -d "$dir/data/mysql" ]]; then
    mariadb-install-db --no-defaults --user="$(id -un)" --datadir="$dir/data" \
      --auth-root-authentication-method=normal --skip-test-db --innodb-log-file-size=8M \
      >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; exit 1; }
  fi
  mariadbd --no-defaults --user="$(id -un)" --datadir="$dir/data" --socket="$dir/mysqld.sock" \
    --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" --port="$port" \
    --bind-address=127.0.0.1 --innodb-log-file-size=8M --innodb-buffer-pool-size=64M \
    --innodb-flush-log-at-trx-commit=2 --skip-name-resolve --max-connections=500 \
    >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do
    if mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot ping >/dev/null 2>&1; then
      echo "$pid"
      exit 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "mariadb failed to start:" >&2
      tail -n 30 "$dir/error.log" >&2 || true
      exit 1
    fi
    sleep 0.1
  done
  echo "mariadb did not answer in time" >&2
  exit 1
  ;;
stop)
  if [[ -f "$dir/mysqld.pid" ]]; then
    pid=$(cat "$dir/mysqld.pid")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || exit 0
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  ;;
*)
  echo "usage: $0 start DIR PORT | stop DIR" >&2
  exit 2
  ;;
esac
