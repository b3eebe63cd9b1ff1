// libFuzzer target for the request decoding that faces the network: the
// request target, query, cookies, url-encoded and multipart form bodies,
// route lookup, client address headers and the log redaction of targets.
// Build and run with scripts/fuzz.sh.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/form.h"
#include "platform/http/ip_extractor.h"
#include "platform/http/middleware.h"
#include "platform/http/request.h"
#include "platform/http/router.h"

namespace {

using namespace hx::http;

Router& Table() {
  static Router* r = [] {
    auto* rt = new Router();
    Handler ok = [](Request&, Response&) -> hx::Result<void> { return {}; };
    rt->Get("/", ok);
    rt->Get("/img/*", ok);
    rt->Get("/passrecovery/:uid/:auth", ok);
    auto comm = rt->Group("/comm/:cid");
    comm.Get("", ok);
    comm.Add({"GET", "POST"}, "/conf/:confid/r/:topic", ok);
    comm.Get("/conf/:confid/op/:topic/hide/:msg", ok);
    return rt;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Layout: <target>\n<header value>\n<body>; the first byte picks the
  // kind of body.
  if (in.empty()) return 0;
  char mode = in[0];
  in.remove_prefix(1);
  size_t nl = in.find('\n');
  std::string target(in.substr(0, nl));
  std::string_view rest = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  size_t nl2 = rest.find('\n');
  std::string header(rest.substr(0, nl2));
  std::string body(nl2 == std::string_view::npos ? std::string_view{} : rest.substr(nl2 + 1));

  Headers h;
  if (mode & 1) h.Add("Content-Type", "multipart/form-data; boundary=" + header);
  else h.Add("Content-Type", "application/x-www-form-urlencoded");
  h.Add("Cookie", header);
  h.Add("X-Forwarded-For", header);
  h.Add("X-Real-IP", header);
  Request req((mode & 2) ? "POST" : "GET", target, std::move(h), std::move(body));
  req.set_remote_addr("10.0.0.1");
  FormLimits limits;
  limits.max_fields = 50;
  limits.max_file_bytes = 1000;
  req.set_form_limits(limits);

  (void)req.ParseForm();
  (void)req.Query();
  (void)req.Cookies();
  (void)req.FormValue("a");
  (void)Table().Find(req);
  (void)ExtractForwardedFor(req.remote_addr(), req.headers().GetAll("X-Forwarded-For"));
  (void)ExtractRealIP(req.remote_addr(), req.Header("X-Real-IP"));
  (void)RedactTarget(req.target());
  (void)HeaderParam(header, "boundary");
  return 0;
}
