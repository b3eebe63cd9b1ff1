// Posts: the numbered messages of a topic. Post headers, texts and the one
// optional attachment per post (stored gzip-compressed unless its MIME type
// is on the configured no-compress list), posting with gap-free numbers,
// hiding, scribbling, nuking (closing the gap in the numbering), moving to
// another topic, pruning attachments and front-page publication.
//
// Numbering: every operation that gives out or takes away a post number
// first locks the topic row (SELECT ... FOR UPDATE) inside its transaction,
// so concurrent posts, moves and nukes of one topic queue up and the numbers
// stay 0..TopMessage without gaps or duplicates.
//
// A PostHeader is a plain per-request value; use each object from one
// thread at a time. The functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/conference.h"
#include "database/topic.h"
#include "platform/mysql/client.h"
#include "util/context.h"
#include "util/error.h"

namespace hx {

inline constexpr ErrorTag kErrNoPostData{"no post data"};
Error ErrNoPostData();

// Storage methods of an attachment.
inline constexpr int kAttachStored = 0;  // the bytes as uploaded
inline constexpr int kAttachGzip = 1;    // gzip at the default level (any non-zero value reads as gzip)

struct PostAttachInfo {
  std::string Filename;
  std::string MIMEType;
  std::int32_t Length = 0;
};

// What an attachment upload is measured against (the configured values by
// default).
struct UploadLimits {
  std::int64_t max_size = 0;     // bytes
  std::string max_size_text;     // as configured, for the error message
  std::vector<std::string> no_compress;  // MIME types stored as they are
  static UploadLimits FromConfig();
};

struct PostHeader {
  std::int64_t PostId = 0;
  std::int64_t Parent = 0;
  std::int32_t TopicId = 0;
  std::int32_t Num = 0;
  std::optional<std::int32_t> LineCount;
  std::int32_t CreatorUid = 0;
  mysql::Time Posted{};
  bool Hidden = false;
  std::optional<std::int32_t> ScribbleUid;
  std::optional<mysql::Time> ScribbleDate;
  std::optional<std::string> Pseud;

  bool IsScribbled() const { return ScribbleUid.has_value() && ScribbleDate.has_value(); }
  Result<bool> IsPublished(const Context& ctx) const;
  // The stored text; ErrNoPostData when there is none.
  Result<std::string> Text(const Context& ctx) const;
  // Scopes "topic" ("5"), "conference" ("12.5"), "community" ("sales.12.5"),
  // "global" ("acme!sales.12.5").
  Result<std::string> Link(const Context& ctx, std::int32_t commid, std::string_view scope) const;

  Result<std::optional<PostAttachInfo>> AttachmentInfo(const Context& ctx) const;
  // The bytes as uploaded, or nothing without an attachment. `legacy`
  // accepts a stored stream shorter than the recorded length (attachments
  // written by the earlier product) and returns what it holds.
  Result<std::optional<std::string>> AttachmentData(const Context& ctx, bool legacy) const;
  Result<void> SetAttachment(const Context& ctx, std::int32_t uid, std::string_view filename,
                             std::string_view mime_type, std::string_view bytes, std::int32_t commid,
                             std::string_view ip) const;
  Result<void> SetAttachment(const Context& ctx, std::int32_t uid, std::string_view filename,
                             std::string_view mime_type, std::string_view bytes, std::int32_t commid,
                             std::string_view ip, const UploadLimits& limits) const;
  Result<void> HitAttachment(const Context& ctx) const;
  Result<void> PruneAttachment(const Context& ctx, std::int32_t actor, std::int32_t commid,
                               std::string_view ip) const;

  Result<void> SetHidden(const Context& ctx, std::int32_t actor, bool hidden, std::int32_t commid,
                         std::string_view ip);
  Result<void> Scribble(const Context& ctx, std::int32_t actor, std::int32_t commid, std::string_view ip);
  // Deletes the post and renumbers the later posts of its topic; the only
  // post of a topic cannot be nuked.
  Result<void> Nuke(const Context& ctx, std::int32_t actor, std::int32_t commid, std::string_view ip);
  Result<void> Publish(const Context& ctx, std::int32_t commid, std::int32_t publisher, std::string_view ip) const;
  // Moves the post to the end of `target` (same conference); `target` is
  // updated to its new newest post.
  Result<void> MoveTo(const Context& ctx, Topic& target, std::int32_t actor, std::int32_t commid,
                      std::string_view ip);
  Result<void> ImportFix(const Context& ctx, std::int64_t parent, mysql::Time posted);
};

// A missing post yields mysql::kErrNoRows.
Result<PostHeader> HxGetPost(const Context& ctx, std::int64_t postid);
// Posts first..last (inclusive) of the topic, in number order.
Result<std::vector<PostHeader>> HxGetPostRange(const Context& ctx, const Topic& topic, std::int32_t first,
                                               std::int32_t last);
// The texts of several posts in one query, in the order of `posts` (an
// empty text where a post has none): the reading page's way of loading a
// page of posts.
Result<std::vector<std::string>> HxGetPostTexts(const Context& ctx, const std::vector<PostHeader>& posts);
// Stores a post at the end of the topic in one transaction; `topic` and
// `conf` take the new newest post and update time.
Result<PostHeader> HxNewPost(const Context& ctx, Conference& conf, Topic& topic, const UserKey& user,
                             std::optional<std::string> pseud, std::string_view text,
                             std::optional<std::int32_t> line_count, std::int32_t commid, std::string_view ip);

struct PublishedPosts {
  std::vector<PostHeader> posts;           // newest publication first
  std::vector<std::int32_t> communities;   // the community each was published in
};
Result<PublishedPosts> HxGetPublishedPosts(const Context& ctx);

// gzip helpers of the attachment store (exposed for tests and tools).
Result<std::string> GzipBytes(std::string_view bytes);
// Inflates until `expected` bytes came out or the stream ended; `complete`
// tells which.
struct Inflated {
  std::string bytes;
  bool complete = false;
};
Result<Inflated> GunzipBytes(std::string_view stored, std::size_t expected);

}  // namespace hx
