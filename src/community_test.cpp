// The community pages through the real route table, middleware chain and
// storage layer on the private database: who may see a profile's join
// links, join, leave, list and search members; paging of the member list;
// anti-forgery refusals of the state-changing requests.
#include "community.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// (Before the storage headers: the fake backend of the web tests names the
// web layer's Membership unqualified.)
#include "testing/web_support.h"

#include "accounts_backend.h"
#include "config/config.h"
#include "database/community.h"
#include "database/contactinfo.h"
#include "database/guess_limit.h"
#include "database/fixture_test.h"
#include "database/services.h"
#include "database/user.h"
#include "routes.h"
#include "ui/hxcontext.h"
#include "ui/menus.h"
#include "ui/render_wrap.h"

namespace hx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Browser;
using testing::Reply;

// The id of the open community the seed data provides; pages reach it by number as well as by the
// alias "Coffeehouse".
constexpr std::int32_t kCoffeehouse = 2;
// The uid that Admin() loads. The tests treat that account as the Coffeehouse host and a locked
// member, and pass it as the acting uid of every storage write they make.
constexpr std::int32_t kAdmin = 2;


// Each test gets fresh storage from StorageTest, the real route table with its own session store
// and rate limiter, and one extra route, /csrf, that returns the session's anti-forgery token so a
// browser can put it into forms and query strings.
class CommunityPagesTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    testing::SetUpWebLayer();
    StorageTest::SetUp();
    // A fatal failure inside SetUp makes googletest skip the test body, so no test runs on a
    // half-built fixture.
    ASSERT_TRUE(SetupServices());
    InstallStorageAccounts();
    store_ = std::make_unique<ui::HxSessionStore>(std::chrono::hours(3));
    auto t = setupRoutesWith(store_.get(),
                             std::make_shared<RateLimiter>(RateLimiter::Options{1000.0, 0, std::chrono::minutes(3)}));
    // setupRoutesWith returns a result; on failure its error text is printed before the fixture
    // stops.
    ASSERT_TRUE(t) << t.error().What();
    table_ = std::move(*t);
    // The anti-forgery token of the browser's session, as a page would embed it.
    table_.router->Get("/csrf", ui::HxWrap([](ui::HxContext& c) { return ui::PageResult::String(c.CsrfToken()); }),
                       table_.chains.standard);
  }

  // Visiting /csrf once gives the browser its session cookie, so any token read later with Csrf()
  // belongs to that same session.
  Browser Anonymous() {
    Browser b(table_.router->Root());
    b.Get("/csrf");
    return b;
  }

  // A browser logged in as `u` (by the login cookie).
  Browser As(User& u) {
    Browser b(table_.router->Root());
    // The login token goes into the cookie under the configured login cookie name. The /csrf visit
    // that follows must then succeed, which shows the cookie was accepted and the session has
    // begun.
    auto token = u.NewAuthToken(ctx_);
    EXPECT_TRUE(token);
    b.cookies[GlobalConfig().site.login_cookie_name] = *token;
    EXPECT_EQ(b.Get("/csrf").status, 200);
    return b;
  }

  // Every call sends a GET. Within one session the token stays the same, which is why tests can
  // save it once and compare it with the values embedded in later pages.
  static std::string Csrf(Browser& b) { return b.Get("/csrf").body; }

  // A confirmed account at `level` with a contact record.
  UserPtr NewUser(const std::string& name, SecurityLevel level) {
    // The level passed in decides what the account may do; the tests below rely on 400 being under
    // the open community's join level and 999 being under the level needed to create a community.
    auto u = HxCreateNewUser(ctx_, name, "Secret-pass-1", "", std::nullopt, "127.0.0.1");
    EXPECT_TRUE(u) << (u ? "" : u.error().What());
    EXPECT_TRUE((*u)->SetSecurityData(ctx_, level, false, true, kAdmin, "127.0.0.1"));
    ContactInfo ci;
    ci.GivenName = name + "-given";
    ci.FamilyName = "Tester";
    ci.Locality = "Springfield";
    ci.Region = "IL";
    ci.Country = "US";
    ci.Email = name + "@example.com";
    ci.OwnerUid = (*u)->Uid();
    EXPECT_TRUE(ci.Save(ctx_, kAdmin, "127.0.0.1"));
    EXPECT_TRUE((*u)->SetContactID(ctx_, ci.ContactId));
    // New accounts join the open community by themselves; these start outside.
    EXPECT_TRUE(Coffeehouse()->SetMembership(ctx_, **u, 0, false, kAdmin, "127.0.0.1"));
    return *u;
  }

  // The result is dereferenced unchecked because the seed data always holds this account.
  UserPtr Admin() { return *HxGetUser(ctx_, kAdmin); }
  CommunityPtr Coffeehouse() { return *HxGetCommunity(ctx_, kCoffeehouse); }

  // This asks storage rather than a page, so it checks the stored effect of the request just made.
  // A failed lookup is reported as a test failure.
  bool IsMember(const Community& c, const User& u) {
    auto m = c.Membership(ctx_, u);
    EXPECT_TRUE(m);
    return m->member;
  }

  std::unique_ptr<ui::HxSessionStore> store_;
  RouteTable table_;
};

