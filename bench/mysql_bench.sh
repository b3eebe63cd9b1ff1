#!/usr/bin/env bash
# Point-select throughput of our pool against mysqlslap on the same private
# MariaDB, two client threads each; prints both rates and their ratio.
#   bench/mysql_bench.sh            (builds build/bench with HEXMOOR_BENCH=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR=$(pwd)
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHEXMOOR_BENCH=ON -DHEXMOOR_TESTS=OFF >/dev/null
cmake --build build/bench -j2 --target mysql_bench

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
DIR=$(mktemp -d /tmp/hexmoor-bench.XXXXXX)
cleanup() { scripts/mariadb.sh stop "$DIR/db" || true; rm -rf "$DIR"; }
trap cleanup EXIT
PORT=$(free_port)
scripts/mariadb.sh start "$DIR/db" "$PORT" >/dev/null

SQL="mariadb --no-defaults -h127.0.0.1 -P$PORT -uroot"
$SQL -e "CREATE DATABASE hxbench; CREATE TABLE hxbench.bench (id INT PRIMARY KEY, name VARCHAR(64), n INT) ENGINE=InnoDB;
  INSERT INTO hxbench.bench SELECT seq, CONCAT('name ', seq), seq * 3 FROM hxbench.seq_1_to_10000;"

QUERIES=40000
slap_out=$(mysqlslap --no-defaults -h127.0.0.1 -P"$PORT" -uroot --create-schema=hxbench \
  --query="SELECT id, name, n FROM bench WHERE id = 4711" --concurrency=2 --iterations=3 \
  --number-of-queries=$QUERIES)
# "Average number of seconds to run all queries: 1.234 seconds": the number, wherever it stands.
slap_secs=$(echo "$slap_out" | awk '/Average number of seconds to run all queries/ {
  for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+(\.[0-9]+)?$/) v = $i } END { print v }')
if [ -z "$slap_secs" ]; then echo "could not read mysqlslap's output:"; echo "$slap_out"; exit 1; fi
slap_qps=$(awk -v q=$QUERIES -v s="$slap_secs" 'BEGIN { printf "%.0f", q / s }')

export HEXMOOR_BENCH_DB_HOST=127.0.0.1:$PORT HEXMOOR_BENCH_DB_USER=root HEXMOOR_BENCH_DB_PASSWORD= \
  HEXMOOR_BENCH_DB_NAME=hxbench
build/bench/mysql_bench --benchmark_format=json >"$DIR/pool.json"
read -r pool_qps deadline_qps < <(/usr/bin/python3 -c '
import json,sys
b={x["name"].split("/")[0]: x["items_per_second"] for x in json.load(open(sys.argv[1]))["benchmarks"]}
print(round(b["BM_PoolPointSelect"]), round(b["BM_PoolPointSelectWithDeadline"]))' "$DIR/pool.json")

echo "mysqlslap (2 clients, text protocol):      $slap_qps queries/s"
echo "pool, prepared and cached (2 threads):     $pool_qps queries/s"
echo "pool with a request deadline (2 threads):  $deadline_qps queries/s"
awk -v a="$pool_qps" -v b="$slap_qps" -v c="$deadline_qps" \
  'BEGIN { printf "ratio pool/mysqlslap: %.2f (with deadline %.2f)\n", a / b, c / b }'
