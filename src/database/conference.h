// Conferences: the Conference record and its caches, lookup by id, by alias
// within a community and by post, a community's conference list, aliases,
// hosts and members, per-user settings (default pseudonym, last read, last
// post), unread counts and marking everything read, custom HTML blocks,
// numbered properties and flags, editing, creation and deletion with the
// background purge of everything a deleted conference held.
//
// One Conference object per id lives in a two-queue cache and is shared by
// every request. Its fields are read through accessors under the record's
// shared lock and changed under its write lock, only after the database write
// or the commit succeeded. Cache misses, creation and deletion are serialised
// by one global mutex; the property cache and the alias map have their own
// locks. All functions are thread-safe; a mysql::Tx passed in belongs to the
// calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/security.h"
#include "platform/mysql/client.h"
#include "util/context.h"
#include "util/error.h"
#include "util/option_set.h"

namespace hx {

class WorkerPool;

inline constexpr ErrorTag kErrNoConference{"no such conference"};
Error ErrNoConference();

// Bits of the conference flags (property 0).
inline constexpr int kConferenceFlagPicInPost = 0;
inline constexpr int kConferenceFlagBugAttach = 1;

// The few facts about a user that conference data needs: the id, and whether
// it is the anonymous account (whose settings are never stored).
struct UserKey {
  std::int32_t uid = 0;
  bool anon = false;
};

struct ConferenceData {
  std::int32_t ConfId = 0;
  mysql::Time CreateDate{};
  std::optional<mysql::Time> LastUpdate;
  SecurityLevel ReadLevel = 0, PostLevel = 0, CreateLevel = 0, HideLevel = 0, NukeLevel = 0,
                ChangeLevel = 0, DeleteLevel = 0;
  std::int16_t TopTopic = 0;
  std::string Name;
  std::optional<std::string> Description, IconUrl, Color;
};

struct ConferenceSummary {
  std::int32_t ConfId = 0;
  std::string Name;
  std::string Alias;
  std::optional<mysql::Time> LastUpdate;
  std::vector<std::string> Hosts;  // user names
  std::string Description;
  std::int16_t Sequence = 0;
  bool Hidden = false;
};

struct ConferenceSettings {
  std::int32_t ConfId = 0;
  std::int32_t Uid = 0;
  std::optional<std::string> DefaultPseud;
  std::optional<mysql::Time> LastRead, LastPost;
  bool New = false;  // no row in the database yet

  // Inserts the row when new (and clears the mark), else updates it.
  Result<void> Save(const Context& ctx);
  Result<void> Save(const Context& ctx, mysql::Tx& tx);
};

struct ConferenceMember {
  std::int32_t ConfId = 0;
  std::int32_t Uid = 0;
  SecurityLevel Level = 0;
};

struct ConferenceProperties {
  std::int32_t ConfId = 0;
  std::int32_t Index = 0;
  std::optional<std::string> Data;
};

struct ActivityReport {
  std::int32_t Uid = 0;
  std::string Username;
  std::optional<mysql::Time> LastRead, LastPost;
};

struct ConferenceHost {
  std::int32_t Uid = 0;
  std::string Username;
};

class Conference {
 public:
  explicit Conference(ConferenceData d) : id_(d.ConfId), d_(std::move(d)) {}

  std::int32_t ConfId() const { return id_; }
  ConferenceData Data() const;
  std::string Name() const;
  std::int16_t TopTopic() const;
  std::optional<mysql::Time> LastUpdate() const;
  // The level a conference permission demands ("Conference.Read" ...), or
  // nothing for other names.
  std::optional<SecurityLevel> OwnLevel(std::string_view permission) const;

  // The seven conference permissions answer from this conference's levels;
  // every other name goes to the global permissions.
  bool TestPermission(std::string_view name, SecurityLevel level) const;

  // Aliases in one community, alphabetical.
  Result<std::vector<std::string>> Aliases(const Context& ctx, std::int32_t commid) const;
  Result<void> AddAlias(const Context& ctx, std::string_view alias, std::int32_t actor, std::int32_t commid,
                        std::string_view ip);
  Result<void> RemoveAlias(const Context& ctx, std::string_view alias, std::int32_t actor,
                           std::int32_t commid, std::string_view ip);

  // Members at exactly the host level, by lower-cased user name.
  Result<std::vector<ConferenceHost>> Hosts(const Context& ctx) const;
  std::vector<ConferenceHost> HostsQ(const Context& ctx) const;

  Result<bool> InCommunity(const Context& ctx, std::int32_t commid) const;
  Result<bool> HiddenInList(const Context& ctx, std::int32_t commid) const;
  Result<void> SetHiddenInList(const Context& ctx, std::int32_t commid, bool hidden);
  // Ids of every community that contains the conference.
  Result<std::vector<std::int32_t>> ContainedBy(const Context& ctx) const;

  Result<std::vector<ConferenceMember>> Members(const Context& ctx) const;
  // (is a member, granted level).
  Result<std::pair<bool, SecurityLevel>> Membership(const Context& ctx, std::int32_t uid) const;
  // Level 0 removes the membership.
  Result<void> SetMembership(const Context& ctx, std::int32_t uid, SecurityLevel level, std::int32_t actor,
                             std::int32_t commid, std::string_view ip);

  Result<OptionSet> Flags(const Context& ctx);
  Result<void> SaveFlags(const Context& ctx, const OptionSet& flags);