TEST_F(CommunityPagesTest, CommunityMenuComesFromItsServices) {
  auto comm = HxGetCommunity(ctx_, kCoffeehouse);
  ASSERT_TRUE(comm);
  // WebCommunityOf wraps the storage community for the web layer, which is what both the menu
  // entries and the menu builder take.
  auto entries = CommunityMenuEntries(ctx_, *WebCommunityOf(*comm));
  ASSERT_TRUE(entries) << entries.error().What();
  std::map<std::string, ui::CommunityMenuEntry> by_title;
  for (const auto& e : *entries) by_title[e.title] = e;
  ASSERT_TRUE(by_title.count("Profile") && by_title.count("Members"));
  EXPECT_EQ(by_title["Profile"].permission, "");
  // A permission and a role: the larger of the two levels, as a number.
  const auto want = std::max((*comm)->PermissionLevel("Community.Read"), HxRole("Community.Member")->Level());
  EXPECT_EQ(by_title["Members"].permission, std::to_string(want));

  auto menu = ui::HxBuildCommunityMenu(ctx_, *WebCommunityOf(*comm));
  ASSERT_TRUE(menu);
  std::vector<std::string> links;
  for (const auto& it : (*menu)->Items) links.push_back(it.Link);
  // The menu's links use the community's alias, not its number.
  EXPECT_THAT(links, ::testing::Contains("/comm/" + (*comm)->Alias() + "/members"));
  EXPECT_EQ((*menu)->Title, (*comm)->Name());
}

// An anonymous visitor sees the profile but gets neither the join link nor the invite link. A
// logged-in non-member gets only the join link, and a member at level 6500 gets only the invite
// link.
TEST_F(CommunityPagesTest, ProfileOffersJoinAndInviteOnlyToThoseWhoMay) {
  auto carol = NewUser("carol", 1000);
  {
    Browser anon = Anonymous();
    Reply r = anon.Get("/comm/Coffeehouse");
    ASSERT_EQ(r.status, 200) << r.body;
    // Only a prefix of the title is compared, because the title goes on past the community's name.
    EXPECT_EQ(testing::TitleOf(r.body).substr(0, 31), "Community Profile: Coffeehouse ");
    EXPECT_THAT(r.body, HasSubstr("Public Community"));
    EXPECT_THAT(r.body, HasSubstr("href=\"/user/Administrator\""));
    EXPECT_THAT(r.body, HasSubstr("Standards of Conduct:"));
    EXPECT_THAT(r.body, HasSubstr("href=\"/find?mode=COM&amp;catid=0\""));
    EXPECT_THAT(r.body, Not(HasSubstr("Join Now")));
    EXPECT_THAT(r.body, Not(HasSubstr("/invite")));
    // Reached by number as well as by alias.
    EXPECT_EQ(anon.Get("/comm/2/profile").status, 200);
    // An unknown alias gives a 404 before any page runs, with the error text in the body.
    Reply missing = anon.Get("/comm/nosuch");
    EXPECT_EQ(missing.status, 404);
    EXPECT_THAT(missing.body, HasSubstr("No such community (no such community)"));
  }
  Browser b = As(*carol);
  Reply r = b.Get("/comm/Coffeehouse/profile");
  // Joining is a GET that changes state, so its link carries the session's token in the query
  // string.
  EXPECT_THAT(r.body, HasSubstr("href=\"/comm/Coffeehouse/join?hxm_csrf=" + Csrf(b) + "\""));
  EXPECT_THAT(r.body, Not(HasSubstr("/invite")));
  ASSERT_TRUE(Coffeehouse()->SetMembership(ctx_, *carol, 6500, false, kAdmin, "127.0.0.1"));
  r = b.Get("/comm/Coffeehouse/profile");
  EXPECT_THAT(r.body, Not(HasSubstr("Join Now")));
  EXPECT_THAT(r.body, HasSubstr("href=\"/comm/Coffeehouse/invite\""));
}

