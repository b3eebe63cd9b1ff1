// The error values page handlers share, and status errors: an error that
// carries the HTTP status its page is shown with, a message and an optional
// underlying error. A status error is an hx::Error with a status; its cause
// (when there is one) is the underlying error.
//
// Thread safety: the shared values are immutable; copy them freely.
#pragma once

#include <optional>
#include <string>

#include "util/error.h"

namespace hx {

// A status error: `status`, `message`, and the underlying error when given.
Error StatusError(int status, std::string message, std::optional<Error> underlying = std::nullopt);

inline constexpr ErrorTag kENOJOIN{"ENOJOIN"};
inline constexpr ErrorTag kENOUNJOIN{"ENOUNJOIN"};
inline constexpr ErrorTag kENOPERM{"ENOPERM"};
inline constexpr ErrorTag kENOACCESS{"ENOACCESS"};
inline constexpr ErrorTag kEPOSTREF{"EPOSTREF"};
inline constexpr ErrorTag kEBUTTON{"EBUTTON"};
inline constexpr ErrorTag kEINVAL{"EINVAL"};
inline constexpr ErrorTag kELOGIN{"ELOGIN"};
inline constexpr ErrorTag kEPARAM{"EPARAM"};
inline constexpr ErrorTag kENOACCOUNT{"ENOACCOUNT"};
// A state-changing request without the session's anti-forgery token.
inline constexpr ErrorTag kEFORGERY{"EFORGERY"};

// Status errors (403).
extern const Error ENOJOIN;
extern const Error ENOUNJOIN;
extern const Error ENOPERM;
extern const Error ENOACCESS;
// Plain errors (shown with status 500).
extern const Error EPOSTREF;
extern const Error EBUTTON;
// (EINVAL itself is a macro of <cerrno>.)
extern const Error EINVALID;
extern const Error ELOGIN;
extern const Error EPARAM;
extern const Error ENOACCOUNT;
// Refusal of a request that lacks the right anti-forgery token (403).
extern const Error EFORGERY;

}  // namespace hx

// ---- the pages of errors --------------------------------------------------
// (declared here so that the route table and the middleware find them)

namespace hx::http {
class Request;
class Response;
}  // namespace hx::http

namespace hx::ui {
class HxContext;
struct PageResult;
}  // namespace hx::ui

namespace hx {

// The server-wide error handler: the framed error page for any error that
// reaches the end of a chain, unless an answer was already given.
void HxErrorHandler(http::Request& req, http::Response& resp, const Error& err);
// The page behind every path without a route (404).
ui::PageResult HxNotFoundHandler(ui::HxContext& ctx);
// The page behind /TODO/*.
ui::PageResult NotImplPage(ui::HxContext& ctx);

}  // namespace hx
