/*
 * Loads, caches and changes communities, their memberships and their numbered properties.
 * Community records live in a two-queue cache by id, and memberships and properties live in LRU
 * caches keyed by PairKey of two ids. Each cache is created lazily with a default size unless
 * SetupCommunityCaches replaces it. Reads go through GetOrLoad, so only misses reach the database.
 * Writes change the table first, often in a transaction, and then update or drop the cache entry.
 * A Community guards its CommunityData with mu_: a shared lock for reads, a unique lock for
 * changes.
 */
#include "database/community.h"

#include <charconv>
#include <mutex>

#include <unicode/locid.h>

#include "database/audit.h"
#include "database/base.h"
#include "database/contactinfo.h"
#include "database/services.h"
#include "database/user.h"
#include "logging.h"
#include "platform/cache/lru_cache.h"
#include "platform/cache/two_queue_cache.h"

namespace hx {

// The message is the tag's own name, and callers match it with Is(kErrNoCommunity).
Error ErrNoCommunity() { return Error(kErrNoCommunity, std::string(kErrNoCommunity.name)); }

namespace {

using CommunityCache = TwoQueueCache<std::int32_t, CommunityPtr>;
using MemberCache = LruCache<std::uint64_t, Membership>;
using PropCache = LruCache<std::uint64_t, std::optional<std::string>>;

// g_caches_mu guards only creating and replacing the cache objects, not the calls made on a cache
// after its accessor returns.
std::mutex g_caches_mu;
std::unique_ptr<CommunityCache> g_communities;
std::unique_ptr<MemberCache> g_members;
std::unique_ptr<PropCache> g_props;

// Without SetupCommunityCaches, the first use creates the cache with its default size. The
// returned reference lasts only until SetupCommunityCaches installs a new object and destroys this
// one.
CommunityCache& Communities() {
  std::lock_guard lock(g_caches_mu);
  if (!g_communities) g_communities = std::make_unique<CommunityCache>(50);
  return *g_communities;
}
MemberCache& Members() {
  std::lock_guard lock(g_caches_mu);
  if (!g_members) g_members = std::make_unique<MemberCache>(250);
  return *g_members;
}
PropCache& Props() {
  std::lock_guard lock(g_caches_mu);
  if (!g_props) g_props = std::make_unique<PropCache>(100);
  return *g_props;
}

// Packs a into the high 32 bits and b into the low 32. Casting through uint32_t keeps a negative
// id from sign-extending over the other half: PairKey(5, 7) is 0x0000000500000007.
std::uint64_t PairKey(std::int32_t a, std::int32_t b) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
}

using OptText = std::optional<std::string>;

// NULL columns take defaults: contactid -1 (no contact), init_ftr 0, and false for the flags
// except membersonly, which defaults to true.
CommunityData FromRow(const mysql::Row& r) {
  CommunityData d;
  d.Id = r.Get<std::int32_t>("commid");
  d.CreateDate = r.Get<mysql::Time>("createdate");
  d.LastAccess = r.Get<std::optional<mysql::Time>>("lastaccess");
  d.LastUpdate = r.Get<std::optional<mysql::Time>>("lastupdate");
  d.ReadLevel = r.Get<SecurityLevel>("read_lvl");
  d.WriteLevel = r.Get<SecurityLevel>("write_lvl");
  d.CreateLevel = r.Get<SecurityLevel>("create_lvl");
  d.DeleteLevel = r.Get<SecurityLevel>("delete_lvl");
  d.JoinLevel = r.Get<SecurityLevel>("join_lvl");
  d.ContactId = r.Get<std::optional<std::int32_t>>("contactid").value_or(-1);
  d.HostUid = r.Get<std::optional<std::int32_t>>("host_uid");
  d.CategoryId = r.Get<std::int32_t>("catid");
  d.HideFromDirectory = r.Get<std::optional<bool>>("hide_dir").value_or(false);
  d.HideFromSearch = r.Get<std::optional<bool>>("hide_search").value_or(false);
  d.MembersOnly = r.Get<std::optional<bool>>("membersonly").value_or(true);
  d.IsAdmin = r.Get<std::optional<bool>>("is_admin").value_or(false);
  d.InitFeature = r.Get<std::optional<std::int16_t>>("init_ftr").value_or(0);
  d.Name = r.Get<std::string>("commname");
  d.Language = r.Get<OptText>("language");
  d.Synopsis = r.Get<OptText>("synopsis");
  d.Rules = r.Get<OptText>("rules");
  d.JoinKey = r.Get<OptText>("joinkey");
  d.Alias = r.Get<std::string>("alias");
  return d;
}

// Exec is either the pool or a transaction. A cached record is returned without touching ex, so a
// reader inside a transaction can get the cached copy. On a miss, a missing row becomes
// ErrNoCommunity and other errors pass through.
template <class Exec>
Result<CommunityPtr> LoadCommunity(const Context& ctx, Exec& ex, std::int32_t id) {
  return Communities().GetOrLoad(id, [&]() -> Result<CommunityPtr> {
    auto row = ex.QueryRow(ctx, "SELECT * from communities WHERE commid = ?", id);
    if (!row) {
      if (row.error().Is(mysql::kErrNoRows)) return std::unexpected(ErrNoCommunity());
      return std::unexpected(row.error());
    }
    return std::make_shared<Community>(FromRow(*row));
  });
}

// The alias-to-id mapping is always read from the table; the record then comes through the id
// cache.
template <class Exec>
Result<CommunityPtr> LoadByAlias(const Context& ctx, Exec& ex, std::string_view alias) {
  auto row = ex.QueryRow(ctx, "SELECT commid FROM communities WHERE alias = ?", alias);
  if (!row) {
    if (row.error().Is(mysql::kErrNoRows)) return std::unexpected(ErrNoCommunity());
    return std::unexpected(row.error());
  }
  return LoadCommunity(ctx, ex, row->template Get<std::int32_t>(0));
}

// A LIKE pattern that matches `term` literally, for "col LIKE ? ESCAPE '\\'".
std::string LikeLiteral(std::string_view term) {
  // For example 50%_off becomes 50\%\_off, so % and _ match only themselves.
  std::string out;
  for (char c : term) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// Longest REGEXP term, in bytes, that ListMembers accepts.
constexpr std::size_t kMaxRegexp = 255;
// Upper bound on the rows a listing here fetches, whatever max the caller asks for.
constexpr int kMaxListed = 10000;

}  // namespace

// All three caches are built before any is installed, so a size that New rejects returns before
// the lock and leaves every existing cache in place.
Result<void> SetupCommunityCaches(long long communities, long long members, long long props) {
  auto c = CommunityCache::New(communities);
  if (!c) return std::unexpected(c.error());
  auto m = MemberCache::New(members);
  if (!m) return std::unexpected(m.error());
  auto p = PropCache::New(props);
  if (!p) return std::unexpected(p.error());
  std::lock_guard lock(g_caches_mu);
  g_communities = std::move(*c);
  g_members = std::move(*m);
  g_props = std::move(*p);
  return {};
}

// Empties the caches but keeps the cache objects and their sizes.
void ResetCommunityCachesForTesting() {
  Communities().Clear();
  Members().Clear();
  Props().Clear();
}

std::optional<Membership> CachedMembershipForTesting(std::int32_t commid, std::int32_t uid) {
  return Members().Peek(PairKey(commid, uid));
}

// --- record ------------------------------------------------------------------

CommunityData Community::Data() const {
  // Returns a copy, so a caller sees one consistent record even while a setter runs.
  std::shared_lock lock(mu_);
  return d_;
}
std::string Community::Name() const {
  std::shared_lock lock(mu_);
  return d_.Name;
}
std::string Community::Alias() const {
  std::shared_lock lock(mu_);
  return d_.Alias;
}
bool Community::IsAdmin() const {
  std::shared_lock lock(mu_);
  return d_.IsAdmin;
}

// Only the five Community.* names read the record's own levels, under the shared lock. Any other
// name, including an unknown Community.* one, falls back to HxPermissionLevel.
SecurityLevel Community::PermissionLevel(std::string_view name) const {
  if (name.starts_with("Community.")) {
    std::shared_lock lock(mu_);
    if (name == "Community.Read") return d_.ReadLevel;
    if (name == "Community.Write") return d_.WriteLevel;
    if (name == "Community.Create") return d_.CreateLevel;
    if (name == "Community.Delete") return d_.DeleteLevel;
    if (name == "Community.Join") return d_.JoinLevel;
  }
  return HxPermissionLevel(name);
}

// For the five Community.* names, level passes when it is at least the community's level; every
// other name is delegated to HxTestPermission.
bool Community::TestPermission(std::string_view name, SecurityLevel level) const {
  if (name == "Community.Read" || name == "Community.Write" || name == "Community.Create" ||
      name == "Community.Delete" || name == "Community.Join")
    return level >= PermissionLevel(name);
  return HxTestPermission(name, level);
}

// A negative ContactId means no contact: the result is success with a null pointer.
Result<std::shared_ptr<ContactInfo>> Community::ContactInfo(const Context& ctx) const {
  std::int32_t cid = Data().ContactId;
  if (cid < 0) return std::shared_ptr<hx::ContactInfo>();
  return HxGetContactInfo(ctx, cid);
}

// No host uid gives success with a null pointer.
Result<std::shared_ptr<User>> Community::Host(const Context& ctx) const {
  auto host = Data().HostUid;
  if (!host) return std::shared_ptr<User>();
  return HxGetUser(ctx, *host);
}

// An unset or empty language gives success with nullopt, and a tag ICU can't parse is an error. A
// valid tag is returned exactly as stored, not canonicalised.
Result<std::optional<std::string>> Community::LanguageTag() const {
  auto lang = Data().Language;
  if (!lang || lang->empty()) return std::optional<std::string>();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(*lang, status);
  if (U_FAILURE(status) || loc.isBogus()) return Fail("language: tag is not well-formed: {}", *lang);
  return std::optional<std::string>(*lang);
}

// Returns the addresses of non-anonymous members. The inner join drops any member without a user
// property 0 row. Empty or NULL addresses, and members whose option 2 is set in that property, are
// skipped.
Result<std::vector<std::string>> Community::GetMemberEMailAddrs(const Context& ctx) const {
  auto rows = hxdb().Query(ctx,
                         "SELECT c.email, p.data FROM commmember m JOIN users u ON u.uid = m.uid "
                         "JOIN propuser p ON p.uid = m.uid AND p.ndx = 0 "
                         "JOIN contacts c ON c.contactid = u.contactid "
                         "WHERE m.commid = ? AND u.is_anon = 0",
                         id_);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) {
    auto email = r.Get<OptText>(0);
    auto flags = OptionSetFromString(r.Get<OptText>(1).value_or(""));
    if (email && !email->empty() && !flags.Get(2)) out.push_back(*email);
  }
  return out;
}