// The community's home-page URL becomes a link only for a web address. The "javascript:" and
// "data:" values are shown as plain text and never placed in an href.
TEST_F(CommunityPagesTest, HomePageBecomesALinkOnlyForWebAddresses) {
  auto comm = Coffeehouse();
  auto contact = comm->ContactInfo(ctx_);
  ASSERT_TRUE(contact && *contact);
  struct Case {
    const char* url;
    const char* link;  // nullptr: shown as text only
  } cases[] = {{"https://coffee.example/", "href=\"https://coffee.example/\""},
               {"javascript:alert(1)", nullptr},
               {"data:text/html,hi", nullptr}};
  for (const auto& c : cases) {
    // The record is cloned and saved again on every round, so each case overwrites the URL that
    // the last one stored.
    auto edit = (*contact)->Clone();
    edit->URL = c.url;
    ASSERT_TRUE(edit->Save(ctx_, kAdmin, "127.0.0.1"));
    Browser anon = Anonymous();
    Reply r = anon.Get("/comm/Coffeehouse");
    if (c.link) {
      EXPECT_THAT(r.body, HasSubstr(c.link)) << c.url;
    } else {
      // Both checks are needed: no href may begin with the URL, yet the URL text must still appear
      // on the page.
      EXPECT_THAT(r.body, Not(HasSubstr(std::string("href=\"") + c.url))) << c.url;
      EXPECT_THAT(r.body, HasSubstr(c.url)) << c.url;
    }
  }
}

// Joining needs a login, the session's token and a base level at or above the community's join
// level. On success the user gets an unlocked membership at level 6500 and is redirected to the
// profile.
TEST_F(CommunityPagesTest, JoiningAnOpenCommunityNeedsALoginTheTokenAndTheJoinLevel) {
  auto carol = NewUser("carol", 1000);
  auto comm = Coffeehouse();
  {
    Browser anon = Anonymous();
    Reply r = anon.Get("/comm/Coffeehouse/join?hxm_csrf=" + Csrf(anon));
    EXPECT_EQ(r.status, 403);
    EXPECT_THAT(r.body, HasSubstr("You are not logged in"));
  }
  Browser b = As(*carol);
  // Without the token the request is refused and membership does not change.
  Reply r = b.Get("/comm/Coffeehouse/join");
  EXPECT_EQ(r.status, 403);
  EXPECT_FALSE(IsMember(*comm, *carol));
  r = b.Get("/comm/Coffeehouse/join?hxm_csrf=" + Csrf(b));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/comm/Coffeehouse/profile");
  auto m = comm->Membership(ctx_, *carol);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->member);
  EXPECT_FALSE(m->locked);
  EXPECT_EQ(m->level, 6500);
  // Joining again only shows the profile.
  r = b.Get("/comm/Coffeehouse/join?hxm_csrf=" + Csrf(b));
  EXPECT_EQ(r.Header("Location"), "/comm/Coffeehouse/profile");

  // Below the community's join level.
  auto low = NewUser("dave", 400);
  Browser d = As(*low);
  r = d.Get("/comm/Coffeehouse/join?hxm_csrf=" + Csrf(d));
  EXPECT_EQ(r.status, 403);
  EXPECT_THAT(r.body, HasSubstr("You are not permitted to join this community"));
  EXPECT_FALSE(IsMember(*comm, *low));
}

