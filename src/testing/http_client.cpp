/*
 * Implements a blocking HTTP/1.1 test client over a plain TCP socket, plus a wrapper that runs an
 * http::Server for tests. Send builds the whole request text (caller headers, Host, the cookie
 * jar, Content-Length) and writes it on the kept-alive socket or on a new one from Connect.
 * ReadResponse parses the reply out of pending_, the bytes read but not yet consumed, so bytes
 * beyond one response stay there for the next one; it passes Set-Cookie values to StoreCookie and
 * reports whether the connection may be reused, and Send closes it when not. Raw works through a
 * separate throwaway client, leaving this client's socket and jar untouched.
 */
#include "testing/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include "platform/http/form.h"
#include "util/strings.h"

namespace hx::testing {
namespace {

// Compares after ASCII lowering, so "content-length" matches "Content-Length".
bool IEquals(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

}  // namespace

// Returns the first match; an absent header and an empty value both give "".
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (IEquals(k, name)) return v;
  return {};
}

// Values come back in arrival order, e.g. every Set-Cookie of one response.
std::vector<std::string> HttpResponse::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (IEquals(k, name)) out.push_back(v);
  return out;
}

HttpClient::HttpClient(int port, std::string host) : port_(port), host_(std::move(host)) {}

HttpClient::~HttpClient() { Disconnect(); }

HttpClient::HttpClient(HttpClient&& o) noexcept
    : port_(o.port_), host_(std::move(o.host_)), fd_(o.fd_), pending_(std::move(o.pending_)),
      jar_(std::move(o.jar_)), connections_(o.connections_), timeout_(o.timeout_) {
  // The moved-from client must not close the socket this one now owns.
  o.fd_ = -1;
}

void HttpClient::Disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Buffered bytes belong to the closed connection and must not be read as the next response.
  pending_.clear();
}

bool HttpClient::Connect(std::string& error) {
  Disconnect();
  sockaddr_in6 a6{};
  sockaddr_in a4{};
  sockaddr* addr;
  socklen_t len;
  int family;
  // The host must be a numeric IPv4 or IPv6 literal; no name lookup is done, so "localhost" yields
  // "bad host localhost".
  if (inet_pton(AF_INET, host_.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<uint16_t>(port_));
    addr = reinterpret_cast<sockaddr*>(&a4);
    len = sizeof a4;
    family = AF_INET;
  } else if (inet_pton(AF_INET6, host_.c_str(), &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<uint16_t>(port_));
    addr = reinterpret_cast<sockaddr*>(&a6);
    len = sizeof a6;
    family = AF_INET6;
  } else {
    error = "bad host " + host_;
    return false;
  }
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error = std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, addr, len) != 0) {
    error = std::string("connect: ") + std::strerror(errno);
    Disconnect();
    return false;
  }
  // Counts only successful connects, so reuse of a kept-alive socket does not add to it.
  ++connections_;
  return true;
}

bool HttpClient::SendAll(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test binary; short writes loop on the rest.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// Reads more bytes into `buf`; 0 on close, -1 on error or timeout.
ssize_t ReadMore(int fd, std::string& buf, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // A poll timeout (0) is reported as -1, the same as an error.
  if (r <= 0) return -1;
  char tmp[65536];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n > 0) buf.append(tmp, static_cast<size_t>(n));
  return n;
}

}  // namespace

