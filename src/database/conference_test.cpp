#include "database/conference.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "database/conference_internal.h"
#include "database/conference_fixture_test.h"

namespace hx {
namespace {

using conftest::ConfDb;

TEST_F(ConfDb, CreationSetsSequenceHostAliasAndFlagsFromTheCommunity) {
  const std::int32_t comm = MakeCommunity("seq", "A");  // community flag 0 set
  const UserKey host = MakeUser("host");
  auto first = MakeConference(comm, host, "First");
  auto second = MakeConference(comm, host, "Second");
  ASSERT_TRUE(first && second);

  auto list = HxListConferences(ctx_, comm, false);
  ASSERT_TRUE(list) << list.error().What();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Sequence, 10);
  EXPECT_EQ((*list)[1].Sequence, 20);
  EXPECT_EQ((*list)[0].Alias, "First");
  ASSERT_EQ((*list)[0].Hosts.size(), 1u);
  EXPECT_EQ((*list)[0].Description, "about First");

  auto m = first->Membership(ctx_, host.uid);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->first);
  EXPECT_EQ(m->second, ConferenceHostLevel());
  auto flags = first->Flags(ctx_);
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->Get(kConferenceFlagPicInPost));
  EXPECT_TRUE(first->TestPermission("Conference.Read", first->Data().ReadLevel));
  EXPECT_FALSE(first->TestPermission("Conference.Delete", static_cast<SecurityLevel>(first->Data().DeleteLevel - 1)));

  auto dup = HxCreateConference(ctx_, comm, "Again", "FIRST", "", false, false, host.uid, "");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().What(), "the alias 'FIRST' is already in use by a different conference");

  ASSERT_TRUE(HxReorderConferences(ctx_, comm, 10, 20));
  list = HxListConferences(ctx_, comm, false);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].Alias, "Second");

  // Hidden conferences only show when asked for.
  ASSERT_TRUE(first->SetHiddenInList(ctx_, comm, true));
  EXPECT_EQ(HxListConferences(ctx_, comm, false)->size(), 1u);
  EXPECT_EQ(HxListConferences(ctx_, comm, true)->size(), 2u);
}

TEST_F(ConfDb, AliasesResolvePerCommunityWhateverTheLetterCase) {
  const std::int32_t east = MakeCommunity("east"), west = MakeCommunity("west");
  const UserKey host = MakeUser("host");
  auto sales = MakeConference(east, host, "Sales");
  auto other = MakeConference(west, host, "Other");
  ASSERT_TRUE(sales && other);

  for (const char* spelling : {"Sales", "sales", "SALES"}) {
    auto c = HxGetConferenceByAlias(ctx_, east, spelling);
    ASSERT_TRUE(c) << spelling;
    EXPECT_EQ((*c)->ConfId(), sales->ConfId());
  }
  auto missing = HxGetConferenceByAlias(ctx_, west, "sales");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "alias not found: sales");

  // The same alias may name another conference in another community only.
  auto taken = other->AddAlias(ctx_, "SALES", host.uid, east, "");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().What(), "the alias 'SALES' is already in use by another conference");
  ASSERT_TRUE(other->AddAlias(ctx_, "sales", host.uid, west, ""));
  EXPECT_EQ((*HxGetConferenceByAlias(ctx_, west, "Sales"))->ConfId(), other->ConfId());
  EXPECT_EQ((*HxGetConferenceByAlias(ctx_, east, "Sales"))->ConfId(), sales->ConfId());

  auto last = sales->RemoveAlias(ctx_, "sALES", host.uid, east, "");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().What(), "the conference must have at least one alias");
  ASSERT_TRUE(sales->AddAlias(ctx_, "Deals", host.uid, east, ""));
  ASSERT_TRUE(HxGetConferenceByAlias(ctx_, east, "deals"));  // now in the alias map
  ASSERT_TRUE(sales->RemoveAlias(ctx_, "DEALS", host.uid, east, ""));
  EXPECT_FALSE(HxGetConferenceByAlias(ctx_, east, "deals"));
  auto absent = sales->RemoveAlias(ctx_, "nothere", host.uid, east, "");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().What(), "alias not found");

  EXPECT_EQ(*sales->Link(ctx_, east, "community"), "Sales.");
  EXPECT_EQ(*sales->Link(ctx_, east, "global"), *confdb::CommunityAlias(ctx_, east) + "!Sales");
  EXPECT_FALSE(sales->Link(ctx_, east, "topic"));
}