// --- membership ----------------------------------------------------------------

Result<Membership> Community::Membership(const Context& ctx, const User& user) const {
  std::int32_t uid = user.Uid();
  // Caches per (community, user). A user with no commmember row caches Membership{}, a non-member,
  // so repeat lookups skip the query.
  auto m = Members().GetOrLoad(PairKey(id_, uid), [&]() -> Result<hx::Membership> {
    auto rows = hxdb().Query(ctx, "SELECT locked, granted_lvl FROM commmember WHERE commid = ? AND uid = ?", id_, uid);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return hx::Membership{};
    const auto& r = rows->front();
    // NULL locked reads as false and NULL granted_lvl as 0.
    return hx::Membership{true, r.Get<std::optional<bool>>(0).value_or(false),
                          r.Get<std::optional<SecurityLevel>>(1).value_or(0)};
  });
  if (!m) return m;
  // A system administrator counts as a member at the base level; this answer
  // depends on the user's level and is never cached.
  if (!m->member) {
    SecurityLevel base = user.BaseLevel();
    if (HxTestPermission("Community.NoJoinRequired", base)) return hx::Membership{true, false, base};
  }
  return m;
}

// Level 0 removes the member; any other level inserts or updates the row, all in one transaction.
// The row is read FOR UPDATE, so concurrent changes to the same pair wait. The join hook runs only
// on insert and the leave hook only when a row was deleted. Both run inside the transaction, which
// is committed only if they succeed.
Result<void> Community::SetMembership(const Context& ctx, User& user, SecurityLevel level, bool locked,
                                      std::int32_t actor, std::string_view ip) {
  std::int32_t uid = user.Uid();
  auto tx = hxdb().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  if (level != 0) {
    auto rows = tx->Query(ctx, "SELECT granted_lvl, locked FROM commmember WHERE commid = ? AND uid = ? FOR UPDATE",
                          id_, uid);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) {
      auto r = tx->Exec(ctx, "INSERT INTO commmember (commid, uid, granted_lvl, locked) VALUES (?, ?, ?, ?)", id_, uid,
                        level, locked);
      if (!r) return std::unexpected(r.error());
      if (auto h = HxOnUserJoinCommunityServices(ctx, *tx, *this, user); !h) return h;
    } else {
      const auto& row = rows->front();
      // Skips the write when nothing changed. A NULL granted_lvl compares unequal to any level, so
      // such a row is rewritten.
      if (row.Get<std::optional<SecurityLevel>>(0) != level || row.Get<std::optional<bool>>(1).value_or(false) != locked) {
        auto r = tx->Exec(ctx, "UPDATE commmember SET granted_lvl = ?, locked = ? WHERE commid = ? AND uid = ?", level,
                          locked, id_, uid);
        if (!r) return std::unexpected(r.error());
      }
    }
  } else {
    auto r = tx->Exec(ctx, "DELETE FROM commmember WHERE commid = ? AND uid = ?", id_, uid);
    if (!r) return std::unexpected(r.error());
    if (r->rows_affected > 0)
      if (auto h = HxOnUserLeaveCommunityServices(ctx, *tx, *this, user); !h) return h;
  }
  // The community's access and update times move even when no row changed.
  if (auto t = TouchUpdateTx(ctx, *tx); !t) return t;
  if (auto c = tx->Commit(); !c) return c;
  // Dropping the answer after the commit keeps the cache in step with the
  // table whatever order concurrent changes commit in: a later reader loads
  // the committed row.
  Members().Remove(PairKey(id_, uid));
  // Audited only after a successful commit; the locked flag is not recorded.
  Audit(audit::kSetCommunityMembership, actor, id_, ip,
        {fmt::format("cid={}", id_), fmt::format("uid={}", uid), fmt::format("level={}", level)});
  return {};
}

