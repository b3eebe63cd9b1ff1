// The front page, the about page and the side-box configuration page,
// through the real route table and middleware, against the installed
// database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts_backend.h"
#include "config/config.h"
#include "database/audit.h"
#include "database/base.h"
#include "database/caches.h"
#include "database/conference.h"
#include "database/globals.h"
#include "database/post.h"
#include "database/sidebox.h"
#include "database/topic.h"
#include "database/user.h"
#include "routes.h"
#include "testing/db.h"
#include "testing/web_support.h"
#include "top.h"
#include "ui/hxsession.h"
#include "ui/resources.h"

namespace hx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Browser;
using testing::Reply;

using testing::RefusedForVisitor;

// Each test runs against a freshly installed schema with its own session store and route table;
// the web layer itself is set up once per process.
class TopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SetUpWebLayer();
    // The schema is installed and storage reset before the accounts are installed, so each test
    // starts from the same database state.
    testing::InstallSchema();
    ResetStorageForTesting();
    InstallStorageAccounts();
    stop_audit_ = StartAuditWriter(16);
    store_ = std::make_unique<ui::HxSessionStore>(std::chrono::hours(3));
    // The routes use this test's store, which lets Token read a browser's session straight from
    // it.
    auto t = setupRoutesWith(store_.get(), std::make_shared<RateLimiter>(RateLimiter::Options{1000.0, 0, std::chrono::minutes(3)}));
    ASSERT_TRUE(t) << t.error().What();
    table_ = std::move(*t);
    root_ = table_.router->Root();
  }
  void TearDown() override {
    // Stops the audit writer only if SetUp got far enough to start it.
    if (stop_audit_) stop_audit_();
  }

  Browser Visitor() { return Browser(root_); }
  // A browser logged in as `uid` through the login cookie.
  Browser LoggedIn(std::int32_t uid) {
    Browser b(root_);
    auto u = HxGetUser(ctx_, uid);
    EXPECT_TRUE(u);
    auto tok = (*u)->NewAuthToken(ctx_);
    EXPECT_TRUE(tok);
    b.cookies[GlobalConfig().site.login_cookie_name] = *tok;
    EXPECT_EQ(b.Get("/about").status, 200);
    return b;
  }
  // Reads the CSRF token of the server-side session named by the browser's HEXMOOR_SESSION cookie;
  // requests pass this value as hxm_csrf.
  std::string Token(Browser& b) {
    http::Request probe("GET", "/");
    probe.headers().Add("Cookie", "HEXMOOR_SESSION=" + b.cookies["HEXMOOR_SESSION"]);
    auto s = store_->Get(probe, "HEXMOOR_SESSION");
    EXPECT_TRUE(s);
    return (*s)->CsrfToken();
  }
  // Stored box ids in stored order, read straight from the database.
  std::vector<std::int32_t> Boxes(std::int32_t uid) {
    auto boxes = HxGetSideboxes(ctx_, uid);
    EXPECT_TRUE(boxes);
    std::vector<std::int32_t> ids;
    for (const auto& b : *boxes) ids.push_back(b.Boxid);
    return ids;
  }

  Context ctx_ = Context::Background();
  std::function<void()> stop_audit_;
  std::unique_ptr<ui::HxSessionStore> store_;
  RouteTable table_;
  http::Handler root_;
};

// The text holds an x-userlink reference and an entity, and the topic name angle brackets; the
// checks below expect a /user link with the entity kept and the name escaped.
TEST_F(TopTest, VisitorSeesWelcomeFeaturedBoxesAndPublishedPosts) {
  // A published post in the Coffeehouse (community 2, conference 2).
  auto conf = HxGetConference(ctx_, 2);
  ASSERT_TRUE(conf);
  auto topic = HxNewTopic(ctx_, **conf, UserKey{2, false}, "Opening <day>", std::string("The Boss"), 1,
                          "Hello, see x-userlink:Administrator &amp; friends", 2, "127.0.0.1");
  ASSERT_TRUE(topic) << topic.error().What();
  auto post = topic->GetPost(ctx_, 0);
  ASSERT_TRUE(post);
  // Only a published post appears on the front page.
  ASSERT_TRUE(post->Publish(ctx_, 2, 2, "127.0.0.1"));
  auto link = topic->Link(ctx_, 2, "global");
  ASSERT_TRUE(link);

  Browser b = Visitor();
  Reply r = b.Get("/");
  ASSERT_EQ(r.status, 200) << r.body;
  // The frame appends " - " and more to the page title, so only the first 16 characters are
  // compared.
  EXPECT_EQ(testing::TitleOf(r.body).substr(0, 16), "My Front Page - ");
  EXPECT_THAT(r.body, HasSubstr("Welcome to Hexmoor"));
  EXPECT_THAT(r.body, HasSubstr("<b>Hexmoor Web Communities System</b>"));  // inserted as HTML
  EXPECT_THAT(r.body, HasSubstr("Latest from the Conferences"));
  EXPECT_THAT(r.body, HasSubstr("Featured Communities:"));
  EXPECT_THAT(r.body, HasSubstr("Featured Conferences:"));
  EXPECT_THAT(r.body, HasSubstr("Users Online:"));
  EXPECT_THAT(r.body, Not(HasSubstr("Your Communities")));
  EXPECT_THAT(r.body, Not(HasSubstr("href=\"/sideboxes\"")));
  // The anonymous user's community and hotlist, without manage links.
  EXPECT_THAT(r.body, HasSubstr("href=\"/comm/Coffeehouse/profile\""));
  EXPECT_THAT(r.body, HasSubstr("href=\"/comm/Coffeehouse/conf/"));
  EXPECT_THAT(r.body, Not(HasSubstr("/manage_comm")));
  EXPECT_THAT(r.body, Not(HasSubstr("/hotlist")));
  // The post: pseudonym, poster, text through the rewriter, topic link.
  EXPECT_THAT(r.body, HasSubstr("<b class=\"text-slate-900\">The Boss</b>"));
  EXPECT_THAT(r.body, HasSubstr("href=\"/user/Administrator\" target=\"_blank\""));
  EXPECT_THAT(r.body, HasSubstr("Hello, see /user/Administrator &amp; friends"));
  EXPECT_THAT(r.body, HasSubstr("href=\"/go/" + *link + "\""));
  EXPECT_THAT(r.body, HasSubstr(">Opening &lt;day&gt;</a>"));
  // The visitor's own request is the only session: one in total, and it is anonymous.
  EXPECT_THAT(r.body, HasSubstr("1 total (max 1)"));
  EXPECT_THAT(r.body, HasSubstr("Not logged in (1)"));
}