// Leaving goes through a confirmation form. Only a confirmed POST with the token removes the
// membership. Locked members and anonymous visitors are refused on both the GET and the POST.
TEST_F(CommunityPagesTest, UnjoiningAsksConfirmationAndRefusesLockedMembersAndAnonymous) {
  auto carol = NewUser("carol", 1000);
  auto comm = Coffeehouse();
  ASSERT_TRUE(comm->SetMembership(ctx_, *carol, 6500, false, kAdmin, "127.0.0.1"));
  Browser b = As(*carol);
  const std::string token = Csrf(b);

  Reply r = b.Get("/comm/Coffeehouse/unjoin");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("action=\"/comm/Coffeehouse/unjoin\""));
  EXPECT_THAT(r.body, HasSubstr("name=\"returnURL\" value=\"/comm/Coffeehouse/profile\""));
  EXPECT_THAT(r.body, HasSubstr("name=\"hxm_csrf\" value=\"" + token + "\""));
  // The two GET routes differ only in where the form returns to: "unjoin" goes back to the
  // profile, "unj" to the list of the viewer's communities.
  EXPECT_THAT(b.Get("/comm/Coffeehouse/unj").body, HasSubstr("name=\"returnURL\" value=\"/manage_comm\""));

  // Without the token, with "cancel", with no known button: still a member.
  EXPECT_EQ(b.PostForm("/comm/Coffeehouse/unjoin", "unjoin=1").status, 403);
  // Cancel follows an on-site returnURL and leaves the membership in place, as does a form that
  // names no known button.
  r = b.PostForm("/comm/Coffeehouse/unjoin", "hxm_csrf=" + token + "&cancel=1&returnURL=%2Fmanage_comm");
  EXPECT_EQ(r.Header("Location"), "/manage_comm");
  r = b.PostForm("/comm/Coffeehouse/unjoin", "hxm_csrf=" + token + "&frob=1");
  EXPECT_THAT(r.body, HasSubstr("Invalid or unknown button pressed"));
  EXPECT_TRUE(IsMember(*comm, *carol));

  // A return target off this site is not followed.
  r = b.PostForm("/comm/Coffeehouse/unjoin", "hxm_csrf=" + token + "&unjoin=1&returnURL=%2F%2Fevil.example%2F");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/comm/Coffeehouse/profile");
  EXPECT_FALSE(IsMember(*comm, *carol));
  // No longer a member: both pages lead back.
  EXPECT_EQ(b.Get("/comm/Coffeehouse/unjoin").Header("Location"), "/comm/Coffeehouse/profile");
  EXPECT_EQ(b.Get("/comm/Coffeehouse/unj").Header("Location"), "/manage_comm");

  // The host is a locked member.
  Browser admin = As(*Admin());
  // The locked host is refused on both GET routes with the same message.
  for (const char* path : {"/comm/Coffeehouse/unjoin", "/comm/Coffeehouse/unj"}) {
    r = admin.Get(path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_THAT(r.body, HasSubstr("You are not permitted to unjoin this community")) << path;
  }
  r = admin.PostForm("/comm/Coffeehouse/unjoin", "hxm_csrf=" + Csrf(admin) + "&unjoin=1");
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(IsMember(*comm, *Admin()));

  Browser anon = Anonymous();
  EXPECT_EQ(anon.Get("/comm/Coffeehouse/unjoin").status, 403);
  r = anon.PostForm("/comm/Coffeehouse/unjoin", "hxm_csrf=" + Csrf(anon) + "&unjoin=1");
  EXPECT_EQ(r.status, 403);
  EXPECT_THAT(r.body, HasSubstr("You are not logged in"));
}

// The list of the viewer's communities gives a leave link only for memberships that can be left.
// The administrator's memberships are all locked here, so that page has no "unj" link at all. An
// anonymous visitor is redirected to "/".
TEST_F(CommunityPagesTest, YourCommunitiesMarksOnlyThoseThatCanBeLeft) {
  auto carol = NewUser("carol", 1000);
  ASSERT_TRUE(Coffeehouse()->SetMembership(ctx_, *carol, 6500, false, kAdmin, "127.0.0.1"));
  Browser b = As(*carol);
  Reply r = b.Get("/manage_comm");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("href=\"/comm/Coffeehouse/profile\""));
  EXPECT_THAT(r.body, HasSubstr("href=\"/comm/Coffeehouse/unj\""));

  Browser admin = As(*Admin());
  r = admin.Get("/manage_comm");
  EXPECT_THAT(r.body, HasSubstr("href=\"/comm/Admin/profile\""));
  EXPECT_THAT(r.body, HasSubstr("href=\"/comm/Coffeehouse/profile\""));
  EXPECT_THAT(r.body, Not(HasSubstr("/unj\"")));

  Browser anon = Anonymous();
  EXPECT_EQ(anon.Get("/manage_comm").Header("Location"), "/");
}