// Returns -1 when the query fails, which callers must tell apart from a real count.
std::int64_t Community::MemberCount(const Context& ctx, bool include_hidden) const {
  auto row = include_hidden
                 ? hxdb().QueryRow(ctx, "SELECT COUNT(*) FROM commmember WHERE commid = ?", id_)
                 : hxdb().QueryRow(ctx, "SELECT COUNT(*) FROM commmember WHERE commid = ? AND hidden = 0", id_);
  if (!row) return -1;
  return row->Get<std::int64_t>(0);
}

// field and oper choose an optional filter, and -1 in either turns it off. oper 0 is a prefix
// match, 1 a substring and 2 a regular expression. Column names come only from kColumns, and term
// is always bound as an argument. Count and page share the same FROM and WHERE, so total counts
// every match while users holds at most kMaxListed.
Result<MemberPage> Community::ListMembers(const Context& ctx, int field, int oper, std::string_view term, int offset,
                                          int max, bool show_hidden) const {
  std::string where = "m.commid = ?";
  std::vector<mysql::Arg> args{mysql::Arg(id_)};
  if (field != -1 && oper != -1) {
    static constexpr const char* kColumns[] = {"u.username", "u.description", "c.given_name", "c.family_name"};
    if (field < 0 || field > 3) return Fail("invalid field selector");
    std::string col = kColumns[field];
    switch (oper) {
      case 0:
        where += " AND " + col + " LIKE ? ESCAPE '\\\\'";
        args.emplace_back(LikeLiteral(term) + "%");
        break;
      case 1:
        where += " AND " + col + " LIKE ? ESCAPE '\\\\'";
        args.emplace_back("%" + LikeLiteral(term) + "%");
        break;
      case 2:
        // Terms longer than kMaxRegexp bytes fail before any query runs.
        if (term.size() > kMaxRegexp) return Fail("regular expression too long");
        where += " AND " + col + " REGEXP ?";
        args.emplace_back(std::string(term));
        break;
      default:
        return Fail("invalid operator selector");
    }
  }
  if (!show_hidden) where += " AND m.hidden = 0";
  const std::string from =
      " FROM commmember m JOIN users u ON u.uid = m.uid JOIN contacts c ON c.contactid = u.contactid WHERE " + where;

  MemberPage page;
  // Here args holds only the filter values; LIMIT and OFFSET are appended after the count.
  auto count = hxdb().QueryArgs(ctx, "SELECT COUNT(*)" + from, args);
  if (!count) return std::unexpected(count.error());
  page.total = count->empty() ? 0 : count->front().Get<std::int64_t>(0);

  std::string sql = "SELECT m.uid" + from + " ORDER BY u.username LIMIT ?";
  args.emplace_back(std::min(max, kMaxListed));
  // OFFSET is added only for a positive offset, so 0 or a negative value starts at the first row.
  if (offset > 0) {
    sql += " OFFSET ?";
    args.emplace_back(offset);
  }
  auto rows = hxdb().QueryArgs(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    if (page.users.size() >= static_cast<std::size_t>(kMaxListed)) break;
    // A uid that fails to load is skipped, so users can be shorter than the page while total still
    // counts it.
    auto u = HxGetUser(ctx, r.Get<std::int32_t>(0));
    if (u) page.users.push_back(*u);
  }
  return page;
}

