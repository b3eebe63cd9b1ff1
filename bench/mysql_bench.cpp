// Point-select through the connection pool: one prepared (cached)
// statement per call, on two threads, reported as queries per second
// (items_per_second). bench/mysql_bench.sh runs it next to mysqlslap with
// the same query against the same private server and prints the ratio.
//
// Needs HEXMOOR_BENCH_DB_HOST (host:port), HEXMOOR_BENCH_DB_USER,
// HEXMOOR_BENCH_DB_PASSWORD and HEXMOOR_BENCH_DB_NAME (a database holding
// table bench, which the script creates).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/mysql/client.h"

namespace {

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::shared_ptr<hx::mysql::Pool> SharedPool() {
  static std::once_flag once;
  static std::shared_ptr<hx::mysql::Pool> pool;
  std::call_once(once, [] {
    hx::mysql::ConnectOptions o;
    o.host = Env("HEXMOOR_BENCH_DB_HOST", "127.0.0.1:3306");
    o.user = Env("HEXMOOR_BENCH_DB_USER", "root");
    o.password = Env("HEXMOOR_BENCH_DB_PASSWORD", "");
    o.database = Env("HEXMOOR_BENCH_DB_NAME", "hxbench");
    auto p = hx::mysql::Pool::Open(o, hx::mysql::PoolOptions{4, 4, std::chrono::seconds(-1), std::chrono::seconds(-1)});
    if (p) pool = *p;
  });
  return pool;
}

void BM_PoolPointSelect(benchmark::State& state) {
  auto pool = SharedPool();
  if (!pool) {
    state.SkipWithError("cannot connect (set HEXMOOR_BENCH_DB_*)");
    return;
  }
  auto ctx = hx::Context::Background();
  for (auto _ : state) {
    auto row = pool->QueryRow(ctx, "SELECT id, name, n FROM bench WHERE id = ?", 4711);
    if (!row) {
      state.SkipWithError(row.error().What().c_str());
      break;
    }
    benchmark::DoNotOptimize(row->Get<int>(2));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolPointSelect)->Threads(2)->UseRealTime()->MinTime(3.0);

// The same with a request deadline on every call (the watchdog's cost).
void BM_PoolPointSelectWithDeadline(benchmark::State& state) {
  auto pool = SharedPool();
  if (!pool) {
    state.SkipWithError("cannot connect (set HEXMOOR_BENCH_DB_*)");
    return;
  }
  auto [ctx, cancel] = hx::Context::Background().WithTimeout(std::chrono::minutes(5));
  for (auto _ : state) {
    auto row = pool->QueryRow(ctx, "SELECT id, name, n FROM bench WHERE id = ?", 4711);
    if (!row) {
      state.SkipWithError(row.error().What().c_str());
      break;
    }
    benchmark::DoNotOptimize(row->Get<int>(2));
  }
  state.SetItemsProcessed(state.iterations());
  cancel();
}
BENCHMARK(BM_PoolPointSelectWithDeadline)->Threads(2)->UseRealTime()->MinTime(3.0);

}  // namespace
