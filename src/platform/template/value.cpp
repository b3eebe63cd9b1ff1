/*
 * Holds the out-of-line logic behind template values: a Map that keeps insertion order and adds a
 * hash index once it grows, truth tests, equality, typed argument fetching for host calls,
 * Object's default method dispatch and HTML escaping. It also produces the Python-style text
 * forms. ToString goes through AppendTo, which prints list and map elements with AppendRepr.
 * AppendRepr quotes strings through AppendStringRepr and passes every other kind back to AppendTo,
 * so nested lists and maps recurse. FormatDouble supplies the text of every double.
 */
#include "platform/template/value.h"

#include <array>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace hx::tmpl {

namespace {
// Map size at which Find switches from a linear scan to index_; Set builds the index exactly when
// items_ reaches this size.
constexpr size_t kIndexFrom = 12;
}

// Goes through Set, so a repeated key keeps its first position but takes the later value.
Map::Map(std::initializer_list<std::pair<std::string, Value>> init) {
  for (const auto& [k, v] : init) Set(k, v);
}

void Map::Set(std::string key, Value value) {
  // A replaced key keeps its place in items_, so print order stays the order of first insertion.
  // The scan matches the found pointer to locate the entry's slot.
  if (const Value* existing = Find(key)) {
    for (auto& item : items_) {
      if (&item.second == existing) item.second = std::move(value);
    }
    return;
  }
  items_.emplace_back(std::move(key), std::move(value));
  // On the twelfth key the whole index is built at once; each later key adds only its own entry.
  // Find's ">=" test relies on the index being complete from this size on.
  if (items_.size() == kIndexFrom) {
    for (size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
  } else if (items_.size() > kIndexFrom) {
    index_.emplace(items_.back().first, items_.size() - 1);
  }
}

const Value* Map::Find(std::string_view key) const {
  // When the key is absent, the result is nullptr whether the index or the linear scan is used.
  if (items_.size() >= kIndexFrom) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  for (const auto& [k, v] : items_) {
    // Most keys differ in length or first letter: skip the full compare.
    if (k.size() == key.size() && (key.empty() || k[0] == key[0]) && k == key) return &v;
  }
  return nullptr;
}

// Undefined is false here, and callables are always true. Objects decide for themselves, which is
// true unless the subclass overrides it.
bool Value::Truthy() const {
  switch (kind()) {
    case Kind::kUndefined:
    case Kind::kNone: return false;
    case Kind::kBool: return AsBool();
    case Kind::kInt: return AsInt() != 0;
    case Kind::kDouble: return AsDouble() != 0.0;
    case Kind::kString: return !AsString().empty();
    case Kind::kList: return !AsList().empty();
    case Kind::kMap: return !AsMap().empty();
    case Kind::kObject: return AsObject().Truthy();
    case Kind::kCallable: return true;
  }
  return false;
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest text that reads back as the same double, in Python's layout:
  // plain digits for exponents in [-4, 16), else d.ddde+XX.
  char buf[64];
  // Tries 1 to 17 significant digits and stops at the first that reads back exactly; 17 always
  // round-trips a finite double. 0.1 stops at "1e-01".
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  // buf is now "-d.ddde[+-]XX" with the fewest digits.
  std::string s(buf);
  size_t epos = s.find('e');
  std::string mant = s.substr(0, epos);
  // atoi reads the sign as well, so "e-05" gives -5.
  int exp = std::atoi(s.c_str() + epos + 1);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  // The condition is exp >= -4. 0.0001 prints as "0.0001", while 0.00001 falls to the exponent
  // branch as "1e-05".
  if (exp >= -5 + 1 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      // The number of leading zeros after the point is -exp - 1. 0.0123 is "1.23e-02", giving
      // "0.0" followed by "123".
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else {
      size_t int_len = static_cast<size_t>(exp) + 1;
      // Whole numbers are padded with zeros and get ".0": 2.0 ("2e+00") becomes "2.0" and 1500.0
      // becomes "1500.0". Otherwise the point splits the digits: 12.5 gives "12" and "5".
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    // The exponent always has a sign and at least two digits: "1e+16" and "1.5e-07".
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  }
  return out;
}

namespace {

void AppendRepr(std::string& out, const Value& v);

void AppendStringRepr(std::string& out, const std::string& s) {
  // Python picks double quotes only when the text has a ' and no ".
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  // "it's" prints as "it's" in double quotes, while a'b"c stays in single quotes as 'a\'b"c'.
  char q = has_single && !has_double ? '"' : '\'';
  out += q;
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Only the quote character chosen above is escaped; the other one passes through
        // unchanged.
        if (c == static_cast<unsigned char>(q)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += q;
}

void AppendRepr(std::string& out, const Value& v) {
  if (v.IsString()) {
    // A safe string inside a list or map prints as Markup('...'), so it can be told apart from
    // plain text.
    if (v.IsSafe()) {
      out += "Markup(";
      AppendStringRepr(out, v.AsString());
      out += ')';
    } else {
      AppendStringRepr(out, v.AsString());
    }
  } else {
    v.AppendTo(out);
  }
}

}  // namespace

void Value::AppendTo(std::string& out) const {
  switch (kind()) {
    // Undefined writes nothing; callers that must reject it check for it before this point.
    case Kind::kUndefined: break;
    case Kind::kNone: out += "None"; break;
    case Kind::kBool: out += AsBool() ? "True" : "False"; break;
    case Kind::kInt: fmt::format_to(std::back_inserter(out), "{}", AsInt()); break;
    case Kind::kDouble: out += FormatDouble(AsDouble()); break;
    case Kind::kString: out += AsString(); break;
    case Kind::kList: {
      out += tuple_ ? '(' : '[';
      bool first = true;
      for (const Value& e : AsList()) {
        if (!first) out += ", ";
        first = false;
        AppendRepr(out, e);
      }
      // A one-element tuple prints as "(1,)", in Python's form; an empty tuple prints as "()".
      if (tuple_ && AsList().size() == 1) out += ',';
      out += tuple_ ? ')' : ']';
      break;
    }
    case Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : AsMap().items()) {
        if (!first) out += ", ";
        first = false;
        // Map keys are always quoted as strings: {'a': 1}.
        AppendStringRepr(out, k);
        out += ": ";
        AppendRepr(out, e);
      }
      out += '}';
      break;
    }
    case Kind::kObject: out += AsObject().ToString(); break;
    case Kind::kCallable: out += fmt::format("<function {}>", AsCallable().Name()); break;
  }
}

std::string Value::ToString() const {
  // A top-level string is returned bare, with no quotes, unlike the elements of a list.
  if (IsString()) return AsString();
  std::string out;
  AppendTo(out);
  return out;
}

std::string Value::Repr() const {
  std::string out;
  AppendRepr(out, *this);
  return out;
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kUndefined: return "Undefined";
    case Kind::kNone: return "NoneType";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kDouble: return "float";
    case Kind::kString: return "str";
    case Kind::kList: return "list";
    case Kind::kMap: return "dict";
    case Kind::kObject: return AsObject().TypeName();
    case Kind::kCallable: return "function";
  }
  return "?";
}

