// The storage and security tests that run on every request: a cached user
// lookup, the IP-ban test against 1,000 bans, and a permission test.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/ipban.h"
#include "database/security.h"
#include "database/user.h"

namespace {

void BM_HxGetUserCached(benchmark::State& state) {
  // A function-local static, so the cache is filled once even when two threads start together.
  static bool once = [] {
    for (int uid = 1; uid <= 100; ++uid) {
      hx::UserData d;
      d.Uid = uid;
      d.Username = fmt::format("user{}", uid);
      hx::CacheUserForTesting(std::make_shared<hx::User>(d));
      (void)hx::HxGetUser(hx::Context::Background(), uid);  // second use: frequent queue
    }
    return true;
  }();
  (void)once;
  auto ctx = hx::Context::Background();
  // Thread 0 starts at uid 1 and thread 1 at uid 2.
  std::int32_t uid = 1 + static_cast<std::int32_t>(state.thread_index());
  for (auto _ : state) {
    auto u = hx::HxGetUser(ctx, uid);
    benchmark::DoNotOptimize(u);
    // Cycles through 1..100, with 100 wrapping to 1.
    uid = uid % 100 + 1;
  }
}
BENCHMARK(BM_HxGetUserCached)->Threads(1)->Threads(2)->UseRealTime();

// 1,000 bans: IPv4 /32, /24 and /16 networks and IPv6 /64 and /128 hosts.
void InstallBans() {
  std::vector<hx::BanRule> rules;
  // i % 5 picks the kind, so each kind gets 200 rules, with ids 1 to 1000.
  for (int i = 0; i < 1000; ++i) {
    std::string addr, mask;
    switch (i % 5) {
      case 0: addr = fmt::format("10.{}.{}.{}", i % 250, i / 250, i % 7); mask = "255.255.255.255"; break;
      case 1: addr = fmt::format("172.16.{}.0", i % 250); mask = "255.255.255.0"; break;
      case 2: addr = fmt::format("192.{}.0.0", i % 250); mask = "255.255.0.0"; break;
      case 3: addr = fmt::format("2001:db8:{:x}::", i); mask = "ffff:ffff:ffff:ffff::"; break;
      default: addr = fmt::format("2001:db9::{:x}", i); mask = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"; break;
    }
    rules.push_back(hx::BanRule{i + 1, *hx::ParseIP128(addr), *hx::ParseIP128(mask), std::nullopt, "banned"});
  }
  hx::SetIPBanTableForTesting(std::move(rules));
}

void BM_HxTestIPBan(benchmark::State& state) {
  // The comma expression installs the bans once and leaves a bool to hold in the static.
  static bool once = (InstallBans(), true);
  (void)once;
  // Six addresses of both families, cycled round-robin by the loop.
  const std::vector<std::string> addrs = {"8.8.8.8", "172.16.3.77", "10.4.0.4", "2001:db8:7::1",
                                          "2a00:1450:4001:80b::200e", "192.168.10.1"};
  auto ctx = hx::Context::Background();
  size_t i = 0;
  for (auto _ : state) {
    auto r = hx::HxTestIPBan(ctx, addrs[i]);
    benchmark::DoNotOptimize(r);
    i = (i + 1) % addrs.size();
  }
}
BENCHMARK(BM_HxTestIPBan)->Threads(1)->Threads(2)->UseRealTime();

void BM_HxTestPermission(benchmark::State& state) {
  (void)hx::SetupSecurity();
  hx::SecurityLevel level = 63000;
  for (auto _ : state) {
    bool ok = hx::HxTestPermission("Global.SysAdminAccess", level);
    benchmark::DoNotOptimize(ok);
    // Alternates between 63000 and 63001, so consecutive calls never test the same level.
    level ^= 1;
  }
}
BENCHMARK(BM_HxTestPermission)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
