// The route table: image and static routes without middleware, and every
// page route behind the standard or community chain, each page function
// wrapped by the page layer. Routes whose pages are not built yet are simply
// absent (they reach the not-found page).
//
// Thread safety: built once at start-up; the router is read-only afterwards.
#pragma once

#include <memory>

#include "platform/http/router.h"
#include "ui/middleware.h"
#include "util/error.h"

namespace hx {

struct RouteTable {
  std::unique_ptr<http::Router> router;
  ui::Chains chains;  // for later page groups
};

// Builds the table over the process's session store (SetupUILayer first).
Result<RouteTable> setupRoutes();
// The same over a given store and limiter (tests).
Result<RouteTable> setupRoutesWith(ui::HxSessionStore* store, std::shared_ptr<RateLimiter> limiter);

}  // namespace hx
