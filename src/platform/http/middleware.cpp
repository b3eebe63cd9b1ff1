/*
 * Recover turns exceptions that escape a handler into 500 errors. LoggingMiddleware gives each
 * request an id, logs its start and end, and sets the X-Request-Id header. The id sits in the
 * request context only while the inner handler runs, and RequestId reads it from there.
 * RedactTarget hides secret path segments and query values before the target is logged.
 * LoggingMiddleware rethrows exceptions, so catching them needs Recover applied outside it.
 */
#include "platform/http/middleware.h"

#include <openssl/rand.h>

#include <chrono>
#include <exception>
#include <random>

#include <fmt/format.h>

#include "logging.h"
#include "platform/http/form.h"

namespace hx::http {
namespace {

constexpr std::string_view kRedacted = "REDACTED";

bool RedactedParam(std::string_view encoded_name) {
  // The name is decoded first, so an escaped spelling such as "%63onfirm" is redacted too; a name
  // with a bad escape is not redacted.
  auto name = PercentDecode(encoded_name, true);
  if (!name) return false;
  return *name == "confirm" || *name == kAntiForgeryParam;
}

}  // namespace

Middleware Recover() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& resp) -> Result<void> {
      try {
        // Only exceptions are caught; an error result from next passes through unchanged.
        return next(req, resp);
      } catch (const std::exception& e) {
        log::Write(log::Level::Error, fmt::format("recovered from panic: {}", e.what()),
                   {{"id", RequestId(req)}, {"path", req.path()}});
        return std::unexpected(Error(fmt::format("[PANIC RECOVER] {}", e.what())).WithStatus(500));
      } catch (...) {
        log::Write(log::Level::Error, "recovered from panic: unknown exception",
                   {{"id", RequestId(req)}, {"path", req.path()}});
        return std::unexpected(Error("[PANIC RECOVER] unknown exception").WithStatus(500));
      }
    };
  };
}

std::string NewRequestId() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The id only tells log lines apart; a weaker source will do here.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    for (auto& c : b) c = static_cast<unsigned char>(rng());
  }
  // These two bit settings give the UUID version 4 layout whichever byte source was used.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

// Empty when the context holds no request id.
std::string RequestId(const Request& req) { return req.ctx().Value(kRequestIdKey).value_or(""); }

std::string RedactTarget(std::string_view target) {
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string out;
  out.reserve(target.size());
  constexpr std::string_view kRecovery = "/passrecovery/";
  // Example: "/passrecovery/42/abc/x?confirm=1&a=2" logs as
  // "/passrecovery/42/REDACTED?confirm=REDACTED&a=2"; without a second slash the segment after the
  // prefix is kept.
  if (path.starts_with(kRecovery)) {
    // /passrecovery/<uid>/<auth>[/...]: keep the uid, hide the rest.
    std::string_view rest = path.substr(kRecovery.size());
    size_t slash = rest.find('/');
    out += kRecovery;
    if (slash == std::string_view::npos) {
      out += rest;
    } else {
      out += rest.substr(0, slash + 1);
      out += kRedacted;
    }
  } else {
    out += path;
  }
  if (q == std::string_view::npos) return out;
  out += '?';
  std::string_view query = target.substr(q + 1);
  bool first = true;
  // Every item, even an empty one, is copied back with its '&', so only redacted values change.
  while (true) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    size_t eq = item.find('=');
    // Items without '=' are kept as they are.
    if (eq != std::string_view::npos && RedactedParam(item.substr(0, eq))) {
      out += item.substr(0, eq + 1);
      out += kRedacted;
    } else {
      out += item;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

Middleware LoggingMiddleware() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& resp) -> Result<void> {
      std::string id = NewRequestId();
      // The caller's context is copied so finish can restore it; the wrapped handler sees the id
      // under both keys.
      Context saved = req.ctx();
      req.set_ctx(saved.WithValue(std::string(kRequestIdKey), id).WithValue(std::string(kContextValKey), "rq:" + id));
      log::Write(log::Level::Info, "start request",
                 {{"id", id},
                  {"remote_ip", req.real_ip()},
                  {"host", std::string(req.host())},
                  {"method", req.method()},
                  {"uri", RedactTarget(req.target())}});
      auto start = std::chrono::steady_clock::now();
      // finish runs once, on the normal path or just before a rethrow; it sets the response header
      // and restores the context.
      auto finish = [&](int status) {
        auto latency =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        resp.SetHeader("X-Request-Id", id);
        log::Write(log::Level::Info, "end request",
                   {{"id", id}, {"status", std::to_string(status)}, {"latency_ms", std::to_string(latency.count())}});
        req.set_ctx(saved);
      };
      Result<void> r;
      try {
        r = next(req, resp);
      } catch (...) {
        // Recovery further out turns this into a 500.
        finish(500);
        throw;
      }
      // An error is answered by the error handler after this returns; log
      // the status it will give.
      int status = resp.status();
      if (!r) {
        status = r.error().http_status();
        // An error status outside 400..599 is logged as 500.
        if (status < 400 || status > 599) status = 500;
      }
      finish(status);
      return r;
    };
  };
}

}  // namespace hx::http
