/*
 * Exercises topics against the ConfDb fixture's database. The first test covers numbering across
 * creation and deletion, the state of a fresh topic, lookup by name and name uniqueness, the post
 * range check and links. The second checks every list view and several sort orders as seen by a
 * second user, along with repeated setting, subscription and filter calls.
 */
#include "database/topic.h"

#include <gtest/gtest.h>

#include "database/conference_fixture_test.h"

namespace hx {
namespace {

using conftest::ConfDb;

TEST_F(ConfDb, TopicNumbersAreNeverGivenOutTwice) {
  const std::int32_t comm = MakeCommunity("num");
  const UserKey host = MakeUser("host");
  auto conf = MakeConference(comm, host);
  ASSERT_TRUE(conf);
  std::vector<Topic> topics;
  for (int i = 0; i < 5; ++i) topics.push_back(MakeTopic(*conf, host, comm));
  EXPECT_EQ(topics[0].Number, 1);
  EXPECT_EQ(topics[4].Number, 5);
  EXPECT_EQ(conf->TopTopic(), 5);

  // Waiting for the pool lets the background purge finish before numbers are checked.
  ASSERT_TRUE(topics[2].Delete(ctx_, host.uid, comm, "", pool_.get()));
  ASSERT_TRUE(pool_->WaitIdle(std::chrono::seconds(30)));
  EXPECT_TRUE(HxGetTopicByNumber(ctx_, conf->ConfId(), 3).error().Is(kErrNoTopic));
  // The next number is 6, not 3, because numbering follows top_topic and deletion does not lower
  // it.
  Topic six = MakeTopic(*conf, host, comm);
  EXPECT_EQ(six.Number, 6);

  // A new topic holds post 0 and counts as unread for its creator.
  EXPECT_EQ(six.TopMessage, 0);
  // View 0 sorted by number (sort 1): five topics remain after number 3 was deleted, and number 6
  // comes last.
  auto list = HxListTopics(ctx_, conf->ConfId(), host.uid, 0, 1, true);
  ASSERT_TRUE(list) << list.error().What();
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ(list->back().Number, 6);
  EXPECT_EQ(list->back().Total, 1);
  // Unread is 0 - (-1) = 1 because the creator's settings row has no last_message.
  EXPECT_EQ(list->back().Unread, 1);
  EXPECT_TRUE(list->back().NewFlag);
  EXPECT_EQ(*six.GetLastRead(ctx_, host), -1);

  auto by_name = HxGetTopicByName(ctx_, conf->ConfId(), six.Name);
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->TopicId, six.TopicId);
  auto dup = HxNewTopic(ctx_, *conf, host, six.Name, std::nullopt, 1, "x", comm, "");
  EXPECT_FALSE(dup);  // names are unique within a conference
  // The failed create leaves TopTopic at 6, because the conference is noted only after a
  // successful commit.
  EXPECT_EQ(conf->TopTopic(), 6);

