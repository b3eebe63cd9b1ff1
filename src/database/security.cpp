/*
 * Loads security definitions from a YAML document built into the program. Scope indexes become
 * 16-bit level bands, and role value expressions become levels within them. The result indexes
 * roles by name and by level, along with named defaults, role lists and permission thresholds.
 * Parse builds one Data block that is never changed afterwards. Install publishes it once through
 * an atomic pointer under a mutex, and a shared_ptr keeps it alive for the life of the process.
 * Security() installs it on first use; the Hx* lookups log and return null, false or 0 for unknown
 * names, while RoleLevel and DefaultRoleLevel panic.
 */
#include "database/security.h"

#include <atomic>
#include <charconv>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <yaml-cpp/yaml.h>

#include "logging.h"
#include "platform/builtin.h"

namespace hx {
namespace {

// The transparent hash, together with std::equal_to<>, lets find() take a string_view without
// building a std::string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class T>
using NameMap = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

class BuiltinRole final : public Role {
 public:
  BuiltinRole(std::string id, std::string name, SecurityLevel level)
      : id_(std::move(id)), name_(std::move(name)), level_(level), level_str_(std::to_string(level)) {}
  std::string_view ID() const override { return id_; }
  std::string_view Name() const override { return name_; }
  SecurityLevel Level() const override { return level_; }
  std::string LevelStr() const override { return level_str_; }

 private:
  std::string id_, name_;
  SecurityLevel level_;
  std::string level_str_;
};

class BuiltinRoleList final : public RoleList {
 public:
  BuiltinRoleList(const Role* def, std::vector<const Role*> roles) : default_(def), roles_(std::move(roles)) {}
  const std::vector<const Role*>& Roles() const override { return roles_; }
  const Role* Default() const override { return default_; }
  // Scans in list order and returns the first role with exactly this level, or nullptr.
  const Role* FindForLevel(SecurityLevel level) const override {
    for (const Role* r : roles_)
      if (r->Level() == level) return r;
    return nullptr;
  }

