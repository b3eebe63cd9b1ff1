/*
 * Builds and caches the pick lists used by forms: countries from ICU's ISO list with English
 * names, languages from a built-in tag file, and time zones that have letter abbreviations. Each
 * list function keeps a static mutex and a static shared pointer. The first call builds the vector
 * under that lock, and every later call returns the same read-only vector. StartChoiceListBuilders
 * runs the language and time-zone builds on detached threads. A request that arrives while a build
 * is running blocks on the mutex and then gets the finished list instead of building a second one.
 */
#include "util/choices.h"

#include <unicode/locid.h>
#include <unicode/strenum.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "logging.h"
#include "platform/builtin.h"
#include "util/strings.h"

namespace hx {
namespace {

std::string ToUtf8(const icu::UnicodeString& u) {
  std::string s;
  u.toUTF8String(s);
  return s;
}

// Maps each letter of an upper-case code to one four-byte UTF-8 character, starting at code point
// 0x1F1E6 for 'A'; the shifts and masks are the standard four-byte UTF-8 layout. Any character
// outside A–Z makes the whole result empty, so "us" or "U1" gives "", not a partial string.
std::string FlagOf(const std::string& code) {
  std::string out;
  for (char c : code) {
    if (c < 'A' || c > 'Z') return "";
    char32_t cp = 0x1F1E6 + static_cast<char32_t>(c - 'A');
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

}  // namespace

// The list is built once and then shared. The order fixed by that first build, including the
// country moved to the front, is what every later call returns whatever `prioritize` it passes.
std::shared_ptr<const std::vector<Country>> HxCountryList(const std::string& prioritize) {
  static std::mutex mu;
  static std::shared_ptr<const std::vector<Country>> list;
  std::lock_guard lk(mu);
  if (list) return list;
  std::vector<Country> v;
  for (const char* const* c = icu::Locale::getISOCountries(); *c != nullptr; ++c) {
    std::string code(*c);
    icu::UnicodeString name;
    icu::Locale("", code.c_str()).getDisplayCountry(icu::Locale::getEnglish(), name);
    v.push_back({code, ToUtf8(name), FlagOf(code)});
  }
  std::sort(v.begin(), v.end(), [](const Country& a, const Country& b) { return a.Name < b.Name; });
  if (!prioritize.empty()) {
    auto it = std::find_if(v.begin(), v.end(), [&](const Country& c) { return c.Code == prioritize; });
    // Rotating the single element to the front keeps the rest in name order: sorted [Albania,
    // Chad, Peru] with Peru prioritized becomes [Peru, Albania, Chad]. An unknown code leaves the
    // sorted order as it is.
    if (it != v.end()) std::rotate(v.begin(), it, it + 1);
  }
  list = std::make_shared<const std::vector<Country>>(std::move(v));
  return list;
}

std::shared_ptr<const std::vector<Language>> HxLanguageList() {
  static std::mutex mu;
  static std::shared_ptr<const std::vector<Language>> list;
  std::lock_guard lk(mu);
  if (list) return list;
  std::vector<Language> v;
  auto text = builtin::Find("util/languages.txt");
  // A missing built-in file is read as an empty view, which yields an empty list rather than an
  // error.
  for (const auto& line : Split(text ? *text : std::string_view(), '\n')) {
    std::string tag(TrimSpace(line));
    if (tag.empty() || tag[0] == '#') continue;
    UErrorCode st = U_ZERO_ERROR;
    icu::Locale loc = icu::Locale::forLanguageTag(tag, st);
    // A tag ICU cannot parse is logged and skipped, so one bad line does not empty the whole list.
    if (U_FAILURE(st) || loc.isBogus()) {
      log::Err("*** PUKE on parsing language tag {}: {}", tag, u_errorName(st));
      continue;
    }
    // Deprecated codes ("iw", "in") become their current forms.
    icu::Locale canon = icu::Locale::createCanonical(loc.getName());
    // The status is reset because ICU calls do nothing when handed a status that already holds a
    // failure.
    st = U_ZERO_ERROR;
    std::string canon_tag = canon.toLanguageTag<std::string>(st);
    if (U_FAILURE(st)) {
      log::Err("*** PUKE on parsing language tag {}: {}", tag, u_errorName(st));
      continue;
    }
    icu::UnicodeString name;
    canon.getDisplayName(icu::Locale::getEnglish(), name);
    v.push_back({canon_tag, ToUtf8(name)});
  }
  std::sort(v.begin(), v.end(), [](const Language& a, const Language& b) { return a.Name < b.Name; });
  list = std::make_shared<const std::vector<Language>>(std::move(v));
  return list;
}

// Names `lang` in the language `in_lang`. If `in_lang` cannot be parsed, or ICU gives no name in
// it, the English name is used instead.
std::string HxLanguageInLanguage(const std::string& lang, const std::string& in_lang) {
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale l = icu::Locale::forLanguageTag(lang, st);
  // Only the status of the second parse is kept and checked, so a bad `lang` is not detected here;
  // it simply yields whatever name ICU gives for the resulting locale.
  st = U_ZERO_ERROR;
  icu::Locale in = icu::Locale::forLanguageTag(in_lang, st);
  icu::UnicodeString name;
  if (U_SUCCESS(st) && !in.isBogus()) l.getDisplayName(in, name);
  if (name.isEmpty()) l.getDisplayName(icu::Locale::getEnglish(), name);
  return ToUtf8(name);
}

// The result mixes short abbreviations and canonical zone IDs in one sorted, de-duplicated list,
// because std::set orders and merges them. A zone's ID is added only when it has at least one
// abbreviation.
std::shared_ptr<const std::vector<std::string>> HxTimeZoneList() {
  static std::mutex mu;
  static std::shared_ptr<const std::vector<std::string>> list;
  std::lock_guard lk(mu);
  if (list) return list;
  std::set<std::string> out;
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::StringEnumeration> zones(
      icu::TimeZone::createTimeZoneIDEnumeration(UCAL_ZONE_TYPE_CANONICAL_LOCATION, nullptr, nullptr, st));
  if (U_SUCCESS(st) && zones) {
    const char* id;
    int32_t len;
    // The loop stops at the end of the enumeration or at the first ICU error; zones already
    // collected are kept.
    while ((id = zones->next(&len, st)) != nullptr && U_SUCCESS(st)) {
      std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(id));
      bool has_abbrev = false;
      // Both the standard-time and daylight-time short names are tried, so a zone can add two
      // abbreviations, such as one for winter and one for summer.
      for (bool dst : {false, true}) {
        icu::UnicodeString u;
        tz->getDisplayName(dst, icu::TimeZone::SHORT, icu::Locale("en", "US"), u);
        std::string a = ToUtf8(u);
        // Only real abbreviations ("MST"), not offsets ("GMT-7").
        if (!a.empty() && a.find_first_of("+-0123456789") == std::string::npos) {
          out.insert(a);
          has_abbrev = true;
        }
      }
      if (has_abbrev) out.insert(id);
    }
  }
  list = std::make_shared<const std::vector<std::string>>(out.begin(), out.end());
  return list;
}

const std::vector<std::string>& HxMonthList() {
  static const std::vector<std::string> months = {"January", "February", "March",     "April",   "May",      "June",
                                                  "July",    "August",   "September", "October", "November", "December"};
  return months;
}

// Detached threads only warm the caches, and nothing waits for them. Calling the list functions
// later is correct whether or not these threads have finished.
void StartChoiceListBuilders() {
  std::thread([] { HxLanguageList(); }).detach();
  std::thread([] { HxTimeZoneList(); }).detach();
}

}  // namespace hx