HttpResponse HttpClient::ReadResponse(bool head, bool& reusable) {
  HttpResponse resp;
  reusable = false;
  while (true) {
    size_t end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) {
      ssize_t n = ReadMore(fd_, pending_, timeout_);
      if (n <= 0) {
        resp.error = n == 0 ? "connection closed" : "read failed or timed out";
        return resp;
      }
      continue;
    }
    std::string head_text = pending_.substr(0, end);
    // Skips the blank-line terminator as well as the head.
    pending_.erase(0, end + 4);
    auto lines = Split(head_text, '\n');
    std::string status_line = lines.empty() ? "" : lines[0];
    if (!status_line.empty() && status_line.back() == '\r') status_line.pop_back();
    // "HTTP/1.1 200 OK"
    size_t sp1 = status_line.find(' ');
    if (sp1 == std::string::npos) {
      resp.error = "bad status line: " + status_line;
      return resp;
    }
    // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found"; a non-numeric code gives
    // 0.
    resp.status = std::atoi(status_line.c_str() + sp1 + 1);
    size_t sp2 = status_line.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) resp.reason = status_line.substr(sp2 + 1);
    // Headers of a skipped 1xx response must not mix with the final response's.
    resp.headers.clear();
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string line = lines[i];
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      resp.headers.emplace_back(line.substr(0, colon), std::string(TrimSpace(line.substr(colon + 1))));
    }
    // The next head is parsed from pending_, which may already hold it.
    if (resp.status >= 100 && resp.status < 200) continue;  // 100 Continue: the real answer follows
    break;
  }
  bool close = IEquals(resp.Header("Connection"), "close");
  // HEAD, 204 and 304 carry no body even when a Content-Length is sent.
  bool no_body = head || resp.status == 204 || resp.status == 304;
  if (!no_body) {
    if (IEquals(resp.Header("Transfer-Encoding"), "chunked")) {
      while (true) {
        size_t eol;
        while ((eol = pending_.find("\r\n")) == std::string::npos) {
          if (ReadMore(fd_, pending_, timeout_) <= 0) {
            resp.error = "truncated chunked body";
            return resp;
          }
        }
        // The size is hex and parsing stops at the first non-hex character, so "1a;x=y" gives 26.
        size_t size = std::stoul(pending_.substr(0, eol), nullptr, 16);
        pending_.erase(0, eol + 2);
        // Waits for the chunk data plus its trailing CRLF.
        while (pending_.size() < size + 2) {
          if (ReadMore(fd_, pending_, timeout_) <= 0) {
            resp.error = "truncated chunked body";
            return resp;
          }
        }
        resp.body.append(pending_, 0, size);
        pending_.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (std::string cl = resp.Header("Content-Length"); !cl.empty()) {
      size_t n = std::stoul(cl);
      // Bytes beyond Content-Length stay in pending_ for the next response.
      while (pending_.size() < n) {
        if (ReadMore(fd_, pending_, timeout_) <= 0) {
          resp.error = "truncated body";
          return resp;
        }
      }
      resp.body = pending_.substr(0, n);
      pending_.erase(0, n);
    } else {
      // Without a length the body runs until the server closes or the read times out, so the
      // connection cannot be reused.
      while (ReadMore(fd_, pending_, timeout_) > 0) {
      }
      resp.body = std::move(pending_);
      pending_.clear();
      close = true;
    }
  }
  // Cookies are stored only for a response read in full; the error returns above skip this.
  for (const auto& c : resp.Headers("Set-Cookie")) StoreCookie(c);
  reusable = !close;
  return resp;
}

// Only the name=value pair before the first ';' is kept, so attributes such as Path are dropped;
// "Max-Age=0" anywhere, in any case, deletes the cookie, e.g. "sid=x; Max-Age=0" removes sid.
void HttpClient::StoreCookie(std::string_view set_cookie) {
  std::string_view first = set_cookie.substr(0, set_cookie.find(';'));
  size_t eq = first.find('=');
  if (eq == std::string_view::npos) return;
  std::string name(TrimSpace(first.substr(0, eq)));
  std::string value(TrimSpace(first.substr(eq + 1)));
  bool remove = AsciiLower(set_cookie).find("max-age=0") != std::string::npos;
  // Each name appears once in the jar; a replaced cookie moves to the end.
  std::erase_if(jar_, [&](const auto& p) { return p.first == name; });
  if (!remove) jar_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HttpClient::Cookie(std::string_view name) const {
  for (const auto& [k, v] : jar_)
    if (k == name) return v;
  return std::nullopt;
}

void HttpClient::SetCookie(std::string name, std::string value) {
  std::erase_if(jar_, [&](const auto& p) { return p.first == name; });
  jar_.emplace_back(std::move(name), std::move(value));
}

HttpResponse HttpClient::Send(std::string_view method, std::string_view target, const StringPairs& headers,
                              std::string_view body) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    if (IEquals(k, "Host")) has_host = true;
    req += k + ": " + v + "\r\n";
  }
  if (!has_host) req += "Host: " + host_ + ":" + std::to_string(port_) + "\r\n";
  if (!jar_.empty()) {
    req += "Cookie: ";
    // Cookies go out in jar order as "a=1; b=2".
    for (size_t i = 0; i < jar_.size(); ++i) {
      if (i) req += "; ";
      req += jar_[i].first + "=" + jar_[i].second;
    }
    req += "\r\n";
  }
  // POST and PUT always carry a length, "Content-Length: 0" when the body is empty.
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;

  // A kept-alive connection may have been closed by the server meanwhile;
  // then try once more on a fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool fresh = fd_ < 0;
    if (fresh) {
      std::string err;
      if (!Connect(err)) {
        HttpResponse r;
        r.error = err;
        return r;
      }
    }
    // A failed send on a reused socket is retried on a new one; on a new socket it gives "send
    // failed".
    if (!SendAll(req)) {
      Disconnect();
      if (fresh) break;
      continue;
    }
    bool reusable = false;
    HttpResponse r = ReadResponse(method == "HEAD", reusable);
    // No answer on a reused socket in the first attempt is treated as a stale connection and the
    // request is sent once more.
    if (r.status == 0 && !fresh && attempt == 0) {
      Disconnect();
      continue;
    }
    if (!reusable) Disconnect();
    return r;
  }
  HttpResponse r;
  r.error = "send failed";
  return r;
}

