/*
 * Stores and edits conference posts across several tables: headers in posts, bodies in postdata,
 * one optional attachment in postattach and front-page publication in postpublish. A topic row's
 * top_message hands out post numbers. Creating, deleting and moving posts lock that row inside a
 * transaction, so two writers cannot take the same number, and later posts are renumbered down
 * when one leaves. In-memory PostHeader, Topic and Conference fields change only after the
 * database work commits, and audit events follow success. Attachments are gzip-compressed unless
 * their MIME type is on the configured no-compress list, and are inflated again on read.
 */
#include "database/post.h"

#include <zlib.h>

#include <algorithm>
#include <unordered_map>

#include "config/config.h"
#include "database/base.h"
#include "database/conference_internal.h"
#include "database/globals.h"
#include "logging.h"

namespace hx {

namespace {

// Event codes handed to confdb::AuditEvent, one per kind of change below.
constexpr int kAuditPublish = 1;
constexpr int kAuditPost = 310;
constexpr int kAuditHide = 311;
constexpr int kAuditScribble = 312;
constexpr int kAuditNuke = 313;
constexpr int kAuditAttach = 314;
constexpr int kAuditMove = 316;
constexpr int kAuditPrune = 318;

// Stored as the pseud of every scribbled post, as HTML markup.
constexpr const char* kScribbledPseud = "<EM><B>(Scribbled)</B></EM>";

// The order of these columns is the order of the indices ReadPostRow reads, so the two must change
// together.
constexpr const char* kPostColumns =
    "postid, parent, topicid, num, linecount, creator_uid, posted, hidden, scribble_uid, scribble_date, pseud";

// A NULL hidden column reads as not hidden; NULL linecount, scribble fields and pseud stay empty
// optionals.
PostHeader ReadPostRow(const mysql::Row& r) {
  PostHeader p;
  p.PostId = r.Get<std::int64_t>(0);
  p.Parent = r.Get<std::int64_t>(1);
  p.TopicId = r.Get<std::int32_t>(2);
  p.Num = r.Get<std::int32_t>(3);
  p.LineCount = r.Get<std::optional<std::int32_t>>(4);
  p.CreatorUid = r.Get<std::int32_t>(5);
  p.Posted = r.Get<mysql::Time>(6);
  p.Hidden = r.Get<std::optional<std::int32_t>>(7).value_or(0) != 0;
  p.ScribbleUid = r.Get<std::optional<std::int32_t>>(8);
  p.ScribbleDate = r.Get<std::optional<mysql::Time>>(9);
  p.Pseud = r.Get<std::optional<std::string>>(10);
  return p;
}

// Locks the topic row that holds `postid` and returns (topic id, post number,
// topic's newest number). The post may move between finding its topic and
// locking it, so the post is read again under the lock until both agree.
struct LockedPost {
  std::int32_t topicid = 0;
  std::int32_t confid = 0;
  std::int32_t num = 0;
  // The topic's top_message, with NULL read as 0.
  std::int32_t top = 0;
};
// After eight rounds in which the post was found in a different topic once the locks were taken,
// it gives up with a message asking for a retry.
Result<LockedPost> LockPostTopic(const Context& ctx, mysql::Tx& tx, std::int64_t postid) {
  for (int i = 0; i < 8; ++i) {
    // Read outside the transaction: a plain read inside it would keep
    // answering from the transaction's first snapshot.
    auto where = hxdb().QueryRow(ctx, "SELECT topicid FROM posts WHERE postid = ?", postid);
    if (!where) {
      if (where.error().Is(mysql::kErrNoRows)) return Fail("post not found: {}", postid);
      return std::unexpected(where.error());
    }
    const auto topicid = where->Get<std::int32_t>(0);
    auto topic = tx.QueryRow(ctx, "SELECT confid, top_message FROM topics WHERE topicid = ? FOR UPDATE", topicid);
    if (!topic) {
      // A post whose topic row has vanished is reported as a missing topic, not a missing post.
      if (topic.error().Is(mysql::kErrNoRows)) return std::unexpected(ErrNoTopic());
      return std::unexpected(topic.error());
    }
    auto again = tx.QueryRow(ctx, "SELECT topicid, num FROM posts WHERE postid = ? FOR UPDATE", postid);
    if (!again) {
      if (again.error().Is(mysql::kErrNoRows)) return Fail("post not found: {}", postid);
      return std::unexpected(again.error());
    }
    if (again->Get<std::int32_t>(0) != topicid) continue;
    return LockedPost{topicid, topic->Get<std::int32_t>(0), again->Get<std::int32_t>(1),
                      topic->Get<std::optional<std::int32_t>>(1).value_or(0)};
  }
  return Fail("post {} keeps moving; try again", postid);
}

}  // namespace

// The error's message is just the code's name.
Error ErrNoPostData() { return Error(kErrNoPostData, std::string(kErrNoPostData.name)); }

// max_size is the numeric limit that is enforced; max_size_text is the configured text quoted in
// the refusal message.
UploadLimits UploadLimits::FromConfig() {
  UploadLimits l;
  l.max_size = GlobalComputedConfig().UploadMaxSize;
  l.max_size_text = GlobalConfig().posting.uploads.max_size;
  l.no_compress.assign(GlobalComputedConfig().UploadNoCompress.begin(), GlobalComputedConfig().UploadNoCompress.end());
  return l;
}

// ---- reading ------------------------------------------------------------

Result<PostHeader> HxGetPost(const Context& ctx, std::int64_t postid) {
  // A missing post comes back as the query's own no-rows error, unmapped.
  auto row = hxdb().QueryRow(ctx, fmt::format("SELECT {} FROM posts WHERE postid = ?", kPostColumns), postid);
  if (!row) return std::unexpected(row.error());
  return ReadPostRow(*row);
}

// first and last are both inclusive. Numbers with no post are simply absent, so the result may be
// shorter than last - first + 1, and first greater than last gives an empty list.
Result<std::vector<PostHeader>> HxGetPostRange(const Context& ctx, const Topic& topic, std::int32_t first,
                                               std::int32_t last) {
  auto rows = hxdb().Query(
      ctx, fmt::format("SELECT {} FROM posts WHERE topicid = ? AND num BETWEEN ? AND ? ORDER BY num", kPostColumns),
      topic.TopicId, first, last);
  if (!rows) return std::unexpected(rows.error());
  std::vector<PostHeader> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(ReadPostRow(r));
  return out;
}

// Fetches all bodies with one IN query and puts each into the slot of its header, so out[i]
// belongs to posts[i]. A post with no postdata row or NULL data gets "". If a postid appears
// twice, only its first slot is filled, because emplace keeps the first index.
Result<std::vector<std::string>> HxGetPostTexts(const Context& ctx, const std::vector<PostHeader>& posts) {
  std::vector<std::string> out(posts.size());
  // Returns early so that no query is built with an empty IN list.
  if (posts.empty()) return out;
  std::vector<std::int64_t> ids;
  std::unordered_map<std::int64_t, std::size_t> where;
  for (std::size_t i = 0; i < posts.size(); ++i) {
    ids.push_back(posts[i].PostId);
    where.emplace(posts[i].PostId, i);
  }
  auto rows = hxdb().Query(ctx, "SELECT postid, data FROM postdata WHERE postid IN (?)", mysql::In(ids));
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    auto it = where.find(r.Get<std::int64_t>(0));
    if (it != where.end()) out[it->second] = r.Get<std::optional<std::string>>(1).value_or("");
  }
  return out;
}