bool operator==(const Value& a, const Value& b) {
  // Bools count as numbers here, so True == 1 holds. When either side is a double both sides are
  // compared as doubles, so 1 == 1.0.
  if (a.IsNumber() && b.IsNumber()) {
    if (a.IsDouble() || b.IsDouble()) return a.AsDouble() == b.AsDouble();
    return a.AsInt() == b.AsInt();
  }
  // The tuple and safe flags are not compared, so (1, 2) == [1, 2] and a Markup string equals the
  // same plain text.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kUndefined:
    // Two undefined values are equal whatever their messages say.
    case Kind::kNone: return true;
    case Kind::kString: return a.AsString() == b.AsString();
    case Kind::kList: {
      const List& x = a.AsList();
      const List& y = b.AsList();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!(x[i] == y[i])) return false;
      }
      return true;
    }
    case Kind::kMap: {
      const Map& x = a.AsMap();
      const Map& y = b.AsMap();
      // Maps are equal regardless of key order: same size, and every key of x is found in y with
      // an equal value.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x.items()) {
        const Value* o = y.Find(k);
        if (o == nullptr || !(*o == v)) return false;
      }
      return true;
    }
    // Objects and callables are equal only when they are the same instance.
    case Kind::kObject: return &a.AsObject() == &b.AsObject();
    case Kind::kCallable: return &a.AsCallable() == &b.AsCallable();
    default: return false;
  }
}

