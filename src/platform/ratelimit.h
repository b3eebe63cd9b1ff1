// A per-client token-bucket rate limiter with an in-memory store. Each key
// (a client address) has a bucket that refills at `rate` tokens per second up
// to `burst` tokens and starts full; each request takes one token, and a
// request that finds none is refused. A key not seen for `expire` is
// forgotten, so its bucket is full again the next time.
//
// Thread safety: all operations may be called from any thread; the store is
// guarded by one lock held only for the bucket arithmetic.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hx {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    double rate = 20.0;  // tokens per second
    // Bucket size; 0 means the rate rounded up, but at least 1.
    int burst = 0;
    std::chrono::nanoseconds expire = std::chrono::minutes(3);
  };

  explicit RateLimiter(Options o);

  // Takes a token for `key`; false when the request must be refused.
  bool Allow(std::string_view key) { return Allow(key, Clock::now()); }
  bool Allow(std::string_view key, Clock::time_point now);

  // Number of keys currently remembered (for tests and statistics).
  size_t Size() const;
  double rate() const { return rate_; }
  double burst() const { return burst_; }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;  // last refill, which is also the last time seen
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void Sweep(Clock::time_point now);

  const double rate_;
  const double burst_;
  const std::chrono::nanoseconds expire_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket, Hash, std::equal_to<>> buckets_;
  Clock::time_point next_sweep_{};
};

}  // namespace hx
