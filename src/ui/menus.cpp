/*
 * Keeps YAML-defined menus in a table keyed by id, builds and caches menus per community, and
 * exposes both to templates. SetupMenus fills the table from the built-in file and then an
 * optional external file whose ids replace built-in ones, and creates the community LRU cache.
 * HxBuildCommunityMenu takes entries from the source set by SetCommunityMenuSource, orders them
 * and caches the result by cid until HxForgetCommunityMenu drops it. Each item points back at its
 * menu, set by Relink once its Items vector stops growing, and Show uses that menu's PermSet to
 * choose the user's level.
 */
#include "ui/menus.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "config/config.h"
#include "database/security.h"
#include "logging.h"
#include "platform/builtin.h"
#include "platform/cache/lru_cache.h"
#include "ui/hxcontext.h"
#include "ui/templates.h"

namespace hx::ui {

namespace {

// Transparent comparison lets string_view ids be looked up without building a string; the table
// has no lock, and only SetupMenus writes it.
std::map<std::string, MenuPtr, std::less<>>& Table() {
  static std::map<std::string, MenuPtr, std::less<>> table;
  return table;
}

// One mutex guards both the cache and the source; cache stays null until SetupMenus or the first
// build creates it.
struct CommunityMenus {
  std::mutex mu;
  std::unique_ptr<LruCache<std::int32_t, MenuPtr>> cache;
  CommunityMenuSource source;
};
CommunityMenus& Cm() {
  static CommunityMenus cm;
  return cm;
}

// The search resumes after the inserted text, so a replacement containing the pattern cannot loop;
// "[CID]/x" with "ab" gives "ab/x".
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A missing or non-scalar key yields an empty string; in Bool, text that is not a YAML boolean
// throws, and the parsers below catch it.
std::string Str(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  return v && v.IsScalar() ? v.as<std::string>() : std::string();
}
bool Bool(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  return v && v.IsScalar() && v.as<bool>();
}

// Must run after the last push_back, because growing Items can move the items, and a copied menu
// needs pointers to itself rather than to its source.
void Relink(MenuDefinition& m) {
  for (auto& it : m.Items) it.Menu = &m;
}

// Builds a new menu from src with placeholders filled: [CNAME] in the subtitle by the name, [CID]
// in links by the alias, and [CONFID] only when a conference alias is given.
std::shared_ptr<MenuDefinition> Filter(const MenuDefinition& src, std::string_view name, std::string_view alias,
                                       std::optional<std::string_view> conf) {
  auto m = std::make_shared<MenuDefinition>();
  m->ID = src.ID;
  m->Title = src.Title;
  m->Subtitle = ReplaceAll(src.Subtitle, "[CNAME]", name);
  m->PermSet = src.PermSet;
  m->Warning = src.Warning;
  m->Tag = src.Tag;
  for (const auto& it : src.Items) {
    MenuItem n;
    n.Text = it.Text;
    n.Link = ReplaceAll(it.Link, "[CID]", alias);
    if (conf) n.Link = ReplaceAll(n.Link, "[CONFID]", *conf);
    n.Disabled = it.Disabled;
    n.Hazard = it.Hazard;
    n.Permission = it.Permission;
    n.Ifdef = it.Ifdef;
    m->Items.push_back(std::move(n));
  }
  Relink(*m);
  return m;
}

}  // namespace

// An empty permission always shows; otherwise the level comes from the user's base level, the
// effective community level, or the "NotInList" role level, chosen by the menu's PermSet.
bool MenuItem::Show(HxContext& ctx) const {
  if (Permission.empty()) return true;
  const std::string perm_set = Menu ? Menu->PermSet : std::string();
  SecurityLevel level;
  if (perm_set == "user") level = ctx.CurrentUser()->base_level;
  else if (perm_set == "community") level = ctx.EffectiveLevel();
  else level = RoleLevel("NotInList");
  // A decimal permission is a minimum level: "50" shows the item at level 50 or above; more than
  // six digits hides it and keeps stol within range.
  if (AllDigits(Permission)) {
    if (Permission.size() > 6) return false;
    return static_cast<long>(level) >= std::stol(Permission);
  }
  // A named permission is tested against the current community, hidden when there is none; any
  // PermSet other than "user" or "community" hides it.
  if (perm_set == "community") {
    auto comm = ctx.CurrentCommunity();
    return comm && Accounts().CommunityPermission(*comm, Permission, level);
  }
  if (perm_set == "user") return HxTestPermission(Permission, level);
  return false;
}

std::shared_ptr<MenuDefinition> MenuDefinition::FilterCommunity(std::string_view name, std::string_view alias) const {
  return Filter(*this, name, alias, std::nullopt);
}

std::shared_ptr<MenuDefinition> MenuDefinition::FilterConference(std::string_view name, std::string_view alias,
                                                                 std::string_view conf_alias) const {
  return Filter(*this, name, alias, conf_alias);
}

// A YAML error anywhere fails the whole parse, so no partial list is returned; a missing or
// non-list "menudefs" fails too.
Result<std::vector<std::shared_ptr<MenuDefinition>>> ParseMenuDefinitions(std::string_view yaml) {
  std::vector<std::shared_ptr<MenuDefinition>> out;
  try {
    YAML::Node doc = YAML::Load(std::string(yaml));
    YAML::Node defs = doc["menudefs"];
    if (!defs || !defs.IsSequence()) return Fail("no menudefs list");
    for (const auto& d : defs) {
      auto m = std::make_shared<MenuDefinition>();
      m->ID = Str(d, "id");
      m->Title = Str(d, "title");
      m->Subtitle = Str(d, "subtitle");
      m->PermSet = Str(d, "permSet");
      m->Warning = Str(d, "warning");
      if (const YAML::Node items = d["items"]; items && items.IsSequence()) {
        for (const auto& i : items) {
          MenuItem it;
          it.Text = Str(i, "text");
          it.Link = Str(i, "link");
          it.Image = Str(i, "image");
          it.Disabled = Bool(i, "disabled");
          it.Hazard = Bool(i, "hazard");
          it.Permission = Str(i, "permission");
          it.Ifdef = Str(i, "ifdef");
          m->Items.push_back(std::move(it));
        }
      }
      Relink(*m);
      out.push_back(std::move(m));
    }
  } catch (const YAML::Exception& e) {
    return Fail("{}", e.what());
  }
  return out;
}

// The returned pointer shares ownership, so a menu handed out stays valid even if SetupMenus later
// clears the table.
MenuPtr HxMenu(std::string_view id) {
  auto& t = Table();
  auto it = t.find(id);
  return it == t.end() ? nullptr : it->second;
}

void SetCommunityMenuSource(CommunityMenuSource src) {
  std::lock_guard lk(Cm().mu);
  Cm().source = std::move(src);
}

// The lock is held through the source call and the build, so a second request for the same cid
// waits and then finds the cached menu.
Result<MenuPtr> HxBuildCommunityMenu(const Context& ctx, const WebCommunity& comm) {
  auto& cm = Cm();
  std::lock_guard lk(cm.mu);
  // If SetupMenus has not created the cache yet, a 100-entry one is made here.
  if (!cm.cache) cm.cache = std::make_unique<LruCache<std::int32_t, MenuPtr>>(100);
  if (auto hit = cm.cache->Get(comm.cid)) return *hit;
  std::vector<CommunityMenuEntry> entries;
  // With no source the menu has no items, and that empty menu is cached as well.
  if (cm.source) {
    auto r = cm.source(ctx, comm);
    if (!r) return std::unexpected(r.error());
    entries = std::move(*r);
  }
  // stable_sort keeps the source's order among entries with equal sequence numbers.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
  auto m = std::make_shared<MenuDefinition>();
  m->ID = "community";
  m->PermSet = "community";
  m->Tag = "community";
  m->Title = comm.name;
  for (auto& e : entries) {
    MenuItem it;
    it.Text = e.title;
    it.Link = ReplaceAll(e.link, "[CID]", comm.alias);
    it.Permission = e.permission;
    m->Items.push_back(std::move(it));
  }
  Relink(*m);
  MenuPtr built = m;
  // Later calls for this cid return this same object until it is forgotten or evicted.
  cm.cache->Put(comm.cid, built);
  return built;
}

void HxForgetCommunityMenu(std::int32_t cid) {
  auto& cm = Cm();
  std::lock_guard lk(cm.mu);
  if (cm.cache) cm.cache->Remove(cid);
}

// The built-in file must load and parse or setup fails; problems with the external file are only
// logged.
Result<void> SetupMenus() {
  auto text = builtin::Find("ui/menus.yaml");
  if (!text) return Fail("built-in menu definitions are missing");
  auto defs = ParseMenuDefinitions(*text);
  if (!defs) return Wrapf(defs.error(), "built-in menu definitions");
  auto& t = Table();
  t.clear();
  for (auto& m : *defs) {
    m->Tag.clear();
    t[m->ID] = m;
  }
  {
    auto& cm = Cm();
    std::lock_guard lk(cm.mu);
    // Replaces any cache made earlier, dropping menus already built; its size comes from
    // configuration, and creating it can fail.
    auto cache = LruCache<std::int32_t, MenuPtr>::New(GlobalConfig().tuning.caches.menus);
    if (!cache) return Wrapf(cache.error(), "community menu cache");
    cm.cache = std::move(*cache);
  }
  const std::string ext = GlobalConfig().ExPath(GlobalConfig().resources.external_menu_definitions);
  if (!ext.empty()) {
    std::ifstream in(ext, std::ios::binary);
    if (!in) {
      log::Err("cannot read external menu definition file {}, ignored ({})", ext, "open failed");
    } else {
      std::stringstream ss;
      ss << in.rdbuf();
      auto more = ParseMenuDefinitions(ss.str());
      if (!more) {
        log::Err("cannot parse external menu definition file {}, ignored ({})", ext, more.error());
      } else {
        // An external definition whose id is already present replaces the built-in menu whole.
        for (auto& m : *more) t[m->ID] = m;
      }
    }
  }
  return {};
}

// ---- template view ----------------------------------------------------------

namespace {

// item_ points into menu_'s Items vector; holding menu_ keeps that vector, and so item_, valid for
// this object's lifetime.
class MenuItemObject final : public tmpl::Object {
 public:
  MenuItemObject(MenuPtr menu, const MenuItem* item) : menu_(std::move(menu)), item_(item) {}
  std::string TypeName() const override { return "MenuItem"; }
  std::optional<tmpl::Value> GetAttr(std::string_view n) const override {
    if (n == "Text") return tmpl::Value(item_->Text);
    if (n == "Link") return tmpl::Value(item_->Link);
    if (n == "Image") return tmpl::Value(item_->Image);
    if (n == "Disabled") return tmpl::Value(item_->Disabled);
    if (n == "Hazard") return tmpl::Value(item_->Hazard);
    if (n == "Ifdef") return tmpl::Value(item_->Ifdef);
    if (n == "Permission") return tmpl::Value(item_->Permission);
    return std::nullopt;
  }
  Result<tmpl::Value> CallMethod(std::string_view n, const tmpl::Args& args) const override {
    if (n == "Show") {
      // Show needs the request's HxContext, recovered from the first positional argument; without
      // it the template call fails.
      HxContext* c = args.size() ? ContextFromValue(args.positional[0]) : nullptr;
      if (!c) return Fail("Show needs the request context");
      return tmpl::Value(item_->Show(*c));
    }
    return Object::CallMethod(n, args);
  }

