// The built-in filters, tests and global functions, written to give the same
// results as their Jinja namesakes (including how they treat safe text).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "platform/template/engine.h"

namespace hx::tmpl {

namespace {

// Caps both the item count of range() and MakeIntRange and the width that center will pad to, at
// 1,048,576; a wider center request returns the text unpadded.
constexpr std::int64_t kMaxRangeItems = 1 << 20;
// MakeIntRange takes the difference of two int64 bounds and adds a step to the running value in
// this wider type, so neither step can overflow.
__extension__ typedef __int128 Int128;

// snprintf with a format built at run time from checked pieces.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <class T>
std::string CFormat(const std::string& pattern, T v) {
  // The pattern must hold exactly one conversion that matches T. PercentFormat builds it only from
  // the flags, digits and conversion letter it has already checked.
  char buf[512];
  std::snprintf(buf, sizeof buf, pattern.c_str(), v);
  return buf;
}
#pragma GCC diagnostic pop

using detail::Utf8Chars;
using detail::Utf8Length;
using detail::Utf8Offset;

// The text of a value, keeping the safe mark ("soft_str").
Value SoftStr(const Value& v) {
  // Strings come back as they are, so a safe mark survives. Every other kind becomes unmarked text
  // through ToString.
  if (v.IsString()) return v;
  return Value(v.ToString());
}

// Gives new text the same safe mark as `model`. The case, trim, first/last, reverse, format and
// center filters use it so that safe input stays safe.
Value Like(const Value& model, std::string s) {
  return model.IsSafe() ? Value::Safe(std::move(s)) : Value(std::move(s));
}

// Safe values pass through unchanged so they are never escaped twice. Anything else is converted,
// escaped and marked safe.
Value EscapeValue(const Value& v) {
  if (v.IsSafe()) return v;
  return Value::Safe(Escape(v.ToString()));
}

// A negative `count` means no limit, and a count of 0 returns `s` unchanged. For example, "aaa"
// with "a"→"b" and count 2 gives "bba".
std::string ReplaceAll(const std::string& s, const std::string& from, const std::string& to,
                       std::int64_t count) {
  std::string out;
  if (from.empty()) {
    // Python inserts `to` between every character and at both ends.
    auto chars = Utf8Chars(s);
    // With an empty `from`, "ab" and "-" give "-a-b-". With count 2 they give "-a-b", because the
    // insertion at each gap stops once `done` reaches the count.
    std::int64_t done = 0;
    for (size_t i = 0; i <= chars.size(); ++i) {
      if (count < 0 || done < count) {
        out += to;
        ++done;
      }
      if (i < chars.size()) out += chars[i];
    }
    return out;
  }
  size_t pos = 0;
  std::int64_t done = 0;
  while (count < 0 || done < count) {
    size_t f = s.find(from, pos);
    if (f == std::string::npos) break;
    out.append(s, pos, f - pos);
    out += to;
    // The search resumes after the match, so replaced text is never rescanned. "aaa" with "aa"→"b"
    // gives "ba".
    pos = f + from.size();
    ++done;
  }
  out.append(s, pos);
  return out;
}

// Percent-encodes each byte except ASCII letters, digits and _ . - ~. A multi-byte character is
// encoded byte by byte. In query-string mode a space becomes '+' and '/' is encoded, so "a b/c"
// gives "a+b%2Fc". In path mode the same text gives "a%20b/c".
std::string Quote(std::string_view s, bool for_qs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-' || c == '~' || (c == '/' && !for_qs)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && for_qs) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The six ASCII whitespace bytes. ParseInt, ParseFloat and the int filter's prefix check strip
// these from numeric text.
bool IsSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Python's int(text): optional blanks, sign, digits with single underscores.
std::optional<std::int64_t> ParseInt(std::string_view s, int base) {
  while (!s.empty() && IsSpaceByte(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceByte(s.back())) s.remove_suffix(1);
  // The sign is read after the blanks are trimmed. The digits are accumulated as a positive
  // magnitude and negated at the end.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  // Starting `prev` at '_' makes a leading underscore fail the double-underscore check. "1_000"
  // gives 1000, while "_1", "1__0" and "1_" are refused.
  char prev = '_';
  for (char c : s) {
    if (c == '_') {
      if (prev == '_') return std::nullopt;
      prev = c;
      continue;
    }
    // Letters of either case map to 10–35 through the 0x20 bit, and any other byte maps to 99.
    // Every base up to 36 therefore rejects other bytes at the next check. In base 16, "fF" gives
    // 255.
    int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? (c | 0x20) - 'a' + 10 : 99;
    if (d >= base) return std::nullopt;
    // Multiplying and adding with overflow checks turns a magnitude too large for int64 into no
    // value instead of a wrapped one.
    if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v)) return std::nullopt;
    prev = c;
  }
  // Refuses a trailing underscore, which the loop alone would accept.
  if (prev == '_') return std::nullopt;
  return neg ? -v : v;
}

// Accepts whatever strtod reads over the whole trimmed text, such as "1e3" or " 2.5 ". Any unread
// tail, such as "2.5x", gives no value.
std::optional<double> ParseFloat(std::string_view s) {
  while (!s.empty() && IsSpaceByte(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceByte(s.back())) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  // Copies the text so strtod gets a terminated buffer. A string_view may not be terminated.
  std::string t(s);
  if (t.find('_') != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return d;
}

// Strings are measured in code points, and lists and maps by entry count. A host object is
// measured only when Items() yields something. Everything else fails with the Python-style
// message.
Result<std::int64_t> ToLength(const Value& v) {
  switch (v.kind()) {
    case Kind::kString: return static_cast<std::int64_t>(Utf8Length(v.AsString()));
    case Kind::kList: return static_cast<std::int64_t>(v.AsList().size());
    case Kind::kMap: return static_cast<std::int64_t>(v.AsMap().size());
    case Kind::kObject:
      if (auto items = v.AsObject().Items()) return static_cast<std::int64_t>(items->size());
      break;
    default: break;
  }
  return Fail("object of type '{}' has no len()", v.TypeName());
}

// Python's round(): half to even on the exact binary value.
double RoundHalfEven(double v, std::int64_t digits) {
  // NaN and infinities pass through unchanged.
  if (!std::isfinite(v)) return v;
  // With more than 300 digits a double has nothing left to round, so v is returned as is. With
  // fewer than -300 the result is 0.0.
  if (digits > 300 || digits < -300) return digits > 0 ? v : 0.0;
  if (digits >= 0) {
    char buf[512];
    // printf rounds the exact binary value. For example, 2.675 to 2 digits prints "2.67", because
    // the stored double lies just below 2.675. The text is then read back as a double.
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(digits), v);
    return std::strtod(buf, nullptr);
  }
  // For negative digits the value is scaled down, and nearbyint rounds ties to even in the default
  // rounding mode. With digits -2, 250 becomes 2.5, then 2, then 200, while 350 becomes 400.
  double p = std::pow(10.0, static_cast<double>(-digits));
  double q = v / p;
  double r = std::nearbyint(q);
  return r * p;
}

// Width is counted in code points, and the padding is repeated `fill` bytes. `left` keeps the text
// at the left and pads on the right, as the '-' format flag asks.
std::string Pad(std::string s, size_t width, bool left, char fill) {
  size_t len = Utf8Length(s);
  if (len >= width) return s;
  std::string pad(width - len, fill);
  return left ? s + pad : pad + s;
}

// Builds the key for sort, unique, min/max, sum, join, map and the select filters. A dotted
// attribute such as "user.name" is split into parts and walked one GetAttribute step at a time.
// The first undefined step fails with its message. A null or None attribute uses the item itself.
Result<Value> SortKey(const Value& v, const Value* attribute, bool case_sensitive) {
  Value k = v;
  if (attribute != nullptr && !attribute->IsNone()) {
    for (const std::string& part : [&] {
           std::vector<std::string> parts;
           std::string a = attribute->ToString();
           size_t start = 0;
           while (true) {
             size_t dot = a.find('.', start);
             // When `dot` is npos, substr takes the rest of the string. "a.b" splits into "a" and
             // "b", and "" gives a single empty part.
             parts.push_back(a.substr(start, dot - start));
             if (dot == std::string::npos) break;
             start = dot + 1;
           }
           return parts;
         }()) {
      k = detail::GetAttribute(k, part);
      if (k.IsUndefined()) return Fail("{}", k.UndefinedWhy());
    }
  }
  // Case folding applies only to string keys; numbers and other keys compare as they are.
  if (!case_sensitive && k.IsString()) {
    return Value(detail::CaseMap(k.AsString(), detail::CaseMode::kLower));
  }
  return k;
}

Value Bool(bool b) { return Value(b); }

// The values of `keyed` in the order of their keys (stable; descending when
// `reverse`), failing when two keys cannot be compared.
Result<Value> SortedByKey(std::vector<std::pair<Value, Value>> keyed, bool reverse) {
  // A comparator cannot return an error, so a failed comparison is stored here and reported as
  // false, which keeps the sort going. After sorting, a stored failure discards the result.
  std::optional<Error> failure;
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
    auto c = detail::CompareValues(x.first, y.first);
    if (!c) {
      failure = c.error();
      return false;
    }
    // Reverse order uses > instead of reversing afterwards, so items with equal keys keep their
    // input order in both directions.
    return reverse ? *c > 0 : *c < 0;
  });
  if (failure) return std::unexpected(*failure);
  List out;
  out.reserve(keyed.size());
  for (auto& [key, v] : keyed) out.push_back(std::move(v));
  return Value(std::move(out));
}

}  // namespace