Result<bool> PostHeader::IsPublished(const Context& ctx) const {
  auto n = hxdb().QueryRow(ctx, "SELECT COUNT(*) FROM postpublish WHERE postid = ?", PostId);
  if (!n) return std::unexpected(n.error());
  return n->Get<std::int64_t>(0) > 0;
}

// Unlike HxGetPostTexts, a missing row or NULL data is an error here: ErrNoPostData.
Result<std::string> PostHeader::Text(const Context& ctx) const {
  auto rows = hxdb().Query(ctx, "SELECT data FROM postdata WHERE postid = ?", PostId);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty() || rows->front().IsNull(0)) return std::unexpected(ErrNoPostData());
  return rows->front().Get<std::string>(0);
}

// Topic scope gives the bare post number. Wider scopes append it to the topic's link for the same
// scope, adding a dot only when the link lacks a trailing one; for example, topic link "x.3" with
// Num 7 gives "x.3.7".
Result<std::string> PostHeader::Link(const Context& ctx, std::int32_t commid, std::string_view scope) const {
  if (scope == "topic") return fmt::format("{}", Num);
  if (scope != "conference" && scope != "community" && scope != "global") return Fail("invalid scope");
  auto topic = HxGetTopic(ctx, TopicId);
  if (!topic) return std::unexpected(topic.error());
  auto link = topic->Link(ctx, commid, scope);
  if (!link) return link;
  if (!link->ends_with('.')) *link += '.';
  return fmt::format("{}{}", *link, Num);
}

