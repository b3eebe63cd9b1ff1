/*
 * Keeps one process-wide accounts backend in a function-local static shared pointer, which starts
 * as the built-in anonymous-only backend and can be replaced by SetAccountsBackend. The built-in
 * backend knows only user id 1, the anonymous user. User lookups for other ids, token log-in,
 * token issue and community lookup all fail. Membership comes back empty, permissions are refused,
 * no address is banned and the globals are an empty std::any.
 */
#include "ui/accounts.h"

#include <atomic>

namespace hx::ui {

namespace {
std::shared_ptr<const AccountsBackend>& Slot() {
  static std::shared_ptr<const AccountsBackend> backend = std::make_shared<BuiltinAccounts>();
  return backend;
}
}  // namespace

// The reference points into the object the slot owns, so it stays valid only while that backend
// remains installed; replacing the backend drops the slot's ownership of the old one.
const AccountsBackend& Accounts() { return *Slot(); }
void SetAccountsBackend(std::shared_ptr<const AccountsBackend> backend) { Slot() = std::move(backend); }

Result<WebUserPtr> BuiltinAccounts::GetUser(const Context& ctx, std::int32_t uid) const {
  if (uid == 1) return GetAnonUser(ctx);
  return Fail("no such user");
}

Result<WebUserPtr> BuiltinAccounts::GetAnonUser(const Context&) const {
  // Built once on first call (C++ static initialisation runs once even with concurrent callers),
  // so every call returns the same shared user.
  static const WebUserPtr anon = [] {
    auto u = std::make_shared<WebUser>();
    u->uid = 1;
    u->name = "Anonymous_Coward";
    u->anon = true;
    u->verified = true;
    u->base_level = 100;
    return u;
  }();
  return anon;
}

Result<WebUserPtr> BuiltinAccounts::AuthenticateByToken(const Context&, std::string_view, std::string_view) const {
  return Fail("no such user");
}

Result<std::string> BuiltinAccounts::NewAuthToken(const Context&, const WebUser&) const {
  return Fail("login tokens are not available");
}

Result<WebCommunityPtr> BuiltinAccounts::GetCommunity(const Context&, std::string_view) const {
  return Fail("no such community");
}

Result<Membership> BuiltinAccounts::GetMembership(const Context&, const WebCommunity&, const WebUser&) const {
  // A default Membership: not a member, not locked, level 0.
  return Membership{};
}

bool BuiltinAccounts::CommunityPermission(const WebCommunity&, std::string_view, SecurityLevel) const {
  return false;
}

// An empty message means the address is not banned.
Result<std::string> BuiltinAccounts::TestIPBan(const Context&, std::string_view) const { return std::string(); }

Result<std::any> BuiltinAccounts::GetGlobals(const Context&) const { return std::any(); }

}  // namespace hx::ui
