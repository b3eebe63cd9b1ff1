/*
 * Defines the shared error values and the three error pages: the server-wide handler that renders
 * a framed error page, the 404 page and the not-implemented page. Status errors carry an HTTP
 * status, which the handler's fallback uses when it is 400 or more, taking 500 otherwise.
 */
#include "errors.h"

namespace hx {

// With an underlying error, the message wraps it so that it becomes the cause. Either way the
// status goes on the outer error.
Error StatusError(int status, std::string message, std::optional<Error> underlying) {
  if (underlying) return Error::Wrap(std::move(message), std::move(*underlying)).WithStatus(status);
  return Error(std::move(message)).WithStatus(status);
}

const Error ENOJOIN = Error(kENOJOIN, "you are not permitted to join this community").WithStatus(403);
const Error ENOUNJOIN = Error(kENOUNJOIN, "you are not permitted to unjoin this community").WithStatus(403);
const Error ENOPERM = Error(kENOPERM, "you are not permitted to perform this operation").WithStatus(403);
const Error ENOACCESS = Error(kENOACCESS, "you are not permitted to access this page").WithStatus(403);
const Error EPOSTREF = Error(kEPOSTREF, "internal error getting post reference");
const Error EBUTTON = Error(kEBUTTON, "invalid or unknown button pressed");
const Error EINVALID = Error(kEINVAL, "invalid parameter to operation");
const Error ELOGIN = Error(kELOGIN, "you are not logged in");
const Error EPARAM = Error(kEPARAM, "no parameters specified");
const Error ENOACCOUNT = Error(kENOACCOUNT,
                               "you cannot create a new account while logged in on an existing one. You must "
                               "log out first");
const Error EFORGERY =
    Error(kEFORGERY, "this form has expired or did not come from this site; please go back, reload and try again")
        .WithStatus(403);

}  // namespace hx

// ---- pages ------------------------------------------------------------------

#include "logging.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "ui/render_wrap.h"

namespace hx {

void HxErrorHandler(http::Request& req, http::Response& resp, const Error& err) {
  log::Info("-> HxErrorHandler on path {}", req.path());
  // Once the response is committed nothing more can be written, so the error is only logged above.
  if (resp.committed()) return;
  auto r = ui::HxWithTempContext(req, resp, [&err](ui::HxContext&) { return ui::PageResult::Err(err); });
  // Rendering the error page failed as well, so the handler falls back to the bare status text. It
  // uses 500 when the error's status is below 400.
  if (!r) {
    log::Err("Error rendering error ({}): {}", err, r.error());
    if (!resp.committed()) {
      const int st = err.http_status() >= 400 ? err.http_status() : 500;
      resp.String(st, fmt::format("{}\n", http::StatusText(st)));
    }
  }
}

// Returns a 404 status error carrying the path; the error page renders it.
ui::PageResult HxNotFoundHandler(ui::HxContext& ctx) {
  log::Info("-> HxNotFoundHandler on path {}", ctx.URLPath());
  return ui::PageResult::Err(StatusError(404, fmt::format("Path not found: {}", ctx.URLPath())));
}

ui::PageResult NotImplPage(ui::HxContext& ctx) {
  ctx.SetLeftMenu("top");
  ctx.SetFrameTitle("Function Not Implemented");
  // The notimpl template gets the requested path as its path variable.
  ctx.VarMap().Set("path", tmpl::Value(ctx.URLPath()));
  return ui::PageResult::Framed("notimpl");
}

}  // namespace hx