 private:
  MenuPtr menu_;  // keeps the item alive
  const MenuItem* item_;
};

class MenuObject final : public tmpl::Object {
 public:
  // Item objects are made once per wrapper, and each holds a shared pointer to the menu.
  explicit MenuObject(MenuPtr m) : m_(std::move(m)) {
    tmpl::List items;
    for (const auto& it : m_->Items) items.emplace_back(std::make_shared<MenuItemObject>(m_, &it));
    items_ = tmpl::Value(std::move(items));
  }
  std::string TypeName() const override { return "MenuDefinition"; }
  std::optional<tmpl::Value> GetAttr(std::string_view n) const override {
    if (n == "ID") return tmpl::Value(m_->ID);
    if (n == "Title") return tmpl::Value(m_->Title);
    if (n == "Subtitle") return tmpl::Value(m_->Subtitle);
    if (n == "PermSet") return tmpl::Value(m_->PermSet);
    if (n == "Warning") return tmpl::Value(m_->Warning);
    if (n == "Tag") return tmpl::Value(m_->Tag);
    if (n == "Items") return items_;
    return std::nullopt;
  }

 private:
  MenuPtr m_;
  tmpl::Value items_;
};

}  // namespace

// A null menu becomes an empty template value.
tmpl::Value MenuValue(MenuPtr menu) {
  if (!menu) return tmpl::Value();
  return tmpl::Value(std::make_shared<MenuObject>(std::move(menu)));
}

}  // namespace hx::ui