TEST_F(ConfDb, UnreadCountsFollowPostingReadingHidingAndArchiving) {
  const std::int32_t comm = MakeCommunity("unread");
  const UserKey host = MakeUser("host"), reader = MakeUser("reader");
  auto conf = MakeConference(comm, host);
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->UnreadMessages(ctx_, reader), 0);

  Topic a = MakeTopic(*conf, host, comm);
  Topic b = MakeTopic(*conf, host, comm);
  Post(*conf, a, host, comm);
  Post(*conf, a, host, comm);
  EXPECT_EQ(conf->UnreadMessages(ctx_, reader), 4);  // never opened: every post counts
  EXPECT_EQ(conf->UnreadMessages(ctx_, host), 4);    // own posts count until read

  ASSERT_TRUE(a.SetLastRead(ctx_, reader, 1));
  EXPECT_EQ(conf->UnreadMessages(ctx_, reader), 2);
  Post(*conf, a, host, comm);
  EXPECT_EQ(conf->UnreadMessages(ctx_, reader), 3);
  ASSERT_TRUE(b.SetHidden(ctx_, reader, true));
  EXPECT_EQ(conf->UnreadMessages(ctx_, reader), 2);
  ASSERT_TRUE(a.SetArchived(ctx_, true, host.uid, comm, ""));
  EXPECT_EQ(conf->UnreadMessages(ctx_, reader), 0);
  ASSERT_TRUE(a.SetArchived(ctx_, false, host.uid, comm, ""));
  ASSERT_TRUE(b.SetHidden(ctx_, reader, false));

  ASSERT_TRUE(conf->Fixseen(ctx_, reader));
  EXPECT_EQ(conf->UnreadMessages(ctx_, reader), 0);
  EXPECT_EQ(*a.GetLastRead(ctx_, reader), 3);
  auto settings = conf->Settings(ctx_, reader);
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->New);
  EXPECT_TRUE(settings->LastRead.has_value());

  auto stats = conf->Stats(ctx_);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->first, 2);
  EXPECT_EQ(stats->second, 5);

  // The anonymous account's reading is never stored.
  const UserKey anon = MakeUser("anon", true);
  ASSERT_TRUE(conf->Fixseen(ctx_, anon));
  ASSERT_TRUE(conf->SetDefaultPseud(ctx_, anon, "nobody"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM topicsettings WHERE uid = ?", anon.uid), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM confsettings WHERE uid = ?", anon.uid), 0);

  // The default pseudonym falls back to the user's full name.
  auto pseud = conf->DefaultPseud(ctx_, reader);
  ASSERT_TRUE(pseud);
  EXPECT_TRUE(pseud->starts_with("Givenreader"));
  ASSERT_TRUE(conf->SetDefaultPseud(ctx_, reader, "The Reader"));
  EXPECT_EQ(*conf->DefaultPseud(ctx_, reader), "The Reader");
}

TEST_F(ConfDb, MembershipPropertiesAndCustomBlocks) {
  const std::int32_t comm = MakeCommunity("mem");
  const UserKey host = MakeUser("host"), member = MakeUser("member");
  auto conf = MakeConference(comm, host);
  ASSERT_TRUE(conf);
  ASSERT_TRUE(conf->SetMembership(ctx_, member.uid, 6500, host.uid, comm, ""));
  ASSERT_TRUE(conf->SetMembership(ctx_, member.uid, 6500, host.uid, comm, ""));  // unchanged: no write
  EXPECT_EQ(conf->Membership(ctx_, member.uid)->second, 6500);
  EXPECT_EQ(conf->Members(ctx_)->size(), 2u);
  auto hosts = conf->Hosts(ctx_);
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_EQ((*hosts)[0].Uid, host.uid);
  ASSERT_TRUE(conf->SetMembership(ctx_, member.uid, 0, host.uid, comm, ""));
  EXPECT_FALSE(conf->Membership(ctx_, member.uid)->first);

  EXPECT_EQ(*HxGetConferenceProperty(ctx_, conf->ConfId(), 7), std::nullopt);
  ASSERT_TRUE(HxSetConferenceProperty(ctx_, conf->ConfId(), 7, std::string("seven")));
  ASSERT_TRUE(HxSetConferenceProperty(ctx_, conf->ConfId(), 7, std::string("sieben")));
  ResetConferenceCachesForTesting();
  EXPECT_EQ(*HxGetConferenceProperty(ctx_, conf->ConfId(), 7), "sieben");

  EXPECT_EQ(*conf->GetCustomBlocks(ctx_), (std::pair<std::string, std::string>{"", ""}));
  ASSERT_TRUE(conf->SetCustomBlocks(ctx_, "<b>top</b>", "bottom"));
  ASSERT_TRUE(conf->SetCustomBlocks(ctx_, "top2", "bottom2"));
  EXPECT_EQ(*conf->GetCustomBlocks(ctx_), (std::pair<std::string, std::string>{"top2", "bottom2"}));
  ASSERT_TRUE(conf->RemoveCustomBlocks(ctx_));
  EXPECT_EQ(conf->GetCustomBlocks(ctx_)->first, "");

  Conference::Levels lv{100, 200, 300, 400, 500, 600, 700};
  ASSERT_TRUE(conf->SetInfo(ctx_, "Renamed", std::nullopt, lv, host.uid, comm, ""));
  EXPECT_EQ(conf->Name(), "Renamed");
  EXPECT_EQ(conf->Data().NukeLevel, 500);
  EXPECT_FALSE(conf->Data().Description.has_value());

  auto addrs = conf->GetActiveUserEMailAddrs(ctx_, 0, 0);
  ASSERT_TRUE(addrs);
  EXPECT_TRUE(addrs->empty());
  EXPECT_EQ(conf->GetActiveUserEMailAddrs(ctx_, 2, 5).error().What(), "invalid user selection parameter");
  EXPECT_EQ(conf->GetActivity(ctx_, 3).error().What(), "invalid report type parameter");
}

