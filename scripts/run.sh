#!/usr/bin/env bash
# Installs what is missing, builds a release binary and runs Hexmoor on
# http://localhost:1323. Without a configuration file it also starts a
# private MariaDB under var/db (kept between runs) and a mail catcher on
# 127.0.0.1:1025 that keeps each message under var/mail and prints it.
# Ctrl-C stops all of it.
#
#   scripts/run.sh [--sample] [hexmoor options...]   e.g. scripts/run.sh -C my.yaml
# --sample (private database only) fills the database once with a sample data
# set made by hexmoor-seed; the sample users' password is "sample-password".
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

scripts/deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=$ROOT
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DHEXMOOR_TESTS=OFF >/dev/null
sample=""
args=()
for a in "$@"; do
  if [[ "$a" == "--sample" ]]; then sample=1; else args+=("$a"); fi
done
set -- "${args[@]+"${args[@]}"}"
targets=(hexmoor)
if [[ -n "$sample" ]]; then targets+=(hexmoor-seed); fi
cmake --build build/release -j "$(nproc)" --target "${targets[@]}"

own_config=""
for a in "$@"; do
  case "$a" in -C|--config|--config=*) own_config=1 ;; esac
done
if [[ -n "${HEXMOOR_CONFIG:-}" ]]; then own_config=1; fi

DB_STARTED=""
MAIL_PID=""
SERVER_PID=""
cleanup() {
  trap - INT TERM EXIT
  if [[ -n "$SERVER_PID" ]]; then kill -TERM "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  if [[ -n "$MAIL_PID" ]]; then kill -TERM "$MAIL_PID" 2>/dev/null || true; wait "$MAIL_PID" 2>/dev/null || true; fi
  if [[ -n "$DB_STARTED" ]]; then scripts/mariadb.sh stop var/db || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ -z "$own_config" ]]; then
  mkdir -p var/db var/mail
  DB_PORT=${HEXMOOR_DEV_DB_PORT:-3307}
  scripts/mariadb.sh start var/db "$DB_PORT" >/dev/null
  DB_STARTED=1
  # The server's own database account, with a password made on the first run.
  if [[ ! -f var/db/hexmoor.pass ]]; then
    (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=' >var/db/hexmoor.pass)
  fi
  DBPASS=$(cat var/db/hexmoor.pass)
  DBNAME=${HEXMOOR_DATABASE_NAME:-hexmoor}
  mariadb --no-defaults --socket=var/db/mysqld.sock -uroot <<SQL
CREATE DATABASE IF NOT EXISTS \`$DBNAME\` CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS 'hxmdb'@'127.0.0.1' IDENTIFIED BY '$DBPASS';
CREATE USER IF NOT EXISTS 'hxmdb'@'localhost' IDENTIFIED BY '$DBPASS';
GRANT ALL PRIVILEGES ON *.* TO 'hxmdb'@'127.0.0.1';
GRANT ALL PRIVILEGES ON *.* TO 'hxmdb'@'localhost';
SQL
  export HEXMOOR_DATABASE_HOST=127.0.0.1:$DB_PORT
  if [[ -n "$sample" && ! -f var/db/sampled ]]; then
    # Installs the database first when empty, as the server would (the
    # Administrator's password file lands in var/, where the server keeps it).
    (cd var && "$ROOT/build/release/hexmoor-seed" --host "127.0.0.1:$DB_PORT" --user hxmdb \
      --password "$DBPASS" --database "${HEXMOOR_DATABASE_NAME:-hexmoor}" --users 200 --posts 20000)
    touch var/db/sampled
  fi
  export HEXMOOR_DATABASE_USER=hxmdb
  export HEXMOOR_DATABASE_PASSWORD=$DBPASS
  /usr/bin/python3 scripts/mailcatcher.py --port 1025 --dir var/mail &
  MAIL_PID=$!
  export HEXMOOR_MAIL_HOST=127.0.0.1
  export HEXMOOR_MAIL_PORT=1025
fi

# Without a configuration file the server keeps a generated Administrator
# password in its working directory: var/, not the source tree.
server_dir=.
if [[ -z "$own_config" ]]; then server_dir=var; fi
(cd "$server_dir" && exec "$ROOT/build/release/hexmoor" "$@") &
SERVER_PID=$!
wait "$SERVER_PID" || true
SERVER_PID=""