 private:
  const Role* default_;
  std::vector<const Role*> roles_;
};

// The returned pointer points into the map and stays valid while the map lives.
template <class T>
const T* Lookup(const NameMap<T>& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

// The whole string must be a uint32 in plain digits; an empty string, a sign, trailing characters
// ("12a") or overflow all fail.
Result<std::uint32_t> ParseDecimal(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return Fail("invalid number \"{}\"", s);
  return v;
}

// A missing or null key gives an empty string; a non-scalar value makes as<> throw a YAML
// exception, which Parse turns into an error.
std::string Text(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  if (!v || v.IsNull()) return {};
  return v.as<std::string>();
}

}  // namespace

struct SecurityDefinitions::Data {
  NameMap<ScopeBands> scopes;
  // A deque does not relocate existing elements on emplace_back, and every other index holds raw
  // pointers into it.
  std::deque<BuiltinRole> roles;  // stable addresses
  NameMap<const Role*> roles_by_name;
  // try_emplace keeps the first role defined at each level.
  std::unordered_map<SecurityLevel, const Role*> roles_by_level;
  NameMap<const Role*> defaults;
  NameMap<BuiltinRoleList> lists;
  NameMap<SecurityLevel> permissions;
};

SecurityDefinitions::SecurityDefinitions(std::unique_ptr<Data> d) : d_(std::move(d)) {}
SecurityDefinitions::~SecurityDefinitions() = default;

// Index i yields a low band 2000*i..2000*i+1999 and a high band 63000-2000*i..64999-2000*i; index
// 3 gives 6000..7999 and 57000..58999, and index 15 gives 30000..31999 and 33000..34999.
Result<ScopeBands> BandsForScope(int index) {
  if (index < 0 || index > 15) return Fail("scope index {} out of range", index);
  auto i = static_cast<SecurityLevel>(index);
  return ScopeBands{static_cast<SecurityLevel>(2000 * i), static_cast<SecurityLevel>(2000 * i + 1999),
                    static_cast<SecurityLevel>(63000 - 2000 * i),
                    static_cast<SecurityLevel>(64999 - 2000 * i)};
}

// Named ends return the band bounds. L+n and H+n add n to the band's minimum and mask the sum to
// 16 bits, so with index 3, L+10 gives 6010. A plain decimal must be at most 65535.
Result<SecurityLevel> EvalLevelExpression(std::string_view expr, const ScopeBands& b) {
  if (expr == "LMAX") return b.low_max;
  if (expr == "LMIN") return b.low_min;
  if (expr == "HMAX") return b.high_max;
  if (expr == "HMIN") return b.high_min;
  if (expr.starts_with("L+") || expr.starts_with("H+")) {
    auto n = ParseDecimal(expr.substr(2));
    if (!n) return Wrapf(n.error(), "bad level expression \"{}\"", expr);
    std::uint32_t base = expr[0] == 'L' ? b.low_min : b.high_min;
    return static_cast<SecurityLevel>((base + *n) & 0xFFFFu);
  }
  auto n = ParseDecimal(expr);
  if (!n || *n > 0xFFFFu) return Fail("bad level expression \"{}\"", expr);
  return static_cast<SecurityLevel>(*n);
}

// Sections are read in a fixed order, each resolving names against the earlier ones. A repeated
// scope, role, default, list or permission name replaces the earlier entry, except that
// roles_by_level keeps the first. Any YAML parse or conversion error becomes a Fail.
Result<std::shared_ptr<const SecurityDefinitions>> SecurityDefinitions::Parse(std::string_view yaml) {
  auto d = std::make_unique<Data>();
  try {
    YAML::Node doc = YAML::Load(std::string(yaml));
    if (!doc.IsMap()) return Fail("security definitions: not a mapping");

    for (const auto& s : doc["scopes"]) {
      auto bands = BandsForScope(s["index"].as<int>());
      if (!bands) return Wrapf(bands.error(), "scope {}", Text(s, "name"));
      d->scopes[Text(s, "name")] = *bands;
    }
    for (const auto& r : doc["roles"]) {
      std::string name = Text(r, "name"), scope = Text(r, "scope");
      const ScopeBands* bands = Lookup(d->scopes, scope);
      if (!bands) return Fail("role {}: unknown scope \"{}\"", name, scope);
      auto level = EvalLevelExpression(Text(r, "value"), *bands);
      if (!level) return Wrapf(level.error(), "role {}", name);
      const Role* role = &d->roles.emplace_back(name, Text(r, "display"), *level);
      d->roles_by_name[name] = role;
      d->roles_by_level.try_emplace(*level, role);
    }
    // Only roles already read from the roles section resolve.
    auto resolve = [&](const std::string& what, const std::string& role) -> Result<const Role*> {
      if (auto* r = Lookup(d->roles_by_name, role)) return *r;
      return Fail("{}: unknown role \"{}\"", what, role);
    };
    for (const auto& def : doc["defaults"]) {
      auto r = resolve("default " + Text(def, "name"), Text(def, "role"));
      if (!r) return std::unexpected(r.error());
      d->defaults[Text(def, "name")] = *r;
    }
    for (const auto& l : doc["lists"]) {
      std::string name = Text(l, "name");
      const Role* def = nullptr;
      // A list without a default has a null Default().
      if (std::string dn = Text(l, "default"); !dn.empty()) {
        auto r = resolve("list " + name, dn);
        if (!r) return std::unexpected(r.error());
        def = *r;
      }
      std::vector<const Role*> roles;
      for (const auto& rn : l["roles"]) {
        auto r = resolve("list " + name, rn.as<std::string>());
        if (!r) return std::unexpected(r.error());
        roles.push_back(*r);
      }
      d->lists.insert_or_assign(name, BuiltinRoleList(def, std::move(roles)));
    }
    for (const auto& p : doc["permissions"]) {
      auto r = resolve("permission " + Text(p, "name"), Text(p, "role"));
      if (!r) return std::unexpected(r.error());
      // The permission stores the role's level as parsed, not the role itself.
      d->permissions[Text(p, "name")] = (*r)->Level();
    }
  } catch (const YAML::Exception& e) {
    return Fail("security definitions: {}", e.what());
  }
  return std::make_shared<const SecurityDefinitions>(std::move(d));
}

const Role* SecurityDefinitions::FindRole(std::string_view name) const {
  auto* r = Lookup(d_->roles_by_name, name);
  return r ? *r : nullptr;
}
const Role* SecurityDefinitions::FindDefault(std::string_view name) const {
  auto* r = Lookup(d_->defaults, name);
  return r ? *r : nullptr;
}
const RoleList* SecurityDefinitions::FindList(std::string_view name) const {
  return Lookup(d_->lists, name);
}
std::optional<SecurityLevel> SecurityDefinitions::FindPermission(std::string_view name) const {
  auto* p = Lookup(d_->permissions, name);
  return p ? std::optional<SecurityLevel>(*p) : std::nullopt;
}
const Role* SecurityDefinitions::RoleForLevel(SecurityLevel level) const {
  auto it = d_->roles_by_level.find(level);
  return it == d_->roles_by_level.end() ? nullptr : it->second;
}

namespace {

constexpr std::string_view kBuiltinPath = "database/security.yaml";

std::atomic<const SecurityDefinitions*> g_security{nullptr};
std::mutex g_setup_mu;
std::shared_ptr<const SecurityDefinitions> g_keep;  // owns what g_security points at

// Double-checked under the mutex, so concurrent first callers parse only once. The release store
// pairs with the acquire loads, so readers see fully built definitions. The pointer is never
// replaced afterwards, so references from Security() stay valid.
Result<void> Install() {
  std::lock_guard lock(g_setup_mu);
  if (g_security.load(std::memory_order_acquire)) return {};
  auto text = builtin::Find(kBuiltinPath);
  if (!text) return Fail("built-in {} is missing", kBuiltinPath);
  auto defs = SecurityDefinitions::Parse(*text);
  if (!defs) return Wrapf(defs.error(), "loading {}", kBuiltinPath);
  g_keep = *defs;
  g_security.store(g_keep.get(), std::memory_order_release);
  return {};
}

}  // namespace

Result<void> SetupSecurity() { return Install(); }

const SecurityDefinitions& Security() {
  const SecurityDefinitions* s = g_security.load(std::memory_order_acquire);
  if (!s) {
    // A failed install is fatal; after a successful one the pointer is set and read again.
    if (auto r = Install(); !r) log::Panic("security definitions: {}", r.error());
    s = g_security.load(std::memory_order_acquire);
  }
  return *s;
}

const Role* HxRole(std::string_view name) {
  const Role* r = Security().FindRole(name);
  // An unknown name is logged and null is returned, so callers must check the result.
  if (!r) log::Err("HxRole('{}') - role not found!", name);
  return r;
}

const Role* HxDefaultRole(std::string_view name) {
  const Role* r = Security().FindDefault(name);
  if (!r) log::Err("HxDefaultRole('{}') - default role not found!", name);
  return r;
}

const RoleList* HxRoleList(std::string_view name) {
  const RoleList* l = Security().FindList(name);
  if (!l) log::Err("HxRoleList('{}') - role list not found!", name);
  return l;
}

bool HxTestPermission(std::string_view name, SecurityLevel level) {
  auto p = Security().FindPermission(name);
  if (!p) {
    log::Err("HxTestPermission('{}') - permission not found!", name);
    return false;
  }
  // Access is granted when the level reaches the threshold; an unknown permission denies.
  return level >= *p;
}

SecurityLevel HxPermissionLevel(std::string_view name) {
  auto p = Security().FindPermission(name);
  if (!p) {
    log::Err("HxPermissionLevel('{}') - permission not found!", name);
    // An unknown permission gives level 0.
    return 0;
  }
  return *p;
}

SecurityLevel RoleLevel(std::string_view role_name) {
  const Role* r = Security().FindRole(role_name);
  // These names are required to exist, so a missing one panics rather than returning null.
  if (!r) log::Panic("built-in role {} is not defined", role_name);
  return r->Level();
}

SecurityLevel DefaultRoleLevel(std::string_view default_name) {
  const Role* r = Security().FindDefault(default_name);
  if (!r) log::Panic("built-in default role {} is not defined", default_name);
  return r->Level();
}

}  // namespace hx
