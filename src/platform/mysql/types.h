// Values that travel to and from MySQL: statement arguments (`Arg`), result
// cells (`Value`), rows and whole result sets. Plain values: copy them
// between threads freely. Times are UTC instants (microsecond precision); a
// DATETIME or DATE column is written and read as UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.h"

namespace hx::mysql {

using Time = std::chrono::sys_time<std::chrono::microseconds>;

// "no rows in result set": QueryRow found nothing.
inline constexpr ErrorTag kErrNoRows{"sql: no rows in result set"};

// Bytes bound as a BLOB. The view must stay valid until the call returns
// (no copy is made, so a 16 MiB attachment is not copied).
struct Blob {
  std::string_view bytes;
};

// One statement argument. Built implicitly from integers (signed or
// unsigned 64-bit), bool, double, text, Blob, Time, std::nullopt (NULL) and
// std::optional of those. `In(...)` makes a list for "IN (?)": the single
// placeholder expands into one per element (an empty list into NULL, which
// matches nothing). `Named("x", v)` binds v to the placeholder ":x".
class Arg {
 public:
  enum class Kind { Null, Int, Uint, Double, Text, Bytes, Instant, List };

  Arg() = default;
  Arg(std::nullopt_t) {}
  Arg(std::nullptr_t) {}
  Arg(bool v) : kind_(Kind::Int), i_(v ? 1 : 0) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Arg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Int;
      i_ = static_cast<std::int64_t>(v);
    } else {
      kind_ = Kind::Uint;
      u_ = static_cast<std::uint64_t>(v);
    }
  }
  Arg(double v) : kind_(Kind::Double), d_(v) {}
  Arg(std::string v) : kind_(Kind::Text), s_(std::move(v)) {}
  Arg(std::string_view v) : kind_(Kind::Text), s_(v) {}
  Arg(const char* v) : kind_(Kind::Text), s_(v) {}
  Arg(Blob b) : kind_(Kind::Bytes), blob_(b.bytes) {}
  Arg(Time t) : kind_(Kind::Instant), t_(t) {}
  template <class Dur>
  Arg(std::chrono::sys_time<Dur> t)
      : kind_(Kind::Instant), t_(std::chrono::floor<std::chrono::microseconds>(t)) {}
  template <class T>
  Arg(const std::optional<T>& v) {
    if (v) *this = Arg(*v);
  }

  static Arg List(std::vector<Arg> items) {
    Arg a;
    a.kind_ = Kind::List;
    a.list_ = std::move(items);
    return a;
  }

  Kind kind() const { return kind_; }
  std::int64_t int_value() const { return i_; }
  std::uint64_t uint_value() const { return u_; }
  double double_value() const { return d_; }
  const std::string& text() const { return s_; }
  std::string_view blob() const { return blob_; }
  Time time() const { return t_; }
  const std::vector<Arg>& list() const { return list_; }
  const std::string& name() const { return name_; }
  Arg&& Named(std::string n) && {
    name_ = std::move(n);
    return std::move(*this);
  }

 private:
  Kind kind_ = Kind::Null;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  std::string_view blob_;
  Time t_{};
  std::vector<Arg> list_;
  std::string name_;
};

// A list argument for "IN (?)".
template <class Range>
Arg In(const Range& values) {
  std::vector<Arg> items;
  for (const auto& v : values) items.emplace_back(v);
  return Arg::List(std::move(items));
}

// An argument bound to the placeholder ":name".
inline Arg Named(std::string name, Arg value) { return std::move(value).Named(std::move(name)); }

// One result cell. Integers keep their signedness; DECIMAL, text, BLOB and
// BIT columns arrive as bytes; DATETIME, TIMESTAMP and DATE as Time.
using Value = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string, Time>;

// Reading a cell as a type it cannot be (NULL into a plain int, text into
// a number) is a programming error and throws this.
struct ColumnError : std::logic_error {
  using std::logic_error::logic_error;
};

namespace detail {
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
[[noreturn]] void ThrowColumn(const std::string& what);
std::int64_t CellToInt(const Value& v, const std::string& col);
std::uint64_t CellToUint(const Value& v, const std::string& col);
double CellToDouble(const Value& v, const std::string& col);
std::string CellToString(const Value& v, const std::string& col);
Time CellToTime(const Value& v, const std::string& col);

template <class T>
T Convert(const Value& v, const std::string& col) {
  if constexpr (IsOptional<T>::value) {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return Convert<typename T::value_type>(v, col);
  } else if constexpr (std::is_same_v<T, bool>) {
    return CellToInt(v, col) != 0;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t x = CellToInt(v, col);
    if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max())
      ThrowColumn("value of column " + col + " out of range");
    return static_cast<T>(x);
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t x = CellToUint(v, col);
    if (x > std::numeric_limits<T>::max()) ThrowColumn("value of column " + col + " out of range");
    return static_cast<T>(x);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(CellToDouble(v, col));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return CellToString(v, col);
  } else if constexpr (std::is_same_v<T, Time>) {
    return CellToTime(v, col);
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}
}  // namespace detail

// One row of a result. Cells are read by position or by column name:
//   int uid = row.Get<int>("uid");  auto d = row.Get<std::optional<Time>>(3);
//   row.Scan(uid, name, created);   // in column order
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> cols, std::vector<Value> cells)
      : cols_(std::move(cols)), cells_(std::move(cells)) {}

  std::size_t size() const { return cells_.size(); }
  const Value& cell(std::size_t i) const;
  const Value& cell(std::string_view column) const;
  bool IsNull(std::size_t i) const { return std::holds_alternative<std::monostate>(cell(i)); }
  bool IsNull(std::string_view c) const { return std::holds_alternative<std::monostate>(cell(c)); }
  const std::vector<std::string>& columns() const;

  template <class T>
  T Get(std::size_t i) const {
    return detail::Convert<T>(cell(i), ColumnName(i));
  }
  template <class T>
  T Get(std::string_view column) const {
    return detail::Convert<T>(cell(column), std::string(column));
  }
  template <class... T>
  void Scan(T&... out) const {
    if (sizeof...(T) > cells_.size()) detail::ThrowColumn("Scan: more targets than columns");
    std::size_t i = 0;
    ((out = Get<std::remove_cvref_t<T>>(i++)), ...);
  }

 private:
  std::string ColumnName(std::size_t i) const;
  std::shared_ptr<const std::vector<std::string>> cols_;
  std::vector<Value> cells_;
};

using Rows = std::vector<Row>;

struct ExecResult {
  std::uint64_t rows_affected = 0;
  std::uint64_t last_insert_id = 0;
};

// UTC instant <-> calendar parts (used for binding; exposed for tests).
Time MakeTime(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
              int second = 0, int micros = 0);

}  // namespace hx::mysql
