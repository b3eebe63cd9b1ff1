/*
 * Loads form dialogs described in YAML, fills them from posted forms, renders them through page
 * templates and checks their values. HxLoadDialog reads a dialog from the external directory set
 * up by setupDialogs, or else from the built-in resources, which are cached. Dialog::Parse builds
 * the DialogItem fields, applies per-type defaults and indexes the fields by name. Render
 * normalises field values and publishes them as template variables. LoadFromForm refills the
 * fields from the request, after which WhichButton and Validate act on them. Each field keeps its
 * value as text in Value, and AuxData holds the parsed date numbers or the matched role that
 * validation relies on.
 */
#include "ui/dialog.h"

#include <arpa/inet.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "config/config.h"
#include "database/community.h"
#include "database/conference.h"
#include "database/user.h"
#include "email/address.h"
#include "errors.h"
#include "logging.h"
#include "platform/builtin.h"
#include "platform/http/middleware.h"
#include "ui/hxcontext.h"
#include "ui/middleware.h"
#include "ui/render_wrap.h"
#include "ui/templates.h"
#include "util/choices.h"
#include "util/localizer.h"
#include "util/root_dir.h"
#include "util/text.h"

namespace hx::ui {

namespace {

// Null until setupDialogs succeeds; HxLoadDialog only looks there when it is set.
std::shared_ptr<const RootDir>& ExternalDir() {
  static std::shared_ptr<const RootDir> dir;
  return dir;
}

// Accepts one optional leading '+' and the whole rest as a base-10 int64: "+42" gives 42, while
// "", "+", "4x" and out-of-range text fail. The error text is the one LoadFromForm copies into a
// date field's error marker.
Result<std::int64_t> ParseDecimal(std::string_view s) {
  std::int64_t v = 0;
  std::string_view t = s;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size())
    return Fail("strconv.Atoi: parsing \"{}\": invalid syntax", s);
  return v;
}

// Counts the digits of the magnitude without the sign, so -250 gives 3. The -(n+1)+1 form keeps
// the most negative int64 from overflowing.
int DigitCount(std::int64_t n) {
  std::uint64_t u = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  int d = 1;
  while (u >= 10) {
    u /= 10;
    ++d;
  }
  return d;
}

// Resumes after the inserted text, so a replacement that contains `from` is not replaced again; an
// empty `from` is ignored because it would match everywhere forever.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A month outside 1..12 yields 31 instead of failing; callers reject such months themselves.
  if (month < 1 || month > 12) return 31;
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Zero-padded YYYYMMDD: month 3, day 7, year 987 give "09870307". This text is what Validate
// compares a date field's Value against.
std::string DateText(int month, int day, int year) { return fmt::format("{:04d}{:02d}{:02d}", year, month, day); }

// The role of `list` with level `value` (0 when the text is not a number).
const Role* RoleFor(std::string_view list, std::string_view value) {
  // An unknown list name gives no role.
  const RoleList* rl = ::hx::HxRoleList(list);
  if (!rl) return nullptr;
  auto n = ParseDecimal(value);
  SecurityLevel level = 0;
  // A negative number or one above 0xFFFF also falls back to level 0.
  if (n && *n >= 0 && *n <= 0xFFFF) level = static_cast<SecurityLevel>(*n);
  return rl->FindForLevel(level);
}

// A missing, null, map or sequence node gives "" rather than throwing.
std::string Str(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  if (!v || v.IsNull() || !v.IsScalar()) return {};
  return v.as<std::string>();
}
bool Bool(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  // as<bool> and as<int> throw on a scalar of the wrong kind; Parse catches that as a parse
  // failure.
  return v && v.IsScalar() && v.as<bool>();
}
int Int(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  return v && v.IsScalar() ? v.as<int>() : 0;
}

// The map shape the templates read for each option: Value, Text and Selected.
tmpl::Value Option(std::string value, std::string text, bool selected) {
  return tmpl::Value(tmpl::Map{{"Value", tmpl::Value(std::move(value))},
                               {"Text", tmpl::Value(std::move(text))},
                               {"Selected", tmpl::Value(selected)}});
}

// The choices a selection field offers, its value selected.
tmpl::List SelectOptions(const DialogItem& f) {
  tmpl::List opts;
  // Selected by exact id match; Render has already replaced an unknown value with the default
  // choice.
  if (f.Type == "dropdown") {
    for (const auto& c : f.Choices) opts.push_back(Option(c.Id, c.Text, c.Id == f.Value));
  } else if (f.Type == "rolelist") {
    bool found = false;
    if (const RoleList* rl = ::hx::HxRoleList(f.Param)) {
      for (const Role* r : rl->Roles()) {
        const bool sel = r->LevelStr() == f.Value;
        found = found || sel;
        opts.push_back(Option(r->LevelStr(), std::string(r->Name()), sel));
      }
    }
    // A level outside the list stays what it is rather than being replaced
    // behind the user's back.
    if (!found && !f.Value.empty()) opts.push_back(Option(f.Value, fmt::format("current ({})", f.Value), true));
  } else if (f.Type == "countrylist") {
    // The unknown-country entry always comes first and is selected for "XX" or an empty value; if
    // the country list fails, it is the only option.
    opts.push_back(Option("XX", "\U0001F3F3\uFE0F (unknown)", f.Value == "XX" || f.Value.empty()));
    if (auto list = HxCountryList(""))
      for (const auto& c : *list) opts.push_back(Option(c.Code, c.Flag + " " + c.Name, c.Code == f.Value));
  } else if (f.Type == "localelist") {
    if (auto list = HxLanguageList())
      for (const auto& l : *list) opts.push_back(Option(l.Tag, l.Name, l.Tag == f.Value));
  } else if (f.Type == "tzlist") {
    if (auto list = HxTimeZoneList())
      for (const auto& z : *list) opts.push_back(Option(z, z, z == f.Value));
  }
  return opts;
}

// Each part starts with a "-1" placeholder that is selected when that part is unset (zero or
// less). Days always run 1..31 whatever the month, so a day that does not exist is caught only by
// validation.
tmpl::Value DateSelects(const DialogItem& f) {
  const DateNumbers d = f.DateValues();
  tmpl::List months, days, years;
  months.push_back(Option("-1", "---", d[0] <= 0));
  const auto& names = HxMonthList();
  for (int m = 1; m <= 12; ++m) {
    // Falls back to the number when the month list is short.
    std::string name = static_cast<size_t>(m) <= names.size() ? names[static_cast<size_t>(m - 1)] : std::to_string(m);
    months.push_back(Option(std::to_string(m), std::move(name), d[0] == m));
  }
  days.push_back(Option("-1", "---", d[1] <= 0));
  for (int day = 1; day <= 31; ++day) days.push_back(Option(std::to_string(day), std::to_string(day), d[1] == day));
  years.push_back(Option("-1", "---", d[2] <= 0));
  const int now_year = Localizer::Default().ToCivil(std::chrono::system_clock::now()).year;
  // Years come from the field's Param relative to the current year. A bad range is logged and
  // leaves only the placeholder year.
  if (auto range = MakeYearRange(f.Param, now_year)) {
    for (const auto& y : range->AsList())
      years.push_back(Option(std::to_string(y.AsInt()), std::to_string(y.AsInt()), d[2] == y.AsInt()));
  } else {
    log::Warn("date field {}: {}", f.Name, range.error());
  }
  return tmpl::Value(tmpl::Map{{"Month", tmpl::Value(std::move(months))},
                               {"Day", tmpl::Value(std::move(days))},
                               {"Year", tmpl::Value(std::move(years))}});
}

tmpl::Value FieldValue(const DialogItem& f) {
  tmpl::Map m{{"Type", tmpl::Value(f.Type)},
              {"Name", tmpl::Value(f.Name)},
              {"Caption", tmpl::Value(f.Caption)},
              {"Subcaption", tmpl::Value(f.Subcaption)},
              {"Required", tmpl::Value(f.Required)},
              {"Disabled", tmpl::Value(f.Disabled)},
              {"Size", tmpl::Value(f.Size)},
              {"MaxLength", tmpl::Value(f.MaxLength)},
              {"Value", tmpl::Value(f.Value)},
              {"Param", tmpl::Value(f.Param)},
              {"Checked", tmpl::Value(!f.Value.empty())}};
  if (f.Type == "dropdown" || f.Type == "rolelist" || f.Type == "countrylist" || f.Type == "localelist" ||
      f.Type == "tzlist")
    m.Set("Options", tmpl::Value(SelectOptions(f)));
  if (f.Type == "date") m.Set("Date", DateSelects(f));
  if (f.Type == "integer") {
    const VRange r = f.ValueRange();
    // An empty text when both ends are -1, which means no range was given; otherwise "low-high",
    // e.g. "0-100".
    m.Set("Range", tmpl::Value(r.Low == -1 && r.High == -1 ? std::string() : fmt::format("{}-{}", r.Low, r.High)));
  }
  return tmpl::Value(std::move(m));
}

// The message as the banner shows it: first letter capitalised, ending in a
// full stop.
std::string BannerText(std::string_view message) {
  std::string s = CapitalizeString(message);
  // "saved" becomes "Saved."; "Done!" is left as it is.
  if (!s.empty() && s.back() != '.' && s.back() != '!' && s.back() != '?') s.push_back('.');
  return s;
}

}  // namespace

