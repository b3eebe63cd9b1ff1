// Decoding of the parts of a request that come as text: percent-encoding,
// query strings and url-encoded forms, cookie headers, and multipart form
// bodies. Pure functions over their input; safe from any thread. These face
// the outside world, so every limit is checked before memory is spent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "util/error.h"

namespace hx::http {

// Percent-decodes `s`; with `plus_as_space` a '+' becomes a blank (form and
// query encoding). Returns nothing on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space);
// Percent-encodes everything but unreserved characters (RFC 3986).
std::string PercentEncode(std::string_view s);

// "a=1&b=x+y" -> pairs. Malformed escapes keep their raw text; empty names
// are dropped. At most `max_fields` pairs are kept.
Params ParseQuery(std::string_view query, size_t max_fields = 1000);
// Encodes pairs as a query or url-encoded form body.
std::string EncodeQuery(const Params& p);

// The Cookie request header: "a=1; b=2" -> pairs (values kept as sent,
// surrounding double quotes removed).
void ParseCookieHeader(std::string_view header, Params& out);

// A parameter of a header value such as Content-Type or Content-Disposition:
// HeaderParam("multipart/form-data; boundary=xyz", "boundary") == "xyz".
// Quoted values are unquoted. The name compares case-insensitively.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view name);
// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view content_type);

// Decodes a multipart/form-data body with the given boundary into fields and
// files. Errors: status 400 for a malformed body, 413 for a broken limit.
Result<void> ParseMultipart(std::string_view body, std::string_view boundary, const FormLimits& limits,
                            Params& fields, std::vector<FormFile>& files);

}  // namespace hx::http
