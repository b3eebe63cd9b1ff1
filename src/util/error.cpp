/*
 * Walks the cause chain that Wrap builds: What joins every non-empty message with ": ", and the
 * status, MySQL number and tag lookups take the first match from the outermost error inward.
 */
#include "util/error.h"

namespace hx {

std::string Error::What() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    if (!c->message_.empty()) {
      if (!out.empty()) out += ": ";
      out += c->message_;
    }
  }
  return out;
}

int Error::http_status() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get())
    if (e->status_ != 0) return e->status_;
  return 0;
}

unsigned Error::mysql_errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get())
    if (e->mysql_errno_ != 0) return e->mysql_errno_;
  return 0;
}

bool Error::Is(const ErrorTag& tag) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get())
    if (e->tag_ == &tag) return true;
  return false;
}

Error Error::Wrap(std::string message, Error cause) {
  Error e(std::move(message));
  // A shared pointer to const, so copies of the wrapper share one immutable cause.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

}  // namespace hx