// Only members may list or search members. An ordinary member sees two visible members, carol and
// the host. The administrator also sees the hidden member, for three in all, along with an export
// link.
TEST_F(CommunityPagesTest, MemberListNeedsMembershipAndShowsHiddenMembersOnlyToAdministrators) {
  auto member = NewUser("carol", 1000);
  auto outsider = NewUser("dave", 1000);
  ASSERT_TRUE(Coffeehouse()->SetMembership(ctx_, *member, 6500, false, kAdmin, "127.0.0.1"));
  // The anonymous account is a hidden member of the open community.
  const std::string hidden = "Rizurezuz_Aduraz";

  Browser anon = Anonymous();
  Browser out = As(*outsider);
  for (Browser* b : {&anon, &out}) {
    Reply r = b->Get("/comm/Coffeehouse/members");
    EXPECT_EQ(r.status, 403);
    EXPECT_THAT(r.body, HasSubstr("You are not permitted to access this page"));
    // The search POST is refused to non-members as well, even with a valid token.
    r = b->PostForm("/comm/Coffeehouse/members", "hxm_csrf=" + Csrf(*b) + "&ofs=0&field=name&oper=st&term=");
    EXPECT_EQ(r.status, 403);
  }

  Browser m = As(*member);
  Reply r = m.Get("/comm/Coffeehouse/members");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Community Members: (Displaying 1-2 of 2)"));
  EXPECT_THAT(r.body, HasSubstr("href=\"/user/carol\""));
  EXPECT_THAT(r.body, HasSubstr("carol-given Tester from Springfield, IL, "));
  // The host is shown with a "Community host" marker just after the name link.
  EXPECT_THAT(r.body, HasSubstr("href=\"/user/Administrator\" class=\"font-semibold text-indigo-700 hover:underline\">Administrator</a> <span title=\"Community host\">"));
  EXPECT_THAT(r.body, Not(HasSubstr(hidden)));
  EXPECT_THAT(r.body, Not(HasSubstr("Export Member List")));

  Browser admin = As(*Admin());
  r = admin.Get("/comm/Coffeehouse/members");
  EXPECT_THAT(r.body, HasSubstr("Community Members: (Displaying 1-3 of 3)"));
  EXPECT_THAT(r.body, HasSubstr(hidden));
  EXPECT_THAT(r.body, HasSubstr("href=\"/comm/Coffeehouse/members/export\""));
}

// Search takes a field, an operation and a term, and refuses any field or operation outside its
// allowed set with an error page. Only members are searched: "car" finds carol but not carla, who
// is outside the community.
TEST_F(CommunityPagesTest, MemberSearchChecksItsParametersAndTheToken) {
  auto member = NewUser("carol", 1000);
  NewUser("carla", 1000);
  ASSERT_TRUE(Coffeehouse()->SetMembership(ctx_, *member, 6500, false, kAdmin, "127.0.0.1"));
  Browser b = As(*member);
  const std::string token = Csrf(b);

  EXPECT_EQ(b.PostForm("/comm/Coffeehouse/members", "ofs=0&field=name&oper=st&term=car").status, 403);
  struct Case {
    const char* form;
    const char* expect;
  } cases[] = {
      {"field=name&oper=st&term=car", "Search Results: (Displaying 1-1 of 1)"},
      {"field=first&oper=in&term=ol-giv", "Search Results: (Displaying 1-1 of 1)"},
      {"field=last&oper=re&term=%5E%28Test%7CAdmin%29", "Search Results: (Displaying 1-2 of 2)"},
      {"field=name&oper=st&term=%25", "Search Results: (None)"},  // "%" stands for itself
      {"field=name&oper=zz&term=car", "Invalid parameter to find."},
      {"field=passhash&oper=st&term=car", "Invalid parameter to find."},
  };
  for (const auto& c : cases) {
    Reply r = b.PostForm("/comm/Coffeehouse/members", "hxm_csrf=" + token + "&ofs=0&" + c.form);
    ASSERT_EQ(r.status, 200) << c.form;
    EXPECT_THAT(r.body, HasSubstr(c.expect)) << c.form;
    EXPECT_EQ(testing::TitleOf(r.body).substr(0, 19), "Search for Members ") << c.form;
  }
  // An invalid search lists no members at all, only the error.
  Reply r = b.PostForm("/comm/Coffeehouse/members", "hxm_csrf=" + token + "&ofs=0&field=name&oper=zz&term=car");
  EXPECT_THAT(r.body, Not(HasSubstr("href=\"/user/carol\"")));
}

