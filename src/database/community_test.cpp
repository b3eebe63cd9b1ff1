/*
 * Tests communities and the service definitions against the database seeded by the StorageTest
 * fixture. They cover lookup by number, alias and parameter, community and global permissions, the
 * member answer and its cache, concurrent joins and leaves, creation, profile changes and deletion
 * with their audit rows, and the paged, searchable member list. CommunityTest installs
 * CountingHooks as the hooks of the Members service before each test and restores a plain
 * ServiceVTable afterwards, so every count starts at zero. The tests call AuditRows() once to
 * drain earlier rows, so the next call returns only the rows written by the step under test.
 */
#include "database/community.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "database/contactinfo.h"
#include "database/fixture_test.h"
#include "database/services.h"
#include "database/user.h"

namespace hx {
namespace {

using testing::StorageTest;

// The built-in services come back in code order, and lookups by code and by identifier reach the
// same definitions; an unknown code such as 9 yields nullptr rather than an error.
TEST(ServicesTest, BuiltinDefinitions) {
  ASSERT_TRUE(SetupServices());
  std::vector<std::string> ids;
  for (const ServiceDef* d : AllServices()) ids.push_back(d->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"Profile", "Admin", "SysAdmin", "Conference", "Members"}));
  const ServiceDef* conf = FindServiceByCode(3);
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(conf->ID, "Conference");
  EXPECT_EQ(conf->Link, "/comm/[CID]/conf");
  EXPECT_FALSE(conf->Locked);
  EXPECT_EQ(FindServiceByID("Admin")->RequireRole, "Community.AnyAdmin");
  EXPECT_EQ(FindServiceByID("SysAdmin")->Default, false);
  EXPECT_EQ(FindServiceByCode(9), nullptr);
}

// Counts the join and leave hooks of the member-list service.
struct CountingHooks : ServiceVTable {
  // The counters are atomic because the concurrency test calls the hooks from three threads at
  // once.
  std::atomic<int> joins{0}, leaves{0}, created{0};
  Result<void> OnUserJoinCommunity(const Context&, mysql::Tx&, Community&, User&) override {
    ++joins;
    return {};
  }
  Result<void> OnUserLeaveCommunity(const Context&, mysql::Tx&, Community&, User&) override {
    ++leaves;
    return {};
  }
  Result<void> OnNewCommunity(const Context&, mysql::Tx&, Community&) override {
    ++created;
    return {};
  }
};

// Swapping the Members hooks in SetUp and restoring them in TearDown keeps one test's counting
// hooks from being seen by the next.
class CommunityTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    hooks_ = std::make_shared<CountingHooks>();
    SetServiceHooks("Members", hooks_);
  }
  void TearDown() override {
    SetServiceHooks("Members", std::make_shared<ServiceVTable>());
    StorageTest::TearDown();
  }
  // Creates the user through the normal path, which also runs the automatic joins; the henry case
  // relies on that to find the user already a member of community 2.
  UserPtr NewUser(const std::string& name) {
    auto u = HxCreateNewUser(ctx_, name, "pw", "", std::nullopt, "");
    EXPECT_TRUE(u) << u.error().What();
    return *u;
  }
  std::shared_ptr<CountingHooks> hooks_;
};

TEST_F(CommunityTest, LookupAndPermissions) {
  auto by_num = HxGetCommunityFromParam(ctx_, "2");
  auto by_alias = HxGetCommunityFromParam(ctx_, "coffeehouse");
  ASSERT_TRUE(by_num && by_alias);
  EXPECT_EQ(by_num->get(), by_alias->get());
  EXPECT_EQ((*by_num)->Name(), "Coffeehouse");
  // A non-numeric text that matches no alias must report the typed no-such-community error, so
  // callers can test for it with Is().
  EXPECT_TRUE(HxGetCommunityFromParam(ctx_, "nowhere").error().Is(kErrNoCommunity));
  EXPECT_EQ(HxGetCommunity(ctx_, 77).error().message(), "no such community");

  // An all-digit alias is found by alias when no community has that number.
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE communities SET alias = '1234' WHERE commid = 2"));
  // The UPDATE bypasses the record cache, so the cache is emptied before the lookup has to read
  // the new alias from the table.
  ResetCommunityCachesForTesting();
  auto digits = HxGetCommunityFromParam(ctx_, "1234");
  ASSERT_TRUE(digits) << digits.error().What();
  EXPECT_EQ((*digits)->Id(), 2);

  auto admin_comm = *HxGetCommunity(ctx_, 1);
  auto open = *HxGetCommunity(ctx_, 2);
  // Community 1 and community 2 have different read levels, so the same level of 100 passes one
  // and fails the other.
  EXPECT_TRUE(open->TestPermission("Community.Read", 100));
  EXPECT_FALSE(admin_comm->TestPermission("Community.Read", 100));
  EXPECT_TRUE(admin_comm->TestPermission("Community.Read", 63000));
  EXPECT_FALSE(admin_comm->TestPermission("Community.Delete", 64999));  // No Access
  EXPECT_EQ(open->PermissionLevel("Community.Join"), 500);
  // Community.ShowAdmin is not one of the five community permissions, so it is answered from the
  // global definitions; an unknown name fails even at 65535.
  EXPECT_TRUE(open->TestPermission("Community.ShowAdmin", 57000));  // global permission
  EXPECT_FALSE(open->TestPermission("Community.Bogus", 65535));

  auto services = HxGetCommunityServices(ctx_, 1);
  ASSERT_TRUE(services);
  std::vector<std::string> menu;
  for (const ServiceDef* d : SortByLinkSequence(*services)) menu.push_back(d->Title);
  EXPECT_EQ(menu, (std::vector<std::string>{"Conferences", "Members", "Profile", "Administration",
                                            "System Administration"}));
  EXPECT_EQ((**services)[0]->Index, 0);  // the cached list stays in code order
  EXPECT_FALSE(*HxTestService(ctx_, *open, "SysAdmin"));
  EXPECT_TRUE(*HxTestService(ctx_, *open, "Conference"));
  EXPECT_EQ(*open->LanguageTag(), "en-US");
  EXPECT_EQ((*open->Host(ctx_))->Uid(), 2);
  EXPECT_EQ((*open->ContactInfo(ctx_))->ContactId, 4);
}

