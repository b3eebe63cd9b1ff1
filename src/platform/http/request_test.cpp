/*
 * Unit tests for the request model and its helpers: target, query and cookie parsing,
 * body-over-query form lookup, multipart decoding and its limits, header parameter parsing, cookie
 * serialization, the client IP resolvers with their trusted proxy ranges, redaction of logged
 * targets, and request id format. Most tests drive table cases through the public functions.
 */
#include "platform/http/request.h"

#include <gtest/gtest.h>

#include "platform/http/form.h"
#include "platform/http/ip_extractor.h"
#include "platform/http/middleware.h"
#include "platform/http/response.h"

namespace hx::http {
namespace {

// Headers are added with Add, so duplicate names stay separate fields in the given order.
Request WithHeaders(std::string method, std::string target, std::vector<Headers::Field> fields,
                    std::string body = {}) {
  Headers h;
  for (auto& [k, v] : fields) h.Add(k, v);
  return Request(std::move(method), std::move(target), std::move(h), std::move(body));
}

TEST(Request, TargetQueryAndCookies) {
  // The query holds a repeated key, "+" and percent escapes, an invalid escape and an empty name;
  // two cookie headers differ in the case of their names.
  Request req = WithHeaders("GET", "/a%20b/c?x=1&y=a+b%21&x=2&bad=%zz&=skip",
                            {{"cookie", "HEXMOOR_SESSION=abc; other=\"q\""}, {"Cookie", "late=1"}});
  EXPECT_EQ(req.raw_path(), "/a%20b/c");
  EXPECT_EQ(req.path(), "/a b/c");
  EXPECT_EQ(req.raw_query(), "x=1&y=a+b%21&x=2&bad=%zz&=skip");
  EXPECT_EQ(req.QueryParam("x"), "1");
  EXPECT_EQ(req.Query().GetAll("x").size(), 2u);
  EXPECT_EQ(req.QueryParam("y"), "a b!");
  // An invalid escape is kept literally instead of failing the whole query.
  EXPECT_EQ(req.QueryParam("bad"), "%zz");
  // Four pairs: x, y, x and bad; the pair with an empty name "=skip" is dropped.
  EXPECT_EQ(req.Query().size(), 4u);
  EXPECT_EQ(req.Cookie("HEXMOOR_SESSION").value_or("-"), "abc");
  // Double quotes around a cookie value are stripped.
  EXPECT_EQ(req.Cookie("other").value_or("-"), "q");
  EXPECT_EQ(req.Cookie("late").value_or("-"), "1");
  EXPECT_FALSE(req.Cookie("none"));
}

TEST(Request, UrlEncodedFormPrefersBodyOverQuery) {
  Request req = WithHeaders("POST", "/find?q=query&only=q",
                            {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}},
                            "q=body+text&multi=1&multi=2");
  ASSERT_TRUE(req.ParseForm());
  EXPECT_EQ(req.FormValue("q"), "body text");
  // "only" exists solely in the query, so FormValue falls back to it.
  EXPECT_EQ(req.FormValue("only"), "q");
  EXPECT_EQ(req.FormValues("multi").size(), 2u);
}

// Preamble and epilogue must be ignored. The text "--XyZ-not-a-boundary" inside the file data is
// not preceded by CRLF, so it must not end the part. The last part has an empty filename and no
// Content-Type.
constexpr char kMultipart[] =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "Hello\r\nworld\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"upload\"; filename=\"a \\\"b\\\".png\"\r\n"
    "Content-Type: image/png\r\n"
    "\r\n"
    "\x89PNG\r\n\x1a\n\0bin--XyZ-not-a-boundary\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue";

TEST(Multipart, FieldsAndFiles) {
  Params fields;
  std::vector<FormFile> files;
  // The size is taken from sizeof, so the embedded NUL is kept; a const char* constructor would
  // stop at it.
  std::string body(kMultipart, sizeof kMultipart - 1);  // holds a NUL
  ASSERT_TRUE(ParseMultipart(body, "XyZ", FormLimits{}, fields, files));
  EXPECT_EQ(fields.Get("title"), "Hello\r\nworld");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].field, "upload");
  // Backslash-escaped quotes inside the quoted filename are unescaped.
  EXPECT_EQ(files[0].filename, "a \"b\".png");
  EXPECT_EQ(files[0].content_type, "image/png");
  EXPECT_EQ(files[0].data, std::string("\x89PNG\r\n\x1a\n\0bin--XyZ-not-a-boundary", 32));
  EXPECT_EQ(files[1].filename, "");
  // A part with a filename but no Content-Type gets the octet-stream default.
  EXPECT_EQ(files[1].content_type, "application/octet-stream");
  EXPECT_EQ(files[1].data, "");
}