// Adds the user to each community that has an anonymous member and whose join level is at most the
// user's base level, skipping ones already joined. Each new row uses the Community.NewUser default
// level and copies the anonymous member's locked flag. The inserts run one by one outside a
// transaction, so a failure leaves earlier joins in place. Each insert drops the cached membership
// for that pair.
Result<void> HxAutoJoinCommunities(const Context& ctx, const User& user) {
  std::int32_t uid = user.Uid();
  auto mine = hxdb().Query(ctx, "SELECT commid FROM commmember WHERE uid = ?", uid);
  if (!mine) return std::unexpected(mine.error());
  std::vector<std::int32_t> joined;
  for (const auto& r : *mine) joined.push_back(r.Get<std::int32_t>(0));

  auto offers = hxdb().Query(ctx,
                           "SELECT m.commid, m.locked FROM commmember m JOIN users u ON u.uid = m.uid "
                           "JOIN communities c ON c.commid = m.commid WHERE u.is_anon = 1 AND c.join_lvl <= ?",
                           user.BaseLevel());
  if (!offers) return std::unexpected(offers.error());
  SecurityLevel level = DefaultRoleLevel("Community.NewUser");
  for (const auto& r : *offers) {
    std::int32_t cid = r.Get<std::int32_t>(0);
    if (std::find(joined.begin(), joined.end(), cid) != joined.end()) continue;
    auto ins = hxdb().Exec(ctx, "INSERT INTO commmember (commid, uid, granted_lvl, locked) VALUES (?, ?, ?, ?)", cid, uid,
                         level, r.Get<std::optional<bool>>(1).value_or(false));
    if (!ins) return std::unexpected(ins.error());
    Members().Remove(PairKey(cid, uid));
  }
  return {};
}

