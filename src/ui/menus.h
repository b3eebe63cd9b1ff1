// Menus: lists of links defined in YAML (the frame's left menus, the
// administration menu pages) and the per-community menu built from the
// community's services, with the permission test that decides which items
// a user sees. The community menus are kept in a small cache, dropped for a
// community whenever its name, alias, levels or services change.
//
// Thread safety: the definition table is built at start-up and read-only
// afterwards; the community menu cache has its own lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/template/value.h"
#include "ui/accounts.h"
#include "util/context.h"
#include "util/error.h"

namespace hx::ui {

class HxContext;
struct MenuDefinition;

struct MenuItem {
  std::string Text, Link, Image;
  bool Disabled = false;
  bool Hazard = false;
  std::string Permission;  // a permission name or a decimal level
  std::string Ifdef;
  const MenuDefinition* Menu = nullptr;

  // Whether the current user may see the item.
  bool Show(HxContext& ctx) const;
};

struct MenuDefinition {
  std::string ID, Title, Subtitle, PermSet, Warning, Tag;
  std::vector<MenuItem> Items;

  std::shared_ptr<MenuDefinition> FilterCommunity(std::string_view name, std::string_view alias) const;
  std::shared_ptr<MenuDefinition> FilterConference(std::string_view name, std::string_view alias,
                                                   std::string_view conf_alias) const;
};
using MenuPtr = std::shared_ptr<const MenuDefinition>;

// Parses a menu file ("menudefs": [...]); items refer to their menus.
Result<std::vector<std::shared_ptr<MenuDefinition>>> ParseMenuDefinitions(std::string_view yaml);

// The menu with that id, or nullptr.
MenuPtr HxMenu(std::string_view id);

// One entry of a community's menu, from its enabled services.
struct CommunityMenuEntry {
  int sequence = 0;
  std::string title, link;  // link with "[CID]" still in it
  std::string permission;   // name, decimal level, or ""
};
// Where community menu entries come from (the services of the storage
// layer); default: none.
using CommunityMenuSource =
    std::function<Result<std::vector<CommunityMenuEntry>>(const Context&, const WebCommunity&)>;
void SetCommunityMenuSource(CommunityMenuSource src);

// The community's menu: cached, else built from its services.
Result<MenuPtr> HxBuildCommunityMenu(const Context& ctx, const WebCommunity& comm);
// Drops the cached menu of a community (after a change to its name, alias,
// levels or services).
void HxForgetCommunityMenu(std::int32_t cid);

// Loads the built-in menus and the external file, and creates the cache.
Result<void> SetupMenus();

// A menu as templates see it: attributes ID, Title, Subtitle, PermSet,
// Warning, Tag, Items; items have Text, Link, Image, Disabled, Hazard, Ifdef
// and the method Show(ctx).
tmpl::Value MenuValue(MenuPtr menu);

}  // namespace hx::ui
