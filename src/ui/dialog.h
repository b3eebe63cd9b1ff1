// Dialogs: forms described in YAML (title, action, an ordered list of typed
// fields and buttons) that one generic template renders. A page loads a fresh
// copy by name, fills in values and placeholders and renders it; on a POST it
// loads it again, reads the form into it, asks which button was pressed,
// validates it and reads the values out.
//
// Every rendered dialog carries the session's anti-forgery token as a hidden
// field, and LoadFromForm refuses a form that does not bring it back.
//
// Thread safety: setupDialogs runs once at start-up; afterwards HxLoadDialog
// may be called from any thread. A Dialog belongs to the request that loaded
// it and is not shared.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/security.h"
#include "util/error.h"

namespace hx {
class User;
class Community;
class Conference;
}  // namespace hx

namespace hx::ui {

class HxContext;
struct PageResult;

struct DialogItemChoice {
  std::string Id;
  std::string Text;
  bool Default = false;
};

struct VRange {
  std::int64_t Low = -1;
  std::int64_t High = -1;
};

// The parsed value kept beside a field's text: a date's month, day and year
// (-1 where unset), a role of a role list, or an integer.
using DateNumbers = std::array<int, 3>;
using DialogAux = std::variant<std::monostate, DateNumbers, const Role*, std::int64_t>;

class DialogItem {
 public:
  std::string Type;
  std::string Name;
  std::string Caption;
  std::string Subcaption;
  bool Required = false;
  bool Disabled = false;
  int Size = 0;
  int MaxLength = 0;
  std::string Value;
  std::string Param;
  std::vector<DialogItemChoice> Choices;
  DialogAux AuxData;

  bool IsEmpty() const { return Value.empty(); }
  bool IsChecked() const { return Type == "checkbox" && !Value.empty(); }
  void SetChecked(bool flag);
  std::optional<std::string> ValPtr() const;
  void SetVal(std::optional<std::string> text);
  Result<std::int64_t> ValueInt() const;
  void SetInt(std::int64_t n);
  void SetLevel(SecurityLevel level);
  SecurityLevel GetLevel() const;
  VRange ValueRange() const;
  // The date at 00:00 in the server's time zone, for a date whose three
  // numbers are all set.
  std::optional<std::chrono::system_clock::time_point> AsDate() const;
  void SetDate(std::optional<std::chrono::system_clock::time_point> t);
  DateNumbers DateValues() const;

  // The field's validation (empty values of optional fields are not checked
  // by Dialog::Validate, which calls this).
  Result<void> Validate() const;
};

class Dialog {
 public:
  std::string Name;
  std::string FormName;
  std::string Options;
  std::string MenuSelector;
  std::string Title;
  std::string Subtitle;
  std::string Action;
  std::string Instructions;
  std::vector<DialogItem> Fields;

  // Parses a dialog document and applies the load-time defaults.
  static Result<Dialog> Parse(std::string_view yaml);

  // The field named `name` (the later one when two share a name), or nullptr.
  DialogItem* Field(std::string_view name);
  const DialogItem* Field(std::string_view name) const;
  std::map<std::string, std::string> Values() const;

  void SetTargetUser(const User& user);
  void SetCommunity(const Community& community);
  void SetConference(const Conference& conference, std::string_view alias);
  // The substitutions behind the three above, by value.
  void SubstituteUserName(std::string_view name);
  void SubstituteCommunity(std::string_view name, std::string_view alias);
  void SubstituteConference(std::string_view name, std::string_view alias);

  PageResult Render(HxContext& ctx);
  PageResult RenderError(HxContext& ctx, std::string_view message);
  PageResult RenderInfo(HxContext& ctx, std::string_view message);

  // Fills every field from the submitted form. Fails (EFORGERY) when the
  // form lacks the session's anti-forgery token; the fields are then empty.
  Result<void> LoadFromForm(HxContext& ctx);
  std::string WhichButton(HxContext& ctx) const;
  // The first validation error in field order.
  Result<void> Validate() const;

 private:
  void BuildFieldMap();
  std::map<std::string, size_t, std::less<>> field_map_;
};

// Opens the external dialog directory of the configuration, if any.
Result<void> setupDialogs();
// A fresh copy of dialog `name` (external directory first, then built-in).
Result<Dialog> HxLoadDialog(std::string_view name);

// The number of Unicode characters in UTF-8 text.
size_t Utf8Length(std::string_view s);

}  // namespace hx::ui
