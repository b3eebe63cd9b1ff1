/*
 * Manages conferences: one shared Conference record per identifier, held in a two-queue cache,
 * plus lookup by number, community alias and post, listing and reordering within a community, and
 * numbered properties held in an LRU cache. State keeps the caches and a case-folded alias map;
 * misses, creation and deletion are serialised on get_conference_mutex, while fields of a record
 * change under its own lock only after the database write succeeds. Deletion first unlinks a
 * conference from one community; only when no community links it any more are the conference row
 * and its publications removed, and the rest is purged on a worker pool.
 */
#include "database/conference.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "config/config.h"
#include "database/base.h"
#include "database/conference_internal.h"
#include "database/topic.h"
#include "logging.h"
#include "platform/cache/lru_cache.h"
#include "platform/cache/two_queue_cache.h"
#include "util/strings.h"
#include "util/worker_pool.h"

namespace hx {

namespace {

constexpr int kAuditCreateConference = 301;
constexpr int kAuditSetConferenceLevels = 302;
constexpr int kAuditSetConferenceName = 303;
constexpr int kAuditConferenceAliases = 304;
constexpr int kAuditConferenceMembership = 305;
constexpr int kAuditDeleteConference = 315;

// ReadConfRow reads these columns by name, so each SELECT that feeds ReadConfRow uses this list.
constexpr const char* kConfColumns =
    "confid, createdate, lastupdate, read_lvl, post_lvl, create_lvl, hide_lvl, nuke_lvl, change_lvl, "
    "delete_lvl, top_topic, name, descr, icon_url, color";

// A null top_topic becomes 0.
ConferenceData ReadConfRow(const mysql::Row& r) {
  ConferenceData d;
  d.ConfId = r.Get<std::int32_t>("confid");
  d.CreateDate = r.Get<mysql::Time>("createdate");
  d.LastUpdate = r.Get<std::optional<mysql::Time>>("lastupdate");
  d.ReadLevel = r.Get<SecurityLevel>("read_lvl");
  d.PostLevel = r.Get<SecurityLevel>("post_lvl");
  d.CreateLevel = r.Get<SecurityLevel>("create_lvl");
  d.HideLevel = r.Get<SecurityLevel>("hide_lvl");
  d.NukeLevel = r.Get<SecurityLevel>("nuke_lvl");
  d.ChangeLevel = r.Get<SecurityLevel>("change_lvl");
  d.DeleteLevel = r.Get<SecurityLevel>("delete_lvl");
  d.TopTopic = r.Get<std::optional<std::int16_t>>("top_topic").value_or(0);
  d.Name = r.Get<std::string>("name");
  d.Description = r.Get<std::optional<std::string>>("descr");
  d.IconUrl = r.Get<std::optional<std::string>>("icon_url");
  d.Color = r.Get<std::optional<std::string>>("color");
  return d;
}

using ConfCache = TwoQueueCache<std::int32_t, ConferencePtr>;
using PropCache = LruCache<std::string, ConferenceProperties>;

// The caches start at built-in sizes until SetupConferenceCaches replaces them.
struct State {
  // Serialises cache misses, creation and deletion.
  std::mutex get_conference_mutex;
  // Holding this mutex across the whole lookup makes concurrent misses for one id build and cache
  // a single shared object.
  std::unique_ptr<ConfCache> conferences = std::make_unique<ConfCache>(100, 0.25, 0.5);
  std::mutex get_conference_prop_mutex;
  std::unique_ptr<PropCache> props = std::make_unique<PropCache>(100);
  // "commid:alias folded to lower case" -> conference id. The database
  // compares aliases without regard to case, and so does this map.
  std::mutex alias_mu;
  std::unordered_map<std::string, std::int32_t> aliases;
};

// A function-local static, so the state is built on first use.
State& St() {
  static State s;
  return s;
}

// Folding to lower case makes two spellings of one alias share a key, for example "2:Main" and
// "2:MAIN" both become "2:main".
std::string AliasKey(std::int32_t commid, std::string_view alias) {
  return fmt::format("{}:{}", commid, AsciiLower(alias));
}
std::string PropKey(std::int32_t confid, std::int32_t ndx) { return fmt::format("{}:{}", confid, ndx); }

void ClearAliasMap() {
  std::lock_guard lk(St().alias_mu);
  St().aliases.clear();
}

void ClearPropCache() {
  std::lock_guard lk(St().get_conference_prop_mutex);
  St().props->Clear();
}

// Every level named by a default role list or default role of the built-in
// security definitions.
SecurityLevel ListDefaultLevel(std::string_view list) {
  // Panics when the role list or its default is missing, so creation never stores a made-up level.
  const RoleList* l = HxRoleList(list);
  if (!l || !l->Default()) log::Panic("security definitions lack the default of role list {}", list);
  return l->Default()->Level();
}

}  // namespace

// Carries the kErrNoConference tag, which HxGetConferenceByAlias tests for with Is().
Error ErrNoConference() { return Error(kErrNoConference, std::string(kErrNoConference.name)); }

// Hosts are the members whose granted level equals this level exactly; Hosts() and
// HxListConferences() both select on it.
SecurityLevel ConferenceHostLevel() { return RoleLevel("Conference.Host"); }

// ---- the record ---------------------------------------------------------

ConferenceData Conference::Data() const {
  std::shared_lock lk(mu_);
  return d_;
}
std::string Conference::Name() const {
  std::shared_lock lk(mu_);
  return d_.Name;
}
std::int16_t Conference::TopTopic() const {
  std::shared_lock lk(mu_);
  return d_.TopTopic;
}
std::optional<mysql::Time> Conference::LastUpdate() const {
  std::shared_lock lk(mu_);
  return d_.LastUpdate;
}

// Only the seven Conference.* names have an own level; any other name gives none, and
// TestPermission then asks the global permissions.
std::optional<SecurityLevel> Conference::OwnLevel(std::string_view p) const {
  std::shared_lock lk(mu_);
  if (p == "Conference.Read") return d_.ReadLevel;
  if (p == "Conference.Post") return d_.PostLevel;
  if (p == "Conference.Create") return d_.CreateLevel;
  if (p == "Conference.Hide") return d_.HideLevel;
  if (p == "Conference.Nuke") return d_.NukeLevel;
  if (p == "Conference.Change") return d_.ChangeLevel;
  if (p == "Conference.Delete") return d_.DeleteLevel;
  return std::nullopt;
}

bool Conference::TestPermission(std::string_view name, SecurityLevel level) const {
  // Example: with a post level of 500, Conference.Post passes at 500 or 1000 and fails at 499.
  if (auto own = OwnLevel(name)) return level >= *own;
  return HxTestPermission(name, level);
}

void Conference::NoteUpdate(mysql::Time when) {
  std::unique_lock lk(mu_);
  d_.LastUpdate = when;
}

// The top topic only grows: with 7 stored, a report of 5 leaves 7 but still records the update
// time.
void Conference::NoteTopTopic(std::int16_t top, mysql::Time when) {
  std::unique_lock lk(mu_);
  if (top > d_.TopTopic) d_.TopTopic = top;
  d_.LastUpdate = when;
}

// ---- lookups ------------------------------------------------------------

Result<ConferencePtr> HxGetConference(const Context& ctx, std::int32_t confid) {
  // A hit returns the shared object; a miss reads the row and caches it while the lock is still
  // held.
  std::lock_guard lk(St().get_conference_mutex);
  if (auto c = St().conferences->Get(confid)) return *c;
  auto row = hxdb().QueryRow(ctx, fmt::format("SELECT {} FROM confs WHERE confid = ?", kConfColumns), confid);
  if (!row) {
    // A missing row becomes the typed no-such-conference error; other database errors pass through
    // unchanged.
    if (row.error().Is(mysql::kErrNoRows)) return std::unexpected(ErrNoConference());
    return std::unexpected(row.error());
  }
  auto conf = std::make_shared<Conference>(ReadConfRow(*row));
  St().conferences->Put(confid, conf);
  return conf;
}

Result<ConferencePtr> HxGetConferenceByAlias(const Context& ctx, std::int32_t commid, std::string_view alias) {
  const std::string key = AliasKey(commid, alias);
  std::optional<std::int32_t> cached;
  {
    std::lock_guard lk(St().alias_mu);
    if (auto it = St().aliases.find(key); it != St().aliases.end()) cached = it->second;
  }
  // A mapped id whose conference is gone drops its key and falls through to the table; any other
  // error is returned as it is.
  if (cached) {
    auto c = HxGetConference(ctx, *cached);
    if (c || !c.error().Is(kErrNoConference)) return c;
    std::lock_guard lk(St().alias_mu);
    St().aliases.erase(key);
  }
  // The table lookup refills the map so later lookups skip this query.
  auto row = hxdb().QueryRow(ctx, "SELECT confid FROM confalias WHERE commid = ? AND alias = ?", commid, alias);
  if (!row) {
    if (row.error().Is(mysql::kErrNoRows)) return Fail("alias not found: {}", alias);
    return std::unexpected(row.error());
  }
  std::int32_t id = row->Get<std::int32_t>(0);
  {
    std::lock_guard lk(St().alias_mu);
    St().aliases[key] = id;
  }
  return HxGetConference(ctx, id);
}

Result<ConferencePtr> HxGetConferenceContainingPost(const Context& ctx, std::int64_t postid) {
  // Goes from the post to its topic and from there to the conference, then uses the cached lookup.
  auto row = hxdb().QueryRow(
      ctx, "SELECT t.confid FROM posts p JOIN topics t ON t.topicid = p.topicid WHERE p.postid = ?", postid);
  if (!row) {
    if (row.error().Is(mysql::kErrNoRows)) return Fail("post not found: {}", postid);
    return std::unexpected(row.error());
  }
  return HxGetConference(ctx, row->Get<std::int32_t>(0));
}

Result<std::vector<ConferenceSummary>> HxListConferences(const Context& ctx, std::int32_t commid,
                                                         bool show_hidden) {
  std::string sql =
      "SELECT c.confid, c.name, c.lastupdate, c.descr, x.sequence, x.hide_list FROM commtoconf x "
      "JOIN confs c ON c.confid = x.confid WHERE x.commid = ?";
  // Without show_hidden, conferences flagged hide_list are left out; order is by sequence, with
  // the name breaking ties.
  if (!show_hidden) sql += " AND x.hide_list = 0";
  sql += " ORDER BY x.sequence, c.name";
  auto rows = hxdb().Query(ctx, sql, commid);
  if (!rows) return std::unexpected(rows.error());
  const SecurityLevel host = ConferenceHostLevel();
  std::vector<ConferenceSummary> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    ConferenceSummary s;
    s.ConfId = r.Get<std::int32_t>(0);
    s.Name = r.Get<std::string>(1);
    s.LastUpdate = r.Get<std::optional<mysql::Time>>(2);
    s.Description = r.Get<std::optional<std::string>>(3).value_or("");
    s.Sequence = r.Get<std::int16_t>(4);
    // A null hide_list counts as visible.
    s.Hidden = r.Get<std::optional<std::int32_t>>(5).value_or(0) != 0;
    // Each listed conference costs two more queries: one for an alias in this community and one
    // for its hosts in user-name order.
    auto alias = hxdb().Query(ctx, "SELECT alias FROM confalias WHERE commid = ? AND confid = ? LIMIT 1", commid,
                              s.ConfId);
    if (!alias) return std::unexpected(alias.error());
    if (!alias->empty()) s.Alias = alias->front().Get<std::string>(0);
    auto hosts = hxdb().Query(ctx,
                              "SELECT u.username FROM confmember m JOIN users u ON u.uid = m.uid "
                              "WHERE m.confid = ? AND m.granted_lvl = ? ORDER BY u.username",
                              s.ConfId, host);
    if (!hosts) return std::unexpected(hosts.error());
    for (const auto& h : *hosts) s.Hosts.push_back(h.Get<std::string>(0));
    out.push_back(std::move(s));
  }
  return out;
}