HttpResponse HttpClient::Get(std::string_view target, const StringPairs& headers) {
  return Send("GET", target, headers);
}

HttpResponse HttpClient::PostForm(std::string_view target, const StringPairs& fields, const StringPairs& headers) {
  http::Params p;
  for (const auto& [k, v] : fields) p.Add(k, v);
  StringPairs h = headers;
  // Added after the caller's headers, so a caller Content-Type is sent as well.
  h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return Send("POST", target, h, http::EncodeQuery(p));
}

HttpResponse HttpClient::PostMultipart(std::string_view target, const StringPairs& fields,
                                       const std::vector<UploadFile>& files, const StringPairs& headers) {
  std::random_device rd;
  // The boundary is "hxboundary" followed by two random numbers.
  std::string boundary = "hxboundary" + std::to_string(rd()) + std::to_string(rd());
  std::string body;
  for (const auto& [k, v] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  for (const auto& f : files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.field + "\"; filename=\"" +
            f.filename + "\"\r\nContent-Type: " + f.content_type + "\r\n\r\n";
    body += f.data;
    body += "\r\n";
  }
  // The closing delimiter is the boundary with "--" after it.
  body += "--" + boundary + "--\r\n";
  StringPairs h = headers;
  h.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  return Send("POST", target, h, body);
}

std::string HttpClient::Raw(std::string_view bytes, std::chrono::milliseconds timeout) {
  HttpClient c(port_, host_);
  std::string err;
  // Returns "" when no connection can be made; the send result is ignored.
  if (!c.Connect(err)) return {};
  c.SendAll(bytes);
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The time left is recomputed on every read, so the whole read stays within `timeout`.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (ReadMore(c.fd_, out, left) <= 0) break;
  }
  return out;
}

TestServer::TestServer(http::Handler handler, http::ServerOptions opts) {
  // Overrides any caller address; port 0 lets the system pick a free port, read back through
  // port().
  opts.listen = "127.0.0.1:0";
  server_ = std::make_unique<http::Server>(std::move(opts), std::move(handler));
  // A server that fails to start throws instead of leaving an object without a server.
  if (auto r = server_->Start(); !r) throw std::runtime_error("test server: " + r.error().What());
}

TestServer::TestServer(http::Router& router, http::ServerOptions opts) : TestServer(router.Root(), std::move(opts)) {}

// The Shutdown result is discarded.
TestServer::~TestServer() { (void)server_->Shutdown(); }

}  // namespace hx::testing
