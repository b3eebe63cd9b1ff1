// Process start and stop: the start time, this machine's outbound address,
// the interrupt/termination watch that ends the root context, and the list
// of closing functions that set-up routines hand back, called in reverse
// order at shutdown. Used by the entry point only (and its tests).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/localizer.h"

namespace hx {

inline constexpr int GRACEFUL_SHUTDOWN_TIMEOUT = 10;  // seconds
inline constexpr int READ_HEADER_TIMEOUT = 2;         // seconds

// When the entry point began (shown as uptime by the statistics page).
SysTime SystemStartTime();
void SetSystemStartTime(SysTime t);

// The local address of a UDP socket "connected" to a public address (no
// packet is sent): the address through which this machine reaches out.
Result<std::string> myIPAddress();

// Blocks SIGINT and SIGTERM for every thread started afterwards (call first
// thing in main), then WatchSignals() cancels the returned context when one
// arrives. The returned function stops watching.
void BlockShutdownSignals();
std::pair<Context, std::function<void()>> WatchSignals();

// Closing functions, called last-in first-out.
class Closers {
 public:
  void Add(std::string name, std::function<void()> fn) { items_.emplace_back(std::move(name), std::move(fn)); }
  void CloseAll();

 private:
  std::vector<std::pair<std::string, std::function<void()>>> items_;
};

}  // namespace hx
