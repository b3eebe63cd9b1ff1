// The per-route middleware of page routes: the session store, the request
// context, the rate limiter, the IP-ban test, log-in by cookie, the
// anti-forgery check, and the community middleware. StandardChain() and
// CommunityChain() give them in order for the route table.
//
// The anti-forgery token of a session must come back with every request
// that changes state: as the form field (or query parameter) "hxm_csrf", or
// the header X-CSRF-Token. AntiForgeryCheck refuses every POST (and every
// other method that is not GET or HEAD) without it; routes whose GET links
// change state add LinkTokenRequired. Both answer 403 through the error page.
//
// Thread safety: middleware hold no request state; the rate limiter's store
// has its own lock.
#pragma once

#include <memory>
#include <vector>

#include "platform/http/router.h"
#include "platform/ratelimit.h"
#include "ui/hxsession.h"

namespace hx::ui {

inline constexpr std::string_view kCsrfHeader = "X-CSRF-Token";

http::Middleware SessionStoreInjector(HxSessionStore* store);
// The rate limiter over a token bucket per client address.
http::Middleware HxSetupRateLimiter(std::shared_ptr<RateLimiter> limiter);
std::shared_ptr<RateLimiter> RateLimiterFromConfig();
http::Middleware IPBanTest();
http::Middleware CookieLoginTest();
http::Middleware AntiForgeryCheck();
http::Middleware LinkTokenRequired();
http::Middleware SetCommunity();

// Whether the request carries the session's anti-forgery token.
bool HasValidAntiForgeryToken(const http::Request& req);

struct Chains {
  std::vector<http::Middleware> standard;
  std::vector<http::Middleware> community;
};
// The chains over a store and a limiter.
Chains MakeChains(HxSessionStore* store, std::shared_ptr<RateLimiter> limiter);

}  // namespace hx::ui