TEST_F(ConfDb, PostersReportAndMassMailRefusal) {
  const std::int32_t comm = MakeCommunity("mail");
  const UserKey host = MakeUser("host"), willing = MakeUser("willing"), refusing = MakeUser("refusing");
  // Flag 2 refuses mass mail; flag 28 ('c') must not be mistaken for it.
  ASSERT_TRUE(hxdb().Exec(ctx_, "UPDATE propuser SET data = 'C' WHERE uid = ?", refusing.uid));
  ASSERT_TRUE(hxdb().Exec(ctx_, "UPDATE propuser SET data = 'c' WHERE uid = ?", willing.uid));
  auto conf = MakeConference(comm, host);
  Topic t = MakeTopic(*conf, host, comm);
  Post(*conf, t, willing, comm);
  Post(*conf, t, refusing, comm);
  auto report = conf->GetActivity(ctx_, 0);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->size(), 3u);
  auto addrs = conf->GetActiveUserEMailAddrs(ctx_, 1, -1);
  ASSERT_TRUE(addrs);
  EXPECT_EQ(std::count_if(addrs->begin(), addrs->end(), [](const std::string& a) { return a.starts_with("refusing"); }),
            0);
  EXPECT_EQ(std::count_if(addrs->begin(), addrs->end(), [](const std::string& a) { return a.starts_with("willing"); }),
            1);
  EXPECT_EQ(conf->GetActiveUserEMailAddrs(ctx_, 1, 1)->size(), addrs->size());  // all posted today
}

// Every row that belongs to conference `confid` or its topics and posts.
std::int64_t Leftovers(conftest::ConfDb& t, std::int32_t confid, const std::vector<std::int32_t>& topics,
                       const std::vector<std::int64_t>& posts) {
  std::int64_t n = 0;
  for (const char* table : {"confs", "commtoconf", "confalias", "confmember", "confsettings", "confhotlist",
                            "propconf", "confcustom", "topics"})
    n += hxdb().QueryRow(Context(), fmt::format("SELECT COUNT(*) FROM {} WHERE confid = ?", table), confid)
             ->Get<std::int64_t>(0);
  (void)t;
  for (const char* table : {"topicsettings", "topicbozo", "posts"})
    n += hxdb()
             .QueryRow(Context(), fmt::format("SELECT COUNT(*) FROM {} WHERE topicid IN (?)", table), mysql::In(topics))
             ->Get<std::int64_t>(0);
  for (const char* table : {"postdata", "postattach", "postdogear", "postpublish"})
    n += hxdb()
             .QueryRow(Context(), fmt::format("SELECT COUNT(*) FROM {} WHERE postid IN (?)", table), mysql::In(posts))
             ->Get<std::int64_t>(0);
  return n;
}