// ---- fields -----------------------------------------------------------------

void DialogItem::SetChecked(bool flag) {
  // Ignored for every type but checkbox.
  if (Type == "checkbox") Value = flag ? "Y" : "";
}

std::optional<std::string> DialogItem::ValPtr() const {
  // An empty value and no value look the same to callers.
  if (Value.empty()) return std::nullopt;
  return Value;
}

void DialogItem::SetVal(std::optional<std::string> text) { Value = text ? std::move(*text) : std::string(); }

Result<std::int64_t> DialogItem::ValueInt() const { return ParseDecimal(Value); }

void DialogItem::SetInt(std::int64_t n) { Value = std::to_string(n); }

// For a role list, AuxData is set to the role found for this level, or cleared; Validate then
// fails a level that has no role.
void DialogItem::SetLevel(SecurityLevel level) {
  Value = std::to_string(level);
  if (Type == "rolelist") {
    const RoleList* rl = ::hx::HxRoleList(Param);
    const Role* r = rl ? rl->FindForLevel(level) : nullptr;
    if (r) AuxData = r;
    else AuxData = std::monostate{};
  }
}

SecurityLevel DialogItem::GetLevel() const {
  auto n = ParseDecimal(Value);
  // Unparsable, negative or above-0xFFFF text counts as level 0.
  if (!n || *n < 0 || *n > 0xFFFF) return 0;
  return static_cast<SecurityLevel>(*n);
}

