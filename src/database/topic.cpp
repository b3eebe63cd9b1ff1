/*
 * Reads and writes the topics of a conference and the per-user rows that hang off them. Lookups
 * share one column list and row reader and run either on the pool or inside a caller's
 * transaction. HxListTopics builds one joined query from fixed view and sort tables. HxNewTopic
 * takes the next number under a lock on the conference row, then writes the topic, its post 0 and
 * the creator's settings in one transaction before updating the in-memory conference. Delete
 * erases the topic row and its per-user rows in a transaction and queues backgroundPurgeTopic on a
 * worker pool after the commit to remove the posts.
 */
#include "database/topic.h"

#include <chrono>

#include "database/base.h"
#include "database/conference_internal.h"
#include "database/post.h"
#include "logging.h"
#include "util/worker_pool.h"

namespace hx {

namespace {

// Event codes passed to confdb::AuditEvent: creation and deletion directly, the three marks
// through SetMark.
constexpr int kAuditCreateTopic = 306;
constexpr int kAuditDeleteTopic = 307;
constexpr int kAuditTopicFrozen = 308;
constexpr int kAuditTopicArchived = 309;
constexpr int kAuditTopicSticky = 317;

// Column order must match the indexes ReadTopicRow reads: index 0 is topicid and index 10 is name.
constexpr const char* kTopicColumns =
    "topicid, confid, num, creator_uid, top_message, frozen, archived, sticky, createdate, lastupdate, name";

// Builds a Topic from one row selected with kTopicColumns. A NULL top_message counts as 0, and a
// NULL frozen, archived or sticky column counts as false.
Topic ReadTopicRow(const mysql::Row& r) {
  Topic t;
  t.TopicId = r.Get<std::int32_t>(0);
  t.ConfId = r.Get<std::int32_t>(1);
  t.Number = r.Get<std::int16_t>(2);
  t.CreatorUid = r.Get<std::int32_t>(3);
  t.TopMessage = r.Get<std::optional<std::int32_t>>(4).value_or(0);
  t.Frozen = r.Get<std::optional<std::int32_t>>(5).value_or(0) != 0;
  t.Archived = r.Get<std::optional<std::int32_t>>(6).value_or(0) != 0;
  t.Sticky = r.Get<std::optional<std::int32_t>>(7).value_or(0) != 0;
  t.CreateDate = r.Get<mysql::Time>(8);
  t.LastUpdate = r.Get<mysql::Time>(9);
  t.Name = r.Get<std::string>(10);
  return t;
}

// Runs a single-topic SELECT on either the pool or a transaction. `where` is pasted into the SQL,
// so callers pass only fixed fragments with ? placeholders and bind the values through `a`. A
// database error passes through, an empty result becomes ErrNoTopic, and only the first row is
// read.
template <class Exec, class... A>
Result<Topic> QueryTopic(const Context& ctx, Exec& x, std::string_view where, A&&... a) {
  auto rows = x.Query(ctx, fmt::format("SELECT {} FROM topics WHERE {}", kTopicColumns, where), std::forward<A>(a)...);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(ErrNoTopic());
  return ReadTopicRow(rows->front());
}

}  // namespace

// Tags the error with kErrNoTopic and uses the tag's name as the message, so callers can test it
// with Is(kErrNoTopic).
Error ErrNoTopic() { return Error(kErrNoTopic, std::string(kErrNoTopic.name)); }

Result<Topic> HxGetTopic(const Context& ctx, std::int32_t topicid) {
  return QueryTopic(ctx, hxdb(), "topicid = ?", topicid);
}
// Same as HxGetTopic but reads through `tx`, so it sees rows the transaction itself inserted;
// HxNewTopic relies on this.
Result<Topic> HxGetTopicTx(const Context& ctx, mysql::Tx& tx, std::int32_t topicid) {
  return QueryTopic(ctx, tx, "topicid = ?", topicid);
}
// Numbers are matched within one conference; a deleted number is never reassigned, so looking it
// up keeps failing with ErrNoTopic.
Result<Topic> HxGetTopicByNumber(const Context& ctx, std::int32_t confid, std::int32_t number) {
  return QueryTopic(ctx, hxdb(), "confid = ? AND num = ?", confid, number);
}
Result<Topic> HxGetTopicByName(const Context& ctx, std::int32_t confid, std::string_view name) {
  return QueryTopic(ctx, hxdb(), "confid = ? AND name = ?", confid, name);
}

// ---- the topic list -----------------------------------------------------

Result<std::vector<TopicSummary>> HxListTopics(const Context& ctx, std::int32_t confid, std::int32_t uid, int view,
                                               int sort, bool ignore_sticky) {
  // Unread count per topic: the newest post number minus the user's last post read, with -1 when
  // the user has no settings row or has read nothing. Example: a fresh topic has top_message 0, so
  // 0 - (-1) = 1 unread post.
  constexpr const char* kUnread = "(t.top_message - COALESCE(s.last_message, -1))";
  // A missing settings row counts as not hidden.
  constexpr const char* kNotHidden = "COALESCE(s.hidden, 0) = 0";
  std::string cond;
  // Views: 0 has no filter. 1 shows unarchived, unhidden topics with unread posts, plus sticky
  // ones unless ignore_sticky. 2 shows unarchived, unhidden topics. 3 shows unhidden topics. 4
  // shows only topics the user hid, which needs a settings row. 5 shows archived, unhidden topics.
  // Any other value fails before a query runs.
  switch (view) {
    case 0: break;
    case 1:
      cond = fmt::format(" AND t.archived = 0 AND {} AND ({} > 0{})", kNotHidden, kUnread,
                         ignore_sticky ? "" : " OR t.sticky <> 0");
      break;
    case 2: cond = fmt::format(" AND t.archived = 0 AND {}", kNotHidden); break;
    case 3: cond = fmt::format(" AND {}", kNotHidden); break;
    case 4: cond = " AND s.hidden = 1"; break;
    case 5: cond = fmt::format(" AND t.archived <> 0 AND {}", kNotHidden); break;
    default: return Fail("invalid view option specified");
  }
  // Sort keys come from this fixed table only.
  const char* order = nullptr;
  // Negative values reverse the direction, and the t.num tie-breaker reverses with them. Ties on
  // unread, total or update time are settled by number.
  switch (sort) {
    case 0: order = "t.topicid ASC"; break;
    case 1: order = "t.num ASC"; break;
    case -1: order = "t.num DESC"; break;
    case 2: order = "t.name ASC, t.num ASC"; break;
    case -2: order = "t.name DESC, t.num DESC"; break;
    case 3: order = "unread DESC, t.num ASC"; break;
    case -3: order = "unread ASC, t.num DESC"; break;
    case 4: order = "total DESC, t.num ASC"; break;
    case -4: order = "total ASC, t.num DESC"; break;
    case 5: order = "t.lastupdate DESC, t.num ASC"; break;
    case -5: order = "t.lastupdate ASC, t.num DESC"; break;
    default: return Fail("invalid sort option specified");
  }
  // Sticky topics lead every sort unless ignore_sticky. In view 2, topics with unread posts come
  // next, ahead of the chosen sort key.
  std::string ordering;
  if (!ignore_sticky) ordering += "t.sticky DESC, ";
  if (view == 2) ordering += "newflag DESC, ";
  ordering += order;
  // {0} appears twice: as the unread column and inside newflag, which is 1 when unread is positive
  // and 0 otherwise. The user id binds to the ? in the JOIN and the conference id to the one in
  // WHERE, which is why `uid` is passed before `confid`.
  const std::string sql = fmt::format(
      "SELECT t.topicid, t.num, t.name, {0} AS unread, (t.top_message + 1) AS total, t.lastupdate, t.frozen, "
      "t.archived, COALESCE(s.subscribe, 0), COALESCE(s.hidden, 0), t.sticky, GREATEST(SIGN({0}), 0) AS newflag "
      "FROM topics t LEFT JOIN topicsettings s ON s.topicid = t.topicid AND s.uid = ? "
      "WHERE t.confid = ?{1} ORDER BY {2}",
      kUnread, cond, ordering);
  auto rows = hxdb().Query(ctx, sql, uid, confid);
  if (!rows) return std::unexpected(rows.error());
  std::vector<TopicSummary> out;
  out.reserve(rows->size());
  // A row whose columns cannot be read is logged and skipped, so the list can hold fewer entries
  // than the query returned instead of failing as a whole.
  for (const auto& r : *rows) {
    try {
      TopicSummary s;
      s.TopicID = r.Get<std::int32_t>(0);
      s.Number = r.Get<std::int16_t>(1);
      s.Name = r.Get<std::string>(2);
      s.Unread = r.Get<std::int32_t>(3);
      s.Total = r.Get<std::int32_t>(4);
      s.LastUpdate = r.Get<mysql::Time>(5);
      s.Frozen = r.Get<std::optional<std::int32_t>>(6).value_or(0) != 0;
      s.Archived = r.Get<std::optional<std::int32_t>>(7).value_or(0) != 0;
      // The query wraps columns 8 and 9 in COALESCE, so they are never NULL and are read as plain
      // ints.
      s.Subscribed = r.Get<std::int32_t>(8) != 0;
      s.Hidden = r.Get<std::int32_t>(9) != 0;
      s.Sticky = r.Get<std::optional<std::int32_t>>(10).value_or(0) != 0;
      s.NewFlag = r.Get<std::int32_t>(11) != 0;
      out.push_back(std::move(s));
    } catch (const mysql::ColumnError& e) {
      log::Err("HxListTopics scan error: {}", e.what());
    }
  }
  return out;
}

// ---- creation -----------------------------------------------------------

Result<Topic> HxNewTopic(const Context& ctx, Conference& conf, const UserKey& user, std::string_view title,
                         std::optional<std::string> pseud, std::optional<std::int32_t> line_count,
                         std::string_view text, std::int32_t commid, std::string_view ip) {
  // The transaction body returns the new Topic. Any error it returns ends confdb::InTransaction
  // with that error, and the in-memory updates below are skipped.
  const std::int32_t confid = conf.ConfId();
  auto made = confdb::InTransaction(ctx, [&](mysql::Tx& tx) -> Result<Topic> {
    // The conference row, locked for the rest of the transaction, hands out
    // the number: concurrent creators wait here instead of colliding.
    auto top = tx.QueryRow(ctx, "SELECT top_topic FROM confs WHERE confid = ? FOR UPDATE", confid);
    if (!top) {
      if (top.error().Is(mysql::kErrNoRows)) return std::unexpected(ErrNoConference());
      return std::unexpected(top.error());
    }
    // A NULL top_topic means no topic yet, so the first number is 1. Each later topic takes the
    // stored top plus one, so deleted numbers are never handed out again.
    const std::int64_t num = top->Get<std::optional<std::int64_t>>(0).value_or(0) + 1;
    // Topic::Number is an int16, so 32767 is the last usable number; a conference whose top_topic
    // has reached it gets an error.
    if (num > 32767) return Fail("conference {} has no topic numbers left", confid);
    const mysql::Time now = confdb::NowSeconds();
    auto ins = tx.Exec(ctx,
                       "INSERT INTO topics (confid, num, creator_uid, top_message, createdate, lastupdate, name) "
                       "VALUES (?, ?, ?, 0, ?, ?, ?)",
                       confid, num, user.uid, now, now, title);
    if (!ins) return std::unexpected(ins.error());
    // Reads the row back by its new id inside the transaction, to fill every column of the
    // returned Topic and to supply the id for the inserts that follow.
    auto topic = HxGetTopicTx(ctx, tx, static_cast<std::int32_t>(ins->last_insert_id));
    if (!topic) return topic;
    // top_topic is advanced only after the insert succeeded, within the transaction that holds the
    // row lock.
    if (auto r = tx.Exec(ctx, "UPDATE confs SET lastupdate = ?, top_topic = ? WHERE confid = ?", now, num, confid); !r)
      return std::unexpected(r.error());
    // The opening text becomes post 0 with parent 0, matching top_message 0 in the topic row. Its
    // body goes into postdata under the post's new id.
    auto post = tx.Exec(ctx,
                        "INSERT INTO posts (parent, topicid, num, linecount, creator_uid, posted, hidden, pseud) "
                        "VALUES (0, ?, 0, ?, ?, ?, 0, ?)",
                        topic->TopicId, line_count, user.uid, now, pseud);
    if (!post) return std::unexpected(post.error());
    if (auto r = tx.Exec(ctx, "INSERT INTO postdata (postid, data) VALUES (?, ?)", post->last_insert_id, text); !r)
      return std::unexpected(r.error());
    // The creator's settings row records the post time but leaves last_message NULL, so the new
    // topic still counts one unread post for its creator.
    if (auto r = tx.Exec(ctx, "INSERT INTO topicsettings (topicid, uid, last_post) VALUES (?, ?, ?)",
                         topic->TopicId, user.uid, now);
        !r)
      return std::unexpected(r.error());
    // Runs the conference's post bookkeeping inside the same transaction; if it fails, topic
    // creation fails too.
    if (auto s = conf.TouchPost(ctx, tx, user, now); !s) return std::unexpected(s.error());
    return topic;
  });
  // The in-memory conference and the audit log are touched only after the transaction succeeded. A
  // failed creation, such as a duplicate name, therefore leaves TopTopic unchanged.
  if (!made) return made;
  conf.NoteTopTopic(made->Number, made->CreateDate);
  confdb::AuditEvent(kAuditCreateTopic, user.uid, commid, ip,
                     {fmt::format("confid={}", confid), fmt::format("num={}", made->Number),
                      fmt::format("name={}", made->Name)});
  return made;
}

// ---- posts and per-user settings ----------------------------------------

Result<PostHeader> Topic::GetPost(const Context& ctx, std::int32_t num) const {
  // Numbers outside 0..TopMessage fail here without a query. TopMessage is the value read with
  // this Topic, so posts added since then are not reachable through this object.
  if (num < 0 || num > TopMessage) return Fail("no post {} in topic {}", num, TopicId);
  // Asks for the range num..num, which is a single post. An empty result gives the same error text
  // as an out-of-range number.
  auto posts = HxGetPostRange(ctx, *this, num, num);
  if (!posts) return std::unexpected(posts.error());
  if (posts->empty()) return Fail("no post {} in topic {}", num, TopicId);
  return std::move(posts->front());
}

Result<std::int32_t> Topic::GetLastRead(const Context& ctx, const UserKey& user) const {
  // The anonymous user has no settings; -1 means nothing read.
  if (user.anon) return -1;
  auto rows = hxdb().Query(ctx, "SELECT last_message FROM topicsettings WHERE topicid = ? AND uid = ?", TopicId,
                           user.uid);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return -1;
  // A missing row and a NULL last_message both read as -1, so the creator of a new topic also gets
  // -1.
  return rows->front().Get<std::optional<std::int32_t>>(0).value_or(-1);
}

Result<void> Topic::SetLastRead(const Context& ctx, const UserKey& user, std::int32_t num) const {
  if (user.anon) return {};
  // Upsert keyed on topic and user. A new row stores NULL for last_post; an existing row keeps its
  // last_post and changes only last_message and the last_read time.
  auto r = hxdb().Exec(ctx,
                       "INSERT INTO topicsettings (topicid, uid, last_message, last_read, last_post) "
                       "VALUES (?, ?, ?, ?, NULL) "
                       "ON DUPLICATE KEY UPDATE last_message = VALUES(last_message), last_read = VALUES(last_read)",
                       TopicId, user.uid, num, confdb::NowSeconds());
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {
// Reads one flag column of the user's settings row. `column` is pasted into the SQL, so it
// receives only the fixed names passed by the methods below. A missing row or a NULL reads as
// false.
Result<bool> SettingFlag(const Context& ctx, std::int32_t topicid, std::int32_t uid, const char* column) {
  auto rows = hxdb().Query(ctx, fmt::format("SELECT {} FROM topicsettings WHERE topicid = ? AND uid = ?", column),
                           topicid, uid);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return false;
  return rows->front().Get<std::optional<std::int32_t>>(0).value_or(0) != 0;
}
// Upserts one flag column; calling it twice with the same value still leaves a single row per
// topic and user.
Result<void> SetSettingFlag(const Context& ctx, std::int32_t topicid, std::int32_t uid, const char* column,
                            bool value) {
  auto r = hxdb().Exec(ctx,
                       fmt::format("INSERT INTO topicsettings (topicid, uid, {0}) VALUES (?, ?, ?) "
                                   "ON DUPLICATE KEY UPDATE {0} = VALUES({0})",
                                   column),
                       topicid, uid, value);
  if (!r) return std::unexpected(r.error());
  return {};
}
}  // namespace

Result<bool> Topic::IsHidden(const Context& ctx, const UserKey& user) const {
  return SettingFlag(ctx, TopicId, user.uid, "hidden");
}
Result<void> Topic::SetHidden(const Context& ctx, const UserKey& user, bool hidden) const {
  return SetSettingFlag(ctx, TopicId, user.uid, "hidden", hidden);
}
Result<bool> Topic::IsSubscribed(const Context& ctx, const UserKey& user) const {
  return SettingFlag(ctx, TopicId, user.uid, "subscribe");
}
Result<void> Topic::SetSubscribed(const Context& ctx, const UserKey& user, bool subscribed) const {
  // Unlike the hidden flag, a subscription is never stored for the anonymous user; the call
  // succeeds and does nothing.
  if (user.anon) return {};
  return SetSettingFlag(ctx, TopicId, user.uid, "subscribe", subscribed);
}

// Returns the ids of users with a non-zero subscribe flag, in ascending order.
Result<std::vector<std::int32_t>> Topic::GetSubscribers(const Context& ctx) const {
  auto rows = hxdb().Query(ctx, "SELECT uid FROM topicsettings WHERE topicid = ? AND subscribe <> 0 ORDER BY uid",
                           TopicId);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::int32_t> out;
  for (const auto& r : *rows) out.push_back(r.Get<std::int32_t>(0));
  return out;
}

// Counts matching rows instead of fetching one. The result is always false for the anonymous user.
Result<bool> Topic::IsBozo(const Context& ctx, const UserKey& user, std::int32_t tested_uid) const {
  if (user.anon) return false;
  auto n = hxdb().QueryRow(ctx, "SELECT COUNT(*) FROM topicbozo WHERE topicid = ? AND uid = ? AND bozo_uid = ?",
                           TopicId, user.uid, tested_uid);
  if (!n) return std::unexpected(n.error());
  return n->Get<std::int64_t>(0) > 0;
}

Result<void> Topic::SetBozo(const Context& ctx, const UserKey& user, std::int32_t subject_uid, bool flag) const {
  if (user.anon) return {};
  // INSERT IGNORE makes a repeated filter a no-op, and clearing a filter that is not set deletes
  // nothing; both succeed.
  auto r = flag ? hxdb().Exec(ctx, "INSERT IGNORE INTO topicbozo (topicid, uid, bozo_uid) VALUES (?, ?, ?)", TopicId,
                              user.uid, subject_uid)
                : hxdb().Exec(ctx, "DELETE FROM topicbozo WHERE topicid = ? AND uid = ? AND bozo_uid = ?", TopicId,
                              user.uid, subject_uid);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::vector<TopicBozo>> Topic::GetBozos(const Context& ctx, const UserKey& user) const {
  if (user.anon) return std::vector<TopicBozo>{};
  // The inner join drops filters whose target has no users row. The left join keeps users without
  // contact data, whose names come back as empty optionals.
  auto rows = hxdb().Query(ctx,
                           "SELECT b.bozo_uid, u.username, c.given_name, c.family_name FROM topicbozo b "
                           "JOIN users u ON u.uid = b.bozo_uid LEFT JOIN contacts c ON c.contactid = u.contactid "
                           "WHERE b.topicid = ? AND b.uid = ? ORDER BY u.username",
                           TopicId, user.uid);
  if (!rows) return std::unexpected(rows.error());
  std::vector<TopicBozo> out;
  for (const auto& r : *rows)
    out.push_back({r.Get<std::int32_t>(0), r.Get<std::string>(1), r.Get<std::optional<std::string>>(2),
                   r.Get<std::optional<std::string>>(3)});
  return out;
}

// ---- marks --------------------------------------------------------------

namespace {
// Shared by the three mark setters. It writes the column first and updates the in-memory field and
// the audit log only if the write succeeded, so a failed update leaves `field` matching the
// database. `column` is pasted into the SQL and receives only the fixed names below.
Result<void> SetMark(const Context& ctx, Topic& t, const char* column, bool flag, bool& field, int event,
                     const char* label, std::int32_t actor, std::int32_t commid, std::string_view ip) {
  auto r = hxdb().Exec(ctx, fmt::format("UPDATE topics SET {} = ? WHERE topicid = ?", column), flag, t.TopicId);
  if (!r) return std::unexpected(r.error());
  field = flag;
  confdb::AuditEvent(event, actor, commid, ip,
                     {fmt::format("topic={}", t.TopicId), fmt::format("{}={}", label, flag ? "true" : "false")});
  return {};
}
}  // namespace

Result<void> Topic::SetFrozen(const Context& ctx, bool flag, std::int32_t actor, std::int32_t commid,
                              std::string_view ip) {
  return SetMark(ctx, *this, "frozen", flag, Frozen, kAuditTopicFrozen, "frozen", actor, commid, ip);
}
Result<void> Topic::SetArchived(const Context& ctx, bool flag, std::int32_t actor, std::int32_t commid,
                                std::string_view ip) {
  return SetMark(ctx, *this, "archived", flag, Archived, kAuditTopicArchived, "archived", actor, commid, ip);
}
Result<void> Topic::SetSticky(const Context& ctx, bool flag, std::int32_t actor, std::int32_t commid,
                              std::string_view ip) {
  return SetMark(ctx, *this, "sticky", flag, Sticky, kAuditTopicSticky, "sticky", actor, commid, ip);
}

// ---- reports, links -----------------------------------------------------

Result<std::vector<ActivityReport>> Topic::GetActivity(const Context& ctx, int report_type) const {
  // Delegates to the shared report code, passing the topic's settings table and key column.
  return confdb::Activity(ctx, "topicsettings", "topicid", TopicId, report_type);
}

Result<std::vector<std::string>> Topic::GetActiveUserEMailAddrs(const Context& ctx, int selection,
                                                                int day_limit) const {
  return confdb::ActiveUserEMailAddrs(ctx, "topicsettings", "topicid", TopicId, selection, day_limit);
}

Result<std::string> Topic::Link(const Context& ctx, std::int32_t commid, std::string_view scope) const {
  // Conference scope needs no query: topic 12 gives "12.".
  if (scope == "conference") return fmt::format("{}.", Number);
  if (scope != "community" && scope != "global") return Fail("invalid scope");
  // Wider scopes start from the conference's own link and append the number after a dot, adding
  // the dot only when the link lacks one. "sales" becomes "sales.12".
  auto conf = HxGetConference(ctx, ConfId);
  if (!conf) return std::unexpected(conf.error());
  auto link = (*conf)->Link(ctx, commid, scope);
  if (!link) return link;
  if (!link->ends_with('.')) *link += '.';
  return fmt::format("{}{}", *link, Number);
}

// ---- deletion -----------------------------------------------------------

Result<void> eraseTopicRecords(const Context& ctx, mysql::Tx& tx, std::int32_t topicid) {
  // Runs in this order. The postpublish rows are found through posts, which still exist at this
  // point because backgroundPurgeTopic removes them later.
  for (const char* sql : {"DELETE FROM topics WHERE topicid = ?", "DELETE FROM topicsettings WHERE topicid = ?",
                          "DELETE FROM topicbozo WHERE topicid = ?",
                          "DELETE pp FROM postpublish pp JOIN posts p ON p.postid = pp.postid WHERE p.topicid = ?"}) {
    if (auto r = tx.Exec(ctx, sql, topicid); !r) return std::unexpected(r.error());
  }
  return {};
}

Result<void> backgroundPurgeTopic(const Context& ctx, std::int32_t topicid) {
  // The lock on the topic row makes the purge wait until a concurrent delete of that row has
  // committed or rolled back.
  auto tx = transaction(ctx);
  // Waits for a deletion still in progress; a topic that still exists is
  // not purged (its deletion was rolled back).
  auto live = tx.Query(ctx, "SELECT topicid FROM topics WHERE topicid = ? FOR UPDATE", topicid);
  if (!live) return std::unexpected(live.error());
  // The topic still exists, so this returns without committing and without touching posts.
  if (!live->empty()) return {};
  // Fixes an upper bound on postid once, so every table below loses the same set of posts. A topic
  // with no posts has a NULL maximum, and the transaction just commits.
  auto top = tx.QueryRow(ctx, "SELECT MAX(postid) FROM posts WHERE topicid = ?", topicid);
  if (!top) return std::unexpected(top.error());
  if (top->IsNull(0)) return tx.Commit();
  const auto max_id = top->Get<std::int64_t>(0);
  // Dependent rows go first because each delete finds its rows by joining posts, which would be
  // gone afterwards.
  for (const char* table : {"postdata", "postattach", "postdogear", "postpublish"}) {
    auto r = tx.Exec(ctx,
                     fmt::format("DELETE x FROM {} x JOIN posts p ON p.postid = x.postid "
                                 "WHERE p.topicid = ? AND p.postid <= ?",
                                 table),
                     topicid, max_id);
    if (!r) return std::unexpected(r.error());
  }
  if (auto r = tx.Exec(ctx, "DELETE FROM posts WHERE topicid = ? AND postid <= ?", topicid, max_id); !r)
    return std::unexpected(r.error());
  return tx.Commit();
}

Result<void> Topic::Delete(const Context& ctx, std::int32_t actor, std::int32_t commid, std::string_view ip,
                           WorkerPool* pool) const {
  // The conference is looked up before the transaction so its update time can be touched inside it
  // and its in-memory copy noted afterwards.
  auto conf = HxGetConference(ctx, ConfId);
  if (!conf) return std::unexpected(conf.error());
  const mysql::Time now = confdb::NowSeconds();
  // Erasing the records and touching the conference either commit together or the delete fails as
  // a whole.
  auto done = confdb::InTransaction(ctx, [&](mysql::Tx& tx) -> Result<void> {
    if (auto r = eraseTopicRecords(ctx, tx, TopicId); !r) return r;
    return (*conf)->TouchUpdate(ctx, tx, now);
  });
  if (!done) return done;
  (*conf)->NoteUpdate(now);
  confdb::AuditEvent(kAuditDeleteTopic, actor, commid, ip,
                     {fmt::format("confid={}", ConfId), fmt::format("topic={}", Number)});
  // Without a pool, the posts stay in the database. With one, the purge runs after the commit; a
  // full or closed pool only logs a warning, and Delete still succeeds.
  if (pool) {
    // Only the id is captured, because this Topic may no longer exist when the task runs.
    const std::int32_t id = TopicId;
    bool queued = pool->Submit([id](const Context& tctx) {
      const auto start = std::chrono::steady_clock::now();
      // Purge errors are only logged, since the caller has already received success.
      if (auto r = backgroundPurgeTopic(tctx, id); !r) log::Err("backgroundTopicPurge FAILED with {}", r.error());
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      log::Info("Topic.Delete task completed in {}ms", took.count());
    });
    if (!queued) log::Warn("purge of topic {} dropped: worker pool full or closed", id);
  }
  return {};
}

}  // namespace hx
