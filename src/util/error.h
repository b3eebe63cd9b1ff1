// Error values shared by every subsystem. Anything that can fail returns
// hx::Result<T> (std::expected<T, hx::Error>). An Error carries a message, an
// optional wrapped cause (so a caller can add context while the original stays
// testable), an HTTP status for status errors, the MySQL error number where
// there is one, and an optional identity tag for well-known errors such as
// "no such user". Errors are plain values: copy them freely between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace hx {

// Identity of a well-known error; compare by address. Declare one per
// sentinel: `inline constexpr ErrorTag kNoUserTag{"no such user"};`
struct ErrorTag {
  std::string_view name;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const ErrorTag& tag, std::string message) : message_(std::move(message)), tag_(&tag) {}

  // The error's own text (without its causes).
  const std::string& message() const { return message_; }
  // The full text: own message, then ": " and the cause's full text.
  std::string What() const;

  int http_status() const;   // first non-zero status along the chain, else 0
  unsigned mysql_errno() const;  // first non-zero MySQL number along the chain, else 0
  const Error* cause() const { return cause_.get(); }
  const ErrorTag* tag() const { return tag_; }

  // True when this error or any wrapped cause carries `tag`.
  bool Is(const ErrorTag& tag) const;

  Error& WithStatus(int status) & { status_ = status; return *this; }
  Error&& WithStatus(int status) && { status_ = status; return std::move(*this); }
  Error& WithMysqlErrno(unsigned n) & { mysql_errno_ = n; return *this; }
  Error&& WithMysqlErrno(unsigned n) && { mysql_errno_ = n; return std::move(*this); }
  Error& WithTag(const ErrorTag& tag) & { tag_ = &tag; return *this; }
  Error&& WithTag(const ErrorTag& tag) && { tag_ = &tag; return std::move(*this); }

  // A new error "message: cause" that keeps `cause` testable with Is().
  static Error Wrap(std::string message, Error cause);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const ErrorTag* tag_ = nullptr;
  int status_ = 0;
  unsigned mysql_errno_ = 0;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthands: `return Fail("bad value {}", v);`
template <class... A>
std::unexpected<Error> Fail(fmt::format_string<A...> f, A&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<A>(args)...)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// Adds context: `return Wrapf(r.error(), "loading user {}", uid);` gives
// "loading user 4: <cause>".
template <class... A>
std::unexpected<Error> Wrapf(Error cause, fmt::format_string<A...> f, A&&... args) {
  return std::unexpected(Error::Wrap(fmt::format(f, std::forward<A>(args)...), std::move(cause)));
}

}  // namespace hx

template <>
struct fmt::formatter<hx::Error> : fmt::formatter<std::string_view> {
  auto format(const hx::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.What(), ctx);
  }
};