Result<void> HxReorderConferences(const Context& ctx, std::int32_t commid, std::int16_t first,
                                  std::int16_t second) {
  // Swaps two positions through a parking value of -1. Example: with first 10 and second 20, the
  // rows at 10 go to -1, those at 20 go to 10, then those at -1 go to 20; without the parking step
  // both groups would end at one value.
  auto tx = transaction(ctx);
  constexpr const char* kSet = "UPDATE commtoconf SET sequence = ? WHERE commid = ? AND sequence = ?";
  if (auto r = tx.Exec(ctx, kSet, -1, commid, first); !r) return std::unexpected(r.error());
  if (auto r = tx.Exec(ctx, kSet, first, commid, second); !r)
    return std::unexpected(r.error());
  if (auto r = tx.Exec(ctx, kSet, second, commid, -1); !r) return std::unexpected(r.error());
  // All three updates commit together or not at all.
  return tx.Commit();
}

// ---- properties ---------------------------------------------------------

Result<std::optional<std::string>> HxGetConferenceProperty(const Context& ctx, std::int32_t confid,
                                                           std::int32_t ndx) {
  // The mutex covers the read and the fill, so a reader never caches a value older than a write
  // made under the same mutex.
  std::lock_guard lk(St().get_conference_prop_mutex);
  const std::string key = PropKey(confid, ndx);
  if (auto p = St().props->Get(key)) return p->Data;
  auto rows = hxdb().Query(ctx, "SELECT data FROM propconf WHERE confid = ? AND ndx = ?", confid, ndx);
  if (!rows) return std::unexpected(rows.error());
  // A missing row answers none and is not cached, so the next call queries again.
  if (rows->empty()) return std::optional<std::string>();
  ConferenceProperties p{confid, ndx, rows->front().Get<std::optional<std::string>>(0)};
  St().props->Put(key, p);
  return p.Data;
}

