#include "platform/ratelimit.h"

#include <gtest/gtest.h>

namespace hx {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

TEST(RateLimiter, BurstDefaultsToRoundedRate) {
  EXPECT_EQ(RateLimiter({.rate = 20.0, .burst = 0}).burst(), 20.0);
  EXPECT_EQ(RateLimiter({.rate = 2.5, .burst = 0}).burst(), 3.0);
  EXPECT_EQ(RateLimiter({.rate = 0.2, .burst = 0}).burst(), 1.0);
  EXPECT_EQ(RateLimiter({.rate = 20.0, .burst = 5}).burst(), 5.0);
}

TEST(RateLimiter, RefusesWhenEmptyAndRefills) {
  RateLimiter rl({.rate = 1.0, .burst = 0, .expire = 3min});
  Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(rl.Allow("1.2.3.4", t0));
  EXPECT_FALSE(rl.Allow("1.2.3.4", t0 + 500ms));  // the second within one second
  EXPECT_TRUE(rl.Allow("5.6.7.8", t0 + 500ms));   // other clients are not affected
  EXPECT_TRUE(rl.Allow("1.2.3.4", t0 + 1000ms));
  EXPECT_FALSE(rl.Allow("1.2.3.4", t0 + 1100ms));
}

TEST(RateLimiter, BurstThenSteadyRate) {
  RateLimiter rl({.rate = 10.0, .burst = 3, .expire = 3min});
  Clock::time_point t = Clock::now();
  int allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += rl.Allow("k", t);
  EXPECT_EQ(allowed, 3);
  // 10 per second: one token per 100 ms, never more than the burst.
  EXPECT_TRUE(rl.Allow("k", t + 100ms));
  EXPECT_FALSE(rl.Allow("k", t + 150ms));
  allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += rl.Allow("k", t + 60s);
  EXPECT_EQ(allowed, 3);
}

TEST(RateLimiter, IdleClientsAreForgotten) {
  RateLimiter rl({.rate = 0.001, .burst = 1, .expire = 3min});
  Clock::time_point t = Clock::now();
  EXPECT_TRUE(rl.Allow("a", t));
  EXPECT_FALSE(rl.Allow("a", t + 2min));
  // Refused requests count as seen: still not expired 2 minutes later.
  EXPECT_FALSE(rl.Allow("a", t + 4min));
  EXPECT_TRUE(rl.Allow("a", t + 7min + 1s));
  EXPECT_TRUE(rl.Allow("b", t + 7min + 1s));
  EXPECT_EQ(rl.Size(), 2u);
  // A later sweep drops both.
  EXPECT_TRUE(rl.Allow("c", t + 20min));
  EXPECT_EQ(rl.Size(), 1u);
}

}  // namespace
}  // namespace hx