TEST_F(CommunityTest, MembershipAndItsCache) {
  auto open = *HxGetCommunity(ctx_, 2);
  auto admin_comm = *HxGetCommunity(ctx_, 1);
  auto admin = *HxGetUser(ctx_, 2);
  auto anon = *HxGetAnonUser(ctx_);

  // A system administrator who is no member counts as one at the base level, uncached.
  auto m = admin_comm->Membership(ctx_, *admin);
  // With the member row present, the answer is the stored level of the administrator.
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->member);
  EXPECT_EQ(m->level, 58500);  // admin is a member of community 1
  ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM commmember WHERE commid = 1"));
  // After the member rows are gone and the caches are emptied, the administrator still counts as
  // an unlocked member at 64999, but the cache holds the table's non-member answer.
  ResetCommunityCachesForTesting();
  m = admin_comm->Membership(ctx_, *admin);
  EXPECT_TRUE(m->member);
  EXPECT_FALSE(m->locked);
  EXPECT_EQ(m->level, 64999);
  EXPECT_FALSE(CachedMembershipForTesting(1, 2)->member);

  auto hidden = open->Membership(ctx_, *anon);
  EXPECT_TRUE(hidden->member && hidden->locked);
  EXPECT_EQ(hidden->level, 100);
  // Passing true also counts hidden members, here the anonymous account, which is a locked member
  // at level 100.
  EXPECT_EQ(open->MemberCount(ctx_, true), 2);
  EXPECT_EQ(open->MemberCount(ctx_, false), 1);

  auto u = NewUser("henry");  // joined automatically, no hook
  EXPECT_EQ(hooks_->joins.load(), 0);
  AuditRows();
  // Henry already holds 6500, so setting 6500 again only touches the community and writes one
  // audit row; no join hook runs.
  ASSERT_TRUE(open->SetMembership(ctx_, *u, 6500, true, 2, "1.1.1.1"));  // unchanged: touch and audit only
  auto uid = std::to_string(u->Uid());
  EXPECT_EQ(AuditRows(), (std::vector<std::string>{"202 2 2 1.1.1.1 cid=2 uid=" + uid + " level=6500 -"}));
  EXPECT_TRUE(open->Data().LastUpdate.has_value());
  ASSERT_TRUE(open->SetMembership(ctx_, *u, 0, false, 2, ""));
  EXPECT_EQ(hooks_->leaves.load(), 1);
  EXPECT_FALSE(open->Membership(ctx_, *u)->member);
  // Removing a user who is no member calls no leave hook, so the count stays at one.
  ASSERT_TRUE(open->SetMembership(ctx_, *u, 0, false, 2, ""));  // not a member: nothing to leave
  EXPECT_EQ(hooks_->leaves.load(), 1);
  ASSERT_TRUE(open->SetMembership(ctx_, *u, 6600, false, 2, ""));
  EXPECT_EQ(hooks_->joins.load(), 1);
  m = open->Membership(ctx_, *u);
  EXPECT_EQ(m->level, 6600);
  EXPECT_FALSE(m->locked);
  // The access-level lookup returns the granted level for a member and 0 for a community the user
  // is not in.
  EXPECT_EQ(*HxGetCommunityAccessLevel(ctx_, u->Uid(), 2), 6600);
  EXPECT_EQ(*HxGetCommunityAccessLevel(ctx_, u->Uid(), 1), 0);
}