Result<void> HxSetConferenceProperty(const Context& ctx, std::int32_t confid, std::int32_t ndx,
                                     std::optional<std::string> value) {
  std::lock_guard lk(St().get_conference_prop_mutex);
  // One statement for "update or insert": two writers of a new property
  // cannot both try to insert it.
  auto r = hxdb().Exec(ctx,
                       "INSERT INTO propconf (confid, ndx, data) VALUES (?, ?, ?) "
                       "ON DUPLICATE KEY UPDATE data = VALUES(data)",
                       confid, ndx, value);
  if (!r) return std::unexpected(r.error());
  // The cache is updated only after the write succeeded.
  St().props->Put(PropKey(confid, ndx), ConferenceProperties{confid, ndx, std::move(value)});
  return {};
}

Result<OptionSet> Conference::Flags(const Context& ctx) {
  // Property 0 holds the flag text; it is read once on first use and kept in flags_, with a
  // missing property giving an empty set.
  std::unique_lock lk(mu_);
  if (!flags_) {
    auto text = HxGetConferenceProperty(ctx, id_, 0);
    if (!text) return std::unexpected(text.error());
    flags_ = OptionSetFromString(text->value_or(""));
  }
  return *flags_;
}

Result<void> Conference::SaveFlags(const Context& ctx, const OptionSet& flags) {
  // The write lock is held across the save, so readers see either the old flags or the saved ones.
  std::unique_lock lk(mu_);
  if (auto r = HxSetConferenceProperty(ctx, id_, 0, flags.AsString()); !r) return r;
  flags_ = flags;
  return {};
}

// ---- aliases ------------------------------------------------------------

Result<std::vector<std::string>> Conference::Aliases(const Context& ctx, std::int32_t commid) const {
  // Sorted by alias, so Link() uses the alphabetically first one.
  auto rows = hxdb().Query(ctx, "SELECT alias FROM confalias WHERE commid = ? AND confid = ? ORDER BY alias",
                           commid, id_);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) {
    try {
      out.push_back(r.Get<std::string>(0));
    } catch (const mysql::ColumnError& e) {
      log::Err("Aliases scan error: {}", e.what());
    }
  }
  return out;
}

Result<void> Conference::AddAlias(const Context& ctx, std::string_view alias, std::int32_t actor,
                                  std::int32_t commid, std::string_view ip) {
  // An alias already in use in this community returns a readable error before the insert is tried.
  auto n = hxdb().QueryRow(ctx, "SELECT COUNT(*) FROM confalias WHERE commid = ? AND alias = ?", commid, alias);
  if (!n) return std::unexpected(n.error());
  if (n->Get<std::int64_t>(0) > 0) return Fail("the alias '{}' is already in use by another conference", alias);
  auto r = hxdb().Exec(ctx, "INSERT INTO confalias (commid, confid, alias) VALUES (?, ?, ?)", commid, id_, alias);
  if (!r) return std::unexpected(r.error());
  {
    std::lock_guard lk(St().alias_mu);
    // After the insert, the map is filled so the next lookup by this alias needs no query.
    St().aliases[AliasKey(commid, alias)] = id_;
  }
  confdb::AuditEvent(kAuditConferenceAliases, actor, commid, ip,
                     {fmt::format("conf={}", id_), fmt::format("add={}", alias)});
  return {};
}

Result<void> Conference::RemoveAlias(const Context& ctx, std::string_view alias, std::int32_t actor,
                                     std::int32_t commid, std::string_view ip) {
  // The comparison is the database's, so letter case does not matter.
  auto n = hxdb().QueryRow(
      ctx, "SELECT COUNT(*), CAST(COALESCE(SUM(alias = ?), 0) AS SIGNED) FROM confalias WHERE commid = ? AND confid = ?", alias,
      commid, id_);
  if (!n) return std::unexpected(n.error());
  // The first count is this conference's aliases in the community, the second how many of them
  // equal the given one. Example: aliases {main} and removing MAIN gives 1 and 1, so it is
  // refused; with {main, talk} the count is 2 and removal goes ahead.
  if (n->Get<std::int64_t>(0) == 1 && n->Get<std::int64_t>(1) == 1)
    return Fail("the conference must have at least one alias");
  auto r = hxdb().Exec(ctx, "DELETE FROM confalias WHERE commid = ? AND confid = ? AND alias = ?", commid, id_,
                       alias);
  if (!r) return std::unexpected(r.error());
  // Nothing deleted means no such alias for this conference.
  if (r->rows_affected == 0) return Fail("alias not found");
  {
    // Other spellings of the removed alias may be keys too.
    std::lock_guard lk(St().alias_mu);
    const std::string prefix = fmt::format("{}:", commid);
    // Every key of this community that points at this conference is dropped, so other aliases of
    // it are looked up from the table again.
    std::erase_if(St().aliases, [&](const auto& kv) { return kv.second == id_ && kv.first.starts_with(prefix); });
  }
  confdb::AuditEvent(kAuditConferenceAliases, actor, commid, ip,
                     {fmt::format("conf={}", id_), fmt::format("remove={}", alias)});
  return {};
}