VRange DialogItem::ValueRange() const {
  if (Type != "integer" || Param.empty()) return {};
  // The search starts at index 1 so that a leading minus belongs to the low bound: "-5-10" gives
  // {-5, 10}, while "10" has no dash and gives a default VRange.
  const size_t dash = Param.find('-', 1);
  if (dash == std::string::npos) return {};
  auto lo = ParseDecimal(std::string_view(Param).substr(0, dash));
  auto hi = ParseDecimal(std::string_view(Param).substr(dash + 1));
  if (!lo || !hi) return {};
  return {*lo, *hi};
}

DateNumbers DialogItem::DateValues() const {
  // Numbers stored by LoadFromForm or SetDate take precedence over the text.
  if (const auto* d = std::get_if<DateNumbers>(&AuxData)) return *d;
  // A value set as text ("YYYYMMDD") without its numbers.
  if (Type == "date" && Value.size() == 8 && Value[0] != '!') {
    auto y = ParseDecimal(std::string_view(Value).substr(0, 4));
    auto m = ParseDecimal(std::string_view(Value).substr(4, 2));
    auto d = ParseDecimal(std::string_view(Value).substr(6, 2));
    if (y && m && d) return {static_cast<int>(*m), static_cast<int>(*d), static_cast<int>(*y)};
  }
  return {-1, -1, -1};
}

