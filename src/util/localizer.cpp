/*
 * Wraps ICU for one person's locale and time zone. The constructor resolves both with fallbacks.
 * ToCivil and FromCivil convert between instants and local wall-clock fields using the zone's
 * offset. Strftime expands each conversion from those fields or from ICU's locale names and
 * formats, which live in Impl and are built on first use under its mutex. HxActivityString and
 * SameDate build on ToCivil and FromCivil to bucket instants by local day, month and year.
 */
#include "util/localizer.h"

#include <unicode/datefmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <mutex>

#include <fmt/format.h>

namespace hx {
namespace {

using namespace std::chrono;

std::string ToUtf8(const icu::UnicodeString& u) {
  std::string s;
  u.toUTF8String(s);
  return s;
}

icu::UnicodeString FromUtf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

struct Localizer::Impl {
  std::unique_ptr<icu::TimeZone> tz;
  icu::Locale locale;
  std::mutex mu;  // ICU formatters are not safe for concurrent use
  std::unique_ptr<icu::DateFormatSymbols> symbols;
  std::unique_ptr<icu::DateFormat> date_fmt, time_fmt;

  // Built on the first name or format lookup, always under mu; the symbols fall back to en-US,
  // while the two formatters may stay null and their users check for that.
  void EnsureFormats() {
    if (symbols) return;
    UErrorCode st = U_ZERO_ERROR;
    symbols = std::make_unique<icu::DateFormatSymbols>(locale, st);
    if (U_FAILURE(st)) {
      st = U_ZERO_ERROR;
      symbols = std::make_unique<icu::DateFormatSymbols>(icu::Locale("en", "US"), st);
    }
    date_fmt.reset(icu::DateFormat::createDateInstance(icu::DateFormat::kShort, locale));
    time_fmt.reset(icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium, locale));
    if (date_fmt) date_fmt->setTimeZone(*tz);
    if (time_fmt) time_fmt->setTimeZone(*tz);
  }
};

Localizer::Localizer(std::string locale_tag, std::string zone)
    : locale_(std::move(locale_tag)), zone_(std::move(zone)), impl_(std::make_unique<Impl>()) {
  impl_->tz.reset(icu::TimeZone::createTimeZone(FromUtf8(zone_)));
  icu::UnicodeString id;
  impl_->tz->getID(id);
  // ICU gives a zone with this ID for an unrecognised name instead of failing; zone_ is rewritten
  // too, so zone() reports UTC.
  if (id == icu::UnicodeString("Etc/Unknown")) {
    impl_->tz.reset(icu::TimeZone::createTimeZone("UTC"));
    zone_ = "UTC";
  }
  UErrorCode st = U_ZERO_ERROR;
  impl_->locale = icu::Locale::forLanguageTag(locale_, st);
  // locale_ keeps the tag as passed even when the ICU locale falls back.
  if (U_FAILURE(st) || impl_->locale.isBogus() || locale_.empty()) impl_->locale = icu::Locale("en", "US");
}

Localizer::~Localizer() = default;

const Localizer& Localizer::Default() {
  static const Localizer d("en-US", "UTC");
  return d;
}

CivilTime Localizer::ToCivil(SysTime t) const {
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);  // floor for instants before 1970
  UErrorCode st = U_ZERO_ERROR;
  int32_t raw = 0, dst = 0;
  // Offset at the UTC instant (local=false): raw is the standard offset and dst the summer shift,
  // both in milliseconds; Denver in July gives -25200000 + 3600000, so off is -21600 s.
  impl_->tz->getOffset(static_cast<UDate>(secs.time_since_epoch().count()) * 1000.0, false, raw, dst, st);
  seconds off((raw + dst) / 1000);
  auto local = secs + off;
  // floor, not truncation, so a local time before 1970 still lands on its own day.
  auto day = floor<days>(local);
  year_month_day ymd{sys_days(day)};
  hh_mm_ss hms{local - day};
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(hms.hours().count());
  c.minute = static_cast<int>(hms.minutes().count());
  c.second = static_cast<int>(hms.seconds().count());
  c.weekday = static_cast<int>(weekday{sys_days(day)}.c_encoding());
  // Days since January 1 of the same year, so January 1 is 0 and %j adds 1.
  c.yearday = static_cast<int>((sys_days(day) - sys_days(ymd.year() / January / 1)).count());
  c.offset = off;
  return c;
}

