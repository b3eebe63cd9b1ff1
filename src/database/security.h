// Security levels, roles, role lists and named permissions. Every access
// decision compares the acting user's level in a place with the level the
// place or a permission demands: granted when the user's is at least as high.
//
// The definitions come from the built-in document database/security.yaml,
// loaded by SetupSecurity() at start-up and read-only afterwards, so every
// lookup here is lock-free and safe from any thread. Returned Role and
// RoleList pointers stay valid for the life of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace hx {

using SecurityLevel = std::uint16_t;

class Role {
 public:
  virtual ~Role() = default;
  virtual std::string_view ID() const = 0;    // "Community.Host"
  virtual std::string_view Name() const = 0;  // "Community Host"
  virtual SecurityLevel Level() const = 0;
  virtual std::string LevelStr() const = 0;   // the level in decimal
};

class RoleList {
 public:
  virtual ~RoleList() = default;
  virtual const std::vector<const Role*>& Roles() const = 0;  // in list order
  virtual const Role* Default() const = 0;                    // or nullptr
  // The first role of the list whose level is exactly `level`, or nullptr.
  virtual const Role* FindForLevel(SecurityLevel level) const = 0;
};

// The parsed definitions. Immutable once built.
class SecurityDefinitions {
 public:
  // Parses and resolves a definitions document; a parse failure, a bad level
  // expression or a reference to an unknown scope or role is an error.
  static Result<std::shared_ptr<const SecurityDefinitions>> Parse(std::string_view yaml);

  const Role* FindRole(std::string_view name) const;
  const Role* FindDefault(std::string_view name) const;
  const RoleList* FindList(std::string_view name) const;
  std::optional<SecurityLevel> FindPermission(std::string_view name) const;
  // The first role defined with exactly this level, or nullptr.
  const Role* RoleForLevel(SecurityLevel level) const;

  struct Data;
  explicit SecurityDefinitions(std::unique_ptr<Data> d);
  ~SecurityDefinitions();

 private:
  std::unique_ptr<Data> d_;
};

// The bands of scope `index` (0 to 15): low = 2000 i .. 2000 i + 1999,
// high = 63000 - 2000 i .. 64999 - 2000 i.
struct ScopeBands {
  SecurityLevel low_min, low_max, high_min, high_max;
};
Result<ScopeBands> BandsForScope(int index);
// Evaluates "LMIN", "LMAX", "HMIN", "HMAX", "L+n", "H+n" or a plain decimal
// level against the bands; sums wrap to 16 bits.
Result<SecurityLevel> EvalLevelExpression(std::string_view expr, const ScopeBands& bands);

// Loads the built-in definitions and makes them the process-wide ones.
// Called once at start-up; an error here must stop the server.
Result<void> SetupSecurity();
// The process-wide definitions (loaded on first use if SetupSecurity has not
// run; a broken built-in document then panics).
const SecurityDefinitions& Security();

// Lookups on the process-wide definitions. An unknown name logs an error line
// and yields nullptr / false / 0.
const Role* HxRole(std::string_view name);
const Role* HxDefaultRole(std::string_view name);
const RoleList* HxRoleList(std::string_view name);
bool HxTestPermission(std::string_view name, SecurityLevel level);
SecurityLevel HxPermissionLevel(std::string_view name);

// Level of a role or default that must exist in the built-in definitions
// (panics otherwise: a programming error).
SecurityLevel RoleLevel(std::string_view role_name);
SecurityLevel DefaultRoleLevel(std::string_view default_name);

}  // namespace hx
