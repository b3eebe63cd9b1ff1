// The HTTP response a handler fills in: status, header fields, cookies to
// set, and a body given whole (text or bytes) or produced piece by piece by a
// streaming writer. The server sends it after the handler chain returns.
//
// A response is "committed" once a handler has given its answer (String,
// Html, Blob, Redirect, NoContent, Stream); the error handler leaves a
// committed response alone.
//
// Thread safety: owned by the thread running the request's handler chain.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "util/error.h"

namespace hx::http {

struct Cookie {
  enum class SameSite { kDefault, kLax, kStrict, kNone };

  std::string name;
  std::string value;
  std::string path = "/";
  std::string domain;
  // A lifetime in seconds: > 0 sets Max-Age (and Expires), < 0 deletes the
  // cookie, 0 makes a session cookie.
  long long max_age = 0;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kDefault;

  // The Set-Cookie header value.
  std::string Serialize() const;
};

// Receives the body of a streamed response. Write blocks until the piece
// has been handed to the network (so a slow client slows the producer) and
// fails once the client has gone away or the write timed out.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual Result<void> Write(std::string_view data) = 0;
};

using StreamFunc = std::function<Result<void>(BodyWriter&)>;

class Response {
 public:
  int status() const { return status_; }
  void set_status(int s) { status_ = s; }

  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  void SetHeader(std::string name, std::string value) { headers_.Set(std::move(name), std::move(value)); }

  void SetCookie(const Cookie& c) { cookies_.push_back(c.Serialize()); }
  const std::vector<std::string>& set_cookies() const { return cookies_; }

  // The answers. Each commits the response.
  void String(int status, std::string body, std::string_view content_type = "text/plain; charset=utf-8");
  void Html(int status, std::string body) { String(status, std::move(body), "text/html; charset=utf-8"); }
  void Blob(int status, std::string_view content_type, std::string bytes) {
    String(status, std::move(bytes), content_type);
  }
  void Redirect(int status, std::string_view location);
  void NoContent(int status);
  // The body comes from `fn`, run after the handler chain returns, sent with
  // chunked transfer encoding. An error from `fn` ends the connection (the
  // client sees a truncated body).
  void Stream(int status, std::string_view content_type, StreamFunc fn);

  bool committed() const { return committed_; }
  const std::string& body() const { return body_; }
  std::string& mutable_body() { return body_; }
  const StreamFunc& stream() const { return stream_; }
  bool streaming() const { return static_cast<bool>(stream_); }

  // Back to an empty 200 answer (keeps nothing).
  void Reset();

 private:
  int status_ = 200;
  Headers headers_;
  std::vector<std::string> cookies_;
  std::string body_;
  StreamFunc stream_;
  bool committed_ = false;
};

// The reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view StatusText(int status);

// An HTTP date (IMF-fixdate): "Thu, 01 Jan 1970 00:00:01 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

}  // namespace hx::http