SysTime Localizer::FromCivil(int year, int month, int day, int hour, int minute, int second) const {
  // Normalise overflowing months and days the way calendar arithmetic does
  // (March 31 minus a month is March 3, not February 28).
  int y = year + (month - 1) / 12;
  int m = (month - 1) % 12;
  // C++ % keeps the sign, so month 0 gives y = year and m = -1; the correction makes it December
  // of the year before, and month 13 becomes January of year + 1.
  if (m < 0) {
    m += 12;
    --y;
  }
  sys_days base = sys_days(std::chrono::year(y) / std::chrono::month(static_cast<unsigned>(m + 1)) / 1);
  // Days past the month's end roll forward: April 31 is April 1 plus 30 days, May 1.
  auto local = base + days(day - 1) + hours(hour) + minutes(minute) + seconds(second);
  UErrorCode st = U_ZERO_ERROR;
  int32_t raw = 0, dst = 0;
  // local=true makes ICU read the time as wall-clock time in the zone, so subtracting its offset
  // yields the UTC instant.
  impl_->tz->getOffset(static_cast<UDate>(local.time_since_epoch().count()) * 1000.0, true, raw, dst, st);
  return SysTime(local - seconds((raw + dst) / 1000));
}

std::string Localizer::Strftime(std::string_view pattern, SysTime t) const {
  CivilTime c = ToCivil(t);
  std::string out;
  // The lock covers the whole call because the lambdas below use the lazily built ICU objects
  // shared by every caller.
  std::lock_guard lk(impl_->mu);
  auto names = [&](bool months, bool wide) -> std::string {
    impl_->EnsureFormats();
    int32_t n = 0;
    const icu::UnicodeString* arr =
        months ? impl_->symbols->getMonths(n, icu::DateFormatSymbols::FORMAT,
                                           wide ? icu::DateFormatSymbols::WIDE : icu::DateFormatSymbols::ABBREVIATED)
               : impl_->symbols->getWeekdays(n, icu::DateFormatSymbols::FORMAT,
                                             wide ? icu::DateFormatSymbols::WIDE : icu::DateFormatSymbols::ABBREVIATED);
    // ICU's weekday array is 1-based (index 1 = Sunday).
    int idx = months ? c.month - 1 : c.weekday + 1;
    if (idx < 0 || idx >= n) return "?";
    return ToUtf8(arr[idx]);
  };
  auto ampm = [&]() -> std::string {
    impl_->EnsureFormats();
    int32_t n = 0;
    const icu::UnicodeString* arr = impl_->symbols->getAmPmStrings(n);
    int idx = c.hour < 12 ? 0 : 1;
    // Falls back to AM or PM when the locale's array is too short.
    return idx < n ? ToUtf8(arr[idx]) : (c.hour < 12 ? "AM" : "PM");
  };
  auto icu_format = [&](bool date) -> std::string {
    impl_->EnsureFormats();
    icu::DateFormat* f = date ? impl_->date_fmt.get() : impl_->time_fmt.get();
    if (!f) return "";
    icu::UnicodeString u;
    f->format(static_cast<UDate>(duration_cast<milliseconds>(t.time_since_epoch()).count()), u);
    return ToUtf8(u);
  };
  // Hours 0 and 12 print as 12; 13 prints as 1.
  int h12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char ch = pattern[i];
    // A lone trailing percent sign is copied as is.
    if (ch != '%' || i + 1 >= pattern.size()) {
      out += ch;
      continue;
    }
    char k = pattern[++i];
    switch (k) {
      case 'a': out += names(false, false); break;
      case 'A': out += names(false, true); break;
      case 'b': case 'h': out += names(true, false); break;
      case 'B': out += names(true, true); break;
      case 'c': out += icu_format(true) + ", " + icu_format(false); break;
      case 'C': out += fmt::format("{:02d}", c.year / 100); break;
      case 'd': out += fmt::format("{:02d}", c.day); break;
      case 'D': out += fmt::format("{:02d}/{:02d}/{:02d}", c.month, c.day, c.year % 100); break;
      case 'e': out += fmt::format("{:2d}", c.day); break;
      case 'F': out += fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day); break;
      case 'H': out += fmt::format("{:02d}", c.hour); break;
      case 'I': out += fmt::format("{:02d}", h12); break;
      case 'j': out += fmt::format("{:03d}", c.yearday + 1); break;
      case 'k': out += fmt::format("{:2d}", c.hour); break;
      case 'l': out += fmt::format("{:2d}", h12); break;
      case 'm': out += fmt::format("{:02d}", c.month); break;
      case 'M': out += fmt::format("{:02d}", c.minute); break;
      case 'n': out += '\n'; break;
      case 'p': out += ampm(); break;
      case 'r': out += fmt::format("{:02d}:{:02d}:{:02d} ", h12, c.minute, c.second) + ampm(); break;
      case 'R': out += fmt::format("{:02d}:{:02d}", c.hour, c.minute); break;
      case 'S': out += fmt::format("{:02d}", c.second); break;
      case 't': out += '\t'; break;
      case 'T': out += fmt::format("{:02d}:{:02d}:{:02d}", c.hour, c.minute, c.second); break;
      case 'u': out += fmt::format("{}", c.weekday == 0 ? 7 : c.weekday); break;
      case 'w': out += fmt::format("{}", c.weekday); break;
      case 'x': out += icu_format(true); break;
      case 'X': out += icu_format(false); break;
      case 'y': out += fmt::format("{:02d}", c.year % 100); break;
      case 'Y': out += fmt::format("{}", c.year); break;
      case 'z': {
        auto m = c.offset.count() / 60;
        // Offset in whole minutes, split into hours and minutes: -21600 s gives -360, printed as
        // -0600.
        out += fmt::format("{}{:02d}{:02d}", m < 0 ? '-' : '+', std::abs(m) / 60, std::abs(m) % 60);
        break;
      }
      case 'Z': {
        icu::UnicodeString u;
        UErrorCode st = U_ZERO_ERROR;
        int32_t raw = 0, dst = 0;
        impl_->tz->getOffset(static_cast<UDate>(duration_cast<milliseconds>(t.time_since_epoch()).count()), false,
                             raw, dst, st);
        // Always the English short name, choosing the daylight name when the instant falls in
        // summer time.
        impl_->tz->getDisplayName(dst != 0, icu::TimeZone::SHORT, icu::Locale("en", "US"), u);
        out += ToUtf8(u);
        break;
      }
      case '%': out += '%'; break;
      // Unknown conversions are copied literally with their percent sign.
      default:
        out += '%';
        out += k;
    }
  }
  return out;
}

