/*
 * Text decoding and encoding for request data: percent-escapes, query strings, cookie headers,
 * header parameters and multipart/form-data bodies. PercentDecode is the strict decoder;
 * ParseQuery goes through DecodeLenient, which falls back to the raw text when an escape is
 * malformed. ParseMultipart walks the body one delimiter at a time, reads each part's headers and
 * uses HeaderParam to pull name and filename out of Content-Disposition. It then sorts parts into
 * fields or files, checking the FormLimits along the way. No function keeps state between calls.
 */
#include "platform/http/form.h"

#include <algorithm>

#include "util/strings.h"

namespace hx::http {
namespace {

// Gives 0..15 for a hex digit of either case, and -1 for any other character, which callers treat
// as a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares ASCII case-insensitively; bytes outside A-Z are compared as they are, so no locale is
// involved.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A malformed escape leaves the whole string undecoded, not just the bad escape: "a%zz+b" stays
// "a%zz+b" with its '+' kept.
std::string DecodeLenient(std::string_view s, bool plus_as_space) {
  if (auto d = PercentDecode(s, plus_as_space)) return std::move(*d);
  return std::string(s);
}

// Malformed input maps to status 400; the limit errors in ParseMultipart build their own 413
// errors instead.
Error BadForm(std::string msg) { return Error(std::move(msg)).WithStatus(400); }

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more characters: for "%4" at the end, i + 2 equals the size and
      // decoding fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Two hex digits form one byte, e.g. "%2F" gives 2*16+15 = 47, which is '/'; i then skips
      // past both digits.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble then low nibble, so a space (0x20) becomes "%20"; a space is never written as
      // '+', though ParseQuery reads both.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Params ParseQuery(std::string_view query, size_t max_fields) {
  Params p;
  // Only kept pairs count toward max_fields; skipped empty items do not use it up, and the rest of
  // the query is ignored once the limit is reached.
  while (!query.empty() && p.size() < max_fields) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    // A name without '=' gets an empty value: "flag&x=1" yields flag="" and x="1".
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    std::string n = DecodeLenient(name, true);
    // Emptiness is checked after decoding, so "=v" is dropped; duplicate names are all added, in
    // order.
    if (n.empty()) continue;
    p.Add(std::move(n), DecodeLenient(value, true));
  }
  return p;
}

std::string EncodeQuery(const Params& p) {
  std::string out;
  for (const auto& [k, v] : p.pairs()) {
    if (!out.empty()) out += '&';
    out += PercentEncode(k);
    out += '=';
    out += PercentEncode(v);
  }
  return out;
}

void ParseCookieHeader(std::string_view header, Params& out) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view item = TrimSpace(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    size_t eq = item.find('=');
    // Items without '=' or starting with '=' are skipped; cookie values are not percent-decoded.
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = TrimSpace(item.substr(0, eq));
    std::string_view value = TrimSpace(item.substr(eq + 1));
    // One pair of surrounding quotes is stripped, and only when both ends are quotes.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (name.empty()) continue;
    out.Add(std::string(name), std::string(value));
  }
}

std::optional<std::string> HeaderParam(std::string_view value, std::string_view name) {
  // The text before the first ';' (the media type or disposition type) is never taken as a
  // parameter.
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = value.substr(pos + 1);
    // Find the end of this parameter, honouring quotes.
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    size_t name_start = i;
    while (i < rest.size() && rest[i] != '=' && rest[i] != ';') ++i;
    std::string_view pname = TrimSpace(rest.substr(name_start, i - name_start));
    std::string pvalue;
    if (i < rest.size() && rest[i] == '=') {
      ++i;
      while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
      if (i < rest.size() && rest[i] == '"') {
        ++i;
        while (i < rest.size() && rest[i] != '"') {
          // Inside quotes a backslash makes the next character literal, so a\"b yields a"b.
          if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
          pvalue += rest[i++];
        }
        if (i < rest.size()) ++i;  // closing quote
        while (i < rest.size() && rest[i] != ';') ++i;
      } else {
        size_t vstart = i;
        while (i < rest.size() && rest[i] != ';') ++i;
        pvalue = std::string(TrimSpace(rest.substr(vstart, i - vstart)));
      }
    }
    // The first matching name wins. Names are compared whole, so asking for "name" does not match
    // "filename".
    if (IEquals(pname, name)) return pvalue;
    if (i >= rest.size()) break;
    // i counts from just after the old pos, so this moves pos onto the ';' that ended the
    // parameter.
    pos = pos + 1 + i;
  }
  return std::nullopt;
}

