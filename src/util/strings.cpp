/*
 * Implements the byte-level text helpers and the two unit parsers. ParseByteSize and ParseDuration
 * both trim the input, read a run of digits and points, then look up the text after it as a unit,
 * and report failures through Result with messages worded like Go's strconv and time errors.
 */
#include "util/strings.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace hx {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Every separator ends a piece: "a,,b" gives a, empty, b, and an empty input gives one empty
// string.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // Bytes from 0x80 up are copied unchanged, so UTF-8 text stays readable.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // -(ns+1) fits in int64 even for its minimum, and adding one as unsigned restores the magnitude
  // without overflow.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // Drops trailing zeros and then a bare point: "1.500000" becomes "1.5", "250.000" becomes "250".
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (!s.empty() && s.back() == '0') s.pop_back();
      if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (u < 1000) return sign + fmt::format("{}ns", u);
  if (u < 1000000) return sign + trim(fmt::format("{:.3f}", static_cast<double>(u) / 1e3)) + "µs";
  if (u < 1000000000) return sign + trim(fmt::format("{:.6f}", static_cast<double>(u) / 1e6)) + "ms";
  // Whole seconds and up: 5400.5 s splits into h=1, m=30, s=0 with frac 500000000, printed as
  // "1h30m0.5s"; minutes and hours always print the seconds, so three minutes is "3m0s".
  uint64_t total_s = u / 1000000000, frac = u % 1000000000;
  uint64_t h = total_s / 3600, m = (total_s / 60) % 60, s = total_s % 60;
  std::string secs = trim(fmt::format("{}.{:09d}", s, frac)) + "s";
  if (h > 0) return sign + fmt::format("{}h{}m", h, m) + secs;
  if (m > 0) return sign + fmt::format("{}m", m) + secs;
  return sign + secs;
}

Result<std::uint64_t> ParseByteSize(std::string_view text) {
  std::string_view s = TrimSpace(text);
  size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
  std::string num(s.substr(0, i));
  // A sign or a missing number fails here, e.g. "-" or "MiB"; several points pass the scan but
  // strtod stops at the second, failing below.
  if (num.empty() || num == ".") return Fail("strconv.ParseFloat: parsing \"{}\": invalid syntax", text);
  char* end = nullptr;
  double v = std::strtod(num.c_str(), &end);
  if (end == nullptr || *end != '\0') return Fail("strconv.ParseFloat: parsing \"{}\": invalid syntax", num);
  std::string unit = AsciiLower(TrimSpace(s.substr(i)));
  double mult = 0;
  static const struct {
    const char* name;
    double mult;
  } kUnits[] = {
      {"", 1}, {"b", 1}, {"byte", 1}, {"bytes", 1},
      {"k", 1e3}, {"kb", 1e3}, {"ki", 1024.0}, {"kib", 1024.0},
      {"m", 1e6}, {"mb", 1e6}, {"mi", 1048576.0}, {"mib", 1048576.0},
      {"g", 1e9}, {"gb", 1e9}, {"gi", 1073741824.0}, {"gib", 1073741824.0},
      {"t", 1e12}, {"tb", 1e12}, {"ti", 1099511627776.0}, {"tib", 1099511627776.0},
      {"p", 1e15}, {"pb", 1e15}, {"pi", 1125899906842624.0}, {"pib", 1125899906842624.0},
      {"e", 1e18}, {"eb", 1e18}, {"ei", 1152921504606846976.0}, {"eib", 1152921504606846976.0},
  };
  for (const auto& u : kUnits)
    if (unit == u.name) mult = u.mult;
  // The empty unit matches the first entry, so "512" means 512 bytes.
  if (mult == 0) return Fail("unhandled size name: {}", unit);
  double bytes = v * mult;
  // Keeps the cast defined; fractions are truncated, so "1.5 KiB" gives 1536 and "1.3 b" gives 1.
  if (bytes >= 18446744073709551615.0) return Fail("too large: {}", text);
  return static_cast<std::uint64_t>(bytes);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return Fail("time: invalid duration \"{}\"", text);
  bool neg = false;
  if (s.front() == '-' || s.front() == '+') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // A bare zero needs no unit; any other unitless number, such as "3", fails below.
  if (s == "0") return std::chrono::nanoseconds(0);
  long double total = 0;
  // Each pass adds one number times its unit, e.g. "1h30m" is 3600e9 + 30·60e9; the unit is every
  // non-digit after the number, so "3 days" has the unknown unit " days".
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == 0) return Fail("time: invalid duration \"{}\"", text);
    std::string num(s.substr(0, i));
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else if (unit.empty()) return Fail("time: missing unit in duration \"{}\"", text);
    else return Fail("time: unknown unit \"{}\" in duration \"{}\"", unit, text);
    total += std::strtold(num.c_str(), nullptr) * mult;
  }
  // Every part is non-negative, so only the upper bound is checked; the sign is applied
  // afterwards.
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max()))
    return Fail("time: invalid duration \"{}\"", text);
  auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace hx
