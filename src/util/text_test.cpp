/*
 * Tests SQL escaping, capitalisation and UTF-8 word runs, then the Localizer's relative activity
 * strings and strftime output in named zones, and the shared country, language, time-zone and
 * month lists.
 */
#include <gtest/gtest.h>

#include "util/choices.h"
#include "util/localizer.h"
#include "util/text.h"

namespace hx {
namespace {

using namespace std::chrono;

TEST(Text, SqlEscapeAndCapitalize) {
  EXPECT_EQ(SqlEscape("50%_off", true), "50\\%\\_off");
  EXPECT_EQ(SqlEscape("50%_off", false), "50%_off");
  // Explicit lengths keep the embedded NUL: 15 input bytes, seven of them special, each gaining
  // one backslash, give 22.
  EXPECT_EQ(SqlEscape(std::string("a'b\"c\\d\ne\rf\x1ag\0h", 15), false), std::string("a\\'b\\\"c\\\\d\\\ne\\\rf\\Zg\\\0h", 22));
  EXPECT_EQ(SqlEscape("héllo", true), "héllo");
  EXPECT_EQ(CapitalizeString(""), "");
  // The first character takes two bytes, so capitalisation must decode UTF-8 rather than change
  // one byte.
  EXPECT_EQ(CapitalizeString("élan vital"), "Élan vital");
  EXPECT_EQ(CapitalizeString("x"), "X");
}

TEST(Text, WordRuns) {
  struct Case {
    const char* text;
    size_t len;
    bool word;
  } cases[] = {
      {"", 0, false},          {"hello world", 5, true}, {"don't stop", 5, true}, {"  x", 2, false},
      {"ünïcode!", 7, true},   {"42abc", 2, false},      {"-", 1, true},
  };
  // Counts are characters, not bytes: "ünïcode!" has seven letters before '!', and the apostrophe
  // keeps "don't" one run of five.
  for (const auto& c : cases) {
    auto [n, w] = WordRunLength(c.text);
    EXPECT_EQ(n, c.len) << c.text;
    EXPECT_EQ(w, c.word) << c.text;
  }
  // Skipping "ab" leaves "  cd", whose two leading spaces form a non-word run.
  EXPECT_EQ(WordRunLengthAfterPrefix("ab  cd", 2), (std::pair<size_t, bool>{2, false}));
  EXPECT_EQ(WordRunLengthAfterPrefix("ab", 5), (std::pair<size_t, bool>{0, false}));
  // ñ takes two bytes and a one, so two characters are three bytes.
  EXPECT_EQ(RunesToBytes("ñañ", 2), 3u);
  EXPECT_EQ(RunesToBytes("ab", 9), 2u);
}

// Relative activity text around a fixed local afternoon: today, yesterday, days, months and years,
// with nullopt meaning never.
TEST(Localizer, ActivityStrings) {
  Localizer loc("en-US", "America/Denver");
  SysTime now = loc.FromCivil(2026, 3, 31, 15, 0, 0);
  EXPECT_EQ(HxActivityString(std::nullopt, loc, now), "Never");
  EXPECT_EQ(HxActivityString(now - minutes(90), loc, now).rfind("Today, ", 0), 0u);
  EXPECT_EQ(HxActivityString(now - hours(20), loc, now).rfind("Yesterday, ", 0), 0u);
  EXPECT_EQ(HxActivityString(now - days(5), loc, now), "5 days ago");
  EXPECT_EQ(HxActivityString(now - days(40), loc, now), "1 month ago");
  EXPECT_EQ(HxActivityString(now - days(200), loc, now), "6 months ago");
  EXPECT_EQ(HxActivityString(now - days(800), loc, now), "2 years ago");
  // Just past the one-month boundary but under 30 days: never "0 months ago".
  SysTime mar3 = loc.FromCivil(2026, 3, 3, 12);
  EXPECT_EQ(HxActivityString(mar3 - days(29), loc, mar3), "1 month ago");
  EXPECT_EQ(HxActivityString(now - days(366), loc, now), "1 year ago");
}

TEST(Localizer, StrftimeAndZones) {
  Localizer loc("en-US", "America/Denver");
  // March 1 in Denver falls outside daylight time, hence offset -0700 and MST below.
  SysTime t = loc.FromCivil(2026, 3, 1, 14, 5, 9);
  EXPECT_EQ(loc.Strftime("%Y-%m-%d %H:%M:%S", t), "2026-03-01 14:05:09");
  EXPECT_EQ(loc.Strftime("%b %e, %Y %r", t), "Mar  1, 2026 02:05:09 PM");
  EXPECT_EQ(loc.Strftime("%A %B %z %Z", t), "Sunday March -0700 MST");
  Localizer de("de-DE", "Europe/Berlin");
  EXPECT_EQ(de.Strftime("%A %d. %B", t), "Sonntag 01. März");
  EXPECT_EQ(Localizer("en-US", "No/Such_Zone").zone(), "UTC");
  EXPECT_TRUE(SameDate(std::nullopt, std::nullopt));
  EXPECT_FALSE(SameDate(t, std::nullopt));
  // One hour later is still the same local day; ten hours later crosses midnight.
  EXPECT_TRUE(SameDate(t, t + hours(1), loc));
  EXPECT_FALSE(SameDate(t, t + hours(10), loc));
}

// The requested country comes first and the rest are sorted by name; a second call with another
// code returns the very same list object.
TEST(Choices, ListsAreBuiltOnceAndSorted) {
  auto countries = HxCountryList("US");
  ASSERT_GT(countries->size(), 200u);
  EXPECT_EQ((*countries)[0].Code, "US");
  EXPECT_EQ((*countries)[0].Flag, "\U0001F1FA\U0001F1F8");
  EXPECT_EQ(HxCountryList("DE").get(), countries.get());
  EXPECT_TRUE(std::is_sorted(countries->begin() + 1, countries->end(),
                             [](const Country& a, const Country& b) { return a.Name < b.Name; }));
  auto langs = HxLanguageList();
  EXPECT_GE(langs->size(), 140u);
  bool has_hebrew = false, has_iw = false;
  for (const auto& l : *langs) {
    if (l.Tag == "he-IL") has_hebrew = true;
    if (l.Tag.rfind("iw", 0) == 0) has_iw = true;
  }
  EXPECT_TRUE(has_hebrew);
  EXPECT_FALSE(has_iw);
  EXPECT_EQ(HxLanguageInLanguage("de", "fr"), "allemand");
  EXPECT_EQ(HxLanguageInLanguage("de", "en"), "German");
  auto zones = HxTimeZoneList();
  EXPECT_TRUE(std::is_sorted(zones->begin(), zones->end()));
  EXPECT_TRUE(std::binary_search(zones->begin(), zones->end(), "MST"));
  EXPECT_TRUE(std::binary_search(zones->begin(), zones->end(), "America/Denver"));
  EXPECT_EQ(HxMonthList().front(), "January");
}

}  // namespace
}  // namespace hx
