// Bounds on guessing secrets (passwords, e-mail confirmation numbers, join
// keys): failures are counted per key (an account, or an account in a
// community), and after kFreeTries failures further tries are refused for a
// delay that doubles with each further failure, up to kMaxDelay. A success
// clears the count. Counts live in memory and are forgotten at restart.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/error.h"

namespace hx {

class GuessLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeTries = 5;
  static constexpr std::chrono::seconds kFirstDelay{30};
  static constexpr std::chrono::seconds kMaxDelay{3600};
  static constexpr std::size_t kMaxKeys = 100000;

  explicit GuessLimiter(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // An error ("too many failed attempts; please try again in 30s") while
  // `key` is held back, else success.
  Result<void> Check(const std::string& key);
  void Failure(const std::string& key);
  void Success(const std::string& key);
  int Failures(const std::string& key);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point until{};
  };
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The process-wide limiter used by log-in, e-mail confirmation and join keys.
GuessLimiter& Guesses();

inline constexpr ErrorTag kErrTooManyTries{"too many failed attempts"};

}  // namespace hx
