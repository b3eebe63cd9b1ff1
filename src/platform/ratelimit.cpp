#include "platform/ratelimit.h"

#include <algorithm>
#include <cmath>

namespace hx {
namespace {

double EffectiveBurst(double rate, int burst) {
  if (burst > 0) return burst;
  return std::max(1.0, std::ceil(rate));
}

}  // namespace

RateLimiter::RateLimiter(Options o)
    : rate_(std::max(0.0, o.rate)), burst_(EffectiveBurst(o.rate, o.burst)), expire_(o.expire) {}

bool RateLimiter::Allow(std::string_view key, Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (now >= next_sweep_) Sweep(now);
  auto it = buckets_.find(key);
  if (it == buckets_.end() || now - it->second.last >= expire_) {
    // New or forgotten: a full bucket, less this request's token.
    Bucket b{burst_ - 1.0, now};
    if (it == buckets_.end()) buckets_.emplace(std::string(key), b);
    else it->second = b;
    return true;
  }
  Bucket& b = it->second;
  if (now > b.last) {
    double elapsed = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
    b.last = now;
  }
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return true;
  }
  return false;
}

size_t RateLimiter::Size() const {
  std::lock_guard lk(mu_);
  return buckets_.size();
}

void RateLimiter::Sweep(Clock::time_point now) {
  std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last >= expire_; });
  // Sweeping more often than the expiry would only cost time; a key that
  // expired between sweeps is treated as new by Allow anyway.
  next_sweep_ = now + std::max<std::chrono::nanoseconds>(expire_, std::chrono::seconds(1));
}

}  // namespace hx