  Result<ConferenceSettings> Settings(const Context& ctx, const UserKey& user) const;
  Result<ConferenceSettings> SettingsTx(const Context& ctx, mysql::Tx& tx, const UserKey& user) const;
  // The stored default pseudonym, else the user's full name.
  Result<std::string> DefaultPseud(const Context& ctx, const UserKey& user) const;
  Result<void> SetDefaultPseud(const Context& ctx, const UserKey& user, std::string_view pseud);

  // Inside the caller's transaction. TouchUpdate writes confs.lastupdate;
  // the caller applies it to the record with NoteUpdate after the commit.
  Result<void> TouchUpdate(const Context& ctx, mysql::Tx& tx, mysql::Time when) const;
  void NoteUpdate(mysql::Time when);
  void NoteTopTopic(std::int16_t top, mysql::Time when);
  Result<ConferenceSettings> TouchRead(const Context& ctx, mysql::Tx& tx, const UserKey& user) const;
  Result<ConferenceSettings> TouchPost(const Context& ctx, mysql::Tx& tx, const UserKey& user,
                                       mysql::Time when) const;

  // Unread posts over visible topics; -1 on error.
  std::int32_t UnreadMessages(const Context& ctx, const UserKey& user) const;
  Result<void> Fixseen(const Context& ctx, const UserKey& user);

  Result<std::pair<std::string, std::string>> GetCustomBlocks(const Context& ctx) const;
  Result<void> SetCustomBlocks(const Context& ctx, std::string_view top, std::string_view bottom);
  Result<void> RemoveCustomBlocks(const Context& ctx);

  // 0: by last post, 1: by last read.
  Result<std::vector<ActivityReport>> GetActivity(const Context& ctx, int report_type) const;
  // 0: readers, 1: posters; day limit 0: none, negative: no cut-off.
  Result<std::vector<std::string>> GetActiveUserEMailAddrs(const Context& ctx, int selection,
                                                           int day_limit) const;
  // (topics, posts).
  Result<std::pair<std::int32_t, std::int32_t>> Stats(const Context& ctx) const;
  // Scopes "community" ("alias.") and "global" ("commalias!alias").
  Result<std::string> Link(const Context& ctx, std::int32_t commid, std::string_view scope) const;

  struct Levels {
    SecurityLevel read = 0, post = 0, create = 0, hide = 0, nuke = 0, change = 0, del = 0;
  };
  Result<void> SetInfo(const Context& ctx, std::string_view name, std::optional<std::string> description,
                       const Levels& levels, std::int32_t actor, std::int32_t commid, std::string_view ip);

  // Takes the conference out of one community; when no other community
  // holds it, its row goes and the rest is purged on `pool` after the commit.
  Result<void> Delete(const Context& ctx, std::int32_t commid, std::int32_t actor, std::string_view ip,
                      WorkerPool* pool);

 private:
  const std::int32_t id_;
  mutable std::shared_mutex mu_;
  ConferenceData d_;
  std::optional<OptionSet> flags_;
};

using ConferencePtr = std::shared_ptr<Conference>;

Result<ConferencePtr> HxGetConference(const Context& ctx, std::int32_t confid);
Result<ConferencePtr> HxGetConferenceByAlias(const Context& ctx, std::int32_t commid, std::string_view alias);
Result<ConferencePtr> HxGetConferenceContainingPost(const Context& ctx, std::int64_t postid);
Result<std::vector<ConferenceSummary>> HxListConferences(const Context& ctx, std::int32_t commid,
                                                         bool show_hidden);
Result<void> HxReorderConferences(const Context& ctx, std::int32_t commid, std::int16_t first,
                                  std::int16_t second);
Result<std::optional<std::string>> HxGetConferenceProperty(const Context& ctx, std::int32_t confid,
                                                           std::int32_t ndx);
Result<void> HxSetConferenceProperty(const Context& ctx, std::int32_t confid, std::int32_t ndx,
                                     std::optional<std::string> value);

Result<ConferencePtr> HxCreateConference(const Context& ctx, std::int32_t commid, std::string_view name,
                                         std::string_view alias, std::string_view description, bool is_private,
                                         bool hide_in_list, std::int32_t creator, std::string_view ip);

// The conference service's reaction to a community's deletion, inside the
// community deletion's transaction: the links, aliases and hotlist rows of
// the community go, and so do the conferences no other community holds. Their
// dependent rows are purged by one task on `pool`; each purge first waits for
// the conference row's lock, so it only runs once the deletion committed, and
// does nothing when the deletion was rolled back.
Result<void> HxConferenceOnDeleteCommunity(const Context& ctx, mysql::Tx& tx, std::int32_t commid,
                                           WorkerPool* pool);

// Removes a deleted conference's dependent rows: members, settings, hotlist
// entries, properties, custom blocks, then its topics one by one. Does
// nothing while the conference row exists (a deletion that was rolled back).
Result<void> backgroundPurgeConference(const Context& ctx, std::int32_t confid);

// Cache management (start-up and tests). Until set up, the caches are
// created on first use with their default sizes.
Result<void> SetupConferenceCaches(long long conferences, long long props);
Result<void> SetupConferenceCachesFromConfig();
void ResetConferenceCachesForTesting();

// The level of the role "Conference.Host": members granted exactly this
// level are the conference's hosts.
SecurityLevel ConferenceHostLevel();

}  // namespace hx