std::string HxActivityString(std::optional<SysTime> t, const Localizer& loc, std::optional<SysTime> now_opt) {
  if (!t) return "Never";
  SysTime now = now_opt.value_or(std::chrono::system_clock::now());
  CivilTime n = loc.ToCivil(now);
  // Local midnight at the start of today, so anything after it is today.
  SysTime today = loc.FromCivil(n.year, n.month, n.day);
  if (*t > today) return "Today, " + loc.Strftime("%X", *t);
  // n.day - 1 may be 0; FromCivil turns that into the last day of the previous month.
  SysTime yesterday = loc.FromCivil(n.year, n.month, n.day - 1);
  if (*t > yesterday) return "Yesterday, " + loc.Strftime("%X", *t);
  // Whole days of elapsed time, not calendar days: 47 hours gives 1.
  auto elapsed_days = duration_cast<hours>(now - *t).count() / 24;
  // A month of 0 here becomes December of the previous year through FromCivil.
  if (*t > loc.FromCivil(n.year, n.month - 1, n.day)) return fmt::format("{} days ago", elapsed_days);
  if (*t > loc.FromCivil(n.year - 1, n.month, n.day)) {
    // Never "0 months ago": anything in this band is at least a month.
    auto months = std::max<long long>(1, elapsed_days / 30);
    return months == 1 ? "1 month ago" : fmt::format("{} months ago", months);
  }
  // A span of 365 days gives 365 / 365.25 = 0.999, floored to 0, so the minimum keeps it at "1
  // year ago".
  auto years = std::max<long long>(1, static_cast<long long>(std::floor(static_cast<double>(elapsed_days) / 365.25)));
  return years == 1 ? "1 year ago" : fmt::format("{} years ago", years);
}

bool SameDate(std::optional<SysTime> a, std::optional<SysTime> b, const Localizer& loc) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  CivilTime x = loc.ToCivil(*a), y = loc.ToCivil(*b);
  // Compares calendar fields in loc's zone, so two instants a minute apart across local midnight
  // differ.
  return x.year == y.year && x.month == y.month && x.day == y.day;
}

}  // namespace hx
