// Cancellation contexts, in the manner of a request's lifetime: a context can
// be cancelled, can carry a deadline (the earliest of its own and its
// parent's), and carries a few labelled values. Cancelling a context cancels
// every context derived from it. Handles are cheap to copy and safe to share
// between threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace hx {

using Clock = std::chrono::steady_clock;

// Key of the label every context carries: "main" for the process, "hxpool"
// for the worker pool's tasks, "rq:<request id>" for a request.
inline constexpr std::string_view kContextValKey = "ContextValKey";

class Context {
 public:
  // The root: never cancelled, no deadline, no values.
  static Context Background();
  Context() : Context(Background()) {}

  // A child that is cancelled by `cancel()` or with its parent.
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A child with a deadline (the earlier of this one's and `deadline`).
  std::pair<Context, std::function<void()>> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, std::function<void()>> WithTimeout(Clock::duration d) const {
    return WithDeadline(Clock::now() + d);
  }
  // A child carrying `value` under `key` (a lookup walks up the parents).
  Context WithValue(std::string key, std::string value) const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // Why the context is done: "context canceled" or "context deadline exceeded".
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  std::optional<std::string> Value(std::string_view key) const;

  // Blocks until the context is done or `d` has passed; true when done.
  bool WaitFor(Clock::duration d) const;
  void Wait() const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

}  // namespace hx