// ---- hosts, communities, members ----------------------------------------

Result<std::vector<ConferenceHost>> Conference::Hosts(const Context& ctx) const {
  auto rows = hxdb().Query(ctx,
                           "SELECT u.uid, u.username FROM confmember m JOIN users u ON u.uid = m.uid "
                           "WHERE m.confid = ? AND m.granted_lvl = ?",
                           id_, ConferenceHostLevel());
  if (!rows) return std::unexpected(rows.error());
  // Sorts on a lower-case copy, so Bob and alice come out as alice, Bob.
  std::vector<std::pair<std::string, ConferenceHost>> keyed;
  for (const auto& r : *rows) {
    ConferenceHost h{r.Get<std::int32_t>(0), r.Get<std::string>(1)};
    keyed.emplace_back(AsciiLower(h.Username), std::move(h));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ConferenceHost> out;
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

// Any error is swallowed and gives an empty list.
std::vector<ConferenceHost> Conference::HostsQ(const Context& ctx) const {
  auto h = Hosts(ctx);
  return h ? std::move(*h) : std::vector<ConferenceHost>{};
}

Result<bool> Conference::InCommunity(const Context& ctx, std::int32_t commid) const {
  auto n = hxdb().QueryRow(ctx, "SELECT COUNT(*) FROM commtoconf WHERE commid = ? AND confid = ?", commid, id_);
  if (!n) return std::unexpected(n.error());
  return n->Get<std::int64_t>(0) > 0;
}

Result<bool> Conference::HiddenInList(const Context& ctx, std::int32_t commid) const {
  auto rows = hxdb().Query(ctx, "SELECT hide_list FROM commtoconf WHERE commid = ? AND confid = ?", commid, id_);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Fail("conference not in community");
  // A null hide_list reads as not hidden; a conference missing from the community is an error.
  return rows->front().Get<std::optional<std::int32_t>>(0).value_or(0) != 0;
}

Result<void> Conference::SetHiddenInList(const Context& ctx, std::int32_t commid, bool hidden) {
  auto r = hxdb().Exec(ctx, "UPDATE commtoconf SET hide_list = ? WHERE commid = ? AND confid = ?", hidden,
                       commid, id_);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::vector<std::int32_t>> Conference::ContainedBy(const Context& ctx) const {
  auto rows = hxdb().Query(ctx, "SELECT commid FROM commtoconf WHERE confid = ? ORDER BY commid", id_);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::int32_t> out;
  for (const auto& r : *rows) out.push_back(r.Get<std::int32_t>(0));
  return out;
}

Result<std::vector<ConferenceMember>> Conference::Members(const Context& ctx) const {
  auto rows = hxdb().Query(ctx, "SELECT uid, granted_lvl FROM confmember WHERE confid = ? ORDER BY uid", id_);
  if (!rows) return std::unexpected(rows.error());
  std::vector<ConferenceMember> out;
  for (const auto& r : *rows)
    out.push_back({id_, r.Get<std::int32_t>(0), r.Get<std::optional<SecurityLevel>>(1).value_or(0)});
  return out;
}

Result<std::pair<bool, SecurityLevel>> Conference::Membership(const Context& ctx, std::int32_t uid) const {
  auto rows = hxdb().Query(ctx, "SELECT granted_lvl FROM confmember WHERE confid = ? AND uid = ?", id_, uid);
  if (!rows) return std::unexpected(rows.error());
  // No row means not a member at level 0; a row with a null level is a member at 0.
  if (rows->empty()) return std::pair<bool, SecurityLevel>{false, 0};
  return std::pair<bool, SecurityLevel>{true, rows->front().Get<std::optional<SecurityLevel>>(0).value_or(0)};
}

Result<void> Conference::SetMembership(const Context& ctx, std::int32_t uid, SecurityLevel level,
                                       std::int32_t actor, std::int32_t commid, std::string_view ip) {
  // Level 0 deletes the row whether or not it exists and writes no audit row.
  if (level == 0) {
    auto r = hxdb().Exec(ctx, "DELETE FROM confmember WHERE confid = ? AND uid = ?", id_, uid);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  auto cur = Membership(ctx, uid);
  if (!cur) return std::unexpected(cur.error());
  if (!cur->first) {
    auto r = hxdb().Exec(ctx, "INSERT INTO confmember (confid, uid, granted_lvl) VALUES (?, ?, ?)", id_, uid, level);
    if (!r) return std::unexpected(r.error());
  } else if (cur->second == level) {
    return {};
  } else {
    auto r = hxdb().Exec(ctx, "UPDATE confmember SET granted_lvl = ? WHERE confid = ? AND uid = ?", level, id_, uid);
    if (!r) return std::unexpected(r.error());
  }
  // Only an insert or a real level change reaches the audit.
  confdb::AuditEvent(kAuditConferenceMembership, actor, commid, ip,
                     {fmt::format("conf={}", id_), fmt::format("uid={}", uid), fmt::format("level={}", level)});
  return {};
}

// ---- per-user settings --------------------------------------------------

namespace {

// The Exec parameter is either the shared connection or a transaction, so reads and writes can
// join a caller's transaction.
template <class Exec>
Result<ConferenceSettings> ReadSettings(const Context& ctx, Exec& x, std::int32_t confid, std::int32_t uid) {
  auto rows = x.Query(ctx, "SELECT default_pseud, last_read, last_post FROM confsettings WHERE confid = ? AND uid = ?",
                      confid, uid);
  if (!rows) return std::unexpected(rows.error());
  ConferenceSettings s;
  s.ConfId = confid;
  s.Uid = uid;
  // No row gives default settings marked New, so the first save inserts.
  if (rows->empty()) {
    s.New = true;
    return s;
  }
  const mysql::Row& r = rows->front();
  s.DefaultPseud = r.Get<std::optional<std::string>>(0);
  s.LastRead = r.Get<std::optional<mysql::Time>>(1);
  s.LastPost = r.Get<std::optional<mysql::Time>>(2);
  return s;
}

template <class Exec>
Result<void> SaveSettings(const Context& ctx, Exec& x, ConferenceSettings& s) {
  // After the upsert, New is cleared, so later saves of the same object use the plain UPDATE.
  if (s.New) {
    // Two requests of one user may both find the row missing; the second
    // insert then updates instead of failing.
    auto r = x.Exec(ctx,
                    "INSERT INTO confsettings (confid, uid, default_pseud, last_read, last_post) VALUES (?, ?, ?, ?, ?) "
                    "ON DUPLICATE KEY UPDATE default_pseud = VALUES(default_pseud), last_read = VALUES(last_read), "
                    "last_post = VALUES(last_post)",
                    s.ConfId, s.Uid, s.DefaultPseud, s.LastRead, s.LastPost);
    if (!r) return std::unexpected(r.error());
    s.New = false;
    return {};
  }
  auto r = x.Exec(ctx,
                  "UPDATE confsettings SET default_pseud = ?, last_read = ?, last_post = ? WHERE confid = ? AND uid = ?",
                  s.DefaultPseud, s.LastRead, s.LastPost, s.ConfId, s.Uid);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// Each overload saves through the shared template, on the shared connection or in the given
// transaction.
Result<void> ConferenceSettings::Save(const Context& ctx) { return SaveSettings(ctx, hxdb(), *this); }
Result<void> ConferenceSettings::Save(const Context& ctx, mysql::Tx& tx) { return SaveSettings(ctx, tx, *this); }

Result<ConferenceSettings> Conference::Settings(const Context& ctx, const UserKey& user) const {
  return ReadSettings(ctx, hxdb(), id_, user.uid);
}
Result<ConferenceSettings> Conference::SettingsTx(const Context& ctx, mysql::Tx& tx, const UserKey& user) const {
  return ReadSettings(ctx, tx, id_, user.uid);
}

// With no stored pseudonym, one is built from the contact names. Example: given Ann, middle Q,
// family Lee gives "Ann Q. Lee"; blank parts are skipped, and no contact gives an empty string.
Result<std::string> Conference::DefaultPseud(const Context& ctx, const UserKey& user) const {
  auto s = Settings(ctx, user);
  if (!s) return std::unexpected(s.error());
  if (s->DefaultPseud && !s->DefaultPseud->empty()) return *s->DefaultPseud;
  auto rows = hxdb().Query(ctx,
                           "SELECT c.given_name, c.middle_init, c.family_name FROM users u "
                           "JOIN contacts c ON c.contactid = u.contactid WHERE u.uid = ?",
                           user.uid);
  if (!rows) return std::unexpected(rows.error());
  std::string out;
  if (!rows->empty()) {
    const auto& r = rows->front();
    auto add = [&](std::optional<std::string> part, std::string_view suffix) {
      if (!part || TrimSpace(*part).empty()) return;
      if (!out.empty()) out += ' ';
      out += *part;
      out += suffix;
    };
    add(r.Get<std::optional<std::string>>(0), "");
    add(r.Get<std::optional<std::string>>(1), ".");
    add(r.Get<std::optional<std::string>>(2), "");
  }
  return out;
}

Result<void> Conference::SetDefaultPseud(const Context& ctx, const UserKey& user, std::string_view pseud) {
  // The anonymous user's choice is not stored.
  if (user.anon) return {};
  auto s = Settings(ctx, user);
  if (!s) return std::unexpected(s.error());
  s->DefaultPseud = std::string(pseud);
  return s->Save(ctx);
}

Result<void> Conference::TouchUpdate(const Context& ctx, mysql::Tx& tx, mysql::Time when) const {
  auto r = tx.Exec(ctx, "UPDATE confs SET lastupdate = ? WHERE confid = ?", when, id_);
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {
Result<ConferenceSettings> Touch(const Context& ctx, mysql::Tx& tx, std::int32_t confid, const UserKey& user,
                                 const char* column) {
  // The anonymous user gets settings marked New and writes nothing.
  if (user.anon) {
    ConferenceSettings s;
    s.ConfId = confid;
    s.Uid = user.uid;
    s.New = true;
    return s;
  }
  // The column name is put into the SQL text, so callers pass only last_read or last_post; the
  // upsert creates the row or stamps the column with the current time, then the row is read back
  // in the same transaction.
  auto r = tx.Exec(ctx, fmt::format("INSERT INTO confsettings (confid, uid, {0}) VALUES (?, ?, ?) "
                                    "ON DUPLICATE KEY UPDATE {0} = VALUES({0})",
                                    column),
                   confid, user.uid, confdb::NowSeconds());
  if (!r) return std::unexpected(r.error());
  return ReadSettings(ctx, tx, confid, user.uid);
}
}  // namespace

// Stamps last_read inside the caller's transaction.
Result<ConferenceSettings> Conference::TouchRead(const Context& ctx, mysql::Tx& tx, const UserKey& user) const {
  return Touch(ctx, tx, id_, user, "last_read");
}

// Stamps last_post with the current time inside the caller's transaction.
Result<ConferenceSettings> Conference::TouchPost(const Context& ctx, mysql::Tx& tx, const UserKey& user,
                                                 mysql::Time) const {
  return Touch(ctx, tx, id_, user, "last_post");
}

std::int32_t Conference::UnreadMessages(const Context& ctx, const UserKey& user) const {
  // Sums, over visible unarchived topics, top_message minus the user's last_message, with a
  // missing settings row counting as -1. Example: top 4 read to 2 gives 2; top 4 with no row gives
  // 5.
  auto row = hxdb().QueryRow(ctx,
                             "SELECT COUNT(*), CAST(COALESCE(SUM(t.top_message - COALESCE(s.last_message, -1)), 0) AS SIGNED) "
                             "FROM topics t LEFT JOIN topicsettings s ON s.topicid = t.topicid AND s.uid = ? "
                             "WHERE t.confid = ? AND t.archived = 0 AND COALESCE(s.hidden, 0) = 0",
                             user.uid, id_);
  if (!row) {
    // An error is logged and reported as -1 rather than returned.
    log::Err("UnreadMessages({}, {}): {}", id_, user.uid, row.error());
    return -1;
  }
  if (row->Get<std::int64_t>(0) == 0) return 0;
  return static_cast<std::int32_t>(row->Get<std::int64_t>(1));
}

Result<void> Conference::Fixseen(const Context& ctx, const UserKey& user) {
  if (user.anon) return {};
  // Marks every topic of the conference read for the user and stamps last_read in the same
  // transaction, so both commit together.
  auto tx = transaction(ctx);
  // Every topic, archived and hidden ones included: a missing settings row
  // is created at the topic's newest post, an existing one moved there.
  auto r = tx.Exec(ctx,
                   "INSERT INTO topicsettings (topicid, uid, last_message, last_read) "
                   "SELECT topicid, ?, top_message, ? FROM topics WHERE confid = ? "
                   "ON DUPLICATE KEY UPDATE last_message = VALUES(last_message), last_read = VALUES(last_read)",
                   user.uid, confdb::NowSeconds(), id_);
  if (!r) return std::unexpected(r.error());
  if (auto t = TouchRead(ctx, tx, user); !t) return std::unexpected(t.error());
  return tx.Commit();
}

// ---- custom blocks, reports, statistics, links --------------------------

Result<std::pair<std::string, std::string>> Conference::GetCustomBlocks(const Context& ctx) const {
  auto rows = hxdb().Query(ctx, "SELECT htmltop, htmlbottom FROM confcustom WHERE confid = ?", id_);
  if (!rows) return std::unexpected(rows.error());
  // A missing row gives two empty strings, and so do null columns.
  if (rows->empty()) return std::pair<std::string, std::string>{};
  const auto& r = rows->front();
  return std::pair<std::string, std::string>{r.Get<std::optional<std::string>>(0).value_or(""),
                                             r.Get<std::optional<std::string>>(1).value_or("")};
}

Result<void> Conference::SetCustomBlocks(const Context& ctx, std::string_view top, std::string_view bottom) {
  // The upsert creates or replaces both blocks in one statement.
  auto tx = transaction(ctx);
  auto r = tx.Exec(ctx,
                   "INSERT INTO confcustom (confid, htmltop, htmlbottom) VALUES (?, ?, ?) "
                   "ON DUPLICATE KEY UPDATE htmltop = VALUES(htmltop), htmlbottom = VALUES(htmlbottom)",
                   id_, top, bottom);
  if (!r) return std::unexpected(r.error());
  return tx.Commit();
}

Result<void> Conference::RemoveCustomBlocks(const Context& ctx) {
  auto r = hxdb().Exec(ctx, "DELETE FROM confcustom WHERE confid = ?", id_);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::vector<ActivityReport>> Conference::GetActivity(const Context& ctx, int report_type) const {
  return confdb::Activity(ctx, "confsettings", "confid", id_, report_type);
}

Result<std::vector<std::string>> Conference::GetActiveUserEMailAddrs(const Context& ctx, int selection,
                                                                     int day_limit) const {
  return confdb::ActiveUserEMailAddrs(ctx, "confsettings", "confid", id_, selection, day_limit);
}

Result<std::pair<std::int32_t, std::int32_t>> Conference::Stats(const Context& ctx) const {
  // Counts topics and sums top_message + 1 per topic. Example: topics with top messages 0 and 4
  // give 2 topics and 6.
  auto row = hxdb().QueryRow(ctx, "SELECT COUNT(*), CAST(COALESCE(SUM(top_message + 1), 0) AS SIGNED) "
                                  "FROM topics WHERE confid = ?",
                             id_);
  if (!row) return std::unexpected(row.error());
  return std::pair<std::int32_t, std::int32_t>{static_cast<std::int32_t>(row->Get<std::int64_t>(0)),
                                               static_cast<std::int32_t>(row->Get<std::int64_t>(1))};
}

Result<std::string> Conference::Link(const Context& ctx, std::int32_t commid, std::string_view scope) const {
  // Only "community" and "global" are accepted. Community scope gives the first alias followed by
  // "."; global scope gives the community alias, "!" and that alias.
  if (scope != "community" && scope != "global") return Fail("invalid scope");
  auto aliases = Aliases(ctx, commid);
  if (!aliases) return std::unexpected(aliases.error());
  if (aliases->empty()) return Fail("conference {} has no alias in community {}", id_, commid);
  if (scope == "community") return aliases->front() + ".";
  auto comm = confdb::CommunityAlias(ctx, commid);
  if (!comm) return std::unexpected(comm.error());
  return *comm + "!" + aliases->front();
}

// ---- editing, creation, deletion ----------------------------------------

Result<void> Conference::SetInfo(const Context& ctx, std::string_view name, std::optional<std::string> description,
                                 const Levels& lv, std::int32_t actor, std::int32_t commid, std::string_view ip) {
  // The record's lock is held across the write and the re-read, so readers never see a mix of old
  // and new fields.
  std::unique_lock lk(mu_);
  auto r = hxdb().Exec(ctx,
                       "UPDATE confs SET name = ?, descr = ?, read_lvl = ?, post_lvl = ?, create_lvl = ?, hide_lvl = ?, "
                       "nuke_lvl = ?, change_lvl = ?, delete_lvl = ?, lastupdate = ? WHERE confid = ?",
                       name, description, lv.read, lv.post, lv.create, lv.hide, lv.nuke, lv.change, lv.del,
                       confdb::NowSeconds(), id_);
  if (!r) return std::unexpected(r.error());
  // Re-reading the row makes the record hold exactly what the database stored, and the comparisons
  // with d_ below decide the audit rows.
  auto row = hxdb().QueryRow(ctx, fmt::format("SELECT {} FROM confs WHERE confid = ?", kConfColumns), id_);
  if (!row) return std::unexpected(row.error());
  ConferenceData d = ReadConfRow(*row);
  // The name and the levels are audited separately, and each only when it changed.
  if (d.Name != d_.Name)
    confdb::AuditEvent(kAuditSetConferenceName, actor, commid, ip,
                       {fmt::format("confid={}", id_), fmt::format("name='{}'", d.Name)});
  if (d.ReadLevel != d_.ReadLevel || d.PostLevel != d_.PostLevel || d.CreateLevel != d_.CreateLevel ||
      d.HideLevel != d_.HideLevel || d.NukeLevel != d_.NukeLevel || d.ChangeLevel != d_.ChangeLevel ||
      d.DeleteLevel != d_.DeleteLevel)
    confdb::AuditEvent(kAuditSetConferenceLevels, actor, commid, ip, {fmt::format("confid={}", id_)});
  d_.Name = d.Name;
  d_.Description = d.Description;
  d_.ReadLevel = d.ReadLevel;
  d_.PostLevel = d.PostLevel;
  d_.CreateLevel = d.CreateLevel;
  d_.HideLevel = d.HideLevel;
  d_.NukeLevel = d.NukeLevel;
  d_.ChangeLevel = d.ChangeLevel;
  d_.DeleteLevel = d.DeleteLevel;
  d_.LastUpdate = d.LastUpdate;
  return {};
}

Result<ConferencePtr> HxCreateConference(const Context& ctx, std::int32_t commid, std::string_view name,
                                         std::string_view alias, std::string_view description, bool is_private,
                                         bool hide_in_list, std::int32_t creator, std::string_view ip) {
  // The hide, nuke, change and delete levels come from role-list defaults; read, post and create
  // take the private or public default role depending on is_private.
  const SecurityLevel hide = ListDefaultLevel("Conference.Hide"), nuke = ListDefaultLevel("Conference.Nuke"),
                      change = ListDefaultLevel("Conference.Change"), del = ListDefaultLevel("Conference.Delete");
  const SecurityLevel read = DefaultRoleLevel(is_private ? "Conference.Read.Private" : "Conference.Read.Public");
  const SecurityLevel post = DefaultRoleLevel(is_private ? "Conference.Post.Private" : "Conference.Post.Public");
  const SecurityLevel create =
      DefaultRoleLevel(is_private ? "Conference.Create.Private" : "Conference.Create.Public");
  std::optional<std::string> descr;
  // An empty description is stored as null.
  if (!description.empty()) descr = std::string(description);

  auto tx = transaction(ctx);
  // The mutex is taken after the transaction starts and held until the cache and alias map are
  // filled, so a lookup cannot see the row without the cache entry.
  std::unique_lock lk(St().get_conference_mutex);
  auto n = tx.QueryRow(ctx, "SELECT COUNT(*) FROM confalias WHERE commid = ? AND alias = ?", commid, alias);
  if (!n) return std::unexpected(n.error());
  // An alias already in use in the community fails before any row is written.
  if (n->Get<std::int64_t>(0) > 0) return Fail("the alias '{}' is already in use by a different conference", alias);
  auto ins = tx.Exec(ctx,
                     "INSERT INTO confs (createdate, read_lvl, post_lvl, create_lvl, hide_lvl, nuke_lvl, change_lvl, "
                     "delete_lvl, top_topic, name, descr) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
                     confdb::NowSeconds(), read, post, create, hide, nuke, change, del, name, descr);
  if (!ins) return std::unexpected(ins.error());
  const auto confid = static_cast<std::int32_t>(ins->last_insert_id);
  auto row = tx.QueryRow(ctx, fmt::format("SELECT {} FROM confs WHERE confid = ?", kConfColumns), confid);
  if (!row) return std::unexpected(row.error());
  auto conf = std::make_shared<Conference>(ReadConfRow(*row));
  if (auto r = tx.Exec(ctx, "INSERT INTO confalias (commid, confid, alias) VALUES (?, ?, ?)", commid, confid, alias);
      !r)
    return std::unexpected(r.error());
  // The new conference goes ten past the highest sequence in the community. Example: existing 10
  // and 20 give 30, and an empty community gives 10.
  auto seq = tx.QueryRow(ctx, "SELECT COALESCE(MAX(sequence), 0) + 10 FROM commtoconf WHERE commid = ?", commid);
  if (!seq) return std::unexpected(seq.error());
  if (auto r = tx.Exec(ctx, "INSERT INTO commtoconf (commid, confid, sequence, hide_list) VALUES (?, ?, ?, ?)",
                       commid, confid, seq->Get<std::int64_t>(0), hide_in_list);
      !r)
    return std::unexpected(r.error());
  // The creator becomes a member at the Conference.NewHost default level.
  if (auto r = tx.Exec(ctx, "INSERT INTO confmember (confid, uid, granted_lvl) VALUES (?, ?, ?)", confid, creator,
                       DefaultRoleLevel("Conference.NewHost"));
      !r)
    return std::unexpected(r.error());
  if (auto r = tx.Commit(); !r) return std::unexpected(r.error());
  // The caches are filled only after the commit, so a failed creation leaves nothing cached.
  St().conferences->Put(confid, conf);
  {
    std::lock_guard alk(St().alias_mu);
    St().aliases[AliasKey(commid, alias)] = confid;
  }
  // The mutex is released before the flags are saved, which goes through the record's own lock and
  // the property mutex.
  lk.unlock();

  auto cflags = confdb::CommunityFlags(ctx, commid);
  if (!cflags) return std::unexpected(cflags.error());
  OptionSet flags;
  // The picture-in-post flag copies option 0 of the community's flags.
  flags.Set(kConferenceFlagPicInPost, cflags->Get(0));
  if (auto r = conf->SaveFlags(ctx, flags); !r) return std::unexpected(r.error());
  confdb::AuditEvent(kAuditCreateConference, creator, commid, ip,
                     {fmt::format("confid={}", confid), fmt::format("name={}", name), fmt::format("alias={}", alias)});
  return conf;
}

namespace {

// The conference row, and the front-page publications of its posts: the
// front page must never show a post of a conference that is gone, while
// the posts themselves wait for the purge.
Result<void> DeleteConferenceRow(const Context& ctx, mysql::Tx& tx, std::int32_t confid) {
  // Deleting the publications joins through topics, so every post of the conference loses its
  // front-page entry in the same transaction.
  for (const char* sql : {"DELETE FROM confs WHERE confid = ?",
                          "DELETE pp FROM postpublish pp JOIN posts p ON p.postid = pp.postid "
                          "JOIN topics t ON t.topicid = p.topicid WHERE t.confid = ?"}) {
    if (auto r = tx.Exec(ctx, sql, confid); !r) return std::unexpected(r.error());
  }
  return {};
}

void SubmitPurge(WorkerPool* pool, std::vector<std::int32_t> ids, bool single) {
  // No pool or nothing to purge means no job.
  if (!pool || ids.empty()) return;
  bool queued = pool->Submit([ids = std::move(ids), single](const Context& ctx) {
    const auto start = std::chrono::steady_clock::now();
    // A single deletion empties the property cache inside the job.
    if (single) ClearPropCache();
    for (std::int32_t id : ids) {
      // A failure is logged and the loop goes on with the next conference.
      if (auto r = backgroundPurgeConference(ctx, id); !r)
        log::Err("Conference purge(#{}) background job failed: {}", id, r.error());
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (single)
      log::Info("Conference.Delete task completed in {}ms", took.count());
    else
      log::Info("conference deletion task completed in {}ms", took.count());
  });
  // A refused submission is only logged.
  if (!queued) log::Warn("conference purge of {} conference(s) dropped: worker pool full or closed", ids.size());
}

}  // namespace

Result<void> Conference::Delete(const Context& ctx, std::int32_t commid, std::int32_t actor, std::string_view ip,
                                WorkerPool* pool) {
  bool deleted = false;
  {
    auto tx = transaction(ctx);
    std::lock_guard lk(St().get_conference_mutex);
    // Counts the other communities that link this conference, before this community's links are
    // removed. Example: linked to 2 and 5 and deleted from 2 gives 1, so only the links, alias and
    // hotlist rows go.
    auto others = tx.QueryRow(ctx, "SELECT COUNT(*) FROM commtoconf WHERE confid = ? AND commid <> ?", id_, commid);
    if (!others) return std::unexpected(others.error());
    for (const char* sql : {"DELETE FROM commtoconf WHERE commid = ? AND confid = ?",
                            "DELETE FROM confalias WHERE commid = ? AND confid = ?",
                            "DELETE FROM confhotlist WHERE commid = ? AND confid = ?"}) {
      if (auto r = tx.Exec(ctx, sql, commid, id_); !r) return std::unexpected(r.error());
    }
    if (others->Get<std::int64_t>(0) == 0) {
      if (auto r = DeleteConferenceRow(ctx, tx, id_); !r) return r;
      deleted = true;
    }
    if (auto r = tx.Commit(); !r) return r;
    // The whole alias map is emptied, so stale keys for this conference are gone and other entries
    // are rebuilt on lookup.
    ClearAliasMap();
    if (deleted) St().conferences->Remove(id_);
  }
  // The audit row and the purge come only when the conference row itself was deleted.
  if (deleted) {
    confdb::AuditEvent(kAuditDeleteConference, actor, commid, ip, {fmt::format("confid={}", id_)});
    SubmitPurge(pool, {id_}, true);
  }
  return {};
}

Result<void> HxConferenceOnDeleteCommunity(const Context& ctx, mysql::Tx& tx, std::int32_t commid,
                                           WorkerPool* pool) {
  // Runs in the caller's transaction and commits nothing itself.
  auto ids = tx.Query(ctx, "SELECT confid FROM commtoconf WHERE commid = ?", commid);
  if (!ids) return std::unexpected(ids.error());
  if (auto r = tx.Exec(ctx, "DELETE FROM confhotlist WHERE commid = ?", commid); !r)
    return std::unexpected(r.error());
  std::vector<std::int32_t> purge;
  for (const auto& row : *ids) {
    const auto confid = row.Get<std::int32_t>(0);
    // Each conference is handled as in Delete: links and aliases of this community go, and only
    // conferences linked nowhere else lose their row and are queued for the purge.
    auto others = tx.QueryRow(ctx, "SELECT COUNT(*) FROM commtoconf WHERE confid = ? AND commid <> ?", confid, commid);
    if (!others) return std::unexpected(others.error());
    for (const char* sql : {"DELETE FROM commtoconf WHERE commid = ? AND confid = ?",
                            "DELETE FROM confalias WHERE commid = ? AND confid = ?"}) {
      if (auto r = tx.Exec(ctx, sql, commid, confid); !r) return std::unexpected(r.error());
    }
    if (others->Get<std::int64_t>(0) == 0) {
      if (auto r = DeleteConferenceRow(ctx, tx, confid); !r) return r;
      std::lock_guard lk(St().get_conference_mutex);
      St().conferences->Remove(confid);
      purge.push_back(confid);
    }
  }
  ClearAliasMap();
  ClearPropCache();
  SubmitPurge(pool, std::move(purge), false);
  return {};
}

Result<void> backgroundPurgeConference(const Context& ctx, std::int32_t confid) {
  {
    auto tx = transaction(ctx);
    // The locking read waits for a deletion still in progress; a row that is
    // still there means the deletion did not happen (rolled back).
    auto live = tx.Query(ctx, "SELECT confid FROM confs WHERE confid = ? FOR UPDATE", confid);
    if (!live) return std::unexpected(live.error());
    if (!live->empty()) return {};
    // A failure on one table is logged and the others are still cleared.
    for (const char* table : {"confmember", "confsettings", "confhotlist", "propconf", "confcustom"}) {
      if (auto r = tx.Exec(ctx, fmt::format("DELETE FROM {} WHERE confid = ?", table), confid); !r)
        log::Warn("backgroundPurgeConference({}): failed purging {}: {}", confid, table, r.error());
    }
    if (auto r = tx.Commit(); !r) return r;
  }
  // Each topic is erased in its own transaction and then purged; the first failure stops the rest.
  auto topics = hxdb().Query(ctx, "SELECT topicid FROM topics WHERE confid = ?", confid);
  if (!topics) return std::unexpected(topics.error());
  for (const auto& row : *topics) {
    const auto topicid = row.Get<std::int32_t>(0);
    auto tx = transaction(ctx);
    if (auto r = eraseTopicRecords(ctx, tx, topicid); !r) return r;
    if (auto r = tx.Commit(); !r) return r;
    if (auto r = backgroundPurgeTopic(ctx, topicid); !r) return r;
  }
  return {};
}

// ---- caches -------------------------------------------------------------

Result<void> SetupConferenceCaches(long long conferences, long long props) {
  // Both caches are built before either is installed, so a size that fails leaves the old caches
  // in place.
  auto c = ConfCache::New(conferences, 0.25, 0.5);
  if (!c) return std::unexpected(c.error());
  auto p = PropCache::New(props);
  if (!p) return std::unexpected(p.error());
  {
    std::lock_guard lk(St().get_conference_mutex);
    St().conferences = std::move(*c);
  }
  {
    std::lock_guard lk(St().get_conference_prop_mutex);
    St().props = std::move(*p);
  }
  // The alias map is emptied together with the caches it points into.
  ClearAliasMap();
  return {};
}

Result<void> SetupConferenceCachesFromConfig() {
  const auto& c = GlobalConfig().tuning.caches;
  return SetupConferenceCaches(c.conferences, c.conference_props);
}

// Empties all three caches, each under its own mutex.
void ResetConferenceCachesForTesting() {
  {
    std::lock_guard lk(St().get_conference_mutex);
    St().conferences->Clear();
  }
  ClearPropCache();
  ClearAliasMap();
}

}  // namespace hx
