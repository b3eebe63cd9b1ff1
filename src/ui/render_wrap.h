// The page layer. A page function gets the request context and returns a
// result kind with its value; HxWrap turns it into a route handler that runs
// it under a deadline with exception protection, records the last good page,
// saves the session and writes the response: most often an inner template
// rendered inside the site frame with the left menus and a banner advert.
//
// Thread safety: the functions here run on request threads; they share only
// the immutable template set and the thread-safe caches.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/router.h"
#include "ui/hxcontext.h"
#include "util/error.h"

namespace hx::ui {

// The answer of a page function: a kind ("framed", "template", "redirect",
// "string", "bytes", "stream", "nocontent", "error", "ipban", "ratelimit")
// and its value.
struct PageResult {
  std::string kind;
  // framed/template: template name; redirect: URL; string, bytes: the body;
  // ipban: the ban message; error: a value that is not an error.
  std::string text;
  std::optional<Error> error;  // error: the error (none: "Unspecified error")
  http::StreamFunc stream;     // stream

  static PageResult Framed(std::string name) { return {"framed", std::move(name), {}, {}}; }
  static PageResult Template(std::string name) { return {"template", std::move(name), {}, {}}; }
  static PageResult Redirect(std::string url) { return {"redirect", std::move(url), {}, {}}; }
  static PageResult String(std::string s) { return {"string", std::move(s), {}, {}}; }
  static PageResult Bytes(std::string b) { return {"bytes", std::move(b), {}, {}}; }
  static PageResult Stream(http::StreamFunc fn) { return {"stream", {}, {}, std::move(fn)}; }
  static PageResult NoContent() { return {"nocontent", {}, {}, {}}; }
  static PageResult Err(Error e) { return {"error", {}, std::move(e), {}}; }
  // An "error" result without an error value ("Unspecified error in ...").
  static PageResult ErrNothing() { return {"error", {}, {}, {}}; }
  // An "error" result carrying some other value, shown by its text.
  static PageResult ErrValue(std::string v) { return {"error-value", std::move(v), {}, {}}; }
  static PageResult IPBan(std::string message) { return {"ipban", std::move(message), {}, {}}; }
  static PageResult RateLimit() { return {"ratelimit", {}, {}, {}}; }
};

using HxPageFunc = std::function<PageResult(HxContext&)>;

// The handler for a page route (behind ContextCreator).
http::Handler HxWrap(HxPageFunc fn);
// Runs `fn` with the deadline and exception protection.
PageResult callWrappedPageFunc(const HxPageFunc& fn, HxContext& ctx);
// Writes the response for a result.
Result<void> HxSendPageData(HxContext& ctx, const PageResult& r);
// Runs a page function for a request that may lack a context (error
// handler, rate limiter); neither records the page nor saves the session.
Result<void> HxWithTempContext(http::Request& req, http::Response& resp, const HxPageFunc& fn);
// Renders the frame around `inner` with `status`.
Result<void> doFrameRender(HxContext& ctx, int status, std::string_view inner);

// The message and status the error page shows for an error result.
struct ErrorPageText {
  std::string message;
  int status = 500;
};
ErrorPageText ErrorPageFor(const PageResult& r, std::string_view url);

// The "Expires" value of page responses (a fixed moment in the past).
const std::string& ExpiresInThePast();

}  // namespace hx::ui