std::string MediaType(std::string_view content_type) {
  // For "Text/HTML; charset=utf-8" this gives "text/html"; with no ';' the whole value is used.
  return AsciiLower(TrimSpace(content_type.substr(0, content_type.find(';'))));
}

Result<void> ParseMultipart(std::string_view body, std::string_view boundary, const FormLimits& limits,
                            Params& fields, std::vector<FormFile>& files) {
  if (boundary.empty() || boundary.size() > 200) return std::unexpected(BadForm("multipart: bad boundary"));
  const std::string delim = "--" + std::string(boundary);
  // Every delimiter after the first must start a line, so the search includes the CRLF before it.
  const std::string next_delim = "\r\n" + delim;

  // The first delimiter may be preceded by a preamble.
  size_t pos;
  if (body.starts_with(delim)) {
    pos = 0;
  } else {
    pos = body.find(next_delim);
    if (pos == std::string_view::npos) return std::unexpected(BadForm("multipart: no boundary found"));
    // Skipping the CRLF leaves pos on the "--" of the delimiter, the same place each later pass
    // starts from.
    pos += 2;
  }
  size_t count = 0;
  while (true) {
    pos += delim.size();
    // pos is just past the boundary here; "--" after it marks the end of the body, and anything
    // after that is ignored.
    if (body.substr(pos, 2) == "--") return {};  // closing delimiter
    // Transport padding, then CRLF.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return std::unexpected(BadForm("multipart: malformed delimiter line"));
    pos += 2;

    size_t header_end = body.find("\r\n\r\n", pos);
    size_t part_headers_start = pos;
    std::string_view raw_headers;
    // A CRLF right after the delimiter line means the part has no headers; its content starts at
    // once.
    if (body.substr(pos, 2) == "\r\n") {
      raw_headers = {};  // no headers at all
      pos += 2;
    } else {
      if (header_end == std::string_view::npos) return std::unexpected(BadForm("multipart: unterminated part header"));
      raw_headers = body.substr(part_headers_start, header_end - part_headers_start);
      pos = header_end + 4;
    }
    // The header size is checked on the view, before any header text is copied.
    if (raw_headers.size() > 16 * 1024) return std::unexpected(BadForm("multipart: part header too large"));

    // The content runs up to the CRLF before the next delimiter; that CRLF belongs to the
    // delimiter, not to the content.
    size_t end = body.find(next_delim, pos);
    if (end == std::string_view::npos) return std::unexpected(BadForm("multipart: missing closing boundary"));
    std::string_view content = body.substr(pos, end - pos);

    std::string disposition, content_type;
    // Headers are split on LF with a trailing CR removed; a later header of the same name
    // overrides an earlier one.
    for (std::string_view line : Split(raw_headers, '\n')) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::unexpected(BadForm("multipart: malformed part header"));
      std::string_view hname = TrimSpace(line.substr(0, colon));
      std::string_view hvalue = TrimSpace(line.substr(colon + 1));
      if (IEquals(hname, "Content-Disposition")) disposition = std::string(hvalue);
      else if (IEquals(hname, "Content-Type")) content_type = std::string(hvalue);
    }
    // The disposition type before the first ';' must be form-data, compared without case; a part
    // with no Content-Disposition fails here.
    if (!IEquals(TrimSpace(std::string_view(disposition).substr(0, disposition.find(';'))), "form-data"))
      return std::unexpected(BadForm("multipart: part is not form-data"));
    auto name = HeaderParam(disposition, "name");
    if (!name) return std::unexpected(BadForm("multipart: part without a name"));
    // count includes files and fields alike, so max_fields caps the total number of parts.
    if (++count > limits.max_fields)
      return std::unexpected(Error("multipart: too many parts").WithStatus(413));
    auto filename = HeaderParam(disposition, "filename");
    if (filename) {
      if (content.size() > limits.max_file_bytes)
        return std::unexpected(Error("multipart: file too large").WithStatus(413));
      FormFile f;
      f.field = std::move(*name);
      f.filename = std::move(*filename);
      // A file part without its own Content-Type gets application/octet-stream.
      f.content_type = content_type.empty() ? "application/octet-stream" : content_type;
      f.data = std::string(content);
      files.push_back(std::move(f));
    } else {
      if (content.size() > limits.max_field_bytes)
        return std::unexpected(Error("multipart: field too large").WithStatus(413));
      fields.Add(std::move(*name), std::string(content));
    }
    // Skipping the CRLF puts pos on the next delimiter's "--", and the next pass then steps over
    // the delimiter itself.
    pos = end + 2;  // at the delimiter
  }
}

}  // namespace hx::http
