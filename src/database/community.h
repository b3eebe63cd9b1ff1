// Communities: the Community record and its cache, lookup by identifier,
// alias and URL parameter, creation, profile changes, category, flags and
// numbered properties, touching, deletion, and membership (the member test
// with its cache, joining and leaving with the service hooks, automatic
// joins, member counts and the paged member list).
//
// One Community object per identifier lives in a two-queue cache and is
// shared by every request; fields are read through accessors under the
// record's shared lock and changed under its write lock only after the
// database write or commit succeeded. Member answers are cached per
// (community, user); a change of membership drops the cached answer after
// its commit, so the cache never holds an answer older than the table.
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "database/security.h"
#include "platform/mysql/client.h"
#include "util/context.h"
#include "util/error.h"
#include "util/option_set.h"

namespace hx {

class ContactInfo;
class User;
class WorkerPool;

inline constexpr ErrorTag kErrNoCommunity{"no such community"};
Error ErrNoCommunity();

inline constexpr int kCommunityFlagPicInPost = 0;

struct CommunityData {
  std::int32_t Id = 0;
  mysql::Time CreateDate{};
  std::optional<mysql::Time> LastAccess, LastUpdate;
  SecurityLevel ReadLevel = 0, WriteLevel = 0, CreateLevel = 0, DeleteLevel = 0, JoinLevel = 0;
  std::int32_t ContactId = -1;
  std::optional<std::int32_t> HostUid;
  std::int32_t CategoryId = 0;
  bool HideFromDirectory = false, HideFromSearch = false, MembersOnly = true, IsAdmin = false;
  std::int16_t InitFeature = 0;
  std::string Name;
  std::optional<std::string> Language, Synopsis, Rules, JoinKey;
  std::string Alias;

  bool IsPublic() const { return !JoinKey || JoinKey->empty(); }
};

struct Membership {
  bool member = false;
  bool locked = false;
  SecurityLevel level = 0;
};

struct MemberPage {
  std::vector<std::shared_ptr<User>> users;
  std::int64_t total = 0;
};

class Community {
 public:
  explicit Community(CommunityData d) : id_(d.Id), d_(std::move(d)) {}

  std::int32_t Id() const { return id_; }
  CommunityData Data() const;
  std::string Name() const;
  std::string Alias() const;
  bool IsAdmin() const;

  // The five community permissions answer from this community's own levels;
  // every other name goes to the global permissions.
  bool TestPermission(std::string_view name, SecurityLevel level) const;
  SecurityLevel PermissionLevel(std::string_view name) const;

  Result<std::shared_ptr<hx::ContactInfo>> ContactInfo(const Context& ctx) const;  // nullptr: none
  Result<std::shared_ptr<User>> Host(const Context& ctx) const;                 // nullptr: none
  // The language as a tag; none when absent, an error when it does not parse.
  Result<std::optional<std::string>> LanguageTag() const;
  Result<std::vector<std::string>> GetMemberEMailAddrs(const Context& ctx) const;

  Result<hx::Membership> Membership(const Context& ctx, const User& user) const;
  // Level 0 removes the membership. `actor` and `ip` go to the audit record.
  Result<void> SetMembership(const Context& ctx, User& user, SecurityLevel level, bool locked, std::int32_t actor,
                             std::string_view ip);
  std::int64_t MemberCount(const Context& ctx, bool include_hidden) const;
  // field: 0 user name, 1 description, 2 given name, 3 family name (-1: no
  // search); oper: 0 starts with, 1 contains, 2 regular expression.
  Result<MemberPage> ListMembers(const Context& ctx, int field, int oper, std::string_view term, int offset,
                                 int max, bool show_hidden) const;

  struct Profile {
    std::string name, alias;
    std::optional<std::string> synopsis, rules, language, join_key;
    bool members_only = true, hide_directory = false, hide_search = false;
    SecurityLevel read_level = 0, write_level = 0, create_level = 0, delete_level = 0, join_level = 0;
  };
  Result<void> SetProfileData(const Context& ctx, const Profile& p, std::int32_t actor, std::string_view ip);
  Result<void> SetCategory(const Context& ctx, std::int32_t catid, std::int32_t actor, std::string_view ip);
  Result<void> SetContactID(const Context& ctx, std::int32_t cid);
  Result<OptionSet> Flags(const Context& ctx);
  Result<void> SaveFlags(const Context& ctx, const OptionSet& flags);

  Result<void> Touch(const Context& ctx);
  Result<void> TouchUpdate(const Context& ctx);
  Result<void> TouchUpdateTx(const Context& ctx, mysql::Tx& tx);

  Result<void> Delete(const Context& ctx, std::int32_t actor, std::string_view ip, WorkerPool* pool);

 private:
  const std::int32_t id_;
  mutable std::shared_mutex mu_;
  CommunityData d_;
  std::optional<OptionSet> flags_;
};

using CommunityPtr = std::shared_ptr<Community>;

Result<CommunityPtr> HxGetCommunity(const Context& ctx, std::int32_t id);
Result<CommunityPtr> HxGetCommunityTx(const Context& ctx, mysql::Tx& tx, std::int32_t id);
Result<CommunityPtr> HxGetCommunityByAlias(const Context& ctx, std::string_view alias);
Result<CommunityPtr> HxGetCommunityByAliasTx(const Context& ctx, mysql::Tx& tx, std::string_view alias);
// An all-digit text names a community by number when one has it, else by alias.
Result<CommunityPtr> HxGetCommunityFromParam(const Context& ctx, std::string_view text);
Result<std::vector<CommunityPtr>> HxGetCommunitiesForUser(const Context& ctx, std::int32_t uid);
struct CommunityPage {
  std::vector<CommunityPtr> communities;
  std::int64_t total = 0;
};
Result<CommunityPage> HxGetCommunitiesForCategory(const Context& ctx, std::int32_t catid, int offset, int max,
                                                  bool show_all);
Result<SecurityLevel> HxGetCommunityAccessLevel(const Context& ctx, std::int32_t uid, std::int32_t commid);

Result<CommunityPtr> HxCreateCommunity(const Context& ctx, std::string_view name, std::string_view alias,
                                       std::int32_t host_uid, std::optional<std::string> language,
                                       std::optional<std::string> synopsis, std::optional<std::string> rules,
                                       std::optional<std::string> joinkey, bool hide_directory, bool hide_search,
                                       std::string_view ip);
Result<void> HxAutoJoinCommunities(const Context& ctx, const User& user);

Result<std::optional<std::string>> HxGetCommunityProperty(const Context& ctx, std::int32_t cid, std::int32_t ndx);
Result<void> HxSetCommunityProperty(const Context& ctx, std::int32_t cid, std::int32_t ndx,
                                    std::optional<std::string> value);

// Cache management (start-up and tests).
Result<void> SetupCommunityCaches(long long communities, long long members, long long props);
void ResetCommunityCachesForTesting();
// The cached member answer, if any (tests compare it with the table).
std::optional<Membership> CachedMembershipForTesting(std::int32_t commid, std::int32_t uid);

}  // namespace hx