TEST_F(ConfDb, DeletionFromEveryCommunityLeavesNoOrphansAfterThePurge) {
  const std::int32_t home = MakeCommunity("home"), guest = MakeCommunity("guest");
  const UserKey host = MakeUser("host"), reader = MakeUser("reader");
  auto conf = MakeConference(home, host, "Shared");
  ASSERT_TRUE(conf);
  // Linked into a second community as the list management would.
  ASSERT_TRUE(hxdb().Exec(ctx_, "INSERT INTO commtoconf (commid, confid, sequence) VALUES (?, ?, 10)", guest,
                          conf->ConfId()));
  ASSERT_TRUE(conf->AddAlias(ctx_, "Visiting", host.uid, guest, ""));
  ASSERT_TRUE(hxdb().Exec(ctx_, "INSERT INTO confhotlist (uid, sequence, commid, confid) VALUES (?, 1, ?, ?)",
                          reader.uid, home, conf->ConfId()));
  ASSERT_TRUE(conf->SetCustomBlocks(ctx_, "t", "b"));
  std::vector<std::int32_t> topics;
  std::vector<std::int64_t> posts;
  for (int i = 0; i < 3; ++i) {
    Topic t = MakeTopic(*conf, host, home);
    topics.push_back(t.TopicId);
    posts.push_back(t.GetPost(ctx_, 0)->PostId);
    PostHeader p = Post(*conf, t, reader, home);
    posts.push_back(p.PostId);
    ASSERT_TRUE(p.SetAttachment(ctx_, reader.uid, "a.txt", "text/plain", "attached text", home, ""));
    ASSERT_TRUE(p.Publish(ctx_, home, host.uid, ""));
    ASSERT_TRUE(t.SetBozo(ctx_, reader, host.uid, true));
    ASSERT_TRUE(hxdb().Exec(ctx_, "INSERT INTO postdogear (uid, postid) VALUES (?, ?)", reader.uid, p.PostId));
  }
  ASSERT_TRUE(conf->Fixseen(ctx_, reader));

  // Leaving one community keeps everything for the other.
  ASSERT_TRUE(conf->Delete(ctx_, home, host.uid, "", pool_.get()));
  ASSERT_TRUE(pool_->WaitIdle(std::chrono::seconds(30)));
  EXPECT_FALSE(HxGetConferenceByAlias(ctx_, home, "Shared"));
  auto still = HxGetConferenceByAlias(ctx_, guest, "visiting");
  ASSERT_TRUE(still);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM topics WHERE confid = ?", conf->ConfId()), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM confhotlist WHERE confid = ?", conf->ConfId()), 0);

  // Leaving the last one removes the conference at once (and its posts from
  // the front page) and, after the purge, all it held.
  ASSERT_TRUE(conf->Delete(ctx_, guest, host.uid, "", nullptr));
  auto gone = HxGetConference(ctx_, conf->ConfId());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kErrNoConference));
  EXPECT_EQ(hxdb().QueryRow(ctx_, "SELECT COUNT(*) FROM postpublish WHERE postid IN (?)", mysql::In(posts))
                ->Get<std::int64_t>(0),
            0);
  EXPECT_GT(Leftovers(*this, conf->ConfId(), topics, posts), 0);
  ASSERT_TRUE(backgroundPurgeConference(ctx_, conf->ConfId()));
  EXPECT_EQ(Leftovers(*this, conf->ConfId(), topics, posts), 0);
}

TEST_F(ConfDb, CommunityDeletionPurgesOnlyAfterItsCommit) {
  const std::int32_t comm = MakeCommunity("doomed");
  const UserKey host = MakeUser("host");
  auto conf = MakeConference(comm, host);
  ASSERT_TRUE(conf);
  Topic t = MakeTopic(*conf, host, comm);
  PostHeader p = Post(*conf, t, host, comm);
  const std::vector<std::int32_t> topics{t.TopicId};
  const std::vector<std::int64_t> posts{t.GetPost(ctx_, 0)->PostId, p.PostId};

  {
    // The hook runs and its purge task is queued, but the deletion is rolled back.
    auto tx = transaction(ctx_);
    ASSERT_TRUE(HxConferenceOnDeleteCommunity(ctx_, tx, comm, pool_.get()));
    tx.Rollback();
  }
  ASSERT_TRUE(pool_->WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(Numbers(t.TopicId), (std::vector<std::int32_t>{0, 1}));
  auto back = HxGetConferenceByAlias(ctx_, comm, *conf->Aliases(ctx_, comm)->begin());
  ASSERT_TRUE(back);

  {
    auto tx = transaction(ctx_);
    ASSERT_TRUE(HxConferenceOnDeleteCommunity(ctx_, tx, comm, pool_.get()));
    ASSERT_TRUE(tx.Commit());
  }
  ASSERT_TRUE(pool_->WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(Leftovers(*this, conf->ConfId(), topics, posts), 0);
}

}  // namespace
}  // namespace hx
