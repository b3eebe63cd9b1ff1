/*
 * Turns a page function's result into an HTTP response. HxWrap binds the request context, turns
 * off caching and runs the page function through callWrappedPageFunc, which applies the
 * page_execute deadline and turns exceptions into 500 errors. For results that are not errors it
 * then records the locator as the last known good page, saves the session and calls
 * HxSendPageData. HxSendPageData picks the output by result kind under the page_render deadline.
 * Framed and error kinds go through doFrameRender, which fills the frame variables and renders the
 * frame template. HxWithTempContext takes the same path for requests that may lack a context.
 */
#include "ui/render_wrap.h"

#include <execinfo.h>

#include <chrono>
#include <exception>

#include "config/config.h"
#include "database/adverts.h"
#include "logging.h"
#include "ui/menus.h"
#include "ui/templates.h"
#include "util/text.h"

namespace hx::ui {

namespace {

// Session key under which HxWrap stores the locator of the last page that did not fail; the error
// page offers it as "recovery".
constexpr std::string_view kLastKnownGood = "lastKnownGood";

void SetNoCache(http::Response& resp) {
  resp.SetHeader("Pragma", "No-cache");
  resp.SetHeader("Cache-Control", "no-cache");
  resp.SetHeader("Expires", ExpiresInThePast());
}

// The current stack, cut to the configured number of bytes.
std::string StackText() {
  // At most 64 frames are captured; any deeper frames are dropped.
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  if (char** names = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      out += names[i];
      out += '\n';
    }
    // backtrace_symbols returns one malloc'd block holding both the array and the strings, so a
    // single free releases it.
    free(names);
  }
  // A negative setting is clamped to 0, and 0 means no cut; with a limit of 2000 and 5000 bytes of
  // text, the first 2000 bytes are kept.
  const auto limit = static_cast<size_t>(std::max(0, GlobalComputedConfig().PanicRecoveryStack));
  if (limit > 0 && out.size() > limit) out.resize(limit);
  return out;
}

// The error made of a recovered exception; the stack is shown on the page
// only in debug mode, and always logged.
Error PanicRecoveryErr(std::string_view phase, std::string_view what) {
  // Called from a catch handler after unwinding, so the stack shows the recovering frames rather
  // than the throw site.
  std::string stack = StackText();
  log::Err("[Panic Recovery in {} Phase] {} {}", phase, what, stack);
  if (GlobalComputedConfig().DebugMode)
    return Error(fmt::format("[Panic Recovery in {} Phase] {} {}", phase, what, stack)).WithStatus(500);
  return Error(fmt::format("[Panic Recovery in {} Phase] {}", phase, what)).WithStatus(500);
}

// Rethrows the stored exception only to read its message; anything not derived from std::exception
// gets fixed text.
std::string ExceptionText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs `fn` with the request's context replaced by one with a deadline of
// `seconds`, then restores the previous one.
template <class F>
auto WithDeadline(http::Request& req, int seconds, F&& fn) {
  // The original context is kept so it can be put back; a deadline of 0 or less becomes 15
  // seconds.
  Context saved = req.ctx();
  auto [dctx, cancel] = saved.WithTimeout(std::chrono::seconds(seconds > 0 ? seconds : 15));
  req.set_ctx(dctx);
  struct Restore {
    http::Request& r;
    Context c;
    std::function<void()> cancel;
    // Runs on normal return and when fn throws, so the deadline is always cancelled. Restoring the
    // context also means the render phase gets its own deadline, not the execute phase's.
    ~Restore() {
      cancel();
      r.set_ctx(std::move(c));
    }
  } restore{req, std::move(saved), std::move(cancel)};
  return fn();
}

// A missing caption or link becomes an empty template value, which the template can test for.
tmpl::Value AdvertValue(const Advert& a) {
  tmpl::Map m;
  m.Set("AdId", tmpl::Value(a.AdId));
  m.Set("Path", tmpl::Value(a.ResolvePath()));
  m.Set("Caption", a.Caption ? tmpl::Value(*a.Caption) : tmpl::Value());
  m.Set("LinkURL", a.LinkURL ? tmpl::Value(*a.LinkURL) : tmpl::Value());
  return tmpl::Value(std::move(m));
}

// Chooses the response by result kind; the status is 200 unless the kind sets one.
Result<void> SendPageDataInner(HxContext& ctx, const PageResult& r) {
  http::Response& resp = ctx.Response();
  const std::string& kind = r.kind;
  if (kind == "framed") return doFrameRender(ctx, 200, r.text);
  if (kind == "template") {
    std::string out;
    if (auto x = Render(ctx, r.text, out); !x) return x;
    resp.Html(200, std::move(out));
    return {};
  }
  if (kind == "redirect") {
    resp.Redirect(302, r.text);
    return {};
  }
  if (kind == "string") {
    resp.String(200, r.text, "text/plain; charset=UTF-8");
    return {};
  }
  if (kind == "bytes") {
    resp.Blob(200, ctx.OutputType(), r.text);
    return {};
  }
  if (kind == "stream") {
    resp.Stream(200, ctx.OutputType(), r.stream);
    return {};
  }
  if (kind == "nocontent") {
    resp.NoContent(204);
    return {};
  }
  // Both error kinds share the framed "error" view. The frame title is the status text of the
  // chosen status, for example 404 gives the standard reason phrase.
  if (kind == "error" || kind == "error-value") {
    ErrorPageText e = ErrorPageFor(r, ctx.Request().target());
    ctx.SetFrameTitle(std::string(http::StatusText(e.status)));
    ctx.VarMap().Set("error", tmpl::Value(e.message));
    // "recovery" is set only when the session already holds a last good page.
    if (auto rec = ctx.GetSessionString(kLastKnownGood)) ctx.VarMap().Set("recovery", tmpl::Value(*rec));
    return doFrameRender(ctx, e.status, "error");
  }
  if (kind == "ipban") {
    ctx.SetFrameTitle("IP Address Banned");
    ctx.VarMap().Set("message", tmpl::Value(r.text));
    return doFrameRender(ctx, 403, "ipban");
  }
  if (kind == "ratelimit") {
    ctx.SetFrameTitle("Rate Limit Exceeded");
    return doFrameRender(ctx, 429, "ratelimit");
  }
  // Returned as an error, which HxSendPageData logs.
  return Fail("HxSendPageData(): unknown rendering type: {}", kind);
}

}  // namespace

