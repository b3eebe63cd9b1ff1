// The HTTP request as page code sees it: method, path, raw target, query and
// path parameters, headers, cookies, form fields and uploaded files, the
// client address, a cancellation context and a map of per-request values that
// middleware hands to the code below it. Nothing here depends on the network
// library, so handlers and tests build requests without a server.
//
// Thread safety: a Request belongs to the one thread running its handler
// chain; it is not safe to share between threads. Lazily parsed parts (query,
// cookies, form) are computed on first use.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace hx::http {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  std::optional<std::string_view> Find(std::string_view name) const;
  std::vector<std::string_view> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }
  void Add(std::string name, std::string value);
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Name/value pairs in order (query and form fields, path parameters). A name
// may occur more than once.
class Params {
 public:
  using Pair = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  std::optional<std::string_view> Find(std::string_view name) const;
  std::vector<std::string_view> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }
  void Add(std::string name, std::string value) { pairs_.emplace_back(std::move(name), std::move(value)); }
  void Set(std::string name, std::string value);
  void Clear() { pairs_.clear(); }

  const std::vector<Pair>& pairs() const { return pairs_; }
  size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<Pair> pairs_;
};

// One file of a multipart form.
struct FormFile {
  std::string field;         // the form field's name
  std::string filename;      // as sent by the browser (may carry a path; never trust it)
  std::string content_type;  // as sent; "application/octet-stream" when missing
  std::string data;
};

// Limits applied when a form body is decoded.
struct FormLimits {
  size_t max_fields = 1000;           // fields and files together
  std::uint64_t max_file_bytes = 32u << 20;
  std::uint64_t max_field_bytes = 4u << 20;  // one non-file value
};

class Request {
 public:
  Request() = default;
  // `target` is the request target as received ("/path?query").
  Request(std::string method, std::string target, Headers headers = {}, std::string body = {});

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  // "GET", "POST", ... as sent (methods are case-sensitive).
  const std::string& method() const { return method_; }
  // The request target as received, with its query ("/find?q=x").
  const std::string& target() const { return target_; }
  // The path part of the target, still percent-encoded.
  std::string_view raw_path() const;
  // The path, percent-decoded.
  const std::string& path() const { return path_; }
  // The query text after "?" (without it), still encoded.
  std::string_view raw_query() const;

  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  std::string_view Header(std::string_view name) const { return headers_.Get(name); }
  std::string_view host() const { return headers_.Get("Host"); }

  const std::string& body() const { return body_; }

  // Query parameters (decoded).
  const Params& Query() const;
  std::string_view QueryParam(std::string_view name) const { return Query().Get(name); }

  // Path parameters set by the router (":cid" as "cid", a "*" tail as "*"),
  // decoded.
  const Params& PathParams() const { return path_params_; }
  Params& MutablePathParams() { return path_params_; }
  std::string_view Param(std::string_view name) const { return path_params_.Get(name); }

  // The value of cookie `name` from the Cookie header(s).
  std::optional<std::string_view> Cookie(std::string_view name) const;
  const Params& Cookies() const;

  // Decodes an "application/x-www-form-urlencoded" or "multipart/form-data"
  // body (once; later calls return the first outcome). A malformed body or a
  // broken limit gives an error with status 400 or 413.
  Result<void> ParseForm() const;
  // Body fields (after ParseForm; empty when it failed or was not called).
  const Params& PostForm() const;
  // The first value of `name` from the body, else from the query.
  std::string_view FormValue(std::string_view name) const;
  std::vector<std::string_view> FormValues(std::string_view name) const;
  const FormFile* File(std::string_view field) const;
  const std::vector<FormFile>& Files() const;
  void set_form_limits(const FormLimits& l) { form_limits_ = l; }

  // Address of the connection's peer (text, no port) and the client address
  // found by the configured resolver.
  const std::string& remote_addr() const { return remote_addr_; }
  void set_remote_addr(std::string a) { remote_addr_ = std::move(a); }
  const std::string& real_ip() const { return real_ip_.empty() ? remote_addr_ : real_ip_; }
  void set_real_ip(std::string a) { real_ip_ = std::move(a); }

  // The request's context: cancelled when the server gives up on the request.
  const Context& ctx() const { return ctx_; }
  void set_ctx(Context c) { ctx_ = std::move(c); }

  // Per-request values, for middleware to hand things to later code.
  void SetValue(std::string key, std::any v);
  const std::any* GetValue(std::string_view key) const;
  template <class T>
  const T* Value(std::string_view key) const {
    const std::any* a = GetValue(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }
  template <class T>
  T* MutableValue(std::string_view key) {
    std::any* a = const_cast<std::any*>(GetValue(key));
    return a ? std::any_cast<T>(a) : nullptr;
  }
  void EraseValue(std::string_view key);

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  size_t query_pos_ = std::string::npos;  // index of '?' in target_
  Headers headers_;
  std::string body_;
  std::string remote_addr_;
  std::string real_ip_;
  Context ctx_ = Context::Background();
  Params path_params_;
  FormLimits form_limits_;
  std::vector<std::pair<std::string, std::any>> values_;

  mutable std::optional<Params> query_;
  mutable std::optional<Params> cookies_;
  mutable std::optional<Result<void>> form_status_;
  mutable Params post_form_;
  mutable std::vector<FormFile> files_;
};

}  // namespace hx::http
