// The web layer's accounts backend over the storage layer: users from the
// user cache, log-in tokens, communities by id or alias with the caller's
// membership, the IP-ban cache and the system globals.
//
// Thread safety: stateless; every call goes to the storage layer's
// thread-safe caches.
#pragma once

#include <memory>

#include "database/community.h"
#include "database/user.h"
#include "ui/accounts.h"
#include "ui/menus.h"

namespace hx {

class StorageAccounts : public ui::AccountsBackend {
 public:
  Result<ui::WebUserPtr> GetUser(const Context& ctx, std::int32_t uid) const override;
  Result<ui::WebUserPtr> GetAnonUser(const Context& ctx) const override;
  Result<ui::WebUserPtr> AuthenticateByToken(const Context& ctx, std::string_view token,
                                             std::string_view remote_ip) const override;
  Result<std::string> NewAuthToken(const Context& ctx, const ui::WebUser& user) const override;
  Result<ui::WebCommunityPtr> GetCommunity(const Context& ctx, std::string_view param) const override;
  Result<ui::Membership> GetMembership(const Context& ctx, const ui::WebCommunity& comm,
                                       const ui::WebUser& user) const override;
  bool CommunityPermission(const ui::WebCommunity& comm, std::string_view perm,
                           SecurityLevel level) const override;
  Result<std::string> TestIPBan(const Context& ctx, std::string_view address) const override;
  Result<std::any> GetGlobals(const Context& ctx) const override;
};

// Installs StorageAccounts as the web layer's backend, and the community
// menu source (each community's enabled services).
void InstallStorageAccounts();
Result<std::vector<ui::CommunityMenuEntry>> CommunityMenuEntries(const Context& ctx, const ui::WebCommunity& comm);

// The web layer's view of a storage user, and back. UserOf gives null for a
// view that does not carry a storage record.
ui::WebUserPtr WebUserOf(const UserPtr& user);
UserPtr UserOf(const ui::WebUser& user);
ui::WebCommunityPtr WebCommunityOf(const CommunityPtr& comm);
CommunityPtr CommunityOf(const ui::WebCommunity& comm);

}  // namespace hx