const Value* Args::Get(size_t pos, std::string_view name) const {
  // A positional argument wins over a keyword of the same name. Keywords are searched only when a
  // name is given, and the first match is used.
  if (pos < positional.size()) return &positional[pos];
  if (!name.empty()) {
    for (const auto& [k, v] : keyword) {
      if (k == name) return &v;
    }
  }
  return nullptr;
}

Result<std::int64_t> Args::Int(size_t pos, std::string_view name, std::string_view fn) const {
  const Value* v = Get(pos, name);
  if (v == nullptr) return Fail("{}(): missing argument '{}'", fn, name);
  // Bools are accepted as 0 or 1.
  if (v->IsInt() || v->IsBool()) return v->AsInt();
  // Finite doubles are cast toward zero, so 2.9 gives 2 and -2.9 gives -2; NaN and infinities
  // fail.
  if (v->IsDouble() && std::isfinite(v->AsDouble())) return static_cast<std::int64_t>(v->AsDouble());
  return Fail("{}(): argument '{}' must be an integer, not {}", fn, name, v->TypeName());
}

Result<std::int64_t> Args::IntOr(size_t pos, std::string_view name, std::int64_t fallback,
                                 std::string_view fn) const {
  const Value* v = Get(pos, name);
  // A missing argument or an explicit none both take the fallback. Any other value goes through
  // Int, which fetches it again.
  if (v == nullptr || v->IsNone()) return fallback;
  return Int(pos, name, fn);
}

Result<std::string> Args::String(size_t pos, std::string_view name, std::string_view fn) const {
  const Value* v = Get(pos, name);
  if (v == nullptr) return Fail("{}(): missing argument '{}'", fn, name);
  // An undefined argument fails with its own message, such as "'user' is undefined". Any other
  // value is converted with ToString, so a list yields "[1, 2]".
  if (v->IsUndefined()) return Fail("{}", v->UndefinedWhy());
  return v->ToString();
}

Result<void> Args::AtMost(size_t n, std::string_view fn) const {
  // Only positional arguments are counted; keywords are never limited here.
  if (positional.size() > n) {
    return Fail("{}() takes at most {} argument(s) ({} given)", fn, n, positional.size());
  }
  return {};
}

std::optional<Value> Object::GetAttr(std::string_view) const { return std::nullopt; }

Result<Value> Object::CallMethod(std::string_view name, const Args& args) const {
  std::optional<Value> attr = GetAttr(name);
  if (attr && attr->IsCallable()) {
    // Only HostFunction callables can run as methods. Any other callable attribute reaches the
    // "not callable" message below.
    if (const auto* fn = dynamic_cast<const HostFunction*>(&attr->AsCallable())) {
      return fn->Call(args);
    }
  }
  if (attr) return Fail("'{}' of '{} object' is not callable", name, TypeName());
  return Fail("'{} object' has no method '{}'", TypeName(), name);
}

void AppendEscaped(std::string& out, std::string_view s) {
  // Compile-time lookup table, so each byte costs a single array check.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'&', '<', '>', '"', '\''}) t[c] = true;
    return t;
  }();
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!kSpecial[static_cast<unsigned char>(s[i])]) continue;
    std::string_view rep;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      // Only the single quote reaches this case, since the table flags just five characters.
      default: rep = "&#39;"; break;
    }
    // The run of ordinary characters since the last special one is copied in a single append:
    // "a<b" appends "a", then "&lt;", then "b".
    out.append(s.data() + start, i - start);
    out.append(rep);
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

std::string Escape(std::string_view s) {
  std::string out;
  // The extra room covers a few entities without regrowing the string.
  out.reserve(s.size() + 16);
  AppendEscaped(out, s);
  return out;
}

}  // namespace hx::tmpl
