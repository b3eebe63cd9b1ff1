/*
 * Parses addresses with inet_pton into a byte form, formats them back with inet_ntop, and
 * classifies them against the loopback, link-local and private ranges. Each Extract function
 * returns the peer address unless the peer falls in those ranges, in which case it reads the
 * forwarding header. IPExtractorFor picks one of them by name and wraps it to read the matching
 * headers from a Request.
 */
#include "platform/http/ip_extractor.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "util/strings.h"

namespace hx::http {
namespace {

struct Parsed {
  bool v4 = false;
  // IPv4-mapped IPv6 addresses are stored here as IPv4, so both forms classify and format the same
  // way.
  std::array<unsigned char, 16> bytes{};  // v4 uses the first four
};

std::optional<Parsed> Parse(std::string_view s) {
  s = TrimSpace(s);
  // Brackets are removed before the length check, so "[::1]" is read as ::1.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.empty() || s.size() > 64) return std::nullopt;
  // A zone ("fe80::1%eth0") is not part of the address.
  std::string text(s.substr(0, s.find('%')));
  Parsed p;
  if (inet_pton(AF_INET, text.c_str(), p.bytes.data()) == 1) {
    p.v4 = true;
    return p;
  }
  if (inet_pton(AF_INET6, text.c_str(), p.bytes.data()) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(p.bytes.data(), kMapped, 12) == 0) {
      std::memmove(p.bytes.data(), p.bytes.data() + 12, 4);
      std::memset(p.bytes.data() + 4, 0, 12);
      p.v4 = true;
    }
    return p;
  }
  return std::nullopt;
}

std::string Format(const Parsed& p) {
  char buf[INET6_ADDRSTRLEN];
  // An empty string comes back if formatting fails.
  if (!inet_ntop(p.v4 ? AF_INET : AF_INET6, p.bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

bool Trusted(const Parsed& p) {
  const auto& b = p.bytes;
  if (p.v4) {
    // (b[1] & 0xf0) == 16 accepts second bytes 16 through 31, that is 172.16.x.x to 172.31.x.x.
    return b[0] == 127 ||                              // loopback 127.0.0.0/8
           b[0] == 10 ||                               // 10.0.0.0/8
           (b[0] == 172 && (b[1] & 0xf0) == 16) ||     // 172.16.0.0/12
           (b[0] == 192 && b[1] == 168) ||             // 192.168.0.0/16
           (b[0] == 169 && b[1] == 254);               // link-local 169.254.0.0/16
  }
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b.data(), kLoopback, 16) == 0) return true;  // ::1
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;      // link-local fe80::/10
  if ((b[0] & 0xfe) == 0xfc) return true;                      // unique local fc00::/7
  return false;
}

}  // namespace

std::optional<std::string> NormalizeIP(std::string_view s) {
  auto p = Parse(s);
  if (!p) return std::nullopt;
  return Format(*p);
}

bool IsTrustedProxy(std::string_view ip) {
  auto p = Parse(ip);
  return p && Trusted(*p);
}

std::string ExtractDirect(std::string_view peer) { return std::string(peer); }

std::string ExtractRealIP(std::string_view peer, std::string_view x_real_ip) {
  // The header is ignored unless the peer is in a trusted range, and also when its value does not
  // parse as an address.
  if (x_real_ip.empty() || !IsTrustedProxy(peer)) return std::string(peer);
  if (auto ip = NormalizeIP(x_real_ip)) return *ip;
  return std::string(peer);
}

std::string ExtractForwardedFor(std::string_view peer, const std::vector<std::string_view>& forwarded_for) {
  if (forwarded_for.empty() || !IsTrustedProxy(peer)) return std::string(peer);
  // Walk the hops from the nearest proxy outwards. Several header fields
  // count as one list joined in order.
  std::string leftmost_trusted;
  for (auto field = forwarded_for.rbegin(); field != forwarded_for.rend(); ++field) {
    std::string_view list = *field;
    while (true) {
      size_t comma = list.rfind(',');
      std::string_view item = comma == std::string_view::npos ? list : list.substr(comma + 1);
      item = TrimSpace(item);
      if (!item.empty()) {
        auto p = Parse(item);
        // An entry that is not an address was not written by one of our
        // proxies; nothing to its left can be believed either.
        if (!p) return leftmost_trusted.empty() ? std::string(peer) : leftmost_trusted;
        std::string text = Format(*p);
        if (!Trusted(*p)) return text;
        leftmost_trusted = std::move(text);
      }
      if (comma == std::string_view::npos) break;
      list = list.substr(0, comma);
    }
  }
  // Every hop is one of ours: the request came from inside.
  return leftmost_trusted.empty() ? std::string(peer) : leftmost_trusted;
}

Result<IPExtractor> IPExtractorFor(std::string_view resolver) {
  if (resolver == "direct")
    return IPExtractor([](const Request& r) { return ExtractDirect(r.remote_addr()); });
  if (resolver == "realIP")
    return IPExtractor([](const Request& r) { return ExtractRealIP(r.remote_addr(), r.Header("X-Real-IP")); });
  if (resolver == "forwardedFor")
    return IPExtractor(
        [](const Request& r) { return ExtractForwardedFor(r.remote_addr(), r.headers().GetAll("X-Forwarded-For")); });
  // Names match exactly, so "RealIP" or "forwarded_for" fail here.
  return Fail("improperly configured IP Extractor");
}

}  // namespace hx::http
