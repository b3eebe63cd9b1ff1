// What the web layer needs from the account, community and ban storage:
// loading the session's user, the anonymous user, log-in by cookie token,
// finding a community and the user's membership in it, the IP-ban test and
// the system globals. The storage layer installs its implementation at
// start-up (SetAccountsBackend); until then, and in a server without it,
// the built-in backend serves an anonymous-only site: no accounts, no
// communities, no bans.
//
// The web layer keeps its own small view of a user and a community; each
// view also carries the storage layer's record (`record`) so that pages can
// reach the full object.
//
// Thread safety: the backend is installed once before requests are served
// and must itself be safe to call from any number of request threads.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "database/security.h"
#include "util/context.h"
#include "util/error.h"

namespace hx::ui {

struct WebUser {
  std::int32_t uid = -1;
  std::string name;
  SecurityLevel base_level = 0;
  bool anon = true;
  bool verified = true;  // e-mail address confirmed
  std::any record;       // the storage layer's user record
};
using WebUserPtr = std::shared_ptr<const WebUser>;

struct WebCommunity {
  std::int32_t cid = -1;
  std::string alias, name;
  std::any record;
};
using WebCommunityPtr = std::shared_ptr<const WebCommunity>;

struct Membership {
  bool member = false;
  bool locked = false;
  SecurityLevel level = 0;
};

class AccountsBackend {
 public:
  virtual ~AccountsBackend() = default;
  virtual Result<WebUserPtr> GetUser(const Context& ctx, std::int32_t uid) const = 0;
  virtual Result<WebUserPtr> GetAnonUser(const Context& ctx) const = 0;
  // Checks a login-cookie value; fails for an unknown, anonymous or locked
  // user and a token that does not match.
  virtual Result<WebUserPtr> AuthenticateByToken(const Context& ctx, std::string_view token,
                                                 std::string_view remote_ip) const = 0;
  // Stores a fresh login token for the user and returns the cookie value.
  virtual Result<std::string> NewAuthToken(const Context& ctx, const WebUser& user) const = 0;
  // A text of digits names a community by id, anything else by alias.
  virtual Result<WebCommunityPtr> GetCommunity(const Context& ctx, std::string_view param) const = 0;
  virtual Result<Membership> GetMembership(const Context& ctx, const WebCommunity& comm,
                                           const WebUser& user) const = 0;
  // Whether a permission of the community is granted at `level`.
  virtual bool CommunityPermission(const WebCommunity& comm, std::string_view perm,
                                   SecurityLevel level) const = 0;
  // The ban message for an address, or "".
  virtual Result<std::string> TestIPBan(const Context& ctx, std::string_view address) const = 0;
  // The system globals record (held by the context for the request).
  virtual Result<std::any> GetGlobals(const Context& ctx) const = 0;
};

// The anonymous-only backend.
class BuiltinAccounts : public AccountsBackend {
 public:
  Result<WebUserPtr> GetUser(const Context& ctx, std::int32_t uid) const override;
  Result<WebUserPtr> GetAnonUser(const Context& ctx) const override;
  Result<WebUserPtr> AuthenticateByToken(const Context& ctx, std::string_view token,
                                         std::string_view remote_ip) const override;
  Result<std::string> NewAuthToken(const Context& ctx, const WebUser& user) const override;
  Result<WebCommunityPtr> GetCommunity(const Context& ctx, std::string_view param) const override;
  Result<Membership> GetMembership(const Context& ctx, const WebCommunity& comm,
                                   const WebUser& user) const override;
  bool CommunityPermission(const WebCommunity& comm, std::string_view perm, SecurityLevel level) const override;
  Result<std::string> TestIPBan(const Context& ctx, std::string_view address) const override;
  Result<std::any> GetGlobals(const Context& ctx) const override;
};

// The installed backend (the built-in one until SetAccountsBackend).
const AccountsBackend& Accounts();
void SetAccountsBackend(std::shared_ptr<const AccountsBackend> backend);

}  // namespace hx::ui