  // TopMessage is 0, so post 1 fails in the range check before any query.
  auto beyond = six.GetPost(ctx_, 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().What(), fmt::format("no post 1 in topic {}", six.TopicId));
  EXPECT_EQ(*six.Link(ctx_, comm, "conference"), "6.");
  EXPECT_EQ(*six.Link(ctx_, comm, "community"), *conf->Aliases(ctx_, comm)->begin() + ".6");
}

TEST_F(ConfDb, TopicListViewsAndSortOrders) {
  const std::int32_t comm = MakeCommunity("list");
  const UserKey host = MakeUser("host"), reader = MakeUser("reader");
  auto conf = MakeConference(comm, host);
  ASSERT_TRUE(conf);
  Topic a = MakeTopic(*conf, host, comm, "alpha");    // 1 post, read
  Topic b = MakeTopic(*conf, host, comm, "bravo");    // 3 posts, unread
  Topic c = MakeTopic(*conf, host, comm, "charlie");  // 2 posts, read, sticky
  Topic d = MakeTopic(*conf, host, comm, "delta");    // archived
  Topic e = MakeTopic(*conf, host, comm, "echo");     // hidden by the reader
  Post(*conf, b, host, comm);
  Post(*conf, b, host, comm);
  Post(*conf, c, host, comm);
  // The reader has read alpha's only post and both of charlie's posts (numbers 0 and 1), so both
  // topics have 0 unread.
  ASSERT_TRUE(a.SetLastRead(ctx_, reader, 0));
  ASSERT_TRUE(c.SetLastRead(ctx_, reader, 1));
  ASSERT_TRUE(c.SetSticky(ctx_, true, host.uid, comm, ""));
  ASSERT_TRUE(d.SetArchived(ctx_, true, host.uid, comm, ""));
  ASSERT_TRUE(e.SetHidden(ctx_, reader, true));
  // The repeated call updates the same row instead of adding a second one.
  ASSERT_TRUE(e.SetHidden(ctx_, reader, true));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM topicsettings WHERE topicid = ?", e.TopicId), 2);  // creator + reader

  auto names = [&](int view, int sort, bool ignore_sticky) {
    std::vector<std::string> out;
    auto l = HxListTopics(ctx_, conf->ConfId(), reader.uid, view, sort, ignore_sticky);
    EXPECT_TRUE(l) << l.error().What();
    if (l)
      for (const auto& s : *l) out.push_back(s.Name);
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    int view, sort;
    bool ignore_sticky;
    V want;
  };
  // Expected orders for the reader. Bravo has 3 unread (top_message 2, no settings row) and delta
  // has 1. With sort -3, ties at 0 unread fall to number descending, so charlie (3) comes before
  // alpha (1). With sort 4, alpha and delta tie at total 1 and are ordered by number.
  const Case cases[] = {
      {0, 1, true, V{"alpha", "bravo", "charlie", "delta", "echo"}},
      {1, 1, false, V{"charlie", "bravo"}},  // sticky without unread posts still listed
      {1, 1, true, V{"bravo"}},
      {2, 1, true, V{"bravo", "alpha", "charlie"}},  // unread first in the active view
      {3, -1, true, V{"delta", "charlie", "bravo", "alpha"}},
      {4, 1, true, V{"echo"}},
      {5, 1, true, V{"delta"}},
      {3, 2, false, V{"charlie", "alpha", "bravo", "delta"}},
      {3, -3, true, V{"charlie", "alpha", "delta", "bravo"}},  // fewest unread first, then highest number
      {3, 4, true, V{"bravo", "charlie", "alpha", "delta"}},
  };
  for (const auto& k : cases)
    EXPECT_EQ(names(k.view, k.sort, k.ignore_sticky), k.want) << "view " << k.view << " sort " << k.sort;

  // View 6 and sort 6 lie outside the fixed tables and fail before any query.
  EXPECT_EQ(HxListTopics(ctx_, conf->ConfId(), reader.uid, 6, 1, true).error().What(),
            "invalid view option specified");
  EXPECT_EQ(HxListTopics(ctx_, conf->ConfId(), reader.uid, 1, 6, true).error().What(),
            "invalid sort option specified");

  ASSERT_TRUE(b.SetSubscribed(ctx_, reader, true));
  // A second subscribe must not add a second subscriber entry.
  ASSERT_TRUE(b.SetSubscribed(ctx_, reader, true));
  EXPECT_EQ(*b.GetSubscribers(ctx_), std::vector<std::int32_t>{reader.uid});
  ASSERT_TRUE(b.SetBozo(ctx_, reader, host.uid, true));
  EXPECT_TRUE(*b.IsBozo(ctx_, reader, host.uid));
  EXPECT_EQ(b.GetBozos(ctx_, reader)->size(), 1u);
  ASSERT_TRUE(b.SetBozo(ctx_, reader, host.uid, false));
  EXPECT_FALSE(*b.IsBozo(ctx_, reader, host.uid));
}

}  // namespace
}  // namespace hx