std::optional<std::chrono::system_clock::time_point> DialogItem::AsDate() const {
  if (Type != "date") return std::nullopt;
  const DateNumbers d = DateValues();
  // Unset parts and days that do not exist, such as 30 in month 2, give no time.
  if (d[0] <= 0 || d[1] <= 0 || d[2] <= 0) return std::nullopt;
  if (d[0] > 12 || d[1] > DaysInMonth(d[0], d[2])) return std::nullopt;
  std::tm tm{};
  tm.tm_year = d[2] - 1900;
  tm.tm_mon = d[0] - 1;
  tm.tm_mday = d[1];
  // -1 lets mktime decide daylight saving for local midnight of that day.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

void DialogItem::SetDate(std::optional<std::chrono::system_clock::time_point> t) {
  if (Type != "date") return;
  // Clearing stores -1 numbers so the date selects show their placeholders.
  if (!t) {
    Value.clear();
    AuxData = DateNumbers{-1, -1, -1};
    return;
  }
  const std::time_t tt = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  // Uses the local calendar day. Value and AuxData are set together so that Validate's check that
  // they agree passes.
  localtime_r(&tt, &tm);
  const DateNumbers d{tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900};
  Value = DateText(d[0], d[1], d[2]);
  AuxData = d;
}

Result<void> DialogItem::Validate() const {
  auto text_rule = [&]() -> Result<void> {
    // Length is counted in UTF-8 characters, not bytes, and a negative MaxLength counts as 0.
    if (Required && Value.empty()) return Fail("value of field \"{}\" is required", Caption);
    if (Utf8Length(Value) > static_cast<size_t>(std::max(MaxLength, 0)))
      return Fail("value of field \"{}\" can be no longer than {} characters", Caption, MaxLength);
    return {};
  };
  if (Type == "text" || Type == "password") return text_rule();
  if (Type == "hxm_id") {
    if (auto r = text_rule(); !r) return r;
    if (!HxIsValidHexmoorID(Value)) return Fail("value of field \"{}\" is not a valid identifier", Caption);
    return {};
  }
  if (Type == "email") {
    if (auto r = text_rule(); !r) return r;
    if (auto a = email::ParseAddress(Value); !a) return std::unexpected(a.error());
    return {};
  }
  if (Type == "ipaddress") {
    if (auto r = text_rule(); !r) return r;
    // Only when Param contains "mask" is a prefix such as "/24" accepted: a slash followed by
    // digits alone.
    if (Param.find("mask") != std::string::npos && Value.size() > 1 && Value[0] == '/' &&
        Value.find_first_not_of("0123456789", 1) == std::string::npos)
      return {};
    // Large enough for an IPv6 address; the bytes themselves are discarded.
    unsigned char buf[16];
    if (inet_pton(AF_INET, Value.c_str(), buf) == 1 || inet_pton(AF_INET6, Value.c_str(), buf) == 1) return {};
    return Fail("value of field \"{}\" is not a valid IP address", Caption);
  }
  if (Type == "integer") {
    if (auto r = text_rule(); !r) return r;
    auto n = ParseDecimal(Value);
    if (!n) return Fail("value of field \"{}\" is not a valid integer", Caption);
    const VRange range = ValueRange();
    // Bounds apply only when Param gave a range.
    if (range.Low != -1 || range.High != -1) {
      if (*n < range.Low) return Fail("value of field \"{}\" cannot be less than {}", Caption, range.Low);
      if (*n > range.High) return Fail("value of field \"{}\" cannot be greater than {}", Caption, range.High);
    }
    return {};
  }
  if (Type == "rolelist") {
    // Depends on AuxData set by LoadFromForm, SetLevel or Render, not on the text in Value.
    const Role* const* r = std::get_if<const Role*>(&AuxData);
    if (!r || !*r) return Fail("invalid role level {} found in field \"{}\"", Value, Caption);
    return {};
  }
  if (Type == "countrylist") {
    if (Required && Value == "XX") return Fail("country field \"{}\" not set", Caption);
    return {};
  }
  if (Type == "date") {
    if (Value.empty()) return Fail("date value {} not set", Caption);
    // The '!' text is the reason LoadFromForm recorded for a bad or missing part.
    if (Value[0] == '!') return Fail("date value {} erroneous: {}", Caption, Value.substr(1));
    const DateNumbers* d = std::get_if<DateNumbers>(&AuxData);
    if (!d) return Fail("date value {} not set properly", Caption);
    if ((*d)[0] > 12 || (*d)[1] > 31 || (*d)[1] > DaysInMonth((*d)[0], (*d)[2]))
      return Fail("date value {} malformed", Caption);
    const std::string want = DateText((*d)[0], (*d)[1], (*d)[2]);
    // The text must equal the numbers re-rendered: {3, 7, 987} requires "09870307".
    if (want != Value) return Fail("date value {} should be {} but is {}", Caption, want, Value);
    return {};
  }
  // These types accept any value. Any type not listed here fails validation.
  if (Type == "checkbox" || Type == "dropdown" || Type == "localelist" || Type == "tzlist" || Type == "userphoto" ||
      Type == "communitylogo" || Type == "header" || Type == "hidden" || Type == "button")
    return {};
  return Fail("don't know how to validate field {} of type {}", Name, Type);
}

// ---- dialogs ----------------------------------------------------------------

Result<Dialog> Dialog::Parse(std::string_view yaml) {
  Dialog d;
  // yaml-cpp exceptions, both syntax errors and scalars of the wrong kind, become a failed Result.
  try {
    YAML::Node doc = YAML::Load(std::string(yaml));
    if (!doc.IsMap()) return Fail("dialog document is not a map");
    d.Name = Str(doc, "name");
    d.FormName = Str(doc, "formName");
    if (const YAML::Node o = doc["options"]; o && o.IsSequence()) {
      // options may be a list of words, joined with spaces, or one string; Render searches it for
      // "suppresslogin".
      for (const auto& w : o) d.Options += (d.Options.empty() ? "" : " ") + w.as<std::string>();
    } else {
      d.Options = Str(doc, "options");
    }
    d.MenuSelector = Str(doc, "menuSelector");
    d.Title = Str(doc, "title");
    d.Subtitle = Str(doc, "subtitle");
    d.Action = Str(doc, "action");
    d.Instructions = Str(doc, "instructions");
    if (const YAML::Node fields = doc["fields"]; fields && fields.IsSequence()) {
      for (const auto& n : fields) {
        DialogItem f;
        f.Type = Str(n, "type");
        f.Name = Str(n, "name");
        f.Caption = Str(n, "caption");
        f.Subcaption = Str(n, "subcaption");
        f.Required = Bool(n, "required");
        f.Disabled = Bool(n, "disabled");
        f.Size = Int(n, "size");
        f.MaxLength = Int(n, "maxlength");
        f.Value = Str(n, "value");
        f.Param = Str(n, "param");
        if (const YAML::Node ch = n["choices"]; ch && ch.IsSequence()) {
          for (const auto& c : ch) f.Choices.push_back({Str(c, "id"), Str(c, "text"), Bool(c, "default")});
        }
        d.Fields.push_back(std::move(f));
      }
    }
  } catch (const YAML::Exception& e) {
    return Fail("{}", e.what());
  }
  // "nochange" tells Render to leave the left menu alone.
  if (d.MenuSelector.empty()) d.MenuSelector = "nochange";
  for (auto& f : d.Fields) {
    if (f.Type == "button" && f.Param.empty()) {
      f.Param = "blue";
    } else if (f.Type == "date" && f.Param.empty()) {
      f.Param = "year:-100";
    } else if (f.Type == "integer" && f.Size == 0) {
      const VRange r = f.ValueRange();
      if (r.Low != -1 || r.High != -1) {
        // Without a size, an integer field is sized from its range: "0-9999" gives 4 for both Size
        // and MaxLength.
        f.Size = std::max(DigitCount(r.Low), DigitCount(r.High));
        f.MaxLength = f.Size;
      }
    } else if (f.Type == "ipaddress") {
      // Address fields always get these sizes, replacing any given in the document.
      f.Size = 15;
      f.MaxLength = 39;
    } else if (f.Type == "dropdown" && f.Choices.empty()) {
      // One dropdown without choices fails the whole dialog.
      return Fail("dropdown field {} in dialog {} has no choices", f.Name, d.Name);
    }
  }
  // Must run after Fields is final, because the map holds indices into it.
  d.BuildFieldMap();
  return d;
}

void Dialog::BuildFieldMap() {
  // If two fields share a name, the later index wins.
  field_map_.clear();
  for (size_t i = 0; i < Fields.size(); ++i) field_map_[Fields[i].Name] = i;
}

DialogItem* Dialog::Field(std::string_view name) {
  auto it = field_map_.find(name);
  // The pointer stays valid only until Fields is resized; any change to Fields needs BuildFieldMap
  // again.
  return it == field_map_.end() ? nullptr : &Fields[it->second];
}

const DialogItem* Dialog::Field(std::string_view name) const {
  auto it = field_map_.find(name);
  return it == field_map_.end() ? nullptr : &Fields[it->second];
}

std::map<std::string, std::string> Dialog::Values() const {
  std::map<std::string, std::string> out;
  // If names repeat, the later field's value wins.
  for (const auto& f : Fields) out[f.Name] = f.Value;
  return out;
}

void Dialog::SubstituteUserName(std::string_view name) {
  ReplaceAll(Title, "[USERNAME]", name);
  ReplaceAll(Subtitle, "[USERNAME]", name);
  ReplaceAll(Action, "[USERNAME]", name);
  for (auto& f : Fields)
    if (f.Type == "userphoto" || f.Type == "communitylogo") ReplaceAll(f.Param, "[USERNAME]", name);
}

void Dialog::SubstituteCommunity(std::string_view name, std::string_view alias) {
  ReplaceAll(Title, "[CNAME]", name);
  ReplaceAll(Subtitle, "[CNAME]", name);
  // The alias, not the name, goes into [CID].
  ReplaceAll(Action, "[CID]", alias);
  for (auto& f : Fields)
    if (f.Type == "userphoto" || f.Type == "communitylogo") ReplaceAll(f.Param, "[CID]", alias);
}

void Dialog::SubstituteConference(std::string_view name, std::string_view alias) {
  ReplaceAll(Title, "[CONFNAME]", name);
  ReplaceAll(Subtitle, "[CONFNAME]", name);
  ReplaceAll(Action, "[CONFID]", alias);
}

void Dialog::SetTargetUser(const User& user) { SubstituteUserName(user.Username()); }
void Dialog::SetCommunity(const Community& community) { SubstituteCommunity(community.Name(), community.Alias()); }
void Dialog::SetConference(const Conference& conference, std::string_view alias) {
  SubstituteConference(conference.Name(), alias);
}

// Each field is normalised before it is shown. A dropdown value that is not among its choices
// becomes the first default choice, or "" if there is none. Passwords are always blanked, so they
// are never sent back. A role list without a matched role is resolved. Empty locale and time-zone
// fields take the configured defaults.
PageResult Dialog::Render(HxContext& ctx) {
  const auto& cfg = GlobalConfig();
  for (auto& f : Fields) {
    if (f.Type == "dropdown") {
      bool known = false;
      for (const auto& c : f.Choices) known = known || (!f.Value.empty() && c.Id == f.Value);
      if (!known) {
        f.Value.clear();
        for (const auto& c : f.Choices)
          if (c.Default) {
            f.Value = c.Id;
            break;
          }
      }
    } else if (f.Type == "password") {
      f.Value.clear();
    } else if (f.Type == "rolelist") {
      const Role* const* have = std::get_if<const Role*>(&f.AuxData);
      if (!have || !*have) {
        const RoleList* rl = ::hx::HxRoleList(f.Param);
        const Role* def = rl ? rl->Default() : nullptr;
        // Only an empty value takes the default; a value that was submitted is resolved below.
        if (f.Value.empty() && def) {
          // Nothing chosen yet: start from the list's default.
          f.Value = def->LevelStr();
          f.AuxData = def;
        } else if (const Role* r = RoleFor(f.Param, f.Value)) {
          f.Value = r->LevelStr();
          f.AuxData = r;
        }
        // A level the list does not know is kept as it is and offered as
        // the current choice, never silently replaced.
      }
    } else if (f.Type == "localelist" && f.Value.empty()) {
      f.Value = cfg.defaults.language;
    } else if (f.Type == "tzlist" && f.Value.empty()) {
      f.Value = cfg.defaults.time_zone;
    }
  }
  if (MenuSelector != "nochange") ctx.SetLeftMenu(MenuSelector);

  bool required = false;
  tmpl::List hidden, fields, buttons;
  // The anti-forgery token is always the first hidden field; LoadFromForm rejects a form without a
  // valid one.
  hidden.emplace_back(tmpl::Map{{"Name", tmpl::Value(std::string(http::kAntiForgeryParam))},
                                {"Value", tmpl::Value(ctx.CsrfToken())}});
  for (const auto& f : Fields) {
    required = required || f.Required;
    if (f.Type == "hidden") {
      hidden.emplace_back(tmpl::Map{{"Name", tmpl::Value(f.Name)}, {"Value", tmpl::Value(f.Value)}});
    } else if (f.Type == "button") {
      buttons.push_back(FieldValue(f));
    } else {
      fields.push_back(FieldValue(f));
    }
  }
  auto& vars = ctx.VarMap();
  vars.Set("__required", tmpl::Value(required));
  vars.Set("__dialog", tmpl::Value(tmpl::Map{{"Name", tmpl::Value(Name)},
                                             {"FormName", tmpl::Value(FormName)},
                                             {"Title", tmpl::Value(Title)},
                                             {"Subtitle", tmpl::Value(Subtitle)},
                                             {"Action", tmpl::Value(Action)},
                                             {"Instructions", tmpl::Value::Safe(Instructions)},
                                             {"Hidden", tmpl::Value(std::move(hidden))},
                                             {"Fields", tmpl::Value(std::move(fields))},
                                             {"Buttons", tmpl::Value(std::move(buttons))}}));
  ctx.SetFrameTitle(Title);
  if (Options.find("suppresslogin") != std::string::npos) ctx.SetScratch("frame_suppressLogin", true);
  return PageResult::Framed("dialog");
}

PageResult Dialog::RenderError(HxContext& ctx, std::string_view message) {
  // The banner is set before Render, so the fields are shown as LoadFromForm left them.
  ctx.VarMap().Set("__errorMessage", tmpl::Value(BannerText(message)));
  return Render(ctx);
}

PageResult Dialog::RenderInfo(HxContext& ctx, std::string_view message) {
  ctx.VarMap().Set("__infoMessage", tmpl::Value(BannerText(message)));
  return Render(ctx);
}

Result<void> Dialog::LoadFromForm(HxContext& ctx) {
  // Every field is emptied before the token check, so a rejected form leaves the dialog with no
  // submitted data.
  for (auto& f : Fields) {
    f.Value.clear();
    f.AuxData = std::monostate{};
  }
  if (!HasValidAntiForgeryToken(ctx.Request())) return std::unexpected(EFORGERY);
  for (auto& f : Fields) {
    // Buttons get no value; WhichButton reads the request directly.
    if (f.Type == "button" || f.Type == "header") continue;
    if (f.Type == "date") {
      static constexpr const char* kParts[] = {"month", "day", "year"};
      DateNumbers d{};
      for (int i = 0; i < 3; ++i) {
        // A date arrives as three form fields, <name>_month, <name>_day and <name>_year, and each
        // must parse to a number from -1 to 99999.
        auto n = ParseDecimal(ctx.FormField(f.Name + "_" + kParts[i]));
        if (n && *n >= -1 && *n <= 99999) {
          d[static_cast<size_t>(i)] = static_cast<int>(*n);
        } else {
          d[static_cast<size_t>(i)] = -1;
          // Only the first bad part is recorded, as a '!' message, e.g. a year of "abc" gives
          // "!undefined year <name>: " followed by the parse error.
          if (f.Value.empty()) {
            const std::string why = n ? fmt::format("strconv.Atoi: parsing \"{}\": value out of range", *n)
                                      : n.error().What();
            f.Value = fmt::format("!undefined {} {}: {}", kParts[i], f.Name, why);
          }
        }
      }
      // Zero counts as unset. A date that is partly filled and not required keeps an empty Value,
      // so Dialog::Validate skips it.
      if (d[0] > 0 && d[1] > 0 && d[2] > 0) {
        f.Value = DateText(d[0], d[1], d[2]);
      } else if (f.Value.empty() && f.Required) {
        // The first missing part is named: "!month not set <name>".
        for (int i = 0; i < 3; ++i)
          if (d[static_cast<size_t>(i)] <= 0) {
            f.Value = fmt::format("!{} not set {}", kParts[i], f.Name);
            break;
          }
      }
      // The numbers are stored even when they are incomplete, so the selects show what was chosen.
      f.AuxData = d;
    } else if (f.Type == "rolelist") {
      f.Value = ctx.FormField(f.Name);
      if (!f.Param.empty()) {
        // AuxData stays empty when no role matches, and Validate then rejects the field.
        if (const Role* r = RoleFor(f.Param, f.Value)) f.AuxData = r;
      }
    } else if (f.Type == "userphoto" || f.Type == "communitylogo") {
      // The photo or logo content is read from <name>_data.
      f.Value = ctx.FormField(f.Name + "_data");
    } else {
      f.Value = ctx.FormField(f.Name);
    }
  }
  return {};
}

std::string Dialog::WhichButton(HxContext& ctx) const {
  // Returns the first button, in field order, that the form includes, or "" if there is none.
  for (const auto& f : Fields)
    if (f.Type == "button" && ctx.FormFieldIsSet(f.Name)) return f.Name;
  return {};
}

Result<void> Dialog::Validate() const {
  for (const auto& f : Fields) {
    // Empty fields that are not required are not checked; the first failure ends the check.
    if (f.Value.empty() && !f.Required) continue;
    if (auto r = f.Validate(); !r) return r;
  }
  return {};
}

// ---- loading ----------------------------------------------------------------

Result<void> setupDialogs() {
  // Cleared first so that a failed setup leaves no external directory in use.
  ExternalDir().reset();
  const auto& cfg = GlobalConfig();
  const std::string& key = cfg.resources.dialog_template_dir;
  auto dir = OpenOptionalConfiguredDir(cfg.ExPath(key), "resource");
  if (!dir) return Wrapf(dir.error(), "dialog directory");
  ExternalDir() = *dir;
  return {};
}

Result<Dialog> HxLoadDialog(std::string_view name) {
  const std::string file = std::string(name) + ".yaml";
  // The external directory takes precedence and is not cached, so changed files are picked up on
  // the next load.
  if (const auto& ext = ExternalDir()) {
    auto f = ext->ReadFile(file);
    if (f) {
      auto d = Dialog::Parse(f->data);
      if (!d) return Wrapf(d.error(), "dialog {}", name);
      return d;
    }
    // A missing file (404) falls back to the built-ins; any other read error is returned.
    if (f.error().http_status() != 404) return std::unexpected(f.error());
  }
  // Built-in dialogs never change: each is parsed once and copied per use.
  static std::mutex mu;
  static std::map<std::string, Dialog, std::less<>> parsed;
  {
    std::lock_guard lock(mu);
    // A copy of the cached dialog is returned, so callers can substitute into it and fill it
    // freely.
    if (auto it = parsed.find(name); it != parsed.end()) return it->second;
  }
  auto data = builtin::Find("ui/dialogs/" + file);
  if (!data) return Fail("open dialogs/{}: file does not exist", file);
  // Parsing happens outside the lock, so two threads may parse the same dialog; emplace keeps the
  // first copy stored.
  auto d = Dialog::Parse(*data);
  if (!d) return Wrapf(d.error(), "dialog {}", name);
  std::lock_guard lock(mu);
  parsed.emplace(std::string(name), *d);
  return d;
}

size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    // Counts one character for each DecodeUtf8 call, which must move i forward for the loop to
    // end.
    DecodeUtf8(s, i);
    ++n;
  }
  return n;
}

}  // namespace hx::ui