// --- lookup ----------------------------------------------------------------------

Result<CommunityPtr> HxGetCommunity(const Context& ctx, std::int32_t id) { return LoadCommunity(ctx, hxdb(), id); }
Result<CommunityPtr> HxGetCommunityTx(const Context& ctx, mysql::Tx& tx, std::int32_t id) {
  return LoadCommunity(ctx, tx, id);
}
Result<CommunityPtr> HxGetCommunityByAlias(const Context& ctx, std::string_view alias) {
  return LoadByAlias(ctx, hxdb(), alias);
}
Result<CommunityPtr> HxGetCommunityByAliasTx(const Context& ctx, mysql::Tx& tx, std::string_view alias) {
  return LoadByAlias(ctx, tx, alias);
}

// All-digit text is tried as an id first. If it overflows int32 or no community has that id, it is
// tried as an alias, so an alias made only of digits still resolves. Other errors from the id
// lookup are returned as they are. Empty text goes straight to the alias lookup.
Result<CommunityPtr> HxGetCommunityFromParam(const Context& ctx, std::string_view text) {
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) {
    std::int32_t id = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec == std::errc() && p == text.data() + text.size()) {
      auto c = HxGetCommunity(ctx, id);
      if (c || !c.error().Is(kErrNoCommunity)) return c;
    }
  }
  return HxGetCommunityByAlias(ctx, text);
}

// Reads the user's commids, then each record through the id cache.
Result<std::vector<CommunityPtr>> HxGetCommunitiesForUser(const Context& ctx, std::int32_t uid) {
  auto rows = hxdb().Query(ctx, "SELECT commid FROM commmember WHERE uid = ?", uid);
  if (!rows) return std::unexpected(rows.error());
  std::vector<CommunityPtr> out;
  for (const auto& r : *rows) {
    auto c = HxGetCommunity(ctx, r.Get<std::int32_t>(0));
    if (!c) break;
    out.push_back(*c);
  }
  return out;
}

// show_all includes communities hidden from the directory. A count of 0 returns an empty page
// without the second query. The page query reuses the same WHERE, binding limit and offset after
// catid.
Result<CommunityPage> HxGetCommunitiesForCategory(const Context& ctx, std::int32_t catid, int offset, int max,
                                                  bool show_all) {
  std::string where = show_all ? " WHERE catid = ?" : " WHERE catid = ? AND hide_dir = 0";
  CommunityPage page;
  auto count = hxdb().QueryRow(ctx, "SELECT COUNT(*) FROM communities" + where, catid);
  if (!count) return std::unexpected(count.error());
  page.total = count->Get<std::int64_t>(0);
  if (page.total == 0) return page;
  std::string sql = "SELECT commid FROM communities" + where + " ORDER BY commname LIMIT ?";
  int limit = std::min(max, kMaxListed);
  auto rows = offset > 0 ? hxdb().Query(ctx, sql + " OFFSET ?", catid, limit, offset) : hxdb().Query(ctx, sql, catid, limit);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    auto c = HxGetCommunity(ctx, r.Get<std::int32_t>(0));
    // Any record that fails to load fails the whole page.
    if (!c) return std::unexpected(c.error());
    page.communities.push_back(*c);
  }
  return page;
}