const std::string& ExpiresInThePast() {
  // A function-local static is built once, thread-safely: one second after the system clock epoch,
  // formatted as an HTTP date.
  static const std::string v = http::HttpDate(std::chrono::system_clock::time_point(std::chrono::seconds(1)));
  return v;
}

ErrorPageText ErrorPageFor(const PageResult& r, std::string_view url) {
  // The default status of 200 is raised to 500 below. For example, ErrNothing for "/x" ends as
  // "Unspecified error in /x" with status 500.
  ErrorPageText t{fmt::format("Unspecified error in {}", url), 200};
  if (r.kind == "error-value") {
    t.message = r.text;
  } else if (r.error) {
    const Error& e = *r.error;
    // With an HTTP status the message combines the error's own message with its cause: message
    // "load failed" and cause "timeout" give "load failed (timeout)".
    if (int st = e.http_status(); st != 0) {
      t.status = st;
      if (e.cause() && !e.message().empty()) t.message = fmt::format("{} ({})", e.message(), e.cause()->What());
      else if (e.cause()) t.message = e.cause()->What();
      else t.message = e.message();
    } else {
      t.message = e.What();
    }
  }
  // Any status below 400, such as a redirect status carried by an error, becomes 500, so the error
  // page never reports success.
  if (t.status < 400) t.status = 500;
  return t;
}

PageResult callWrappedPageFunc(const HxPageFunc& fn, HxContext& ctx) {
  return WithDeadline(ctx.Request(), GlobalConfig().tuning.timeouts.page_execute, [&]() -> PageResult {
    // In DebugPanic mode exceptions escape unhandled.
    if (CommandLine().DebugPanic) return fn(ctx);
    try {
      return fn(ctx);
    } catch (...) {
      // The exception becomes an "error" result with status 500, so the request still saves its
      // session and shows the error page.
      return PageResult::Err(PanicRecoveryErr("PageFunc", ExceptionText(std::current_exception())));
    }
  });
}

Result<void> HxSendPageData(HxContext& ctx, const PageResult& r) {
  auto run = [&]() -> Result<void> {
    return WithDeadline(ctx.Request(), GlobalConfig().tuning.timeouts.page_render,
                        [&] { return SendPageDataInner(ctx, r); });
  };
  Result<void> out;
  if (CommandLine().DebugPanic) {
    out = run();
  } else {
    // An exception here may leave the response partly written. A plain 500 is written only if
    // nothing was committed, and success is returned so callers do not log the failure again.
    try {
      out = run();
    } catch (...) {
      log::Err("[Panic Recovery in SendData Phase] {} {}", ExceptionText(std::current_exception()), StackText());
      if (!ctx.Response().committed()) ctx.Response().String(500, "Internal Server Error\n");
      return {};
    }
  }
  if (!out) log::Err("HxSendPageData() barfed with {}", out.error());
  return out;
}

