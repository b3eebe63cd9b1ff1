// The middleware every request passes before any route: recovery from
// exceptions thrown by handlers (the request fails with status 500 and the
// server goes on), and the request log with its per-request id.
//
// Thread safety: the middleware hold no state; they may run on any number of
// threads at once.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/router.h"

namespace hx::http {

// Context key of the request id (the label is under kContextValKey,
// util/context.h).
inline constexpr std::string_view kRequestIdKey = "RequestIdKey";

// Name of the anti-forgery form and query parameter; its value never
// reaches the log.
inline constexpr std::string_view kAntiForgeryParam = "hxm_csrf";

// Turns an exception escaping the handlers below into an error with status
// 500 carrying the exception's text, logged at error level.
Middleware Recover();

// Logs "start request" (id, remote_ip, host, method, uri) and "end request"
// (id, status, latency_ms) at info level, puts a fresh request id into the
// request's context and sets the response header X-Request-Id.
Middleware LoggingMiddleware();

// A fresh random (version 4) UUID in its 36-character text form.
std::string NewRequestId();

// The request id carried by a request's context, or "".
std::string RequestId(const Request& req);

// The request target as it may be logged: the secret segment of
// /passrecovery/<uid>/<auth> and the values of "confirm" and anti-forgery
// parameters are replaced by "REDACTED".
std::string RedactTarget(std::string_view target);

}  // namespace hx::http