// The result is the greater of the granted level (NULL as 0) and the user's base level: granted 10
// with base 1000 gives 1000. A user with no membership row gets 0, whatever their base level.
Result<SecurityLevel> HxGetCommunityAccessLevel(const Context& ctx, std::int32_t uid, std::int32_t commid) {
  auto rows = hxdb().Query(ctx,
                         "SELECT m.granted_lvl, u.base_lvl FROM commmember m JOIN users u ON u.uid = m.uid "
                         "WHERE m.commid = ? AND m.uid = ?",
                         commid, uid);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return SecurityLevel{0};
  const auto& r = rows->front();
  return std::max(r.Get<std::optional<SecurityLevel>>(0).value_or(0), r.Get<SecurityLevel>(1));
}

// --- creation and changes ------------------------------------------------------------

Result<CommunityPtr> HxCreateCommunity(const Context& ctx, std::string_view name, std::string_view alias,
                                       std::int32_t host_uid, std::optional<std::string> language,
                                       std::optional<std::string> synopsis, std::optional<std::string> rules,
                                       std::optional<std::string> joinkey, bool hide_directory, bool hide_search,
                                       std::string_view ip) {
  // The host must exist before the transaction opens. The alias check and the duplicate-key branch
  // (MySQL error 1062) report the same message; the second covers an insert of the same alias
  // between the check and this insert.
  auto host = HxGetUser(ctx, host_uid);
  if (!host) return std::unexpected(host.error());
  auto tx = hxdb().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto taken = tx->Query(ctx, "SELECT commid FROM communities WHERE alias = ?", alias);
  if (!taken) return std::unexpected(taken.error());
  if (!taken->empty()) return Fail("a community with that alias already exists");

  // The level of a role list's default role, or 0 when the list or its default is missing.
  auto list_default = [](std::string_view list) -> SecurityLevel {
    const RoleList* l = HxRoleList(list);
    return l && l->Default() ? l->Default()->Level() : 0;
  };
  auto ins = tx->Exec(ctx,
                      "INSERT INTO communities (createdate, lastaccess, lastupdate, read_lvl, write_lvl, create_lvl, "
                      "delete_lvl, join_lvl, host_uid, hide_dir, hide_search, commname, language, synopsis, rules, "
                      "joinkey, alias) VALUES (NOW(), NOW(), NOW(), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      list_default("Community.Read"), list_default("Community.Write"), list_default("Community.Create"),
                      list_default("Community.Delete"), list_default("Community.Join"), host_uid, hide_directory,
                      hide_search, name, language, synopsis, rules, joinkey, alias);
  if (!ins) {
    if (ins.error().mysql_errno() == 1062) return Fail("a community with that alias already exists");
    return std::unexpected(ins.error());
  }
  // Reads the new row back by alias to get its id and the columns the database filled, such as the
  // NOW() times.
  auto row = tx->QueryRow(ctx, "SELECT * FROM communities WHERE alias = ?", alias);
  if (!row) {
    if (row.error().Is(mysql::kErrNoRows)) return Fail("unable to find newly-generated community");
    return std::unexpected(row.error());
  }
  auto comm = std::make_shared<Community>(FromRow(*row));
  std::int32_t cid = comm->Id();
  // The host joins locked, at the Community.Creator level.
  if (auto r = tx->Exec(ctx, "INSERT INTO commmember (commid, uid, granted_lvl, locked) VALUES (?, ?, ?, 1)", cid,
                        host_uid, DefaultRoleLevel("Community.Creator"));
      !r)
    return std::unexpected(r.error());
  if (auto r = HxEstablishCommunityServices(ctx, *tx, *comm); !r) return std::unexpected(r.error());
  if (auto r = tx->Commit(); !r) return std::unexpected(r.error());

  // comm becomes whatever PutIfAbsent returns, so the caller gets the cached object. Removing the
  // host's membership entry drops any cached non-member answer.
  comm = Communities().PutIfAbsent(cid, comm);
  Members().Remove(PairKey(cid, host_uid));

  // New communities take the photo-in-post flag from the system's flags.
  OptionSet flags;
  // Runs after the commit; a failure to read or save the flags is only logged and does not fail
  // creation.
  auto global = hxdb().Query(ctx, "SELECT data FROM propglobal WHERE ndx = 0");
  if (global && !global->empty())
    flags.Set(kCommunityFlagPicInPost,
              OptionSetFromString(global->front().Get<OptText>(0).value_or("")).Get(0));
  if (auto r = comm->SaveFlags(ctx, flags); !r) log::Err("saving flags of community {}: {}", cid, r.error());

  Audit(audit::kCreateNewCommunity, host_uid, cid, ip,
        {fmt::format("id={}", cid), fmt::format("name={}", name), fmt::format("alias={}", alias)});
  return comm;
}

