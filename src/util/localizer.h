// Dates and times for one person: a locale ("en-US") and an IANA time zone
// ("America/Denver"). Formats strftime-style patterns with the locale's
// names and formats, converts between instants and local calendar times.
// A Localizer is immutable after construction except for its internal
// formatter cache, which it guards itself: safe to share between threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hx {

using SysTime = std::chrono::system_clock::time_point;

struct CivilTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int weekday = 4;   // 0 = Sunday
  int yearday = 0;   // 0-based
  std::chrono::seconds offset{0};
};

class Localizer {
 public:
  // An unknown zone falls back to UTC, an unknown locale to "en-US".
  Localizer(std::string locale_tag, std::string zone);
  ~Localizer();
  Localizer(const Localizer&) = delete;
  Localizer& operator=(const Localizer&) = delete;

  const std::string& locale() const { return locale_; }
  const std::string& zone() const { return zone_; }

  CivilTime ToCivil(SysTime t) const;
  // The instant of a local calendar time (the earlier one in a fall-back hour).
  SysTime FromCivil(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) const;
  // strftime patterns: %a %A %b %B %c %C %d %D %e %F %H %I %j %k %l %m %M %n %p %r %R %S
  // %t %T %u %w %x %X %y %Y %z %Z %%.
  std::string Strftime(std::string_view pattern, SysTime t) const;

  // A shared localizer for UTC and en-US.
  static const Localizer& Default();

 private:
  struct Impl;
  std::string locale_;
  std::string zone_;
  std::unique_ptr<Impl> impl_;
};

// How long ago `t` was: "Never", "Today, 3:04:05 PM", "Yesterday, ...",
// "12 days ago", "1 month ago", "5 months ago", "1 year ago", "3 years ago".
// `now` is injectable for tests.
std::string HxActivityString(std::optional<SysTime> t, const Localizer& loc,
                             std::optional<SysTime> now = std::nullopt);

// Both absent: true; one absent: false; else same calendar day in `loc`'s zone.
bool SameDate(std::optional<SysTime> a, std::optional<SysTime> b, const Localizer& loc = Localizer::Default());

}  // namespace hx
