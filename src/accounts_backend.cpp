/*
 * Adapts storage-layer users and communities to the web layer's views and back. WebUserOf and
 * WebCommunityOf copy a few fields and keep the storage pointer in the view's std::any record,
 * which UserOf and CommunityOf read back. StorageAccounts passes each call to the Hx storage
 * functions, returns their errors unchanged and wraps results as views; when a view carries no
 * record, it refetches by id. CommunityMenuEntries turns a community's services into menu entries,
 * and InstallStorageAccounts registers both with the web layer.
 */
#include "accounts_backend.h"

#include "database/globals.h"
#include "database/ipban.h"
#include "database/services.h"
#include "ui/menus.h"

namespace hx {

ui::WebUserPtr WebUserOf(const UserPtr& user) {
  auto w = std::make_shared<ui::WebUser>();
  w->uid = user->Uid();
  w->name = user->Username();
  w->base_level = user->BaseLevel();
  w->anon = user->IsAnon();
  // An anonymous account counts as verified without consulting VerifyEMail.
  w->verified = user->IsAnon() || user->VerifyEMail();
  // Keeping the storage pointer lets UserOf return the same record later without another lookup.
  w->record = user;
  return w;
}

UserPtr UserOf(const ui::WebUser& user) {
  // A pointer any_cast gives null instead of throwing when the record is empty or holds another
  // type, so a view built elsewhere yields null.
  if (const auto* p = std::any_cast<UserPtr>(&user.record)) return *p;
  return nullptr;
}

ui::WebCommunityPtr WebCommunityOf(const CommunityPtr& comm) {
  auto w = std::make_shared<ui::WebCommunity>();
  w->cid = comm->Id();
  w->alias = comm->Alias();
  w->name = comm->Name();
  w->record = comm;
  return w;
}

CommunityPtr CommunityOf(const ui::WebCommunity& comm) {
  if (const auto* p = std::any_cast<CommunityPtr>(&comm.record)) return *p;
  return nullptr;
}

Result<ui::WebUserPtr> StorageAccounts::GetUser(const Context& ctx, std::int32_t uid) const {
  auto u = HxGetUser(ctx, uid);
  if (!u) return std::unexpected(u.error());
  return WebUserOf(*u);
}

Result<ui::WebUserPtr> StorageAccounts::GetAnonUser(const Context& ctx) const {
  auto u = HxGetAnonUser(ctx);
  if (!u) return std::unexpected(u.error());
  return WebUserOf(*u);
}

Result<ui::WebUserPtr> StorageAccounts::AuthenticateByToken(const Context& ctx, std::string_view token,
                                                            std::string_view remote_ip) const {
  auto u = HxAuthenticateUserByToken(ctx, token, remote_ip);
  if (!u) return std::unexpected(u.error());
  return WebUserOf(*u);
}

Result<std::string> StorageAccounts::NewAuthToken(const Context& ctx, const ui::WebUser& user) const {
  UserPtr u = UserOf(user);
  // A view without a storage record is resolved by uid; a failed lookup becomes this result's
  // error.
  if (!u) {
    auto got = HxGetUser(ctx, user.uid);
    if (!got) return std::unexpected(got.error());
    u = *got;
  }
  return u->NewAuthToken(ctx);
}

Result<ui::WebCommunityPtr> StorageAccounts::GetCommunity(const Context& ctx, std::string_view param) const {
  auto c = HxGetCommunityFromParam(ctx, param);
  if (!c) return std::unexpected(c.error());
  return WebCommunityOf(*c);
}

Result<ui::Membership> StorageAccounts::GetMembership(const Context& ctx, const ui::WebCommunity& comm,
                                                      const ui::WebUser& user) const {
  CommunityPtr c = CommunityOf(comm);
  if (!c) {
    auto got = HxGetCommunity(ctx, comm.cid);
    if (!got) return std::unexpected(got.error());
    c = *got;
  }
  UserPtr u = UserOf(user);
  if (!u) {
    auto got = HxGetUser(ctx, user.uid);
    if (!got) return std::unexpected(got.error());
    u = *got;
  }
  auto m = c->Membership(ctx, *u);
  if (!m) return std::unexpected(m.error());
  return ui::Membership{m->member, m->locked, m->level};
}

bool StorageAccounts::CommunityPermission(const ui::WebCommunity& comm, std::string_view perm,
                                          SecurityLevel level) const {
  // Without a storage record, the system-wide permission test is used instead of the community's
  // own.
  if (CommunityPtr c = CommunityOf(comm)) return c->TestPermission(perm, level);
  return HxTestPermission(perm, level);
}

Result<std::string> StorageAccounts::TestIPBan(const Context& ctx, std::string_view address) const {
  return HxTestIPBan(ctx, address);
}

Result<std::any> StorageAccounts::GetGlobals(const Context& ctx) const {
  auto g = HxGlobals(ctx);
  if (!g) return std::unexpected(g.error());
  // The globals are boxed in std::any, and community.cpp's GlobalsOf unboxes them as
  // std::shared_ptr<Globals>.
  return std::any(*g);
}

Result<std::vector<ui::CommunityMenuEntry>> CommunityMenuEntries(const Context& ctx, const ui::WebCommunity& comm) {
  CommunityPtr c = CommunityOf(comm);
  if (!c) {
    auto got = HxGetCommunity(ctx, comm.cid);
    if (!got) return std::unexpected(got.error());
    c = *got;
  }
  auto services = HxGetCommunityServices(ctx, c->Id());
  if (!services) return std::unexpected(services.error());
  std::vector<ui::CommunityMenuEntry> out;
  for (const ServiceDef* s : **services) {
    ui::CommunityMenuEntry e;
    e.sequence = s->LinkSequence;
    e.title = s->Title;
    e.link = s->Link;
    // An empty RequireRole means no role, and a null result from HxRole is treated the same way.
    const Role* role = s->RequireRole.empty() ? nullptr : HxRole(s->RequireRole);
    // With both a permission and a role, the text is the higher of the community's level for that
    // permission and the role's level, as a decimal number. With only a permission, it is the
    // permission's name. With only a role, it is the role's LevelStr. With neither, it stays at
    // its default.
    if (!s->RequirePermission.empty() && role)
      e.permission = std::to_string(std::max(c->PermissionLevel(s->RequirePermission), role->Level()));
    else if (!s->RequirePermission.empty())
      e.permission = s->RequirePermission;
    else if (role)
      e.permission = role->LevelStr();
    out.push_back(std::move(e));
  }
  return out;
}

void InstallStorageAccounts() {
  ui::SetAccountsBackend(std::make_shared<StorageAccounts>());
  ui::SetCommunityMenuSource(CommunityMenuEntries);
}

}  // namespace hx
