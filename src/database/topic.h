// Topics: numbered threads of a conference. Creation together with post 0,
// lookup by id, number and name, the topic list of a conference for one user
// (views, sort orders, unread counts), per-user topic settings (last post
// read, hidden, subscribed, filtered authors), the frozen, archived and
// sticky marks, participant reports, and deletion with a background purge of
// the topic's posts.
//
// A Topic is a plain per-request value, read afresh from the database and
// never shared; its operations are safe from any thread as long as each
// Topic object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/conference.h"
#include "platform/mysql/client.h"
#include "util/context.h"
#include "util/error.h"

namespace hx {

struct PostHeader;
class WorkerPool;

inline constexpr ErrorTag kErrNoTopic{"no such topic found"};
Error ErrNoTopic();

struct TopicBozo {
  std::int32_t Uid = 0;
  std::string Username;
  std::optional<std::string> GivenName, FamilyName;
};

struct TopicSummary {
  std::int32_t TopicID = 0;
  std::int16_t Number = 0;
  std::string Name;
  std::int32_t Unread = 0;
  std::int32_t Total = 0;
  mysql::Time LastUpdate{};
  bool Frozen = false, Archived = false, Subscribed = false, Hidden = false, Sticky = false, NewFlag = false;
};

struct Topic {
  std::int32_t TopicId = 0;
  std::int32_t ConfId = 0;
  std::int16_t Number = 0;
  std::int32_t CreatorUid = 0;
  std::int32_t TopMessage = 0;  // number of the newest post; posts are numbered from 0
  bool Frozen = false, Archived = false, Sticky = false;
  mysql::Time CreateDate{}, LastUpdate{};
  std::string Name;

  // The post with number `num`; a number outside 0..TopMessage fails
  // without asking the database.
  Result<PostHeader> GetPost(const Context& ctx, std::int32_t num) const;

  // The user's last post read (-1: none, and always for the anonymous user).
  Result<std::int32_t> GetLastRead(const Context& ctx, const UserKey& user) const;
  Result<void> SetLastRead(const Context& ctx, const UserKey& user, std::int32_t num) const;
  Result<bool> IsHidden(const Context& ctx, const UserKey& user) const;
  Result<void> SetHidden(const Context& ctx, const UserKey& user, bool hidden) const;
  Result<bool> IsSubscribed(const Context& ctx, const UserKey& user) const;
  Result<void> SetSubscribed(const Context& ctx, const UserKey& user, bool subscribed) const;
  Result<std::vector<std::int32_t>> GetSubscribers(const Context& ctx) const;

  // Authors the user filters out of this topic.
  Result<bool> IsBozo(const Context& ctx, const UserKey& user, std::int32_t tested_uid) const;
  Result<void> SetBozo(const Context& ctx, const UserKey& user, std::int32_t subject_uid, bool flag) const;
  Result<std::vector<TopicBozo>> GetBozos(const Context& ctx, const UserKey& user) const;

  Result<void> SetFrozen(const Context& ctx, bool flag, std::int32_t actor, std::int32_t commid, std::string_view ip);
  Result<void> SetArchived(const Context& ctx, bool flag, std::int32_t actor, std::int32_t commid,
                           std::string_view ip);
  Result<void> SetSticky(const Context& ctx, bool flag, std::int32_t actor, std::int32_t commid, std::string_view ip);

  Result<std::vector<ActivityReport>> GetActivity(const Context& ctx, int report_type) const;
  Result<std::vector<std::string>> GetActiveUserEMailAddrs(const Context& ctx, int selection, int day_limit) const;

  // Scopes "conference" ("12."), "community" ("sales.12"), "global" ("acme!sales.12").
  Result<std::string> Link(const Context& ctx, std::int32_t commid, std::string_view scope) const;

  // Removes the topic and its per-user rows now, its posts on `pool` after
  // the commit.
  Result<void> Delete(const Context& ctx, std::int32_t actor, std::int32_t commid, std::string_view ip,
                      WorkerPool* pool) const;
};

Result<Topic> HxGetTopic(const Context& ctx, std::int32_t topicid);
Result<Topic> HxGetTopicTx(const Context& ctx, mysql::Tx& tx, std::int32_t topicid);
Result<Topic> HxGetTopicByNumber(const Context& ctx, std::int32_t confid, std::int32_t number);
Result<Topic> HxGetTopicByName(const Context& ctx, std::int32_t confid, std::string_view name);

// view: 0 every topic, 1 new, 2 active, 3 all, 4 hidden, 5 archived.
// sort: 0 id, 1 number, 2 name, 3 unread, 4 total, 5 last update; negative
// reverses the direction.
Result<std::vector<TopicSummary>> HxListTopics(const Context& ctx, std::int32_t confid, std::int32_t uid, int view,
                                               int sort, bool ignore_sticky);

Result<Topic> HxNewTopic(const Context& ctx, Conference& conf, const UserKey& user, std::string_view title,
                         std::optional<std::string> pseud, std::optional<std::int32_t> line_count,
                         std::string_view text, std::int32_t commid, std::string_view ip);

// Inside `tx`: the topic row, its per-user settings and filters, and the
// front-page publications of its posts (so none points at a vanished topic).
Result<void> eraseTopicRecords(const Context& ctx, mysql::Tx& tx, std::int32_t topicid);
// Removes the posts (texts, attachments, dog-ears, publications) of a topic
// whose row is gone; does nothing while the topic row exists.
Result<void> backgroundPurgeTopic(const Context& ctx, std::int32_t topicid);

}  // namespace hx