// Holds the unique lock across the UPDATE and the copy into d_, so readers never see a
// half-changed record. A failed update returns before d_ changes. Failing to read back lastupdate
// is only logged and leaves the old time. The audits run after unlocking and compare against the
// saved copy, so only changed fields are audited.
Result<void> Community::SetProfileData(const Context& ctx, const Profile& p, std::int32_t actor, std::string_view ip) {
  std::unique_lock lock(mu_);
  auto r = hxdb().Exec(ctx,
                     "UPDATE communities SET commname = ?, alias = ?, synopsis = ?, rules = ?, language = ?, "
                     "joinkey = ?, membersonly = ?, hide_dir = ?, hide_search = ?, read_lvl = ?, write_lvl = ?, "
                     "create_lvl = ?, delete_lvl = ?, join_lvl = ?, lastupdate = NOW() WHERE commid = ?",
                     p.name, p.alias, p.synopsis, p.rules, p.language, p.join_key, p.members_only, p.hide_directory,
                     p.hide_search, p.read_level, p.write_level, p.create_level, p.delete_level, p.join_level, id_);
  if (!r) return std::unexpected(r.error());
  CommunityData old = d_;
  d_.Name = p.name;
  d_.Alias = p.alias;
  d_.Synopsis = p.synopsis;
  d_.Rules = p.rules;
  d_.Language = p.language;
  d_.JoinKey = p.join_key;
  d_.MembersOnly = p.members_only;
  d_.HideFromDirectory = p.hide_directory;
  d_.HideFromSearch = p.hide_search;
  d_.ReadLevel = p.read_level;
  d_.WriteLevel = p.write_level;
  d_.CreateLevel = p.create_level;
  d_.DeleteLevel = p.delete_level;
  d_.JoinLevel = p.join_level;
  auto when = hxdb().QueryRow(ctx, "SELECT lastupdate FROM communities WHERE commid = ?", id_);
  if (when) {
    d_.LastUpdate = when->Get<std::optional<mysql::Time>>(0);
  } else {
    log::Err("SetProfileData scan error: {}", when.error());
  }
  lock.unlock();

  if (old.Name != p.name) Audit(audit::kSetCommunityName, actor, id_, ip, {fmt::format("name={}", p.name)});
  if (old.Alias != p.alias) Audit(audit::kSetCommunityAlias, actor, id_, ip, {fmt::format("alias={}", p.alias)});
  if (old.HideFromDirectory != p.hide_directory || old.HideFromSearch != p.hide_search)
    Audit(audit::kSetCommunityHiding, actor, id_, ip,
          {fmt::format("directory={}, search={}", p.hide_directory, p.hide_search)});
  if (old.MembersOnly != p.members_only)
    Audit(audit::kSetCommunityMembersOnly, actor, id_, ip, {fmt::format("flag={}", p.members_only)});
  // The join key's value is never written to the audit.
  if (old.JoinKey != p.join_key) Audit(audit::kSetCommunityJoinKey, actor, id_, ip);
  if (old.ReadLevel != p.read_level || old.WriteLevel != p.write_level || old.CreateLevel != p.create_level ||
      old.DeleteLevel != p.delete_level || old.JoinLevel != p.join_level)
    Audit(audit::kSetCommunitySecurityLevels, actor, id_, ip);
  return {};
}

// The table is written whatever the current value; the audit happens only when the cached category
// differed.
Result<void> Community::SetCategory(const Context& ctx, std::int32_t catid, std::int32_t actor, std::string_view ip) {
  auto r = hxdb().Exec(ctx, "UPDATE communities SET catid = ? WHERE commid = ?", catid, id_);
  if (!r) return std::unexpected(r.error());
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    changed = d_.CategoryId != catid;
    d_.CategoryId = catid;
  }
  if (changed) Audit(audit::kSetCommunityCategory, actor, id_, ip, {fmt::format("catid={}", catid)});
  return {};
}

Result<void> Community::SetContactID(const Context& ctx, std::int32_t cid) {
  auto r = hxdb().Exec(ctx, "UPDATE communities SET contactid = ? WHERE commid = ?", cid, id_);
  if (!r) return std::unexpected(r.error());
  std::unique_lock lock(mu_);
  d_.ContactId = cid;
  return {};
}