// ---- posting ------------------------------------------------------------

Result<PostHeader> HxNewPost(const Context& ctx, Conference& conf, Topic& topic, const UserKey& user,
                             std::optional<std::string> pseud, std::string_view text,
                             std::optional<std::int32_t> line_count, std::int32_t commid, std::string_view ip) {
  // Everything below runs in one transaction. The FOR UPDATE lock on the topic row makes
  // concurrent posters queue, so each reads the top_message the previous one wrote. A top_message
  // of 41 gives the new post number 42; NULL counts as 0 and gives 1.
  auto made = confdb::InTransaction(ctx, [&](mysql::Tx& tx) -> Result<PostHeader> {
    // The topic row, locked until the commit, hands out the next number.
    auto top = tx.QueryRow(ctx, "SELECT top_message FROM topics WHERE topicid = ? FOR UPDATE", topic.TopicId);
    if (!top) {
      if (top.error().Is(mysql::kErrNoRows)) return std::unexpected(ErrNoTopic());
      return std::unexpected(top.error());
    }
    PostHeader p;
    p.TopicId = topic.TopicId;
    p.Num = top->Get<std::optional<std::int32_t>>(0).value_or(0) + 1;
    p.LineCount = line_count;
    p.CreatorUid = user.uid;
    p.Posted = confdb::NowSeconds();
    p.Pseud = pseud;
    auto ins = tx.Exec(ctx,
                       "INSERT INTO posts (parent, topicid, num, linecount, creator_uid, posted, hidden, pseud) "
                       "VALUES (0, ?, ?, ?, ?, ?, 0, ?)",
                       p.TopicId, p.Num, p.LineCount, p.CreatorUid, p.Posted, p.Pseud);
    if (!ins) return std::unexpected(ins.error());
    // The id comes from the posts insert and keys the postdata row written next.
    p.PostId = static_cast<std::int64_t>(ins->last_insert_id);
    if (auto r = tx.Exec(ctx, "INSERT INTO postdata (postid, data) VALUES (?, ?)", p.PostId, text); !r)
      return std::unexpected(r.error());
    if (auto r = tx.Exec(ctx, "UPDATE topics SET top_message = ?, lastupdate = ? WHERE topicid = ?", p.Num, p.Posted,
                         p.TopicId);
        !r)
      return std::unexpected(r.error());
    // Conference timestamps are written inside the same transaction, so a failure there rolls back
    // the post too.
    if (auto r = conf.TouchUpdate(ctx, tx, p.Posted); !r) return std::unexpected(r.error());
    if (auto r = conf.TouchPost(ctx, tx, user, p.Posted); !r) return std::unexpected(r.error());
    return p;
  });
  if (!made) return made;
  // Memory is touched only after commit; max keeps a Topic object that already holds a higher
  // number from going back.
  topic.TopMessage = std::max(topic.TopMessage, made->Num);
  topic.LastUpdate = made->Posted;
  conf.NoteUpdate(made->Posted);
  confdb::AuditEvent(kAuditPost, user.uid, commid, ip,
                     {fmt::format("confid={}", conf.ConfId()), fmt::format("topic={}", topic.Number),
                      fmt::format("post={}", made->PostId), fmt::format("pseud={}", made->Pseud.value_or(""))});
  return made;
}

// Sets parent and posted in one statement outside any transaction; the object's fields change only
// once the update succeeds.
Result<void> PostHeader::ImportFix(const Context& ctx, std::int64_t parent, mysql::Time posted) {
  auto r = hxdb().Exec(ctx, "UPDATE posts SET parent = ?, posted = ? WHERE postid = ?", parent, posted, PostId);
  if (!r) return std::unexpected(r.error());
  Parent = parent;
  Posted = posted;
  return {};
}

