/*
 * Converts result cells to requested C++ types and looks up cells in a Row. Each CellTo function
 * accepts its own variant alternative, widens or parses compatible ones, and otherwise throws
 * ColumnError naming the column. Row::cell finds a cell by index or by name. ColumnName supplies
 * the name for messages, falling back to the index.
 */
#include "platform/mysql/types.h"

#include <charconv>

#include <fmt/chrono.h>

namespace hx::mysql {

namespace detail {

// Every conversion failure ends here as a ColumnError, which is a std::logic_error.
void ThrowColumn(const std::string& what) { throw ColumnError(what); }

namespace {

// kNames follows the alternative order of Value (monostate, int64, uint64, double, string, Time),
// so index() selects the name of what the cell holds.
[[noreturn]] void Mismatch(const Value& v, const std::string& col, const char* want) {
  static constexpr const char* kNames[] = {"NULL", "integer", "unsigned integer", "double", "text",
                                           "time"};
  ThrowColumn(fmt::format("column {}: can't read {} as {}", col, kNames[v.index()], want));
}

// The whole string must parse. "12.34" read as an integer stops at '.', and an empty string fails
// too; both report a mismatch.
template <class T>
T ParseNumber(const std::string& s, const Value& v, const std::string& col, const char* want) {
  T out{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) Mismatch(v, col, want);
  return out;
}

}  // namespace

std::int64_t CellToInt(const Value& v, const std::string& col) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* u = std::get_if<std::uint64_t>(&v)) {
    // An unsigned value above the int64 maximum, e.g. 2^63, cannot be represented and throws.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      ThrowColumn("value of column " + col + " out of range");
    return static_cast<std::int64_t>(*u);
  }
  if (auto* s = std::get_if<std::string>(&v)) return ParseNumber<std::int64_t>(*s, v, col, "integer");
  Mismatch(v, col, "integer");
}

std::uint64_t CellToUint(const Value& v, const std::string& col) {
  if (auto* u = std::get_if<std::uint64_t>(&v)) return *u;
  if (auto* i = std::get_if<std::int64_t>(&v)) {
    // A negative signed value cannot become unsigned and throws.
    if (*i < 0) ThrowColumn("value of column " + col + " out of range");
    return static_cast<std::uint64_t>(*i);
  }
  if (auto* s = std::get_if<std::string>(&v)) return ParseNumber<std::uint64_t>(*s, v, col, "unsigned integer");
  Mismatch(v, col, "unsigned integer");
}

double CellToDouble(const Value& v, const std::string& col) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  // Integers widen to double; values beyond 2^53 may round.
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
  if (auto* s = std::get_if<std::string>(&v)) return ParseNumber<double>(*s, v, col, "double");
  Mismatch(v, col, "double");
}

std::string CellToString(const Value& v, const std::string& col) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  // Times are formatted to whole seconds, so 14:05:09.123456 on 2026-03-01 gives "2026-03-01
  // 14:05:09".
  if (auto* t = std::get_if<Time>(&v)) return fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(*t));
  Mismatch(v, col, "text");
}

Time CellToTime(const Value& v, const std::string& col) {
  // Only the Time alternative is accepted; text is not parsed as a time.
  if (auto* t = std::get_if<Time>(&v)) return *t;
  Mismatch(v, col, "time");
}

}  // namespace detail

const Value& Row::cell(std::size_t i) const {
  if (i >= cells_.size()) detail::ThrowColumn(fmt::format("column {} of {} does not exist", i, cells_.size()));
  return cells_[i];
}

// The name lookup is linear and returns the first match. It stops at the shorter of names and
// cells. A row without column names always throws.
const Value& Row::cell(std::string_view column) const {
  if (cols_) {
    for (std::size_t i = 0; i < cols_->size() && i < cells_.size(); ++i)
      if ((*cols_)[i] == column) return cells_[i];
  }
  detail::ThrowColumn(fmt::format("no column {} in the result", column));
}

const std::vector<std::string>& Row::columns() const {
  // A static empty vector lets the method return a reference even when the row has no names.
  static const std::vector<std::string> kNone;
  return cols_ ? *cols_ : kNone;
}

std::string Row::ColumnName(std::size_t i) const {
  if (cols_ && i < cols_->size()) return (*cols_)[i];
  return std::to_string(i);
}

Time MakeTime(int year, unsigned month, unsigned day, int hour, int minute, int second, int micros) {
  using namespace std::chrono;
  // The calendar date becomes a day count, and the time parts are added on top; e.g.
  // MakeTime(1999, 12, 31) is midnight UTC of that day.
  sys_days d{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  return time_point_cast<microseconds>(d) + hours{hour} + minutes{minute} + seconds{second} +
         microseconds{micros};
}

}  // namespace hx::mysql