// Three threads repeatedly join at 6500, leave, and join at 6600 for the same user. Afterwards the
// member answer and the cached entry must agree with the commmember row, whichever write committed
// last.
TEST_F(CommunityTest, ConcurrentJoinAndLeaveKeepTheCacheEqualToTheTable) {
  auto open = *HxGetCommunity(ctx_, 2);
  auto u = NewUser("ivy");
  std::atomic<bool> failed{false};
  auto worker = [&](SecurityLevel level) {
    for (int i = 0; i < 25; ++i) {
      auto r = open->SetMembership(ctx_, *u, level, false, 2, "");
      // A join racing another join may meet the other's row; that is an error, not a wrong cache.
      if (!r && r.error().mysql_errno() != 1062 && r.error().mysql_errno() != 1213) failed = true;
      (void)open->Membership(ctx_, *u);
    }
  };
  std::thread a(worker, SecurityLevel{6500}), b(worker, SecurityLevel{0}), c(worker, SecurityLevel{6600});
  a.join();
  b.join();
  c.join();
  EXPECT_FALSE(failed.load());
  auto m = open->Membership(ctx_, *u);
  ASSERT_TRUE(m);
  auto rows = pool_->Query(ctx_, "SELECT granted_lvl FROM commmember WHERE commid = 2 AND uid = ?", u->Uid());
  ASSERT_TRUE(rows);
  // An absent row must read as not a member; a present row must give its granted level.
  EXPECT_EQ(m->member, !rows->empty());
  if (!rows->empty()) {
    EXPECT_EQ(m->level, rows->front().Get<int>(0));
  }
  auto cached = CachedMembershipForTesting(2, u->Uid());
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->member, m->member);
  EXPECT_EQ(cached->level, m->level);
}

TEST_F(CommunityTest, CreateChangeAndDelete) {
  AuditRows();
  // The new community takes the default levels checked below, fires the creation hook once and
  // gets four feature rows, the third being code 3.
  auto c = HxCreateCommunity(ctx_, "Birders", "Birds", 2, std::string("en-US"), std::string("Watching"),
                             std::nullopt, std::nullopt, false, false, "3.3.3.3");
  ASSERT_TRUE(c) << c.error().What();
  auto comm = *c;
  std::string id = std::to_string(comm->Id());
  EXPECT_EQ(comm->Data().ReadLevel, 6500);
  EXPECT_EQ(comm->Data().WriteLevel, 58000);
  EXPECT_EQ(comm->Data().DeleteLevel, 58500);
  EXPECT_EQ(comm->Data().JoinLevel, 1000);
  EXPECT_EQ(hooks_->created.load(), 1);
  auto codes = pool_->Query(ctx_, "SELECT ftr_code FROM commftrs WHERE commid = ? ORDER BY ftr_code", comm->Id());
  ASSERT_EQ(codes->size(), 4u);
  EXPECT_EQ((*codes)[2].Get<int>(0), 3);
  // The host joins as a locked member at 58500.
  auto host = comm->Membership(ctx_, **HxGetUser(ctx_, 2));
  EXPECT_EQ(host->level, 58500);
  EXPECT_TRUE(host->locked);
  EXPECT_EQ(AuditRows(), (std::vector<std::string>{"201 2 " + id + " 3.3.3.3 id=" + id + " name=Birders alias=Birds -"}));
  // Aliases are compared without regard to case, so BIRDS collides with Birds.
  EXPECT_EQ(HxCreateCommunity(ctx_, "Other", "BIRDS", 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false,
                              false, "")
                .error()
                .message(),
            "a community with that alias already exists");

  Community::Profile p;
  // The profile is copied from the current data, so the first save changes nothing and writes no
  // audit row.
  auto d = comm->Data();
  p.name = d.Name;
  p.alias = d.Alias;
  p.synopsis = d.Synopsis;
  p.language = d.Language;
  p.members_only = d.MembersOnly;
  p.read_level = d.ReadLevel;
  p.write_level = d.WriteLevel;
  p.create_level = d.CreateLevel;
  p.delete_level = d.DeleteLevel;
  p.join_level = d.JoinLevel;
  ASSERT_TRUE(comm->SetProfileData(ctx_, p, 2, ""));
  EXPECT_TRUE(AuditRows().empty());  // nothing changed, the absent key included
  p.name = "Bird Watchers";
  p.hide_search = true;
  // An empty join key differs from an absent one, so it counts as a change and yields its own
  // audit row next to the name, visibility and level rows.
  p.join_key = "";  // absent and empty differ
  p.read_level = 1000;
  ASSERT_TRUE(comm->SetProfileData(ctx_, p, 2, ""));
  EXPECT_EQ(AuditRows(), (std::vector<std::string>{"205 2 " + id + " - name=Bird Watchers - - -",
                                                   "208 2 " + id + " - directory=false, search=true - - -",
                                                   "210 2 " + id + " - - - - -", "211 2 " + id + " - - - - -"}));
  EXPECT_EQ((*HxGetCommunityByAlias(ctx_, "birds"))->Name(), "Bird Watchers");
  ASSERT_TRUE(comm->SetCategory(ctx_, 3, 2, ""));
  // Setting the same category twice writes one audit row, because the second call changes nothing.
  ASSERT_TRUE(comm->SetCategory(ctx_, 3, 2, ""));
  EXPECT_EQ(AuditRows(), (std::vector<std::string>{"207 2 " + id + " - catid=3 - - -"}));
  auto cat = HxGetCommunitiesForCategory(ctx_, 3, 0, 10, false);
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->total, 1);

  ContactInfo contact;
  contact.OwnerUid = 2;
  contact.OwnerCommId = comm->Id();
  ASSERT_TRUE(contact.Save(ctx_, 2, ""));
  ASSERT_TRUE(comm->SetContactID(ctx_, contact.ContactId));
  ASSERT_TRUE(HxSetCommunityProperty(ctx_, comm->Id(), 5, std::string("five")));
  AuditRows();

  // Without a worker pool the deletion still removes the community's rows from every table checked
  // below, and writes one audit row.
  ASSERT_TRUE(comm->Delete(ctx_, 2, "4.4.4.4", nullptr));
  for (const char* table : {"communities WHERE commid", "commmember WHERE commid", "commftrs WHERE commid",
                            "propcomm WHERE cid", "contacts WHERE owner_commid"})
    EXPECT_EQ(One<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table + " = " + id), 0) << table;
  EXPECT_TRUE(HxGetCommunity(ctx_, comm->Id()).error().Is(kErrNoCommunity));
  EXPECT_EQ(*HxGetCommunityProperty(ctx_, comm->Id(), 5), std::nullopt);
  EXPECT_EQ(AuditRows(), (std::vector<std::string>{"212 2 " + id + " 4.4.4.4 - - - -"}));
}