// ---- attachments --------------------------------------------------------

Result<std::string> GzipBytes(std::string_view bytes) {
  // Produces a gzip stream (windowBits 15 + 16 selects the gzip wrapper) in a single deflate call.
  // The output buffer is sized from deflateBound plus 32 spare bytes, and any result short of
  // Z_STREAM_END is a failure. total_out is read before deflateEnd releases the stream.
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail("cannot start compression");
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const auto produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail("compression failed ({})", rc);
  out.resize(produced);
  return out;
}

// Inflates zlib or gzip data (15 + 32 lets zlib detect the header) into a buffer of exactly
// `expected` bytes. It stops when the buffer is full, at the stream's end, or when input runs out;
// complete is true only if exactly `expected` bytes came out. Data past `expected` is ignored, and
// an expected of 0 skips the loop and reports complete with no bytes.
Result<Inflated> GunzipBytes(std::string_view stored, std::size_t expected) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return Fail("cannot start decompression");
  Inflated out;
  out.bytes.resize(expected);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  zs.avail_in = static_cast<uInt>(stored.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.bytes.data());
  zs.avail_out = static_cast<uInt>(expected);
  int rc = Z_OK;
  while (zs.avail_out > 0) {
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0)) break;  // the stored stream is cut short
    if (rc != Z_OK) {
      std::string msg = zs.msg ? zs.msg : "corrupt data";
      inflateEnd(&zs);
      return Fail("{}", msg);
    }
  }
  out.bytes.resize(zs.total_out);
  out.complete = out.bytes.size() == expected;
  inflateEnd(&zs);
  return out;
}

// Only the first row counts; no row means no attachment, given as an empty optional rather than an
// error.
Result<std::optional<PostAttachInfo>> PostHeader::AttachmentInfo(const Context& ctx) const {
  auto rows = hxdb().Query(ctx, "SELECT filename, mimetype, datalen FROM postattach WHERE postid = ?", PostId);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<PostAttachInfo>();
  const auto& r = rows->front();
  return std::optional<PostAttachInfo>(PostAttachInfo{r.Get<std::optional<std::string>>(0).value_or(""),
                                                      r.Get<std::optional<std::string>>(1).value_or(""),
                                                      r.Get<std::optional<std::int32_t>>(2).value_or(0)});
}

// Stored data (kAttachStored) is returned as is. Anything else is inflated to datalen bytes, with
// a negative or NULL datalen treated as 0. A short result is returned truncated, with a warning,
// only when legacy is true; otherwise it is an error.
Result<std::optional<std::string>> PostHeader::AttachmentData(const Context& ctx, bool legacy) const {
  if (IsScribbled()) return Fail("no attachment data for scribbled post");
  auto rows = hxdb().Query(ctx, "SELECT datalen, stgmethod, data FROM postattach WHERE postid = ?", PostId);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  const auto& r = rows->front();
  const auto datalen = std::max<std::int64_t>(0, r.Get<std::optional<std::int64_t>>(0).value_or(0));
  const auto method = r.Get<std::optional<std::int32_t>>(1).value_or(0);
  std::string stored = r.Get<std::optional<std::string>>(2).value_or("");
  if (method == kAttachStored) return std::optional<std::string>(std::move(stored));
  auto inflated = GunzipBytes(stored, static_cast<std::size_t>(datalen));
  if (!inflated) {
    log::Err("PostHeader.AttachmentData: error ({}) reading attachment to post #{} (expected {} bytes, got {})",
             inflated.error(), PostId, datalen, 0);
    return std::unexpected(inflated.error());
  }
  if (inflated->complete) return std::optional<std::string>(std::move(inflated->bytes));
  if (legacy) {
    log::Warn("PostHeader.AttachmentData: bugged attachment on post #{} (expected {} bytes, got {}), truncating "
              "for retrieval",
              PostId, datalen, inflated->bytes.size());
    return std::optional<std::string>(std::move(inflated->bytes));
  }
  log::Err("PostHeader.AttachmentData: unable to read entire attachment to post #{} (expected {} bytes, got {})",
           PostId, datalen, inflated->bytes.size());
  return Fail("unable to read entire attachment");
}

