#!/usr/bin/env bash
# Installs what is missing, builds a release binary and runs Hexmoor on
# http://localhost:1323. Unless the configuration file the server reads
# names a database server, it also starts a private MariaDB under var/db
# (kept between runs); unless it names a mail server, a mail catcher on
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

# The configuration file the server will read, found the way it looks for
# one: -C/--config, else HEXMOOR_CONFIG, when readable; else the standard
# place.
given=${HEXMOOR_CONFIG:-}
prev=""
for a in "$@"; do
  case "$prev" in -C|--config) given=$a ;; esac
  case "$a" in --config=*) given=${a#--config=} ;; -C?*) given=${a#-C} ;; esac
  prev=$a
done
config_file=""
if [[ -n "$given" && -r "$given" && ! -d "$given" ]]; then
  config_file=$given
elif [[ -r "${PROGRAMDATA:-/etc}/hexmoor/hexmoor.yaml" ]]; then
  config_file=${PROGRAMDATA:-/etc}/hexmoor/hexmoor.yaml
fi
# The value the file gives SECTION.KEY, quotes taken off; empty when unset.
# Block-style YAML, as the README shows it: a top-level section and its
# indented keys. Zero and an empty text keep the default, as in the server.
config_value() {
  [[ -n "$config_file" ]] || return 0
  awk -v sec="$1" -v key="$2" '
    /^[^[:space:]#]/ { cur = $0; sub(/[[:space:]]*:.*/, "", cur); next }
    cur == sec && $0 ~ "^[[:space:]]+" key "[[:space:]]*:" {
      v = $0; sub(/^[^:]*:[[:space:]]*/, "", v); sub(/[[:space:]]+#.*$/, "", v); sub(/^#.*/, "", v)
      if (v ~ /^".*"$/ || v ~ /^'"'"'.*'"'"'$/) v = substr(v, 2, length(v) - 2)
      if (v != "" && v != "0") print v
      exit
    }' "$config_file"
}
config_sets() { [[ -n "$(config_value "$1" "$2")" ]]; }

DB_STARTED=""
MAIL_PID=""
SERVER_PID=""
# Ctrl-C or a termination signal stops the server, then the mail catcher and
# the private database, whichever of them this script started.
cleanup() {
  trap - INT TERM EXIT
  if [[ -n "$SERVER_PID" ]]; then kill -TERM "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  if [[ -n "$MAIL_PID" ]]; then kill -TERM "$MAIL_PID" 2>/dev/null || true; wait "$MAIL_PID" 2>/dev/null || true; fi
  if [[ -n "$DB_STARTED" ]]; then scripts/mariadb.sh stop var/db >/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p var
# Export a setting only where the configuration file leaves it unset: the
# environment would win over the file.
export_unless_set() {  # VARIABLE SECTION KEY VALUE
  if config_sets "$2" "$3"; then
    echo "run.sh: keeping $2.$3 of $config_file" >&2
  else
    export "$1=$4"
  fi
}
if [[ -z "${HEXMOOR_DATABASE_HOST:-}" ]] && ! config_sets database hostName; then
  mkdir -p var/db
  DB_PORT=${HEXMOOR_DEV_DB_PORT:-3307}
  scripts/mariadb.sh start var/db "$DB_PORT" >/dev/null
  DB_STARTED=1
  # The server's own database account, with a password made on the first run
  # and rights on its database only.
  if [[ ! -f var/db/hexmoor.pass ]]; then
    (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=' >var/db/hexmoor.pass)
  fi
  DBPASS=$(cat var/db/hexmoor.pass)
  DBNAME=${HEXMOOR_DATABASE_NAME:-$(config_value database databaseName)}
  DBNAME=${DBNAME:-hexmoor}
  mariadb --no-defaults --socket=var/db/mysqld.sock -uroot <<SQL
CREATE DATABASE IF NOT EXISTS \`$DBNAME\` CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS 'hxmdb'@'127.0.0.1' IDENTIFIED BY '$DBPASS';
CREATE USER IF NOT EXISTS 'hxmdb'@'localhost' IDENTIFIED BY '$DBPASS';
REVOKE ALL PRIVILEGES, GRANT OPTION FROM 'hxmdb'@'127.0.0.1', 'hxmdb'@'localhost';
GRANT ALL PRIVILEGES ON \`$DBNAME\`.* TO 'hxmdb'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`$DBNAME\`.* TO 'hxmdb'@'localhost';
SQL
  export HEXMOOR_DATABASE_HOST=127.0.0.1:$DB_PORT
  if [[ -n "$sample" && ! -f var/db/sampled ]]; then
    # Installs the database first when empty, as the server would (the
    # Administrator's password file lands in var/, where the server keeps it).
    (cd var && "$ROOT/build/release/hexmoor-seed" --host "127.0.0.1:$DB_PORT" --user hxmdb \
      --password "$DBPASS" --database "$DBNAME" --users 200 --posts 20000)
    touch var/db/sampled
  fi
  export_unless_set HEXMOOR_DATABASE_USER database user hxmdb
  export_unless_set HEXMOOR_DATABASE_PASSWORD database password "$DBPASS"
fi
if [[ -z "${HEXMOOR_MAIL_HOST:-}" ]] && ! config_sets email host; then
  mkdir -p var/mail
  /usr/bin/python3 scripts/mailcatcher.py --port 1025 --dir var/mail &
  MAIL_PID=$!
  export HEXMOOR_MAIL_HOST=127.0.0.1
  export_unless_set HEXMOOR_MAIL_PORT email port 1025
fi

# Without a configuration file the server keeps a generated Administrator
# password in its working directory: var/, not the source tree.
server_dir=.
if [[ -z "$config_file" ]]; then server_dir=var; fi
(cd "$server_dir" && exec "$ROOT/build/release/hexmoor" "$@") &
SERVER_PID=$!
status=0
wait "$SERVER_PID" || status=$?
SERVER_PID=""
exit "$status"
