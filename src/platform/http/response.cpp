/*
 * Builds responses: cookie serialization, the body-setting methods of Response, status reason
 * phrases and the HTTP date format. Text from callers is filtered before it reaches a header,
 * dropping separators from cookie text and turning line breaks in header values into spaces. Each
 * body-setting method sets the status and marks the response committed, and all but String discard
 * any stream already set.
 */
#include "platform/http/response.h"

#include <ctime>

#include <fmt/format.h>

namespace hx::http {
namespace {

// Cookie values and attributes must not smuggle in separators or line breaks.
std::string CleanCookieText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Keeps only bytes above space except DEL and the four separators; bytes at or above 0x80 pass
  // through.
  for (unsigned char c : s)
    if (c >= 0x21 && c != 0x7f && c != ';' && c != ',' && c != '"' && c != '\\') out += static_cast<char>(c);
  return out;
}

// Header values must not carry line breaks.
std::string CleanHeaderValue(std::string_view s) {
  std::string out(s);
  // Replacement rather than removal keeps the value's length and its word boundaries.
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

}  // namespace

std::string Cookie::Serialize() const {
  std::string out = CleanCookieText(name);
  out += '=';
  out += CleanCookieText(value);
  if (!path.empty()) out += "; Path=" + CleanCookieText(path);
  if (!domain.empty()) out += "; Domain=" + CleanCookieText(domain);
  // A positive max_age sends both Expires and Max-Age; zero sends neither, giving a cookie that
  // lasts for the browser session.
  if (max_age > 0) {
    out += "; Expires=" + HttpDate(std::chrono::system_clock::now() + std::chrono::seconds(max_age));
    out += fmt::format("; Max-Age={}", max_age);
  } else if (max_age < 0) {
    // One second after the clock's epoch, a time always in the past, so the browser drops the
    // cookie at once.
    out += "; Expires=" + HttpDate(std::chrono::system_clock::time_point(std::chrono::seconds(1)));
    out += "; Max-Age=0";
  }
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::kDefault: break;
    case SameSite::kLax: out += "; SameSite=Lax"; break;
    case SameSite::kStrict: out += "; SameSite=Strict"; break;
    case SameSite::kNone: out += "; SameSite=None"; break;
  }
  return out;
}

// Content-Type is replaced only when one is given; otherwise an existing header is kept.
void Response::String(int status, std::string body, std::string_view content_type) {
  status_ = status;
  body_ = std::move(body);
  stream_ = nullptr;
  if (!content_type.empty()) headers_.Set("Content-Type", CleanHeaderValue(content_type));
  committed_ = true;
}

void Response::Redirect(int status, std::string_view location) {
  status_ = status;
  body_.clear();
  stream_ = nullptr;
  // Any Content-Type already set stays; only Location is replaced.
  headers_.Set("Location", CleanHeaderValue(location));
  committed_ = true;
}

void Response::NoContent(int status) {
  status_ = status;
  body_.clear();
  stream_ = nullptr;
  committed_ = true;
}

void Response::Stream(int status, std::string_view content_type, StreamFunc fn) {
  status_ = status;
  body_.clear();
  stream_ = std::move(fn);
  if (!content_type.empty()) headers_.Set("Content-Type", CleanHeaderValue(content_type));
  committed_ = true;
}

// Replaces every member, headers and committed flag included, with a default Response.
void Response::Reset() { *this = Response(); }

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Unlisted codes give "", so callers need their own fallback phrase.
    default: return "";
  }
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // POSIX gmtime_r is used because gmtime returns a shared static buffer.
  gmtime_r(&tt, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The fixed-width GMT form used in Expires, for example "Thu, 01 Jan 1970 00:00:01 GMT" for one
  // second after the epoch.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace hx::http