// Reads the upload limits from configuration on every call and passes them to the overload below.
Result<void> PostHeader::SetAttachment(const Context& ctx, std::int32_t uid, std::string_view filename,
                                       std::string_view mime_type, std::string_view bytes, std::int32_t commid,
                                       std::string_view ip) const {
  return SetAttachment(ctx, uid, filename, mime_type, bytes, commid, ip, UploadLimits::FromConfig());
}

Result<void> PostHeader::SetAttachment(const Context& ctx, std::int32_t uid, std::string_view filename,
                                       std::string_view mime_type, std::string_view bytes, std::int32_t commid,
                                       std::string_view ip, const UploadLimits& limits) const {
  // The checks run in order: not scribbled, caller is the creator, no attachment yet, then size
  // within the limit.
  if (IsScribbled()) return Fail("cannot attach to scribbled post");
  if (uid != CreatorUid) return Fail("cannot attach to a post that is not yours");
  auto present = AttachmentInfo(ctx);
  if (!present) return std::unexpected(present.error());
  if (*present) return Fail("attachment already present for this post");
  // The recorded length is what actually arrived, not what the client said.
  const auto length = static_cast<std::int64_t>(bytes.size());
  if (length > limits.max_size)
    return Fail("file too large to be attached; maximum size is {}", limits.max_size_text);
  // The MIME type must equal a list entry exactly; matching types are stored uncompressed.
  const bool as_is = std::find(limits.no_compress.begin(), limits.no_compress.end(), mime_type) !=
                     limits.no_compress.end();
  std::string packed;
  if (!as_is) {
    auto z = GzipBytes(bytes);
    if (!z) return std::unexpected(z.error());
    packed = std::move(*z);
  }
  const int method = as_is ? kAttachStored : kAttachGzip;
  auto r = hxdb().Exec(ctx,
                       "INSERT INTO postattach (postid, datalen, filename, mimetype, stgmethod, data) "
                       "VALUES (?, ?, ?, ?, ?, ?)",
                       PostId, length, filename, mime_type, method, mysql::Blob{as_is ? bytes : packed});
  if (!r) {
    // Error 1062 is reported with the same message as the presence check above, which covers an
    // attachment inserted between that check and this insert.
    if (r.error().mysql_errno() == 1062) return Fail("attachment already present for this post");
    return std::unexpected(r.error());
  }
  confdb::AuditEvent(kAuditAttach, uid, commid, ip,
                     {fmt::format("post={}", PostId),
                      fmt::format("len={},type={},name={},method={}", length, mime_type, filename, method)});
  return {};
}