TEST_F(CommunityTest, MemberListsAndSearches) {
  auto open = *HxGetCommunity(ctx_, 2);
  for (const char* name : {"anna_b", "annaxb", "bert", "carla"}) NewUser(name);
  // Members need a contact to appear in the list, so the new users share contact 2.
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE users SET contactid = 2 WHERE uid > 2"));  // members need a contact
  const struct {
    int field, oper;
    const char* term;
    bool hidden;
    std::vector<std::string> want;
  } cases[] = {
      {-1, -1, "", false, {"Administrator", "anna_b", "annaxb", "bert", "carla"}},
      {-1, -1, "", true, {"Administrator", "anna_b", "annaxb", "bert", "carla", "Rizurezuz_Aduraz"}},
      {0, 0, "anna_", false, {"anna_b"}},  // "_" is itself, not any character
      {0, 1, "r", false, {"Administrator", "bert", "carla"}},
      {0, 2, "^[ab]", false, {"Administrator", "anna_b", "annaxb", "bert"}},
      {0, 1, "%", false, {}},
  };
  for (const auto& c : cases) {
    auto page = open->ListMembers(ctx_, c.field, c.oper, c.term, 0, 50, c.hidden);
    ASSERT_TRUE(page) << c.term << ": " << page.error().What();
    std::vector<std::string> names;
    for (const auto& u : page->users) names.push_back(u->Username());
    EXPECT_EQ(names, c.want) << c.field << "/" << c.oper << " " << c.term;
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.want.size()));
  }
  // Offset 2 with a page of 2 skips Administrator and anna_b, so the page starts with annaxb.
  auto second = open->ListMembers(ctx_, -1, -1, "", 2, 2, false);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->users.size(), 2u);
  EXPECT_EQ(second->users[0]->Username(), "annaxb");
  EXPECT_EQ(open->ListMembers(ctx_, 7, 0, "x", 0, 5, false).error().message(), "invalid field selector");
  EXPECT_EQ(open->ListMembers(ctx_, 0, 5, "x", 0, 5, false).error().message(), "invalid operator selector");
  // A 300-character regular expression is rejected with an error.
  EXPECT_FALSE(open->ListMembers(ctx_, 0, 2, std::string(300, 'a'), 0, 5, false));

  auto emails = open->GetMemberEMailAddrs(ctx_);
  ASSERT_TRUE(emails);
  // The addresses cover all five visible members and leave out the anonymous account.
  EXPECT_EQ(emails->size(), 5u);  // everyone but the anonymous account
}

}  // namespace
}  // namespace hx