// The community has the host plus 119 inserted members, 120 in all, shown 50 to a page. The ofs
// parameter is a page index: 0 gives 1-50, 1 gives 51-100 and 2 gives 101-120. A value that is not
// a number is treated as page 0.
TEST_F(CommunityPagesTest, MemberListAndSearchPageThroughTheMembers) {
  auto comm = HxCreateCommunity(ctx_, "Big Club", "bigclub", kAdmin, "en-US", std::nullopt, std::nullopt,
                                std::nullopt, false, false, "127.0.0.1");
  ASSERT_TRUE(comm) << comm.error().What();
  const std::int32_t cid = (*comm)->Id();
  // 119 members beside the host, written straight into the tables.
  for (int i = 0; i < 119; ++i) {
    const std::string name = fmt::format("member{:03}", i);
    // The rows are written directly. LAST_INSERT_ID() ties each user row to the contact row
    // inserted just before it, and the membership row looks up the new uid by user name.
    ASSERT_TRUE(pool_->Exec(ctx_,
                            "INSERT INTO contacts (given_name, family_name, locality, country, owner_uid) "
                            "VALUES (?, 'Many', 'Paris', 'FR', 0)",
                            name));
    ASSERT_TRUE(pool_->Exec(ctx_,
                            "INSERT INTO users (username, passhash, contactid, verify_email, base_lvl, created) "
                            "VALUES (?, '', LAST_INSERT_ID(), 1, 1000, NOW())",
                            name));
    ASSERT_TRUE(pool_->Exec(ctx_,
                            "INSERT INTO commmember (commid, uid, granted_lvl, locked) "
                            "SELECT ?, uid, 6500, 0 FROM users WHERE username = ?",
                            cid, name));
  }
  auto viewer = HxGetUserByName(ctx_, "member000");
  ASSERT_TRUE(viewer);
  Browser b = As(**viewer);

  struct Case {
    const char* target;
    const char* header;
    bool prev, next;
  } cases[] = {
      {"/comm/bigclub/members", "Community Members: (Displaying 1-50 of 120)", false, true},
      {"/comm/bigclub/members?ofs=1", "Community Members: (Displaying 51-100 of 120)", true, true},
      {"/comm/bigclub/members?ofs=2", "Community Members: (Displaying 101-120 of 120)", true, false},
      {"/comm/bigclub/members?ofs=x", "Community Members: (Displaying 1-50 of 120)", false, true},
  };
  for (const auto& c : cases) {
    Reply r = b.Get(c.target);
    ASSERT_EQ(r.status, 200) << c.target;
    EXPECT_THAT(r.body, HasSubstr(c.header)) << c.target;
    EXPECT_EQ(r.body.find("&laquo; Prev") != std::string::npos, c.prev) << c.target;
    EXPECT_EQ(r.body.find("Next &raquo;") != std::string::npos, c.next) << c.target;
  }
  Reply last = b.Get("/comm/bigclub/members?ofs=2");
  EXPECT_THAT(last.body, HasSubstr("href=\"/comm/bigclub/members?ofs=1\""));
  // The last page links back to ofs=1 and holds the late-numbered members.
  EXPECT_THAT(last.body, HasSubstr("member118 Many from Paris, "));

  // A search pages by its own Prev and Next buttons, keeping the search.
  const std::string token = Csrf(b);
  const std::string search = "hxm_csrf=" + token + "&field=name&oper=st&term=member";
  Reply r = b.PostForm("/comm/bigclub/members", search + "&ofs=0");
  EXPECT_THAT(r.body, HasSubstr("Search Results: (Displaying 1-50 of 119)"));
  EXPECT_THAT(r.body, HasSubstr("name=\"next\""));
  EXPECT_THAT(r.body, HasSubstr("name=\"term\" value=\"member\""));
  r = b.PostForm("/comm/bigclub/members", search + "&ofs=1&next=1");
  EXPECT_THAT(r.body, HasSubstr("Search Results: (Displaying 101-119 of 119)"));
  EXPECT_THAT(r.body, Not(HasSubstr("name=\"next\"")));
  r = b.PostForm("/comm/bigclub/members", search + "&ofs=2&prev=1");
  EXPECT_THAT(r.body, HasSubstr("Search Results: (Displaying 51-100 of 119)"));
}