namespace detail {

namespace {

// Whole-text upper or lower case with the full mappings (ß -> SS), through
// UTF-16; nothing when the text is not valid UTF-8.
std::optional<std::string> FullCaseMap(std::string_view s, bool upper) {
  // The first call only measures. It reports the needed UTF-16 length together with
  // U_BUFFER_OVERFLOW_ERROR, which is expected here. Any other failure, such as invalid UTF-8,
  // gives no result.
  UErrorCode err = U_ZERO_ERROR;
  int32_t n16 = 0;
  u_strFromUTF8(nullptr, 0, &n16, s.data(), static_cast<int32_t>(s.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::u16string src(static_cast<size_t>(n16), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8(src.data(), n16, nullptr, s.data(), static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return std::nullopt;
  // Full mappings can lengthen the text, so the buffer leaves room. If the result still does not
  // fit, ICU reports a failure and nothing is returned.
  std::u16string dst(src.size() * 3 + 4, u'\0');
  err = U_ZERO_ERROR;
  // The empty locale string selects the root locale's rules, so no language-specific mapping
  // applies.
  int32_t nd = upper ? u_strToUpper(dst.data(), static_cast<int32_t>(dst.size()), src.data(), n16, "", &err)
                     : u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), n16, "", &err);
  if (U_FAILURE(err)) return std::nullopt;
  int32_t n8 = 0;
  err = U_ZERO_ERROR;
  // Measures the UTF-8 size the same way before the real conversion.
  u_strToUTF8(nullptr, 0, &n8, dst.data(), nd, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::string out(static_cast<size_t>(n8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), n8, nullptr, dst.data(), nd, &err);
  if (U_FAILURE(err)) return std::nullopt;
  return out;
}

}  // namespace

// Upper and lower case of pure ASCII text flip only the 0x20 bit of letters. Other text takes the
// full ICU mappings. If those fail on invalid UTF-8, control falls through to the per-code-point
// loop below, which also handles capitalize and title. That loop passes malformed bytes through.
std::string CaseMap(std::string_view s, CaseMode mode) {
  if (mode == CaseMode::kUpper || mode == CaseMode::kLower) {
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii) {
      if (auto full = FullCaseMap(s, mode == CaseMode::kUpper)) return std::move(*full);
    } else {
      std::string out(s);
      for (char& c : out) {
        if (mode == CaseMode::kUpper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) c ^= 0x20;
      }
      return out;
    }
  }
  std::string out;
  out.reserve(s.size());
  bool word_start = true;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    UChar32 cp;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      // Decode one UTF-8 sequence; malformed bytes pass through untouched.
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      bool ok = len != 0 && i + len <= s.size();
      // `0x7F >> len` keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three
      // and 0x07 for four. For example, C3 A9 decodes to (0x03 << 6) | 0x29 = 0xE9.
      cp = ok ? (c & (0x7F >> len)) : 0;
      for (size_t k = 1; ok && k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        ok = (cc & 0xC0) == 0x80;
        cp = (cp << 6) | (cc & 0x3F);
      }
      // A malformed byte is copied alone, and the next byte is tried as a new lead. It also stops
      // a title-case word from starting at the next character.
      if (!ok) {
        out += s[i++];
        word_start = false;
        continue;
      }
    }
    // Capitalize title-cases only the character at byte 0 and lowers everything else. Text that
    // starts with a malformed byte therefore gets no capital at all.
    bool first = mode == CaseMode::kCapitalize ? i == 0 : word_start;
    UChar32 mapped = cp;
    switch (mode) {
      case CaseMode::kLower: mapped = u_tolower(cp); break;
      case CaseMode::kUpper: mapped = u_toupper(cp); break;
      case CaseMode::kCapitalize: mapped = first ? u_totitle(cp) : u_tolower(cp); break;
      case CaseMode::kTitle: mapped = first ? u_toupper(cp) : u_tolower(cp); break;
    }
    if (mode == CaseMode::kTitle) {
      // The next word start is decided from the original code point, not the mapped one. Blanks,
      // '-' and opening brackets start words, but apostrophes do not. "jean-luc (x) o'neil"
      // becomes "Jean-Luc (X) O'neil".
      word_start = cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\f' ||
                   cp == '\v' || cp == '-' || cp == '(' || cp == '{' || cp == '[' || cp == '<' ||
                   (cp > 0x7F && u_isspace(cp));
    }
    // An unchanged code point copies its original bytes. A changed one is re-encoded from the
    // mapped value, and its UTF-8 length may differ from the input's.
    if (mapped == cp) {
      out.append(s.data() + i, len);
    } else if (mapped < 0x80) {
      out += static_cast<char>(mapped);
    } else if (mapped < 0x800) {
      out += static_cast<char>(0xC0 | (mapped >> 6));
      out += static_cast<char>(0x80 | (mapped & 0x3F));
    } else if (mapped < 0x10000) {
      out += static_cast<char>(0xE0 | (mapped >> 12));
      out += static_cast<char>(0x80 | ((mapped >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (mapped & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (mapped >> 18));
      out += static_cast<char>(0x80 | ((mapped >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((mapped >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (mapped & 0x3F));
    }
    i += len;
  }
  return out;
}

// Copies literal bytes and parses each spec in this order: optional (key), flags, width,
// .precision and type. Positional arguments are consumed in order through `next`, while keyed
// specs read `mapping` and do not advance it. Positional arguments left over at the end are an
// error, as in Python.
Result<std::string> PercentFormat(std::string_view fmt, const std::vector<Value>& args,
                                  bool escape_args, const Map* mapping) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    // Refuses a lone '%' at the end of the format.
    if (++i >= fmt.size()) return Fail("incomplete format");
    if (fmt[i] == '%') {
      out += '%';
      continue;
    }
    const Value* named = nullptr;
    if (fmt[i] == '(') {
      // The key runs to the first ')'. Without a mapping, or with a key the mapping lacks, the
      // spec fails. A missing key is reported as the quoted key alone.
      size_t close = fmt.find(')', i);
      if (close == std::string_view::npos) return Fail("incomplete format key");
      if (mapping == nullptr) return Fail("format requires a mapping");
      std::string_view key = fmt.substr(i + 1, close - i - 1);
      named = mapping->Find(key);
      if (named == nullptr) return Fail("'{}'", key);
      i = close + 1;
      if (i >= fmt.size()) return Fail("incomplete format");
    }
    std::string flags;
    while (i < fmt.size() && std::string_view("-+ 0#").find(fmt[i]) != std::string_view::npos) {
      flags += fmt[i++];
    }
    std::string width;
    while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) width += fmt[i++];
    std::string prec;
    bool has_prec = false;
    if (i < fmt.size() && fmt[i] == '.') {
      has_prec = true;
      ++i;
      while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) prec += fmt[i++];
    }
    if (i >= fmt.size()) return Fail("incomplete format");
    char type = fmt[i];
    // Limits the width to 4 digits and the precision to 3, so neither can exceed 9999 or 999.
    if (width.size() > 4 || prec.size() > 3) return Fail("format width too large");
    if (named == nullptr && next >= args.size()) return Fail("not enough arguments for format string");
    const Value& a = named != nullptr ? *named : args[next++];
    // An undefined argument fails with its own message instead of printing.
    if (a.IsUndefined()) return Fail("{}", a.UndefinedWhy());
    size_t w = width.empty() ? 0 : static_cast<size_t>(std::stoi(width));
    bool left = flags.find('-') != std::string::npos;
    switch (type) {
      case 's':
      case 'r': {
        // 's' uses the plain text and 'r' the repr. When escaping is on, text without the safe
        // mark is escaped before precision cuts it to its first p code points. "%.s" gives empty
        // text.
        std::string s = type == 's' ? a.ToString() : a.Repr();
        if (escape_args && !a.IsSafe()) s = Escape(s);
        if (has_prec) {
          auto chars = Utf8Chars(s);
          size_t p = prec.empty() ? 0 : static_cast<size_t>(std::stoi(prec));
          if (chars.size() > p) {
            std::string cut;
            for (size_t k = 0; k < p; ++k) cut += chars[k];
            s = cut;
          }
        }
        // Only 's' and 'r' pad here, in code points. Numeric types pass the width into the C
        // pattern.
        out += Pad(s, w, left, ' ');
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
      case 'c': {
        if (!a.IsNumber()) {
          return Fail("%{} format: a real number is required, not {}", type, a.TypeName());
        }
        if (a.IsDouble() && !std::isfinite(a.AsDouble())) return Fail("cannot convert float to integer");
        // The cast truncates toward zero, so 3.9 formats as 3 and -3.9 as -3.
        long long n = a.IsDouble() ? static_cast<long long>(a.AsDouble()) : a.AsInt();
        if (type == 'c') {
          // Emits one byte: the low seven bits of n.
          out += static_cast<char>(n & 0x7f);
          break;
        }
        // "%05x" with 255 becomes the C pattern "%05llx" and prints "000ff". 'i' and 'u' both
        // become 'd', so they print signed.
        std::string pattern = "%" + flags + width + (has_prec ? "." + prec : "") + "ll" +
                           (type == 'i' || type == 'u' ? 'd' : type);
        std::string s = CFormat(pattern, n);
        if (type == 'o' && flags.find('#') != std::string::npos) {
          // Python writes 0o17 where C writes 017.
          size_t z = s.find('0');
          // C prints 15 as "017" under "%#o". Inserting 'o' after the first zero gives "0o17", and
          // padding before it is kept: "   017" becomes "   0o17".
          if (z != std::string::npos) s.insert(z + 1, "o");
        }
        out += s;
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        if (!a.IsNumber()) {
          return Fail("must be real number, not {}", a.TypeName());
        }
        // Integers are converted through AsDouble. "%.2f" with 3.14159 gives "3.14".
        std::string pattern = "%" + flags + width + (has_prec ? "." + prec : "") + type;
        out += CFormat(pattern, a.AsDouble());
        break;
      }
      default: return Fail("unsupported format character '{}'", type);
    }
  }
  if (next < args.size()) return Fail("not all arguments converted during string formatting");
  return out;
}

// Assignment replaces any entry of the same name, so a later registration wins. The flag marks
// filters and tests that receive undefined input instead of the caller refusing it. Each
// function's first positional argument is the filtered or tested value, and a null pointer from
// Get means the argument was not given.
void RegisterBuiltins(Registry& reg) {
  auto filter = [&](std::string name, Function fn, bool undef = false) {
    reg.filters[std::move(name)] = Builtin{std::move(fn), undef};
  };
  auto test = [&](std::string name, Function fn, bool undef = false) {
    reg.tests[std::move(name)] = Builtin{std::move(fn), undef};
  };

  Function escape = [](const Args& a) -> Result<Value> { return EscapeValue(a.positional[0]); };
  filter("e", escape);
  filter("escape", escape);
  // Unlike escape, this filter escapes text that is already marked safe a second time.
  filter("forceescape", [](const Args& a) -> Result<Value> {
    return Value::Safe(Escape(a.positional[0].ToString()));
  });
  filter("safe", [](const Args& a) -> Result<Value> {
    const Value& v = a.positional[0];
    // Strings keep their text and gain the mark. Other kinds are converted to text first.
    if (v.IsString()) return v.MarkedSafe();
    return Value::Safe(v.ToString());
  });
  Function default_fn = [](const Args& a) -> Result<Value> {
    const Value& v = a.positional[0];
    const Value* d = a.Get(1, "default_value");
    const Value* boolean = a.Get(2, "boolean");
    // The input is replaced when it is undefined, or when `boolean` is truthy and the input is
    // falsy. "" | default("x") stays "", but "" | default("x", true) gives "x". Without a
    // default_value the replacement is "".
    bool use = v.IsUndefined() || (boolean != nullptr && boolean->Truthy() && !v.Truthy());
    if (!use) return v;
    return d != nullptr ? *d : Value("");
  };
  filter("default", default_fn, true);
  filter("d", default_fn, true);
  Function length_fn = [](const Args& a) -> Result<Value> {
    auto n = ToLength(a.positional[0]);
    if (!n) return std::unexpected(n.error());
    return Value(*n);
  };
  filter("length", length_fn);
  filter("count", length_fn);
  filter("lower", [](const Args& a) -> Result<Value> {
    // Non-strings become plain text first, and Like carries a safe mark over to the result. The
    // other case filters below work the same way.
    Value s = SoftStr(a.positional[0]);
    return Like(s, detail::CaseMap(s.AsString(), detail::CaseMode::kLower));
  });
  filter("upper", [](const Args& a) -> Result<Value> {
    Value s = SoftStr(a.positional[0]);
    return Like(s, detail::CaseMap(s.AsString(), detail::CaseMode::kUpper));
  });
  filter("capitalize", [](const Args& a) -> Result<Value> {
    Value s = SoftStr(a.positional[0]);
    return Like(s, detail::CaseMap(s.AsString(), detail::CaseMode::kCapitalize));
  });
  filter("title", [](const Args& a) -> Result<Value> {
    Value s = SoftStr(a.positional[0]);
    return Like(s, detail::CaseMap(s.AsString(), detail::CaseMode::kTitle));
  });
  filter("trim", [](const Args& a) -> Result<Value> {
    Value s = SoftStr(a.positional[0]);
    const std::string& t = s.AsString();
    const Value* chars_v = a.Get(1, "chars");
    // Strips any of the given bytes from both ends; the default set is the six ASCII whitespace
    // bytes. "xxhixx" | trim("x") gives "hi".
    std::string chars = chars_v && !chars_v->IsNone() ? chars_v->ToString() : " \t\n\r\f\v";
    size_t b = 0, e = t.size();
    while (b < e && chars.find(t[b]) != std::string::npos) ++b;
    while (e > b && chars.find(t[e - 1]) != std::string::npos) --e;
    return Like(s, t.substr(b, e - b));
  });
  filter("join", [](const Args& a) -> Result<Value> {
    auto items = detail::Iterate(a.positional[0]);
    if (!items) return std::unexpected(items.error());
    const Value* d_v = a.Get(1, "d");
    Value d = d_v ? *d_v : Value("");
    const Value* attribute = a.Get(2, "attribute");
    std::vector<Value> parts;
    for (const Value& item : **items) {
      if (attribute != nullptr && !attribute->IsNone()) {
        auto k = SortKey(item, attribute, true);
        if (!k) return std::unexpected(k.error());
        parts.push_back(std::move(*k));
      } else {
        parts.push_back(item);
      }
    }
    // Markup mode starts only under autoescape, when the separator or any part is safe. Non-safe
    // pieces are then escaped and the result is marked safe. With autoescape on, joining plain
    // "<a>" and safe "<b>" gives "&lt;a&gt;", the separator and "<b>".
    bool markup = false;
    if (a.autoescape) {
      markup = d.IsSafe();
      for (const Value& p : parts) markup = markup || p.IsSafe();
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) {
        if (markup && !d.IsSafe()) AppendEscaped(out, d.ToString());
        else d.AppendTo(out);
      }
      if (markup && !parts[i].IsSafe()) AppendEscaped(out, parts[i].ToString());
      else parts[i].AppendTo(out);
    }
    return markup ? Value::Safe(std::move(out)) : Value(std::move(out));
  });
  filter("replace", [](const Args& a) -> Result<Value> {
    const Value* old_v = a.Get(1, "old");
    const Value* new_v = a.Get(2, "new");
    if (old_v == nullptr || new_v == nullptr) return Fail("replace(): needs old and new");
    auto count = a.IntOr(3, "count", -1, "replace");
    if (!count) return std::unexpected(count.error());
    const Value& s = a.positional[0];
    if (!a.autoescape) {
      return Value(ReplaceAll(s.ToString(), old_v->ToString(), new_v->ToString(), *count));
    }
    // Under autoescape, a safe `old` or `new` forces unsafe input to be escaped first. Safe input
    // then matches escaped search text: in safe "a&amp;b", a plain "&"→"+" becomes "&amp;"→"+" and
    // gives "a+b".
    Value base = ((old_v->IsSafe() || new_v->IsSafe()) && !s.IsSafe()) ? EscapeValue(s)
                                                                        : SoftStr(s);
    if (base.IsSafe()) {
      // Safe text: the replaced and new text are escaped first.
      std::string o = old_v->IsSafe() ? old_v->AsString() : Escape(old_v->ToString());
      std::string n = new_v->IsSafe() ? new_v->AsString() : Escape(new_v->ToString());
      return Value::Safe(ReplaceAll(base.AsString(), o, n, *count));
    }
    return Value(ReplaceAll(base.AsString(), old_v->ToString(), new_v->ToString(), *count));
  });
  auto first_last = [](bool first) {
    return [first](const Args& a) -> Result<Value> {
      const Value& v = a.positional[0];
      if (v.IsString()) {
        auto chars = Utf8Chars(v.AsString());
        // An empty string or sequence yields an undefined value carrying a message rather than an
        // error, so a later default filter can still replace it.
        if (chars.empty()) {
          return Value::Undefined(first ? "No first item, sequence was empty."
                                        : "No last item, sequence was empty.");
        }
        return Like(v, std::string(first ? chars.front() : chars.back()));
      }
      // Non-strings go through Iterate, so a map yields its first or last key.
      auto items = detail::Iterate(v);
      if (!items) return std::unexpected(items.error());
      if ((*items)->empty()) {
        return Value::Undefined(first ? "No first item, sequence was empty."
                                      : "No last item, sequence was empty.");
      }
      return first ? (*items)->front() : (*items)->back();
    };
  };
  filter("first", first_last(true));
  filter("last", first_last(false));
  filter("int", [](const Args& a) -> Result<Value> {
    const Value& v = a.positional[0];
    const Value* d = a.Get(1, "default");
    Value otherwise = d ? *d : Value(0);
    auto base = a.IntOr(2, "base", 10, "int");
    if (!base) return std::unexpected(base.error());
    // Bools and ints come back as ints, and doubles are truncated toward zero. The 9.2e18 bound
    // keeps the truncated value inside int64 for the cast; beyond it the default is returned.
    if (v.IsInt() || v.IsBool()) return Value(v.AsInt());
    if (v.IsDouble()) {
      double x = std::trunc(v.AsDouble());
      if (!std::isfinite(x) || std::fabs(x) >= 9.2e18) return otherwise;
      return Value(static_cast<std::int64_t>(x));
    }
    if (v.IsString()) {
      std::string_view s = v.AsString();
      if (*base != 10) {
        // Python accepts the 0x/0o/0b prefix matching the base.
        std::string_view t = s;
        while (!t.empty() && IsSpaceByte(t.front())) t.remove_prefix(1);
        // The size check means "0x" alone is not stripped and then fails to parse. A prefix that
        // does not match the base, such as "0x" with base 8, is left in place and fails as a
        // digit.
        if (t.size() > 2 && t[0] == '0' &&
            ((*base == 16 && (t[1] | 0x20) == 'x') || (*base == 8 && (t[1] | 0x20) == 'o') ||
             (*base == 2 && (t[1] | 0x20) == 'b'))) {
          s = t.substr(2);
        }
      }
      // A base outside 2–36 skips the integer parse, and only the float fallback can succeed.
      if (*base >= 2 && *base <= 36) {
        if (auto n = ParseInt(s, static_cast<int>(*base))) return Value(*n);
      }
      // Text that is not a whole number, such as "3.7", is read as a float and truncated to 3.
      // Anything unreadable gives the default, which is 0 unless one is given.
      if (auto f = ParseFloat(s)) {
        double x = std::trunc(*f);
        if (std::isfinite(x) && std::fabs(x) < 9.2e18) return Value(static_cast<std::int64_t>(x));
      }
    }
    return otherwise;
  });
  filter("float", [](const Args& a) -> Result<Value> {
    const Value& v = a.positional[0];
    const Value* d = a.Get(1, "default");
    Value otherwise = d ? *d : Value(0.0);
    // Numbers become doubles and strings are parsed. Anything else gives the default, which is 0.0
    // unless one is given.
    if (v.IsNumber()) return Value(v.AsDouble());
    if (v.IsString()) {
      if (auto f = ParseFloat(v.AsString())) return Value(*f);
    }
    return otherwise;
  });
  filter("string", [](const Args& a) -> Result<Value> { return SoftStr(a.positional[0]); });
  filter("urlencode", [](const Args& a) -> Result<Value> {
    const Value& v = a.positional[0];
    // A map or a list of pairs becomes "k=v" joined by '&', quoted in query-string mode, so {"a":
    // "x y"} gives "a=x+y". Any other value is quoted in path mode with '/' kept.
    if (v.IsMap() || v.IsList()) {
      std::string out;
      auto pair = [&](const Value& k, const Value& val) {
        if (!out.empty()) out += '&';
        out += Quote(k.ToString(), true) + "=" + Quote(val.ToString(), true);
      };
      if (v.IsMap()) {
        for (const auto& [k, val] : v.AsMap().items()) pair(Value(k), val);
      } else {
        for (const Value& item : v.AsList()) {
          if (!item.IsList() || item.AsList().size() != 2) {
            return Fail("urlencode(): items must be pairs");
          }
          pair(item.AsList()[0], item.AsList()[1]);
        }
      }
      return Value(std::move(out));
    }
    return Value(Quote(v.ToString(), false));
  });
  filter("truncate", [](const Args& a) -> Result<Value> {
    Value s = SoftStr(a.positional[0]);
    auto length = a.IntOr(1, "length", 255, "truncate");
    if (!length) return std::unexpected(length.error());
    const Value* kill = a.Get(2, "killwords");
    const Value* end_v = a.Get(3, "end");
    std::string end = end_v ? end_v->ToString() : "...";
    auto leeway = a.IntOr(4, "leeway", 5, "truncate");
    if (!leeway) return std::unexpected(leeway.error());
    auto end_len = static_cast<std::int64_t>(Utf8Length(end));
    // `length` counts the end marker, so it must be at least the marker's length.
    if (*length < end_len) return Fail("expected length >= {}, got {}", end_len, *length);
    if (*leeway < 0) return Fail("expected leeway >= 0, got {}", *leeway);
    const std::string& text = s.AsString();
    // With the defaults, text of up to 260 code points passes unchanged. For length 10 and leeway
    // 5, 14 code points pass and 16 are cut.
    if (static_cast<std::int64_t>(Utf8Length(text)) <= *length + *leeway) return s;
    // Keeps length − end code points; with length 10 and "..." that is 7. Unless killwords is set,
    // the head is cut back to its last space, and a head without a space is kept whole.
    std::string head = text.substr(0, Utf8Offset(text, static_cast<size_t>(*length - end_len)));
    if (kill == nullptr || !kill->Truthy()) {
      size_t sp = head.rfind(' ');
      if (sp != std::string::npos) head.resize(sp);
    }
    // The end marker is escaped before joining safe text, so the whole result can carry the safe
    // mark.
    if (s.IsSafe()) return Value::Safe(head + Escape(end));
    return Value(head + end);
  });
  filter("format", [](const Args& a) -> Result<Value> {
    Value s = SoftStr(a.positional[0]);
    std::vector<Value> rest(a.positional.begin() + 1, a.positional.end());
    if (!rest.empty() && !a.keyword.empty()) {
      return Fail("can't handle positional and keyword arguments at the same time");
    }
    Map mapping;
    for (const auto& [k, v] : a.keyword) mapping.Set(k, v);
    // The format string's safe mark decides whether arguments are escaped, and Like gives the
    // result the same mark. "%s-%s" | format(1, 2) gives "1-2".
    auto r = detail::PercentFormat(s.AsString(), rest, s.IsSafe(), a.keyword.empty() ? nullptr : &mapping);
    if (!r) return std::unexpected(r.error());
    return Like(s, std::move(*r));
  });
  filter("round", [](const Args& a) -> Result<Value> {
    const Value& v = a.positional[0];
    if (!v.IsNumber()) return Fail("round(): a number is required, not {}", v.TypeName());
    auto precision = a.IntOr(1, "precision", 0, "round");
    if (!precision) return std::unexpected(precision.error());
    const Value* method_v = a.Get(2, "method");
    std::string method = method_v ? method_v->ToString() : "common";
    if (method == "common") {
      if (!v.IsDouble()) {
        // Integers with precision 0 or more come back unchanged. With a negative precision they
        // round half to even through a double: 1250 with -2 becomes 12.5, then 12, then 1200.
        if (*precision >= 0) return Value(v.AsInt());
        return Value(static_cast<std::int64_t>(RoundHalfEven(v.AsDouble(), *precision)));
      }
      return Value(RoundHalfEven(v.AsDouble(), *precision));
    }
    if (method != "ceil" && method != "floor") {
      return Fail("method must be 'common', 'ceil' or 'floor'");
    }
    // Ceil and floor scale by 10^precision and divide back, always giving a double. 2.341 with
    // ceil and precision 1 becomes 23.41, then 24, then 2.4.
    double p = std::pow(10.0, static_cast<double>(*precision));
    double x = v.AsDouble() * p;
    return Value((method == "ceil" ? std::ceil(x) : std::floor(x)) / p);
  });
  filter("abs", [](const Args& a) -> Result<Value> {
    const Value& v = a.positional[0];
    if (v.IsDouble()) return Value(std::fabs(v.AsDouble()));
    if (v.IsInt() || v.IsBool()) {
      // INT64_MIN has no positive int64 counterpart, so it is refused instead of negated.
      if (v.AsInt() == INT64_MIN) return Fail("integer overflow");
      return Value(v.AsInt() < 0 ? -v.AsInt() : v.AsInt());
    }
    return Fail("bad operand type for abs(): '{}'", v.TypeName());
  });
  filter("list", [](const Args& a) -> Result<Value> {
    auto items = detail::Iterate(a.positional[0]);
    if (!items) return std::unexpected(items.error());
    return Value(*items);
  });
  filter("sort", [](const Args& a) -> Result<Value> {
    auto items = detail::Iterate(a.positional[0]);
    if (!items) return std::unexpected(items.error());
    const Value* rev = a.Get(1, "reverse");
    const Value* cs = a.Get(2, "case_sensitive");
    const Value* attribute = a.Get(3, "attribute");
    std::vector<std::pair<Value, Value>> keyed;
    for (const Value& item : **items) {
      // Without case_sensitive, string keys are lowered, so "B" sorts after "a". Keys are computed
      // once per item, not once per comparison.
      auto k = SortKey(item, attribute, cs != nullptr && cs->Truthy());
      if (!k) return std::unexpected(k.error());
      keyed.emplace_back(std::move(*k), item);
    }
    return SortedByKey(std::move(keyed), rev != nullptr && rev->Truthy());
  });
  filter("reverse", [](const Args& a) -> Result<Value> {
    const Value& v = a.positional[0];
    if (v.IsString()) {
      auto chars = Utf8Chars(v.AsString());
      std::string out;
      for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
      return Like(v, std::move(out));
    }
    auto items = detail::Iterate(v);
    if (!items) return std::unexpected(items.error());
    // Non-string input is copied into a new list in reverse order; a map gives its keys reversed.
    List out((*items)->rbegin(), (*items)->rend());
    return Value(std::move(out));
  });
  filter("sum", [](const Args& a) -> Result<Value> {
    auto items = detail::Iterate(a.positional[0]);
    if (!items) return std::unexpected(items.error());
    const Value* attribute = a.Get(1, "attribute");
    const Value* start = a.Get(2, "start");
    // The total starts at `start`, or 0. Integers add with overflow checks, and once a double
    // appears the total stays a double: [1, 2.5] gives 3.5.
    Value total = start ? *start : Value(0);
    for (const Value& item : **items) {
      auto k = SortKey(item, attribute, true);
      if (!k) return std::unexpected(k.error());
      if (!k->IsNumber() || !total.IsNumber()) {
        return Fail("unsupported operand type(s) for +: '{}' and '{}'", total.TypeName(),
                    k->TypeName());
      }
      if (total.IsDouble() || k->IsDouble()) {
        total = Value(total.AsDouble() + k->AsDouble());
      } else {
        std::int64_t r;
        if (__builtin_add_overflow(total.AsInt(), k->AsInt(), &r)) return Fail("integer overflow");
        total = Value(r);
      }
    }
    return total;
  });
  filter("center", [](const Args& a) -> Result<Value> {
    Value s = SoftStr(a.positional[0]);
    auto width = a.IntOr(1, "width", 80, "center");
    if (!width) return std::unexpected(width.error());
    auto len = static_cast<std::int64_t>(Utf8Length(s.AsString()));
    if (*width <= len || *width > kMaxRangeItems) return s;
    // Python puts the odd blank on the right only when the text length is odd.
    std::int64_t total = *width - len;
    // The extra blank goes left only when both the gap and the width are odd. Width 7 with 2
    // characters gives a gap of 5, 3 blanks left and 2 right. Width 6 with 3 characters gives 1
    // left and 2 right.
    std::int64_t left = total / 2 + (total & *width & 1);
    return Like(s, std::string(static_cast<size_t>(left), ' ') + s.AsString() +
                       std::string(static_cast<size_t>(total - left), ' '));
  });

  // ---- tests ----
  test("defined", [](const Args& a) -> Result<Value> { return Bool(!a.positional[0].IsUndefined()); }, true);
  // Both defined and undefined are registered to accept undefined input, which is the value they
  // inspect.
  test("undefined", [](const Args& a) -> Result<Value> { return Bool(a.positional[0].IsUndefined()); }, true);
  test("none", [](const Args& a) -> Result<Value> { return Bool(a.positional[0].IsNone()); });
  test("boolean", [](const Args& a) -> Result<Value> { return Bool(a.positional[0].IsBool()); });
  test("true", [](const Args& a) -> Result<Value> {
    return Bool(a.positional[0].IsBool() && a.positional[0].AsBool());
  });
  test("false", [](const Args& a) -> Result<Value> {
    return Bool(a.positional[0].IsBool() && !a.positional[0].AsBool());
  });
  test("integer", [](const Args& a) -> Result<Value> { return Bool(a.positional[0].IsInt()); });
  test("float", [](const Args& a) -> Result<Value> { return Bool(a.positional[0].IsDouble()); });
  test("number", [](const Args& a) -> Result<Value> { return Bool(a.positional[0].IsNumber()); });
  test("string", [](const Args& a) -> Result<Value> { return Bool(a.positional[0].IsString()); });
  test("mapping", [](const Args& a) -> Result<Value> { return Bool(a.positional[0].IsMap()); });
  test("iterable", [](const Args& a) -> Result<Value> {
    const Value& v = a.positional[0];
    // "iterable" also accepts host objects whose Items() yields something; "sequence" does not.
    return Bool(v.IsString() || v.IsList() || v.IsMap() || (v.IsObject() && v.AsObject().Items()));
  });
  test("sequence", [](const Args& a) -> Result<Value> {
    const Value& v = a.positional[0];
    return Bool(v.IsString() || v.IsList() || v.IsMap());
  });
  test("callable", [](const Args& a) -> Result<Value> { return Bool(a.positional[0].IsCallable()); });
  test("escaped", [](const Args& a) -> Result<Value> { return Bool(a.positional[0].IsSafe()); });
  auto int_test = [](bool want_even) {
    return [want_even](const Args& a) -> Result<Value> {
      const Value& v = a.positional[0];
      if (!v.IsInt() && !v.IsBool()) return Fail("{} is not an integer", v.ToString());
      // Bools count as integers. C++ remainder keeps the sign, so -3 % 2 is -1 and the value is
      // correctly judged odd.
      return Bool((v.AsInt() % 2 == 0) == want_even);
    };
  };
  test("even", int_test(true));
  test("odd", int_test(false));
  test("divisibleby", [](const Args& a) -> Result<Value> {
    const Value& v = a.positional[0];
    auto n = a.Int(1, "num", "divisibleby");
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return Fail("integer division or modulo by zero");
    if (!v.IsInt() && !v.IsBool()) return Fail("{} is not an integer", v.ToString());
    // Every integer is divisible by -1. Answering early also avoids INT64_MIN % -1, which C++
    // leaves undefined.
    if (*n == -1) return Bool(true);
    return Bool(v.AsInt() % *n == 0);
  });
  auto cmp_test = [](int which) {
    return [which](const Args& a) -> Result<Value> {
      const Value* other = a.Get(1, "other");
      if (other == nullptr) return Fail("test needs a value to compare with");
      const Value& v = a.positional[0];
      // Indices 0–5 stand for ==, !=, <, <=, >, >=. Equality uses operator== and cannot fail,
      // while the orderings can fail when CompareValues cannot compare the two kinds.
      if (which == 0) return Bool(v == *other);
      if (which == 1) return Bool(!(v == *other));
      auto c = detail::CompareValues(v, *other);
      if (!c) return std::unexpected(c.error());
      switch (which) {
        case 2: return Bool(*c < 0);
        case 3: return Bool(*c <= 0);
        case 4: return Bool(*c > 0);
        default: return Bool(*c >= 0);
      }
    };
  };
  for (const char* n : {"eq", "equalto", "=="}) test(n, cmp_test(0));
  for (const char* n : {"ne", "!="}) test(n, cmp_test(1));
  for (const char* n : {"lt", "lessthan", "<"}) test(n, cmp_test(2));
  for (const char* n : {"le", "<="}) test(n, cmp_test(3));
  for (const char* n : {"gt", "greaterthan", ">"}) test(n, cmp_test(4));
  for (const char* n : {"ge", ">="}) test(n, cmp_test(5));
  test("sameas", [](const Args& a) -> Result<Value> {
    const Value* other = a.Get(1, "other");
    if (other == nullptr) return Fail("sameas needs a value");
    const Value& v = a.positional[0];
    // Identity for the singletons none/true/false; equality of kind and
    // value otherwise is the closest we can get.
    return Bool(v.kind() == other->kind() && v == *other);
  });
  test("in", [](const Args& a) -> Result<Value> {
    const Value* seq = a.Get(1, "seq");
    if (seq == nullptr) return Fail("in needs a sequence");
    // The tested value is the item and the argument is the container, so `x is in [1, 2]` asks
    // Contains([1, 2], x).
    auto r = detail::Contains(*seq, a.positional[0]);
    if (!r) return std::unexpected(r.error());
    return Bool(*r);
  });
  // Looks only at ASCII letters, and other bytes are ignored. At least one cased letter is needed:
  // "abc1" is lower, but "123" is neither lower nor upper.
  test("lower", [](const Args& a) -> Result<Value> {
    std::string s = a.positional[0].ToString();
    bool cased = false;
    for (char c : s) {
      if (c >= 'A' && c <= 'Z') return Bool(false);
      cased = cased || (c >= 'a' && c <= 'z');
    }
    return Bool(cased);
  });
  test("upper", [](const Args& a) -> Result<Value> {
    std::string s = a.positional[0].ToString();
    bool cased = false;
    for (char c : s) {
      if (c >= 'a' && c <= 'z') return Bool(false);
      cased = cased || (c >= 'A' && c <= 'Z');
    }
    return Bool(cased);
  });

  // ---- filters that apply other filters, tests or attributes ----
  // Looked up when called, so they see filters the host adds later.
  auto apply = [](const std::map<std::string, Builtin, std::less<>>& table, std::string_view kind,
                      const Args& a, size_t first_extra, const Value& item) -> Result<Value> {
    // The name of the filter or test sits just before `first_extra`. Arguments from `first_extra`
    // on, and all keyword arguments, follow the item in the forwarded call. In map("default", "x")
    // the name is positional[1], and "x" is passed to default after each item.
    const Value* name_v = a.Get(first_extra - 1);
    std::string name = name_v ? name_v->ToString() : std::string();
    auto it = table.find(name);
    if (it == table.end()) return Fail("No {} named '{}'.", kind, name);
    // An undefined item is refused unless the named builtin accepts undefined input.
    if (item.IsUndefined() && !it->second.accepts_undefined) return Fail("{}", item.UndefinedWhy());
    Args call;
    call.autoescape = a.autoescape;
    call.positional.reserve(a.positional.size() - first_extra + 1);
    call.positional.push_back(item);
    for (size_t i = first_extra; i < a.positional.size(); ++i) call.positional.push_back(a.positional[i]);
    call.keyword = a.keyword;
    return it->second.fn(call);
  };
  filter("map", [apply, &reg](const Args& a) -> Result<Value> {
    auto items = detail::Iterate(a.positional[0]);
    if (!items) return std::unexpected(items.error());
    List out;
    out.reserve((*items)->size());
    // With only the input as a positional argument, map works by attribute, taking attribute and
    // default from the keywords. Without an attribute the result is an empty list. A failed lookup
    // uses the default when one is given and otherwise fails.
    if (a.positional.size() < 2) {
      const Value* attribute = a.Get(99, "attribute");
      if (attribute == nullptr) return Value(std::move(out));
      const Value* fallback = a.Get(99, "default");
      for (const Value& item : **items) {
        auto k = SortKey(item, attribute, true);
        if (!k) {
          if (fallback == nullptr) return std::unexpected(k.error());
          out.push_back(*fallback);
        } else {
          out.push_back(std::move(*k));
        }
      }
      return Value(std::move(out));
    }
    for (const Value& item : **items) {
      auto r = apply(reg.filters, "filter", a, 2, item);
      if (!r) return r;
      out.push_back(std::move(*r));
    }
    return Value(std::move(out));
  });
  auto select = [apply, &reg](bool keep, bool by_attribute) {
    return [apply, &reg, keep, by_attribute](const Args& a) -> Result<Value> {
      auto items = detail::Iterate(a.positional[0]);
      if (!items) return std::unexpected(items.error());
      // For select and reject the test name is at index 1. For the attr forms the attribute is at
      // index 1 and the test at index 2, so the forwarded test arguments start at index 2 or 3.
      const Value* attribute = by_attribute ? a.Get(1) : nullptr;
      if (by_attribute && attribute == nullptr) return Fail("Missing parameter for attribute name");
      size_t test_at = by_attribute ? 3 : 2;
      List out;
      for (const Value& item : **items) {
        Value subject = item;
        if (by_attribute) {
          auto k = SortKey(item, attribute, true);
          // A failed attribute lookup becomes undefined instead of failing at once. A test that
          // accepts undefined, as in selectattr("x", "defined"), can still judge it, while plain
          // truthiness fails on it.
          subject = k ? std::move(*k) : Value::Undefined(k.error().What());
        }
        bool pass;
        if (a.positional.size() < test_at) {
          if (subject.IsUndefined()) return Fail("{}", subject.UndefinedWhy());
          pass = subject.Truthy();
        } else {
          auto r = apply(reg.tests, "test", a, test_at, subject);
          if (!r) return std::unexpected(r.error());
          pass = r->Truthy();
        }
        // The original item is kept, not the attribute value that was tested.
        if (pass == keep) out.push_back(item);
      }
      return Value(std::move(out));
    };
  };
  filter("select", select(true, false));
  filter("reject", select(false, false));
  filter("selectattr", select(true, true));
  filter("rejectattr", select(false, true));
  filter("dictsort", [](const Args& a) -> Result<Value> {
    const Value& v = a.positional[0];
    if (!v.IsMap()) return Fail("dictsort(): '{}' object is not a dict", v.TypeName());
    const Value* cs = a.Get(1, "case_sensitive");
    const Value* by = a.Get(2, "by");
    const Value* rev = a.Get(3, "reverse");
    bool case_sensitive = cs != nullptr && cs->Truthy();
    size_t pos = 0;
    if (by != nullptr) {
      std::string b = by->ToString();
      if (b == "value") pos = 1;
      else if (b != "key") return Fail("You can only sort by either \"key\" or \"value\"");
    }
    std::vector<std::pair<Value, Value>> keyed;
    for (const auto& [k, val] : v.AsMap().items()) {
      // Sorts by the key or by the value, lowered unless case_sensitive. Each result is a (key,
      // value) tuple.
      auto key = SortKey(pos == 0 ? Value(k) : val, nullptr, case_sensitive);
      if (!key) return std::unexpected(key.error());
      keyed.emplace_back(std::move(*key), Value::Tuple(List{Value(k), val}));
    }
    return SortedByKey(std::move(keyed), rev != nullptr && rev->Truthy());
  });
  filter("items", [](const Args& a) -> Result<Value> {
    const Value& v = a.positional[0];
    // Undefined input gives an empty list. It is registered to accept undefined so that this
    // branch can be reached.
    if (v.IsUndefined()) return Value(List{});
    if (!v.IsMap()) return Fail("Can only get item pairs from a mapping.");
    List out;
    for (const auto& [k, val] : v.AsMap().items()) out.push_back(Value::Tuple(List{Value(k), val}));
    return Value(std::move(out));
  }, true);
  filter("unique", [](const Args& a) -> Result<Value> {
    auto items = detail::Iterate(a.positional[0]);
    if (!items) return std::unexpected(items.error());
    const Value* cs = a.Get(1, "case_sensitive");
    const Value* attribute = a.Get(2, "attribute");
    List seen, out;
    for (const Value& item : **items) {
      auto k = SortKey(item, attribute, cs != nullptr && cs->Truthy());
      if (!k) return std::unexpected(k.error());
      // Each key is compared against every earlier key. Without case_sensitive, "A" and "a"
      // collapse into the first of them seen.
      if (std::find(seen.begin(), seen.end(), *k) != seen.end()) continue;
      seen.push_back(std::move(*k));
      out.push_back(item);
    }
    return Value(std::move(out));
  });
  auto extreme = [](bool want_max) {
    return [want_max](const Args& a) -> Result<Value> {
      auto items = detail::Iterate(a.positional[0]);
      if (!items) return std::unexpected(items.error());
      const Value* cs = a.Get(1, "case_sensitive");
      const Value* attribute = a.Get(2, "attribute");
      const Value* best = nullptr;
      Value best_key;
      for (const Value& item : **items) {
        auto k = SortKey(item, attribute, cs != nullptr && cs->Truthy());
        if (!k) return std::unexpected(k.error());
        if (best != nullptr) {
          auto c = detail::CompareValues(*k, best_key);
          if (!c) return std::unexpected(c.error());
          // Equal keys do not replace the current best, so ties keep the first item. An empty
          // input yields an undefined value carrying a message.
          if (want_max ? *c <= 0 : *c >= 0) continue;
        }
        best = &item;
        best_key = std::move(*k);
      }
      if (best == nullptr) return Value::Undefined("No aggregated item, sequence was empty.");
      return *best;
    };
  };
  filter("min", extreme(false));
  filter("max", extreme(true));
  filter("batch", [](const Args& a) -> Result<Value> {
    auto items = detail::Iterate(a.positional[0]);
    if (!items) return std::unexpected(items.error());
    auto count = a.Int(1, "linecount", "batch");
    if (!count) return std::unexpected(count.error());
    if (*count <= 0) return Fail("batch(): linecount must be positive");
    const Value* fill = a.Get(2, "fill_with");
    List out, row;
    for (const Value& item : **items) {
      row.push_back(item);
      if (static_cast<std::int64_t>(row.size()) == *count) {
        out.push_back(Value(std::move(row)));
        row = List{};
      }
    }
    if (!row.empty()) {
      // A short last row is padded with fill_with up to the row length, unless fill_with is absent
      // or None.
      while (fill != nullptr && !fill->IsNone() && static_cast<std::int64_t>(row.size()) < *count) {
        row.push_back(*fill);
      }
      out.push_back(Value(std::move(row)));
    }
    return Value(std::move(out));
  });

  // ---- global functions ----
  reg.globals.Set("range", Value(std::make_shared<HostFunction>("range", [](const Args& a) -> Result<Value> {
    if (a.positional.empty() || a.positional.size() > 3) {
      return Fail("range expected 1 to 3 arguments, got {}", a.positional.size());
    }
    std::vector<std::int64_t> n;
    for (const Value& v : a.positional) {
      if (!v.IsInt() && !v.IsBool()) return Fail("range(): '{}' object cannot be interpreted as an integer", v.TypeName());
      n.push_back(v.AsInt());
    }
    Args m;
    // One argument means from 0 to n with step 1. Two arguments use step 1. So range(5) gives 0..4
    // and range(10, 0, -3) gives 10, 7, 4, 1.
    m.positional = n.size() == 1 ? std::vector<Value>{Value(0), Value(n[0]), Value(1)}
                                 : std::vector<Value>{Value(n[0]), Value(n[1]),
                                                      Value(n.size() == 3 ? n[2] : 1)};
    if (m.positional[2].AsInt() == 0) return Fail("range() arg 3 must not be zero");
    return MakeIntRange(m);
  })));
  reg.globals.Set("dict", Value(std::make_shared<HostFunction>("dict", [](const Args& a) -> Result<Value> {
    Map m;
    // Only keyword arguments become entries; positional arguments are ignored.
    for (const auto& [k, v] : a.keyword) m.Set(k, v);
    return Value(std::move(m));
  })));
}

}  // namespace detail

Result<Value> MakeIntRange(const Args& args) {
  auto from = args.Int(0, "from", "MakeIntRange");
  if (!from) return std::unexpected(from.error());
  auto to = args.Int(1, "to", "MakeIntRange");
  if (!to) return std::unexpected(to.error());
  auto step = args.IntOr(2, "step", 1, "MakeIntRange");
  if (!step) return std::unexpected(step.error());
  if (*step == 0) return Fail("MakeIntRange: step must not be 0");
  // Count first (in 128 bits, so no overflow), then build.
  Int128 span = *step > 0 ? static_cast<Int128>(*to) - *from : static_cast<Int128>(*from) - *to;
  // The count is ceil(span / |step|), and a span of zero or less means no items. From 0 to 10 with
  // step 3, span 10 gives (10 + 2) / 3 = 4 items: 0, 3, 6, 9.
  Int128 count = span <= 0 ? 0 : (span + (*step > 0 ? *step : -static_cast<Int128>(*step)) - 1) /
                                        (*step > 0 ? *step : -static_cast<Int128>(*step));
  if (count > kMaxRangeItems) return Fail("range of {} items is too large", static_cast<long long>(count));
  List out;
  out.reserve(static_cast<size_t>(count));
  std::int64_t v = *from;
  for (Int128 i = 0; i < count; ++i) {
    out.emplace_back(v);
    // The increment after the last item may fall outside int64, so it is computed in 128 bits.
    // That value is never stored.
    v = static_cast<std::int64_t>(static_cast<Int128>(v) + *step);
  }
  return Value(std::move(out));
}

}  // namespace hx::tmpl
