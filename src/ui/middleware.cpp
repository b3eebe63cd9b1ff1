/*
 * Builds the middleware of page routes, each a function that wraps the next handler and either
 * passes the request on or answers itself through the page layer with an error, ban or rate-limit
 * page. MakeChains sets their order. The session store is put on the request first and the context
 * is created next, so the later steps can use it. Then come rate limiting by client address, the
 * IP-ban test, log-in by cookie and the anti-forgery check. A refusal never calls the next
 * handler. The community chain is the standard chain with SetCommunity appended, so the community
 * lookup runs after a user is logged in.
 */
#include "ui/middleware.h"

#include <cmath>

#include "config/config.h"
#include "errors.h"
#include "logging.h"
#include "platform/http/form.h"
#include "platform/http/middleware.h"
#include "ui/hxcontext.h"
#include "ui/render_wrap.h"

namespace hx::ui {

namespace {

// Answers through the page layer with a refusal, with or without a context.
Result<void> AnswerWith(http::Request& req, http::Response& resp, PageResult r) {
  // The result is built before any context exists, and the lambda hands back a copy.
  // HxWithTempContext is used because a refusal can come before the request has a context of its
  // own.
  return HxWithTempContext(req, resp, [r = std::move(r)](HxContext&) { return r; });
}

}  // namespace

// The store pointer is put on the request under kSessionStoreKey, so this must run before anything
// on the request that looks the store up.
http::Middleware SessionStoreInjector(HxSessionStore* store) {
  return [store](http::Handler next) -> http::Handler {
    return [store, next = std::move(next)](http::Request& req, http::Response& resp) -> Result<void> {
      req.SetValue(std::string(kSessionStoreKey), store);
      return next(req, resp);
    };
  };
}

// An expire_minutes of zero or below falls back to three minutes: 0 gives 3 min and 10 gives 10
// min. Rate and burst are copied unchanged.
std::shared_ptr<RateLimiter> RateLimiterFromConfig() {
  const auto& rl = GlobalConfig().site.rate_limit;
  RateLimiter::Options o;
  o.rate = rl.rate;
  o.burst = rl.burst;
  o.expire = std::chrono::minutes(rl.expire_minutes > 0 ? rl.expire_minutes : 3);
  return std::make_shared<RateLimiter>(o);
}

http::Middleware HxSetupRateLimiter(std::shared_ptr<RateLimiter> limiter) {
  return [limiter](http::Handler next) -> http::Handler {
    return [limiter, next = std::move(next)](http::Request& req, http::Response& resp) -> Result<void> {
      const std::string id = req.real_ip();
      // An empty real_ip is refused here and never reaches the limiter, so no bucket is keyed on
      // an empty identifier.
      if (id.empty()) {
        // rateLimitErrorHandler
        return AnswerWith(req, resp, PageResult::Err(Error("unable to extract identifier")));
      }
      if (limiter->Allow(id)) return next(req, resp);
      // rateLimitDenyHandler
      log::Err("request {} tripped rate limiter", http::RequestId(req));
      return HxWithTempContext(req, resp, [&](HxContext& ctx) {
        ctx.VarMap().Set("identifier", tmpl::Value(fmt::format("{}/{}", id, ctx.RemoteIP())));
        return PageResult::RateLimit();
      });
    };
  };
}

http::Middleware IPBanTest() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req, http::Response& resp) -> Result<void> {
      const std::string addr = req.real_ip();
      // TestIPBan either fails, in which case the failure is logged and the request goes on, or
      // returns a message. An empty message means not banned, and any other text is shown on the
      // ban page.
      auto msg = Accounts().TestIPBan(req.ctx(), addr);
      if (!msg) {
        log::Warn("address {} could not be tested: {}", addr, msg.error());
      } else if (!msg->empty()) {
        return AnswerWith(req, resp, PageResult::IPBan(*msg));
      }
      return next(req, resp);
    };
  };
}