// Counts a download; a post with no attachment row changes nothing and still succeeds.
Result<void> PostHeader::HitAttachment(const Context& ctx) const {
  if (IsScribbled()) return Fail("no attachment on scribbled post");
  auto r = hxdb().Exec(ctx, "UPDATE postattach SET hits = hits + 1, last_hit = ? WHERE postid = ?",
                       confdb::NowSeconds(), PostId);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> PostHeader::PruneAttachment(const Context& ctx, std::int32_t actor, std::int32_t commid,
                                         std::string_view ip) const {
  if (IsScribbled()) return Fail("no attachment on scribbled post");
  auto r = hxdb().Exec(ctx, "DELETE FROM postattach WHERE postid = ?", PostId);
  if (!r) return std::unexpected(r.error());
  // Audits only when a row was really removed, so pruning a post without an attachment is a silent
  // success.
  if (r->rows_affected > 0) confdb::AuditEvent(kAuditPrune, actor, commid, ip, {fmt::format("post={}", PostId)});
  return {};
}

// ---- moderation ---------------------------------------------------------

Result<void> PostHeader::SetHidden(const Context& ctx, std::int32_t actor, bool hidden, std::int32_t commid,
                                   std::string_view ip) {
  // Asking for the state the object already holds returns at once with no write and no audit; this
  // check trusts the object's cached Hidden value.
  if (IsScribbled()) return Fail("cannot hide or unhide scribbled post");
  if (hidden == Hidden) return {};
  auto r = hxdb().Exec(ctx, "UPDATE posts SET hidden = ? WHERE postid = ?", hidden, PostId);
  if (!r) return std::unexpected(r.error());
  Hidden = hidden;
  confdb::AuditEvent(kAuditHide, actor, commid, ip,
                     {fmt::format("post={}", PostId), fmt::format("hidden={}", hidden ? "true" : "false")});
  return {};
}

Result<void> PostHeader::Scribble(const Context& ctx, std::int32_t actor, std::int32_t commid,
                                  std::string_view ip) {
  if (IsScribbled()) return Fail("cannot scribble an already-scribbled post");
  const mysql::Time now = confdb::NowSeconds();
  // The header rewrite and the removal of body, attachment and publication commit or roll back
  // together; the object's fields follow only after commit.
  auto done = confdb::InTransaction(ctx, [&](mysql::Tx& tx) -> Result<void> {
    auto r = tx.Exec(ctx,
                     "UPDATE posts SET linecount = 0, hidden = 0, scribble_uid = ?, scribble_date = ?, pseud = ? "
                     "WHERE postid = ?",
                     actor, now, kScribbledPseud, PostId);
    if (!r) return std::unexpected(r.error());
    for (const char* sql : {"DELETE FROM postdata WHERE postid = ?", "DELETE FROM postattach WHERE postid = ?",
                            "DELETE FROM postpublish WHERE postid = ?"}) {
      if (auto d = tx.Exec(ctx, sql, PostId); !d) return std::unexpected(d.error());
    }
    return {};
  });
  if (!done) return done;
  LineCount = 0;
  Hidden = false;
  ScribbleUid = actor;
  ScribbleDate = now;
  Pseud = kScribbledPseud;
  confdb::AuditEvent(kAuditScribble, actor, commid, ip, {fmt::format("post={}", PostId)});
  return {};
}

Result<void> PostHeader::Nuke(const Context& ctx, std::int32_t actor, std::int32_t commid, std::string_view ip) {
  auto done = confdb::InTransaction(ctx, [&](mysql::Tx& tx) -> Result<void> {
    // Locking the topic row serialises this with posting and moving in the same topic.
    auto at = LockPostTopic(ctx, tx, PostId);
    if (!at) return std::unexpected(at.error());
    // A top_message of 0 or less means the topic holds only this post.
    if (at->top <= 0) return Fail("cannot nuke the only message of a topic");
    for (const char* sql : {"DELETE FROM posts WHERE postid = ?", "DELETE FROM postdata WHERE postid = ?",
                            "DELETE FROM postattach WHERE postid = ?", "DELETE FROM postdogear WHERE postid = ?",
                            "DELETE FROM postpublish WHERE postid = ?"}) {
      if (auto r = tx.Exec(ctx, sql, PostId); !r) return std::unexpected(r.error());
    }
    // Ascending, so that no two posts share a number at any step.
    if (auto r = tx.Exec(ctx, "UPDATE posts SET num = num - 1 WHERE topicid = ? AND num > ? ORDER BY num",
                         at->topicid, at->num);
        !r)
      return std::unexpected(r.error());
    // With top_message 5 and post 2 removed, posts 3 to 5 have become 2 to 4. The newest number
    // therefore drops to 4, and any last_message above 4 is lowered to 4.
    const std::int32_t new_top = at->top - 1;
    if (auto r = tx.Exec(ctx, "UPDATE topics SET top_message = ? WHERE topicid = ?", new_top, at->topicid); !r)
      return std::unexpected(r.error());
    if (auto r = tx.Exec(ctx, "UPDATE topicsettings SET last_message = ? WHERE topicid = ? AND last_message > ?",
                         new_top, at->topicid, new_top);
        !r)
      return std::unexpected(r.error());
    return {};
  });
  if (!done) return done;
  confdb::AuditEvent(kAuditNuke, actor, commid, ip, {fmt::format("post={}", PostId)});
  return {};
}

Result<void> PostHeader::Publish(const Context& ctx, std::int32_t commid, std::int32_t publisher,
                                 std::string_view ip) const {
  if (IsScribbled()) return Fail("cannot publish scribbled post");
  // The count check and the insert share a transaction; error 1062 from the insert is reported
  // with the same message as the count check.
  auto done = confdb::InTransaction(ctx, [&](mysql::Tx& tx) -> Result<void> {
    auto n = tx.QueryRow(ctx, "SELECT COUNT(*) FROM postpublish WHERE postid = ?", PostId);
    if (!n) return std::unexpected(n.error());
    if (n->Get<std::int64_t>(0) > 0) return Fail("post already published");
    auto r = tx.Exec(ctx, "INSERT INTO postpublish (commid, postid, by_uid, on_date) VALUES (?, ?, ?, ?)", commid,
                     PostId, publisher, confdb::NowSeconds());
    if (!r) {
      if (r.error().mysql_errno() == 1062) return Fail("post already published");
      return std::unexpected(r.error());
    }
    return {};
  });
  if (!done) return done;
  // The audit's community argument is 0; the community appears in the detail text instead.
  confdb::AuditEvent(kAuditPublish, publisher, 0, ip, {fmt::format("comm={},post={}", commid, PostId)});
  return {};
}

// Moving within the same topic is a successful no-op, checked before the scribble test.
Result<void> PostHeader::MoveTo(const Context& ctx, Topic& target, std::int32_t actor, std::int32_t commid,
                                std::string_view ip) {
  if (target.TopicId == TopicId) return {};
  if (IsScribbled()) return Fail("cannot move a scribbled message");
  struct Moved {
    std::int32_t from_topic = 0, from_number = 0, confid = 0, num = 0, target_top = 0;
    mysql::Time when{};
  };
  auto done = confdb::InTransaction(ctx, [&](mysql::Tx& tx) -> Result<Moved> {
    // Same retry scheme as LockPostTopic: find the topic without locks, lock, re-read the post,
    // and start over if it moved meanwhile, up to eight rounds.
    for (int i = 0; i < 8; ++i) {
      auto where = hxdb().QueryRow(ctx, "SELECT topicid FROM posts WHERE postid = ?", PostId);
      if (!where) {
        if (where.error().Is(mysql::kErrNoRows)) return Fail("post not found: {}", PostId);
        return std::unexpected(where.error());
      }
      const auto src = where->Get<std::int32_t>(0);
      if (src == target.TopicId) return Fail("post {} is already in topic {}", PostId, target.TopicId);
      // Both topic rows, always locked in id order.
      auto topics = tx.Query(ctx,
                             "SELECT topicid, confid, top_message, num FROM topics WHERE topicid IN (?, ?) "
                             "ORDER BY topicid FOR UPDATE",
                             src, target.TopicId);
      if (!topics) return std::unexpected(topics.error());
      const mysql::Row* s = nullptr;
      const mysql::Row* t = nullptr;
      // Each locked row goes to s when its id is the source and to t otherwise; if either topic is
      // missing, one pointer stays null.
      for (const auto& r : *topics) (r.Get<std::int32_t>(0) == src ? s : t) = &r;
      if (!s || !t) return std::unexpected(ErrNoTopic());
      auto again = tx.QueryRow(ctx, "SELECT topicid, num, parent FROM posts WHERE postid = ? FOR UPDATE", PostId);
      if (!again) return std::unexpected(again.error());
      if (again->Get<std::int32_t>(0) != src) continue;
      if (s->Get<std::int32_t>(1) != t->Get<std::int32_t>(1)) return Fail("target topic must be in the same conference");
      const auto src_top = s->Get<std::optional<std::int32_t>>(2).value_or(0);
      // A source top_message of 0 means this is the topic's only post.
      if (src_top == 0) return Fail("cannot move the only message out of a conference");
      const auto old_num = again->Get<std::int32_t>(1);
      const auto old_parent = again->Get<std::int64_t>(2);
      Moved m;
      m.from_topic = src;
      m.from_number = s->Get<std::int32_t>(3);
      m.confid = t->Get<std::int32_t>(1);
      // The post goes to the end of the target: a target top_message of 9 gives number 10.
      m.num = t->Get<std::optional<std::int32_t>>(2).value_or(0) + 1;
      m.target_top = m.num;
      m.when = confdb::NowSeconds();
      if (auto r = tx.Exec(ctx, "UPDATE posts SET parent = 0, topicid = ?, num = ? WHERE postid = ?", target.TopicId,
                           m.num, PostId);
          !r)
        return std::unexpected(r.error());
      if (auto r = tx.Exec(ctx, "UPDATE topics SET top_message = ?, lastupdate = ? WHERE topicid = ?", m.num, m.when,
                           target.TopicId);
          !r)
        return std::unexpected(r.error());
      // Closes the gap in the source in ascending order, as Nuke does, then lowers its top_message
      // by one.
      if (auto r = tx.Exec(ctx, "UPDATE posts SET num = num - 1 WHERE topicid = ? AND num > ? ORDER BY num", src,
                           old_num);
          !r)
        return std::unexpected(r.error());
      if (auto r = tx.Exec(ctx, "UPDATE topics SET top_message = ? WHERE topicid = ?", src_top - 1, src); !r)
        return std::unexpected(r.error());
      // Replies to the moved post are re-pointed at its old parent.
      if (auto r = tx.Exec(ctx, "UPDATE posts SET parent = ? WHERE parent = ?", old_parent, PostId); !r)
        return std::unexpected(r.error());
      if (auto r = tx.Exec(ctx, "UPDATE topicsettings SET last_message = ? WHERE topicid = ? AND last_message > ?",
                           src_top - 1, src, src_top - 1);
          !r)
        return std::unexpected(r.error());
      // Source and target share a conference, as checked above, so one lastupdate covers both.
      if (auto r = tx.Exec(ctx, "UPDATE confs SET lastupdate = ? WHERE confid = ?", m.when, m.confid); !r)
        return std::unexpected(r.error());
      return m;
    }
    return Fail("post {} keeps moving; try again", PostId);
  });
  // The transaction's Moved result is dropped here; only its error converts to Result<void>.
  if (!done) return std::unexpected(done.error());
  Parent = 0;
  TopicId = target.TopicId;
  Num = done->num;
  target.TopMessage = done->target_top;
  target.LastUpdate = done->when;
  // A failed conference lookup skips the in-memory note; the database already holds the new time.
  if (auto conf = HxGetConference(ctx, done->confid)) (*conf)->NoteUpdate(done->when);
  confdb::AuditEvent(kAuditMove, actor, commid, ip,
                     {fmt::format("conf={},post={}", done->confid, PostId),
                      fmt::format("fromTopic={}", done->from_number), fmt::format("toTopic={}", target.Number)});
  return {};
}

// ---- the front page -----------------------------------------------------

Result<PublishedPosts> HxGetPublishedPosts(const Context& ctx) {
  // Takes the newest FrontPagePosts publications, with ties on date broken by the higher postid
  // first; communities[i] belongs to posts[i].
  auto g = HxGlobals(ctx);
  if (!g) return std::unexpected(g.error());
  const std::int32_t n = (*g)->FrontPagePosts;
  PublishedPosts out;
  if (n <= 0) return out;
  auto pub = hxdb().Query(ctx, "SELECT commid, postid FROM postpublish ORDER BY on_date DESC, postid DESC LIMIT ?", n);
  if (!pub) return std::unexpected(pub.error());
  if (pub->empty()) return out;
  std::vector<std::int64_t> ids;
  for (const auto& r : *pub) {
    out.communities.push_back(r.Get<std::int32_t>(0));
    ids.push_back(r.Get<std::int64_t>(1));
  }
  auto rows = hxdb().Query(ctx, fmt::format("SELECT {} FROM posts WHERE postid IN (?)", kPostColumns), mysql::In(ids));
  if (!rows) return std::unexpected(rows.error());
  // Fewer headers than publications make the whole call fail rather than yield a shorter page.
  if (rows->size() < ids.size()) return Fail("internal error reading post headers");
  std::unordered_map<std::int64_t, PostHeader> by_id;
  for (const auto& r : *rows) {
    auto p = ReadPostRow(r);
    by_id.emplace(p.PostId, std::move(p));
  }
  // The IN query returns rows in no set order, so headers are put back into publication order
  // through the map.
  for (auto id : ids) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return Fail("internal error generating output");
    out.posts.push_back(it->second);
  }
  return out;
}

}  // namespace hx