TEST_F(TopTest, LoggedInUserSeesOwnTitlesManageLinksAndOnlineName) {
  // uid 2 is the Administrator account of the installed database, as its online name link shows.
  Browser b = LoggedIn(2);
  Reply r = b.Get("/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, Not(HasSubstr("Welcome to Hexmoor")));
  EXPECT_THAT(r.body, HasSubstr("Your Communities:"));
  EXPECT_THAT(r.body, HasSubstr("Your Conference Hotlist:"));
  EXPECT_THAT(r.body, HasSubstr("href=\"/sideboxes\""));
  EXPECT_THAT(r.body, HasSubstr("title=\"You are a host of this community\""));
  EXPECT_THAT(r.body, HasSubstr("href=\"/manage_comm\""));
  EXPECT_THAT(r.body, HasSubstr("href=\"/create_comm\""));
  EXPECT_THAT(r.body, HasSubstr("href=\"/hotlist\""));
  EXPECT_THAT(r.body, HasSubstr("href=\"/user/Administrator\" class=\"font-bold"));
}

TEST_F(TopTest, RefreshMetadataFollowsTheSetting) {
  const HxConfig saved = GlobalConfig();
  // 0 must give no refresh tag and 90 a tag with content 90. The saved config is restored before
  // the assertions, so a failing check cannot leave the setting in place for later tests.
  for (int seconds : {0, 90}) {
    HxConfig cfg = saved;
    cfg.site.top_refresh = seconds;
    SetGlobalConfigForTesting(cfg, CommandLine(), GlobalComputedConfig());
    Browser b = Visitor();
    Reply r = b.Get("/");
    Reply about = b.Get("/about");
    SetGlobalConfigForTesting(saved, CommandLine(), GlobalComputedConfig());
    ASSERT_EQ(r.status, 200);
    if (seconds == 0) EXPECT_THAT(r.body, Not(HasSubstr("refresh")));
    else EXPECT_THAT(r.body, HasSubstr("<meta http-equiv=\"refresh\" content=\"90\">"));
    EXPECT_THAT(about.body, Not(HasSubstr("refresh")));  // only the front page reloads itself
  }
}

TEST_F(TopTest, PolicyShowsTheSiteDocument) {
  auto doc = ui::HxLoadHTMLResource(GlobalConfig().site.policy_resource);
  ASSERT_TRUE(doc) << doc.error().What();
  Browser b = Visitor();
  Reply r = b.Get("/policy");
  ASSERT_EQ(r.status, 200);
  // Compares the document title followed by the frame's " - " separator.
  EXPECT_EQ(testing::TitleOf(r.body).substr(0, doc->title.size() + 3), doc->title + " - ");
  EXPECT_THAT(r.body, HasSubstr(doc->body));  // as HTML, not escaped
}

TEST_F(TopTest, AboutShowsDatabaseVersion) {
  Browser b = Visitor();
  Reply r = b.Get("/about");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(testing::TitleOf(r.body).substr(0, 16), "About Hexmoor - ");
  auto g = HxGlobals(ctx_);
  ASSERT_TRUE(g);
  EXPECT_THAT(r.body, HasSubstr((*g)->Version));
}

TEST_F(TopTest, VisitorCannotConfigure) {
  Browser b = Visitor();
  b.Get("/");
  // Both the list page and the add form refuse a visitor, even with a valid token, and the
  // anonymous account keeps its three default boxes.
  EXPECT_TRUE(RefusedForVisitor(b.Get("/sideboxes")));
  EXPECT_TRUE(RefusedForVisitor(b.PostForm("/sideboxes", "sbid=1&hxm_csrf=" + Token(b))));
  EXPECT_EQ(Boxes(1), (std::vector<std::int32_t>{1, 2, 3}));
}

TEST_F(TopTest, MoveRemoveAndAddBoxes) {
  Browser b = LoggedIn(2);
  // Taken from the session created by LoggedIn; the same token serves every changing request in
  // this test.
  const std::string tok = "&hxm_csrf=" + Token(b);
  Reply r = b.Get("/sideboxes");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Your Front Page Configuration"));
  EXPECT_THAT(r.body, HasSubstr("/sideboxes?m=0&amp;n=1&amp;hxm_csrf="));
  EXPECT_THAT(r.body, Not(HasSubstr("/sideboxes?m=0&amp;n=-1")));  // first row: no Move Up
  EXPECT_THAT(r.body, Not(HasSubstr("/sideboxes?m=2&amp;n=1")));   // last row: no Move Down
  EXPECT_THAT(r.body, Not(HasSubstr("Add sidebox:")));             // every kind is there

  // Links without the token change nothing.
  EXPECT_EQ(b.Get("/sideboxes?m=0&n=1").status, 403);
  EXPECT_EQ(b.Get("/sideboxes?d=0").status, 403);
  EXPECT_EQ(Boxes(2), (std::vector<std::int32_t>{1, 2, 3}));

  struct Bad {
    const char* query;
  } bad[] = {{"m=0&n=-1"}, {"m=0&n=0"}, {"m=2&n=1"}, {"m=3&n=-1"}, {"m=x&n=1"}, {"n=1"},
             {"m=0"},      {"m=-1&n=1"}, {"d=3"},    {"d=-1"},     {"d=abc"}};
  for (const auto& c : bad) {
    r = b.Get(std::string("/sideboxes?") + c.query + tok);
    EXPECT_EQ(r.status, 500) << c.query;
    EXPECT_THAT(r.body, HasSubstr("Invalid parameter to operation")) << c.query;
  }
  EXPECT_EQ(Boxes(2), (std::vector<std::int32_t>{1, 2, 3}));

  // m=0 with n=1 swaps the first two boxes, so {1,2,3} becomes {2,1,3}; then m=2 with n=-2 swaps
  // the last and the first, giving {3,1,2}.
  EXPECT_EQ(b.Get("/sideboxes?m=0&n=1" + tok).status, 200);
  EXPECT_EQ(Boxes(2), (std::vector<std::int32_t>{2, 1, 3}));
  EXPECT_EQ(b.Get("/sideboxes?m=2&n=-2" + tok).status, 200);
  EXPECT_EQ(Boxes(2), (std::vector<std::int32_t>{3, 1, 2}));

  // Removing position 1 drops box 1, so that kind returns to the add menu.
  r = b.Get("/sideboxes?d=1" + tok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Boxes(2), (std::vector<std::int32_t>{3, 2}));
  EXPECT_THAT(r.body, HasSubstr("Add sidebox:"));
  EXPECT_THAT(r.body, HasSubstr("<option value=\"1\">Your Communities</option>"));
  // The front page follows the new order.
  r = b.Get("/");
  // Users Online now comes before the hotlist box, matching the stored order {3,2}.
  EXPECT_LT(r.body.find("Users Online:"), r.body.find("Your Conference Hotlist:"));
  EXPECT_THAT(r.body, Not(HasSubstr("Your Communities:")));

  // Adding: the token is required, and only a kind the page offered.
  EXPECT_EQ(b.PostForm("/sideboxes", "sbid=1").status, 403);
  // Kinds already present (2 and 3), ids not in the registry (4 and 0) and a non-number all fail
  // with 500 and leave the list alone.
  for (const char* sbid : {"2", "3", "4", "0", "x"}) {
    r = b.PostForm("/sideboxes", std::string("sbid=") + sbid + tok);
    EXPECT_EQ(r.status, 500) << sbid;
  }
  EXPECT_EQ(Boxes(2), (std::vector<std::int32_t>{3, 2}));
  // A successful add redirects to the list page and appends the box at the end.
  r = b.PostForm("/sideboxes", "sbid=1" + tok);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/sideboxes");
  EXPECT_EQ(Boxes(2), (std::vector<std::int32_t>{3, 2, 1}));

  // Everything removed.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.Get("/sideboxes?d=0" + tok).status, 200);
  r = b.Get("/sideboxes");
  EXPECT_THAT(r.body, HasSubstr("No sideboxes currently configured."));
  EXPECT_THAT(b.Get("/").body, Not(HasSubstr("Users Online:")));
}

TEST_F(TopTest, UnknownBoxIdsAreSkipped) {
  auto pool = hxdbShared();
  // Adds a row with an id that is not in the registry to the anonymous account; the page must
  // still render the known boxes.
  ASSERT_TRUE(pool->Exec(ctx_, "INSERT INTO sideboxes (uid, boxid, sequence, param) VALUES (1, 99, 50, NULL)"));
  Browser b = Visitor();
  Reply r = b.Get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Featured Communities:"));
}

}  // namespace
}  // namespace hx