TEST(Multipart, BrokenBodiesAndLimits) {
  struct Case {
    std::string body;
    FormLimits limits;
    int status;
  };
  FormLimits small;
  small.max_file_bytes = 3;
  FormLimits few;
  few.max_fields = 1;
  const std::string two_fields =
      "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\n2\r\n--b--";
  // 400 cases, in order: empty body, part never closed, headers without the blank line,
  // disposition other than form-data, no name, header line without a colon, junk after the
  // delimiter. Then 413 for a 4-byte file over a 3-byte limit, and for two fields over a limit of
  // one.
  const Case cases[] = {
      {"", {}, 400},
      {"--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated", {}, 400},
      {"--b\r\nContent-Disposition: form-data; name=\"a\"", {}, 400},
      {"--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--b--", {}, 400},
      {"--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--", {}, 400},
      {"--b\r\nno colon here\r\n\r\nx\r\n--b--", {}, 400},
      {"--bjunk\r\n", {}, 400},
      {"--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nabcd\r\n--b--", small, 413},
      {two_fields, few, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Params fields;
    std::vector<FormFile> files;
    auto r = ParseMultipart(c.body, "b", c.limits, fields, files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().http_status(), c.status);
  }
  // The body itself is valid, but the Content-Type lacks a boundary parameter, so ParseForm fails
  // before decoding.
  Request req = WithHeaders("POST", "/x", {{"Content-Type", "multipart/form-data"}}, two_fields);
  EXPECT_FALSE(req.ParseForm());
}

TEST(HeaderParam, QuotedAndPlain) {
  EXPECT_EQ(HeaderParam("multipart/form-data; boundary=----abc", "boundary").value_or("-"), "----abc");
  // Parameter names match case-insensitively, and a quoted value may contain ';'.
  EXPECT_EQ(HeaderParam("multipart/form-data; BOUNDARY=\"a;b\"; x=1", "boundary").value_or("-"), "a;b");
  EXPECT_EQ(HeaderParam("form-data; name=\"f\"; filename=\"x.txt\"", "filename").value_or("-"), "x.txt");
  // "name" must not match the tail of "filename".
  EXPECT_EQ(HeaderParam("form-data; filename=\"x.txt\"", "name").value_or("-"), "-");
  // MediaType trims surrounding spaces, lowercases and drops parameters.
  EXPECT_EQ(MediaType(" Multipart/Form-Data ; boundary=x"), "multipart/form-data");
}

TEST(Cookie, SerializeAndClean) {
  Cookie c;
  c.name = "HEXMOOR_SESSION";
  c.value = "v;al\r\nue";
  c.http_only = true;
  c.same_site = Cookie::SameSite::kLax;
  // ';', CR and LF are removed from the value, not escaped; Path=/ appears without being set here.
  EXPECT_EQ(c.Serialize(), "HEXMOOR_SESSION=value; Path=/; HttpOnly; SameSite=Lax");
  // A negative max_age expires the cookie with a past Expires and Max-Age=0.
  c.max_age = -1;
  c.secure = true;
  EXPECT_EQ(c.Serialize(),
            "HEXMOOR_SESSION=value; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; Secure; "
            "SameSite=Lax");
}

TEST(IPExtractor, Table) {
  struct Case {
    const char* resolver;
    const char* peer;
    std::vector<const char*> xff;
    const char* real_ip;
    const char* want;
  };
  // Direct uses only the peer. realIP trusts X-Real-IP only from a trusted peer and falls back to
  // the peer for an invalid or missing value. forwardedFor walks the header list from the right,
  // skipping trusted proxies. An all-trusted chain yields its leftmost entry, and an unparsable
  // entry stops the walk at the last address passed.
  const Case cases[] = {
      {"direct", "203.0.113.9", {"1.2.3.4"}, "5.6.7.8", "203.0.113.9"},
      // realIP: believed only from a trusted peer.
      {"realIP", "10.0.0.2", {}, "198.51.100.7", "198.51.100.7"},
      {"realIP", "203.0.113.9", {}, "198.51.100.7", "203.0.113.9"},
      {"realIP", "127.0.0.1", {}, "not an ip", "127.0.0.1"},
      {"realIP", "::1", {}, "[2001:db8::1]", "2001:db8::1"},
      {"realIP", "192.168.1.1", {}, "", "192.168.1.1"},
      // forwardedFor: rightmost address that is not a trusted proxy.
      {"forwardedFor", "10.0.0.2", {"198.51.100.7"}, "", "198.51.100.7"},
      {"forwardedFor", "10.0.0.2", {"6.6.6.6, 198.51.100.7, 172.16.0.5"}, "", "198.51.100.7"},
      {"forwardedFor", "10.0.0.2", {"6.6.6.6", "198.51.100.7,10.1.1.1"}, "", "198.51.100.7"},
      {"forwardedFor", "203.0.113.9", {"198.51.100.7"}, "", "203.0.113.9"},
      {"forwardedFor", "10.0.0.2", {"192.168.0.9, 10.9.9.9"}, "", "192.168.0.9"},
      {"forwardedFor", "10.0.0.2", {"198.51.100.7, garbage, 10.9.9.9"}, "", "10.9.9.9"},
      {"forwardedFor", "::ffff:127.0.0.1", {"2001:db8::5, fe80::1"}, "", "2001:db8::5"},
      {"forwardedFor", "fd00::1", {}, "", "fd00::1"},
      {"forwardedFor", "169.254.3.3", {"172.32.0.1"}, "", "172.32.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.resolver) + " " + c.peer);
    auto ex = IPExtractorFor(c.resolver);
    ASSERT_TRUE(ex);
    std::vector<Headers::Field> h;
    // Each string is a separate X-Forwarded-For header; the resolver joins them in arrival order.
    for (const char* x : c.xff) h.emplace_back("X-Forwarded-For", x);
    if (*c.real_ip) h.emplace_back("X-Real-IP", c.real_ip);
    Request req = WithHeaders("GET", "/", h);
    // The peer is normalized as the server would set it; every peer in the table is expected to
    // parse.
    req.set_remote_addr(*NormalizeIP(c.peer));
    EXPECT_EQ((*ex)(req), c.want);
  }
  // Resolver names are case-sensitive: "forwardedfor" does not select forwardedFor.
  auto bad = IPExtractorFor("forwardedfor");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "improperly configured IP Extractor");
}

TEST(IPExtractor, TrustedRanges) {
  // Trusted: loopback, 10/8, 172.16/12, 192.168/16, 169.254/16, ::1, fe80::/10, fc00::/7 and
  // IPv4-mapped forms of these.
  for (const char* ip : {"127.0.0.1", "127.255.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.5.5",
                         "169.254.1.1", "::1", "fe80::1", "fc00::1", "fdff::1", "::ffff:10.0.0.1"})
    EXPECT_TRUE(IsTrustedProxy(ip)) << ip;
  // Just outside each range, plus the unspecified address, an empty string and a hostname, all
  // untrusted.
  for (const char* ip : {"8.8.8.8", "172.15.0.1", "172.32.0.1", "192.169.0.1", "11.0.0.1", "2001:db8::1", "fec0::1",
                         "::", "", "localhost"})
    EXPECT_FALSE(IsTrustedProxy(ip)) << ip;
}

TEST(Logging, RedactsSecretsInTargets) {
  EXPECT_EQ(RedactTarget("/passrecovery/42/deadbeef"), "/passrecovery/42/REDACTED");
  // Everything after the uid segment up to the query is replaced, not just one segment.
  EXPECT_EQ(RedactTarget("/passrecovery/42/deadbeef/x?a=1"), "/passrecovery/42/REDACTED?a=1");
  EXPECT_EQ(RedactTarget("/comm/x/join?confirm=12345&hxm_csrf=tok&b=2"),
            "/comm/x/join?confirm=REDACTED&hxm_csrf=REDACTED&b=2");
  // Parameter names are matched after decoding but written back as sent; "confirmed" is a
  // different name and stays.
  EXPECT_EQ(RedactTarget("/x?%63onfirm=9&confirmed=1"), "/x?%63onfirm=REDACTED&confirmed=1");
  EXPECT_EQ(RedactTarget("/about"), "/about");
}

TEST(Logging, RequestIdIsUuidV4) {
  std::string a = NewRequestId(), b = NewRequestId();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a[8], '-');
  // Index 14 holds the version digit and index 19 the variant, which must be one of 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

}  // namespace
}  // namespace hx::http