TEST_F(CommunityPagesTest, JoiningWithAKeyWrongThenRight) {
  auto comm = HxCreateCommunity(ctx_, "Secret Society", "secret", kAdmin, "en-US", std::nullopt, std::nullopt,
                                std::string("open sesame"), false, false, "127.0.0.1");
  ASSERT_TRUE(comm) << comm.error().What();
  auto carol = NewUser("carol", 1000);
  Browser b = As(*carol);
  const std::string token = Csrf(b);

  Reply r = b.Get("/comm/secret/profile");
  EXPECT_THAT(r.body, HasSubstr("Private Community"));
  r = b.Get("/comm/secret/join?hxm_csrf=" + token);
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Join Community"));
  EXPECT_THAT(r.body, HasSubstr("Secret Society"));
  EXPECT_THAT(r.body, HasSubstr("action=\"/comm/secret/join\""));
  // The dialog sends the community's alias back in the hidden field "cc".
  EXPECT_THAT(r.body, HasSubstr("name=\"cc\" value=\"secret\""));
  EXPECT_FALSE(IsMember(**comm, *carol));

  struct Case {
    const char* form;
    const char* message;
  } cases[] = {
      {"key=open+sesam&join_now=1", "The join key does not match the community.  Please try again"},
      {"key=&join_now=1", "No join key specified.  Please try again"},
      {"key=open+sesame&frob=1", "Unknown button pressed on join form"},
  };
  for (const auto& c : cases) {
    r = b.PostForm("/comm/secret/join", "hxm_csrf=" + token + "&cc=secret&" + c.form);
    ASSERT_EQ(r.status, 200) << c.form;
    EXPECT_THAT(r.body, HasSubstr(c.message)) << c.form;
    EXPECT_THAT(r.body, Not(HasSubstr("value=\"open sesam"))) << c.form;  // the key is never shown back
    EXPECT_FALSE(IsMember(**comm, *carol)) << c.form;
  }
  // Without the token the POST is refused outright. Cancel goes back to the profile.
  EXPECT_EQ(b.PostForm("/comm/secret/join", "cc=secret&key=open+sesame&join_now=1").status, 403);
  EXPECT_EQ(b.PostForm("/comm/secret/join", "hxm_csrf=" + token + "&cc=secret&cancel=1").Header("Location"),
            "/comm/secret/profile");
  EXPECT_FALSE(IsMember(**comm, *carol));

  // The right key with the token joins at the same level and redirects, just as joining an open
  // community does.
  r = b.PostForm("/comm/secret/join", "hxm_csrf=" + token + "&cc=secret&key=open+sesame&join_now=1");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/comm/secret/profile");
  auto m = (*comm)->Membership(ctx_, *carol);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->member);
  EXPECT_EQ(m->level, 6500);

  Browser anon = Anonymous();
  r = anon.PostForm("/comm/secret/join", "hxm_csrf=" + Csrf(anon) + "&cc=secret&key=open+sesame&join_now=1");
  EXPECT_EQ(r.status, 403);
  EXPECT_THAT(r.body, HasSubstr("You are not logged in"));
}

// After kFreeTries wrong keys the account is held back, and even the right key then gets "Too many
// failed attempts" without joining. The count is kept per user and community, as JoinKeyGuessKey's
// arguments show, so a second account joins at once with the right key.
TEST_F(CommunityPagesTest, JoinKeyGuessingIsBoundedPerAccount) {
  auto comm = HxCreateCommunity(ctx_, "Secret Society", "secret", kAdmin, "en-US", std::nullopt, std::nullopt,
                                std::string("open sesame"), false, false, "127.0.0.1");
  ASSERT_TRUE(comm) << comm.error().What();
  auto dave = NewUser("dave", 1000);
  auto erin = NewUser("erin", 1000);
  Browser d = As(*dave);
  const std::string token = Csrf(d);
  for (int i = 0; i < GuessLimiter::kFreeTries; ++i) {
    Reply r = d.PostForm("/comm/secret/join", fmt::format("hxm_csrf={}&cc=secret&key=guess{}&join_now=1", token, i));
    EXPECT_THAT(r.body, HasSubstr("The join key does not match the community")) << i;
  }
  // Held back now, even with the right key.
  Reply r = d.PostForm("/comm/secret/join", "hxm_csrf=" + token + "&cc=secret&key=open+sesame&join_now=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Too many failed attempts"));
  EXPECT_FALSE(IsMember(**comm, *dave));

  // Another account is not held back.
  Browser e = As(*erin);
  r = e.PostForm("/comm/secret/join", "hxm_csrf=" + Csrf(e) + "&cc=secret&key=open+sesame&join_now=1");
  EXPECT_EQ(r.Header("Location"), "/comm/secret/profile");
  EXPECT_TRUE(IsMember(**comm, *erin));
}