// No row and NULL data both yield nullopt, told apart only by CacheLoad's second field: false for
// no row, true for a row.
Result<std::optional<std::string>> HxGetCommunityProperty(const Context& ctx, std::int32_t cid, std::int32_t ndx) {
  return Props().GetOrLoad(PairKey(cid, ndx), [&]() -> Result<CacheLoad<std::optional<std::string>>> {
    auto rows = hxdb().Query(ctx, "SELECT data from propcomm WHERE cid = ? AND ndx = ?", cid, ndx);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return CacheLoad<std::optional<std::string>>{std::nullopt, false};
    return CacheLoad<std::optional<std::string>>{rows->front().Get<OptText>(0), true};
  });
}

// Upserts the row and then puts the value straight into the cache, so the next read skips the
// database; nullopt stores NULL.
Result<void> HxSetCommunityProperty(const Context& ctx, std::int32_t cid, std::int32_t ndx,
                                    std::optional<std::string> value) {
  auto r = hxdb().Exec(ctx,
                     "INSERT INTO propcomm (cid, ndx, data) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE data = VALUES(data)",
                     cid, ndx, value);
  if (!r) return std::unexpected(r.error());
  Props().Put(PairKey(cid, ndx), std::move(value));
  return {};
}

// Flags are property 0, parsed once and kept in flags_ under mu_; a missing property parses as the
// empty set. A write to property 0 that bypasses SaveFlags leaves flags_ stale.
Result<OptionSet> Community::Flags(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (flags_) return *flags_;
  auto prop = HxGetCommunityProperty(ctx, id_, 0);
  if (!prop) return std::unexpected(prop.error());
  flags_ = OptionSetFromString(prop->value_or(""));
  return *flags_;
}

Result<void> Community::SaveFlags(const Context& ctx, const OptionSet& flags) {
  std::unique_lock lock(mu_);
  // flags_ changes only after the write succeeds.
  if (auto r = HxSetCommunityProperty(ctx, id_, 0, flags.AsString()); !r) return r;
  flags_ = flags;
  return {};
}

// Reads the time back, so d_ holds the database's value rather than the local clock.
Result<void> Community::Touch(const Context& ctx) {
  auto r = hxdb().Exec(ctx, "UPDATE communities SET lastaccess = NOW() WHERE commid = ?", id_);
  if (!r) return std::unexpected(r.error());
  auto row = hxdb().QueryRow(ctx, "SELECT lastaccess FROM communities WHERE commid = ?", id_);
  if (!row) return std::unexpected(row.error());
  std::unique_lock lock(mu_);
  d_.LastAccess = row->Get<std::optional<mysql::Time>>(0);
  return {};
}

// Runs inside the caller's transaction, and d_ takes the times read inside that transaction before
// it commits.
Result<void> Community::TouchUpdateTx(const Context& ctx, mysql::Tx& tx) {
  auto r = tx.Exec(ctx, "UPDATE communities SET lastaccess = NOW(), lastupdate = NOW() WHERE commid = ?", id_);
  if (!r) return std::unexpected(r.error());
  auto row = tx.QueryRow(ctx, "SELECT lastaccess, lastupdate FROM communities WHERE commid = ?", id_);
  if (!row) return std::unexpected(row.error());
  std::unique_lock lock(mu_);
  d_.LastAccess = row->Get<std::optional<mysql::Time>>(0);
  d_.LastUpdate = row->Get<std::optional<mysql::Time>>(1);
  return {};
}

// Wraps TouchUpdateTx in a transaction of its own.
Result<void> Community::TouchUpdate(const Context& ctx) {
  auto tx = hxdb().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = TouchUpdateTx(ctx, *tx); !r) return r;
  return tx->Commit();
}

// Removes the services first, then the dependent rows, then the community itself, all in one
// transaction. After the commit, the whole membership and property caches are cleared, since their
// PairKey entries for this id can't be picked out one by one. The record and its services are then
// dropped from their caches, and the deletion is audited.
Result<void> Community::Delete(const Context& ctx, std::int32_t actor, std::string_view ip, WorkerPool* pool) {
  auto tx = hxdb().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = HxDeleteCommunityServices(ctx, *tx, id_, pool); !r) return r;
  for (const char* sql : {"DELETE FROM commmember WHERE commid = ?", "DELETE FROM commban WHERE commid = ?",
                          "DELETE FROM propcomm WHERE cid = ?", "DELETE FROM contacts WHERE owner_commid = ?",
                          "DELETE FROM communities WHERE commid = ?"}) {
    if (auto r = tx->Exec(ctx, sql, id_); !r) return std::unexpected(r.error());
  }
  if (auto r = tx->Commit(); !r) return r;
  Members().Clear();
  Props().Clear();
  Communities().Remove(id_);
  ForgetCommunityServices(id_);
  Audit(audit::kDeleteCommunity, actor, id_, ip);
  return {};
}

}  // namespace hx
