// HTTP test helpers: an in-process server on an ephemeral loopback port and
// a small blocking HTTP/1.1 client with a cookie jar and keep-alive, for the
// page tests. The client also sends raw bytes for tests of malformed input.
//
// Thread safety: a client belongs to one thread; use one per thread. The
// server runs its own threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/server.h"

namespace hx::testing {

using StringPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;  // 0: no answer (the error is in `error`)
  std::string reason;
  StringPairs headers;
  std::string body;
  std::string error;

  // The first value of a header (case-insensitive name), or "".
  std::string Header(std::string_view name) const;
  std::vector<std::string> Headers(std::string_view name) const;
};

struct UploadFile {
  std::string field;
  std::string filename;
  std::string content_type = "application/octet-stream";
  std::string data;
};

class HttpClient {
 public:
  explicit HttpClient(int port, std::string host = "127.0.0.1");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient(HttpClient&&) noexcept;

  HttpResponse Get(std::string_view target, const StringPairs& headers = {});
  HttpResponse PostForm(std::string_view target, const StringPairs& fields, const StringPairs& headers = {});
  HttpResponse PostMultipart(std::string_view target, const StringPairs& fields,
                             const std::vector<UploadFile>& files, const StringPairs& headers = {});
  // Any request. Cookies from the jar are added; Set-Cookie answers go into
  // the jar. The connection is reused while the server keeps it open.
  HttpResponse Send(std::string_view method, std::string_view target, const StringPairs& headers = {},
                    std::string_view body = {});

  // Sends `bytes` on a fresh connection and returns everything the server
  // sends back until it closes the connection or `timeout` passes.
  std::string Raw(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::optional<std::string> Cookie(std::string_view name) const;
  void SetCookie(std::string name, std::string value);
  void ClearCookies() { jar_.clear(); }

  // Connections opened so far (a kept-alive connection counts once).
  int connections_opened() const { return connections_; }
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }
  void Disconnect();

 private:
  bool Connect(std::string& error);
  bool SendAll(std::string_view data);
  HttpResponse ReadResponse(bool head, bool& reusable);
  void StoreCookie(std::string_view set_cookie);

  int port_;
  std::string host_;
  int fd_ = -1;
  std::string pending_;  // received, not yet consumed
  StringPairs jar_;
  int connections_ = 0;
  std::chrono::milliseconds timeout_{std::chrono::seconds(30)};
};

// A server on 127.0.0.1 at a free port, running `handler` (usually a
// router's Root()), shut down when the object goes away.
class TestServer {
 public:
  explicit TestServer(http::Handler handler, http::ServerOptions opts = {});
  // Convenience: serves `router.Root()`; the router must outlive the server.
  explicit TestServer(http::Router& router, http::ServerOptions opts = {});
  ~TestServer();

  int port() const { return server_->port(); }
  http::Server& server() { return *server_; }
  HttpClient Client() const { return HttpClient(port()); }

 private:
  std::unique_ptr<http::Server> server_;
};

}  // namespace hx::testing
