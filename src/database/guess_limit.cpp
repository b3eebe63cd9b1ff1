/*
 * Counts failed guesses per key in a mutex-guarded map. Failure raises the count and, from
 * kFreeTries on, sets a release time. Check refuses while that time is ahead, and Success drops
 * the entry. The clock comes from the injected now_.
 */
#include "database/guess_limit.h"

#include "util/strings.h"

namespace hx {

Result<void> GuessLimiter::Check(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  auto now = now_();
  // Below kFreeTries, until keeps its default earliest value, so Check passes.
  if (it->second.until <= now) return {};
  auto wait = std::chrono::ceil<std::chrono::seconds>(it->second.until - now);
  return std::unexpected(Error(kErrTooManyTries, "too many failed attempts; please try again in " +
                                                     FormatDuration(wait))
                             .WithStatus(429));
}

void GuessLimiter::Failure(const std::string& key) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMaxKeys && !entries_.contains(key)) {
    // Drop the entries whose delay has passed; they would allow the next
    // try anyway, only the count towards a longer delay is forgotten.
    auto now = now_();
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.until <= now; });
  }
  Entry& e = entries_[key];
  ++e.failures;
  if (e.failures >= kFreeTries) {
    // The delay doubles from kFirstDelay: the 5th failure gives 30s, the 6th 60s and the 12th
    // 3840s, which is capped to 3600s; capping at 10 doublings keeps the shift small.
    int doublings = std::min(e.failures - kFreeTries, 10);
    auto delay = std::min<std::chrono::seconds>(kFirstDelay * (1 << doublings), kMaxDelay);
    e.until = now_() + delay;
  }
}

void GuessLimiter::Success(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

int GuessLimiter::Failures(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.failures;
}

GuessLimiter& Guesses() {
  static GuessLimiter g;
  return g;
}

}  // namespace hx