// Creating a community needs base level 1000: the account at 999 is refused on both GET and POST.
// A form with errors is shown again with a message. A successful create redirects, makes the
// creator the host and a locked member at level 58500, and saves the contact fields with the new
// community as their owner.
TEST_F(CommunityPagesTest, CreatingACommunity) {
  auto low = NewUser("dave", 999);
  Browser d = As(*low);
  for (const char* method : {"GET", "POST"}) {
    Reply r = d.Send(method, "/create_comm", "hxm_csrf=" + Csrf(d) + "&create=1",
                     "application/x-www-form-urlencoded");
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_THAT(r.body, HasSubstr("You are not permitted to create a community")) << method;
  }

  auto carol = NewUser("carol", 1000);
  Browser b = As(*carol);
  Reply r = b.Get("/create_comm");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Create New Community"));
  // The form comes with US already selected in the country list.
  EXPECT_THAT(r.body, HasSubstr("<option value=\"US\" selected"));

  const std::string token = Csrf(b);
  auto form = [&](const std::string& alias, const std::string& type, const std::string& key) {
    return "hxm_csrf=" + token + "&name=Knitting+Circle&alias=" + alias +
           "&synopsis=Yarn&rules=&language=en-US&loc=Springfield&reg=IL&pcode=62701&country=US&comtype=" + type +
           "&joinkey=" + key + "&hidemode=DIRECTORY&create=1";
  };
  struct Case {
    std::string form;
    const char* message;
  } cases[] = {
      {form("knit", "1", ""), "Private community must specify a join key"},
      {form("coffeehouse", "0", ""), "already exists; please try again"},
      {form("bad alias!", "0", ""), "is not a valid identifier"},
      {"hxm_csrf=" + token + "&frob=1", "Invalid or unknown button pressed"},
  };
  for (const auto& c : cases) {
    r = b.PostForm("/create_comm", c.form);
    ASSERT_EQ(r.status, 200) << c.form;
    EXPECT_THAT(r.body, HasSubstr(c.message)) << c.form;
  }
  // None of the failed forms created anything.
  EXPECT_FALSE(HxGetCommunityByAlias(ctx_, "knit"));
  EXPECT_EQ(b.PostForm("/create_comm", "hxm_csrf=" + token + "&cancel=1").Header("Location"), "/");
  // A public type with a key typed in still succeeds, and the key is dropped, as the IsPublic
  // check below confirms.
  EXPECT_EQ(b.PostForm("/create_comm", form("knit", "0", "typed")).status, 302);

  auto comm = HxGetCommunityByAlias(ctx_, "knit");
  ASSERT_TRUE(comm);
  const CommunityData data = (*comm)->Data();
  EXPECT_EQ(data.Name, "Knitting Circle");
  EXPECT_TRUE(data.IsPublic());  // a public community keeps no key
  // A hide mode of DIRECTORY hides the community from the directory but not from search.
  EXPECT_TRUE(data.HideFromDirectory);
  EXPECT_FALSE(data.HideFromSearch);
  EXPECT_EQ(data.HostUid, carol->Uid());
  auto m = (*comm)->Membership(ctx_, *carol);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->member && m->locked);
  EXPECT_EQ(m->level, 58500);
  auto contact = (*comm)->ContactInfo(ctx_);
  ASSERT_TRUE(contact && *contact);
  EXPECT_EQ((*contact)->Locality, "Springfield");
  EXPECT_EQ((*contact)->PostalCode, "62701");
  EXPECT_EQ((*contact)->OwnerCommId, (*comm)->Id());

  r = b.Get("/comm/knit/profile");
  EXPECT_THAT(r.body, HasSubstr("Knitting Circle"));
  EXPECT_THAT(r.body, HasSubstr("href=\"/user/carol\""));
}

}  // namespace
}  // namespace hx
