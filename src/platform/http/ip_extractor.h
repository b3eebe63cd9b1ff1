// Finding the client address of a request. "direct" takes the connection's
// peer. "realIP" and "forwardedFor" believe the X-Real-IP or X-Forwarded-For
// header, but only when the peer itself is a trusted proxy (a loopback,
// link-local or private address); otherwise the peer address is used.
// X-Forwarded-For is read from the right: each proxy appends the address it
// saw, so the rightmost address that is not a trusted proxy is the client;
// anything further left could have been written by the client itself.
//
// Pure functions; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "util/error.h"

namespace hx::http {

// Gives the client address (text) of a request.
using IPExtractor = std::function<std::string(const Request&)>;

// The extractor for a resolver name: "direct", "realIP" or "forwardedFor"
// (exact case). Any other name fails with "improperly configured IP
// Extractor".
Result<IPExtractor> IPExtractorFor(std::string_view resolver);

// The three resolvers, on the peer address and the header value(s).
std::string ExtractDirect(std::string_view peer);
std::string ExtractRealIP(std::string_view peer, std::string_view x_real_ip);
// `forwarded_for` holds every X-Forwarded-For field of the request, in order.
std::string ExtractForwardedFor(std::string_view peer, const std::vector<std::string_view>& forwarded_for);

// A canonical text form of an IPv4 or IPv6 address (IPv4-mapped IPv6 gives
// the IPv4 text; brackets are removed), or nothing when `s` is not one.
std::optional<std::string> NormalizeIP(std::string_view s);
// True for loopback, link-local and private (RFC 1918, unique-local)
// addresses.
bool IsTrustedProxy(std::string_view ip);

}  // namespace hx::http
