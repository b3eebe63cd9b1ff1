// Choice lists for forms: countries, languages, time zones and months. Each
// list is built once (on first use, or in the background at start-up) under
// its own lock, then shared read-only for the life of the process.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace hx {

struct Country {
  std::string Code;  // ISO 3166-1 alpha-2
  std::string Name;  // English name
  std::string Flag;  // the flag emoji
};

struct Language {
  std::string Tag;   // canonical BCP 47 tag, e.g. "en-US"
  std::string Name;  // English display name
};

// Sorted by name; the country with code `prioritize` first. Built by the
// first call: later calls return that list whatever they pass.
std::shared_ptr<const std::vector<Country>> HxCountryList(const std::string& prioritize);
std::shared_ptr<const std::vector<Language>> HxLanguageList();
std::shared_ptr<const std::vector<std::string>> HxTimeZoneList();
const std::vector<std::string>& HxMonthList();
// The name of `lang` written in `in_lang` when there is data for it, else in English.
std::string HxLanguageInLanguage(const std::string& lang, const std::string& in_lang);

// Builds the language and time-zone lists on background threads so the first
// form does not wait for them.
void StartChoiceListBuilders();

}  // namespace hx