http::Middleware CookieLoginTest() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req, http::Response& resp) -> Result<void> {
      HxContext& ctx = HxContextFromRequest(req);
      auto cookie = req.Cookie(GlobalConfig().site.login_cookie_name);
      // Log-in by cookie is tried only with a non-empty cookie and an anonymous current user, so a
      // session that is already logged in never re-authenticates.
      if (!cookie || cookie->empty() || !ctx.CurrentUser()->anon) return next(req, resp);
      auto user = Accounts().AuthenticateByToken(ctx.Ctx(), *cookie, ctx.RemoteIP());
      if (!user) {
        log::Err("login cookie bogus, do not use: {}", user.error());
        ctx.ClearLoginCookie();
        return next(req, resp);
      }
      // A new session id for the logged-in browser; the old one may have
      // been seen by someone else.
      if (auto r = ctx.RegenerateSession(); !r) log::Warn("unable to regenerate session: {}", r.error());
      ctx.ReplaceUser(*user);
      // The used token is replaced by a new one. A failure to rotate it is only logged, and the
      // log-in stands.
      if (auto token = Accounts().NewAuthToken(ctx.Ctx(), **user)) ctx.SetLoginCookie(*token);
      else log::Warn("unable to rotate login cookie: {}", token.error());
      if (!(*user)->verified) {
        // The redirect returns without calling next, so the session holding the new user is saved
        // here. For example, /comm/abc leads to /verify?tgt=%2Fcomm%2Fabc.
        if (auto r = ctx.SaveSession(); !r) return r;
        resp.Redirect(302, "/verify?tgt=" + http::PercentEncode(req.path()));
        return {};
      }
      return next(req, resp);
    };
  };
}

bool HasValidAntiForgeryToken(const http::Request& req) {
  // The lookup needs a non-const request. Without a context or a session, no token can match.
  auto* ctx = FindContext(const_cast<http::Request&>(req));
  if (!ctx || !ctx->Session()) return false;
  // The token is looked for in the header, then the query parameter, then the posted form, and the
  // first non-empty one is used. A form that fails to parse leaves the token empty, and CheckCsrf
  // decides.
  std::string_view token = req.Header(kCsrfHeader);
  if (token.empty()) token = req.QueryParam(http::kAntiForgeryParam);
  if (token.empty()) {
    (void)req.ParseForm();
    token = req.PostForm().Get(http::kAntiForgeryParam);
  }
  return ctx->Session()->CheckCsrf(token);
}

http::Middleware AntiForgeryCheck() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req, http::Response& resp) -> Result<void> {
      const std::string& m = req.method();
      // GET, HEAD and OPTIONS pass without a token; every other method needs it.
      if (m == "GET" || m == "HEAD" || m == "OPTIONS" || HasValidAntiForgeryToken(req)) return next(req, resp);
      log::Warn("refused {} {}: missing or wrong anti-forgery token", m, http::RedactTarget(req.target()));
      return AnswerWith(req, resp, PageResult::Err(EFORGERY));
    };
  };
}

http::Middleware LinkTokenRequired() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req, http::Response& resp) -> Result<void> {
      // Every method needs the token here, GET included, so a link on such a route must carry
      // hxm_csrf.
      if (HasValidAntiForgeryToken(req)) return next(req, resp);
      log::Warn("refused {} {}: missing or wrong anti-forgery token", req.method(), http::RedactTarget(req.target()));
      return AnswerWith(req, resp, PageResult::Err(EFORGERY));
    };
  };
}

http::Middleware SetCommunity() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req, http::Response& resp) -> Result<void> {
      HxContext& ctx = HxContextFromRequest(req);
      if (auto r = ctx.SetCommunityContext(ctx.URLParam("cid")); !r) {
        Error e = r.error();
        // The lookup error's text is both the message and the wrapped cause, which the page shows
        // as "No such community (no such community)".
        return AnswerWith(req, resp, PageResult::Err(StatusError(404, e.What(), e)));
      }
      // Built from the alias, for example "/comm/abc".
      ctx.SetScratch("CommunityLink", std::string("/comm/") + ctx.CurrentCommunity()->alias);
      ctx.SetLeftMenu("community");
      return next(req, resp);
    };
  };
}

Chains MakeChains(HxSessionStore* store, std::shared_ptr<RateLimiter> limiter) {
  Chains c;
  // The order matters: the store must be injected before ContextCreator, and the cookie log-in
  // must come before the anti-forgery check so the check sees the final session.
  c.standard = {SessionStoreInjector(store), ContextCreator(),  HxSetupRateLimiter(std::move(limiter)),
                IPBanTest(),                 CookieLoginTest(), AntiForgeryCheck()};
  c.community = c.standard;
  c.community.push_back(SetCommunity());
  return c;
}

}  // namespace hx::ui