http::Handler HxWrap(HxPageFunc fn) {
  return [fn = std::move(fn)](http::Request& req, http::Response& resp) -> Result<void> {
    HxContext& ctx = HxContextFromRequest(req);
    ctx.Bind(req, resp);
    SetNoCache(resp);
    // The locator is stored before the session is saved so it is persisted. Error and ipban
    // results are left out, so the recovery link points at a page that worked.
    PageResult r = callWrappedPageFunc(fn, ctx);
    if (r.kind != "error" && r.kind != "error-value" && r.kind != "ipban")
      ctx.SetSession(kLastKnownGood, ctx.Locator());
    // The session is saved before HxSendPageData writes anything, so a failed save ends the
    // request without this handler writing a body.
    if (auto s = ctx.SaveSession(); !s) {
      log::Err("Session save error: {}", s.error());
      return s;
    }
    if (auto s = HxSendPageData(ctx, r); !s) {
      log::Err("Rendering error: {}", s.error());
      return s;
    }
    return {};
  };
}

Result<void> HxWithTempContext(http::Request& req, http::Response& resp, const HxPageFunc& fn) {
  // An existing context is rebound to this request. Otherwise a new one is created and marked for
  // recycling.
  HxContext* ctx = FindContext(req);
  bool temp = false;
  if (ctx) {
    ctx->Bind(req, resp);
  } else {
    auto c = newContext(req, resp);
    if (!c) return std::unexpected(c.error());
    ctx = *c;
    temp = true;
  }
  struct Recycle {
    http::Request& r;
    bool on;
    // The destructor recycles a created context on every return path, including early failures.
    ~Recycle() {
      if (on) RecycleContext(r);
    }
  } recycle{req, temp};
  PageResult r = callWrappedPageFunc(fn, *ctx);
  SetNoCache(resp);
  if (auto s = HxSendPageData(*ctx, r); !s) {
    log::Err("Rendering error: {}", s.error());
    return s;
  }
  return {};
}

Result<void> doFrameRender(HxContext& ctx, int status, std::string_view inner) {
  const auto& site = GlobalConfig().site;
  // A missing title is logged and replaced with a placeholder so the frame still renders.
  if (ctx.FrameTitle().empty()) {
    log::Err("*** NO FRAME TITLE set for path {}", ctx.URLPath());
    ctx.SetFrameTitle("<<< NO FRAME TITLE >>>");
  }
  tmpl::Map& vars = ctx.VarMap();
  vars.Set("__innerPage", tmpl::Value(std::string(inner)));

  // The first left menu depends on LeftMenu(). "community" falls back to the top menu when there
  // is no current community; any other value is an error.
  MenuPtr first;
  const std::string lm = ctx.LeftMenu();
  if (lm == "top") {
    first = HxMenu(site.top_menu_id);
  } else if (lm == "community") {
    if (auto comm = ctx.CurrentCommunity()) {
      auto m = HxBuildCommunityMenu(ctx.Ctx(), *comm);
      if (!m) return std::unexpected(m.error());
      first = *m;
    } else {
      first = HxMenu(site.top_menu_id);
    }
  } else {
    return Fail("HxSendPageData(): unknown left menu context: {}", lm);
  }
  // The left menus are always two: the chosen first menu, then the site's fixed menu.
  vars.Set("__leftMenus", tmpl::Value(tmpl::List{MenuValue(first), MenuValue(HxMenu(site.fixed_menu_id))}));

  // A failure to pick an advert is not an error; an empty Advert fills the banner instead.
  auto ad = HxGetRandomAd(ctx.Ctx());
  vars.Set("__bannerad", AdvertValue(ad ? *ad : Advert{}));
  vars.Set("__debugMode", tmpl::Value(GlobalComputedConfig().DebugMode));
  // True when page code stored any scratch value under this key, whatever its value.
  vars.Set("__suppressLogin", tmpl::Value(ctx.GetScratch("frame_suppressLogin") != nullptr));

  std::string out;
  out.reserve(16 * 1024);
  // An empty frame_template setting falls back to the template named "frame".
  if (auto r = Render(ctx, site.frame_template.empty() ? "frame" : site.frame_template, out); !r) return r;
  ctx.Response().Html(status, std::move(out));
  return {};
}

}  // namespace hx::ui
