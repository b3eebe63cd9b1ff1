// Requests through the real route table and middleware chain, in-process:
// error pages, sessions and cookies, anti-forgery refusals, rate limiting,
// bans, static files and images.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors.h"
#include "routes.h"
#include "testing/web_support.h"
#include "ui/hxcontext.h"
#include "ui/middleware.h"
#include "ui/render_wrap.h"

namespace hx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Browser;
using testing::Reply;
using testing::TitleOf;
using ui::HxContext;
using ui::PageResult;

class PagesTest : public ::testing::Test {
 protected:
  // Each test gets a fresh web layer and a store whose sessions last three hours. The limiter has
  // rate 1000 and burst 0, so ordinary tests never reach it.
  void SetUp() override {
    testing::SetUpWebLayer();
    store_ = std::make_unique<ui::HxSessionStore>(std::chrono::hours(3));
    Build(std::make_shared<RateLimiter>(RateLimiter::Options{1000.0, 0, std::chrono::minutes(3)}));
  }

  // Rebuilds the whole route table and root handler around the given limiter, so a test can swap
  // in a stricter one. The test routes below sit on the standard chain, so they pass through the
  // same session, ban, log-in and anti-forgery steps as real pages.
  void Build(std::shared_ptr<RateLimiter> limiter) {
    auto t = setupRoutesWith(store_.get(), std::move(limiter));
    ASSERT_TRUE(t) << t.error().What();
    table_ = std::move(*t);
    auto& r = *table_.router;
    const auto& chain = table_.chains.standard;
    // ErrNothing gives the generic 500, whose text includes the request target with its query.
    r.Get("/x", ui::HxWrap([](HxContext&) { return PageResult::ErrNothing(); }), chain);
    // A 302 status error does not redirect; the tests expect a 500 page with the capitalised text
    // "Moved".
    r.Get("/redirect302", ui::HxWrap([](HxContext&) { return PageResult::Err(StatusError(302, "moved")); }), chain);
    r.Get("/noperm", ui::HxWrap([](HxContext&) { return PageResult::Err(ENOPERM); }), chain);
    r.Get("/wrapped", ui::HxWrap([](HxContext&) {
            return PageResult::Err(StatusError(404, "no such thing", Error("lookup failed")));
          }), chain);
    // Throws inside the page function, so the recovery path must turn it into a 500 page and keep
    // the server running.
    r.Get("/boom", ui::HxWrap([](HxContext&) -> PageResult { throw std::runtime_error("boom"); }), chain);
    r.Get("/title", ui::HxWrap([](HxContext& c) {
            // The title holds markup so the test can check that it is escaped in the page title.
            c.SetFrameTitle("<script>x</script>");
            c.VarMap().Set("path", tmpl::Value("/title"));
            return PageResult::Framed("notimpl");
          }), chain);
    r.Get("/whoami", ui::HxWrap([](HxContext& c) {
            return PageResult::String(fmt::format("{} {}", c.CurrentUser()->name, c.EffectiveLevel()));
          }), chain);
    // Takes GET and POST on the standard chain: a GET passes the anti-forgery check, while a POST
    // needs the token.
    r.Add({"GET", "POST"}, "/change", ui::HxWrap([](HxContext&) { return PageResult::String("changed"); }), chain);
    // A copy of the standard chain with LinkTokenRequired appended, so a GET here must carry the
    // token too.
    std::vector<http::Middleware> link_chain = chain;
    link_chain.push_back(ui::LinkTokenRequired());
    r.Get("/linkchange", ui::HxWrap([](HxContext&) { return PageResult::String("changed"); }), link_chain);
    // The community chain ends in SetCommunity, so ":cid" must name a known community or the
    // request gets a 404.
    auto comm = table_.router->Group("/comm/:cid", table_.chains.community);
    comm.Get("", ui::HxWrap([](HxContext& c) {
               return PageResult::String(fmt::format("{} {}", c.CurrentCommunity()->alias, c.EffectiveLevel()));
             }));
    root_ = table_.router->Root();
  }

  // Each browser keeps its own cookies and sends from the given client address, which drives the
  // rate-limit and ban tests.
  Browser NewBrowser(std::string ip = "127.0.0.1") { return Browser(root_, std::move(ip)); }

  std::unique_ptr<ui::HxSessionStore> store_;
  RouteTable table_;
  http::Handler root_;
};

TEST_F(PagesTest, NotFoundAndWrongMethodAreFramedErrorPages) {
  Browser b = NewBrowser();
  Reply r = b.Get("/nowhere");
  EXPECT_EQ(r.status, 404);
  EXPECT_THAT(TitleOf(r.body), StartsWith("Not Found - "));
  EXPECT_THAT(r.body, HasSubstr("Path not found: /nowhere"));
  EXPECT_THAT(r.body, HasSubstr("Return to Home Page"));

  // An existing static path with the wrong method gives a framed 405, not a 404.
  r = b.Send("POST", "/static/css/tailwind.css");
  EXPECT_EQ(r.status, 405);
  EXPECT_THAT(TitleOf(r.body), StartsWith("Method Not Allowed - "));
}

TEST_F(PagesTest, ErrorResultStatusesAndMessages) {
  struct Case {
    const char* target;
    int status;
    const char* text;
  } cases[] = {
      {"/x?y=1", 500, "Unspecified error in /x?y=1"},
      {"/redirect302", 500, "Moved"},
      {"/noperm", 403, "You are not permitted to perform this operation"},
      {"/wrapped", 404, "No such thing (lookup failed)"},
  };
  // A fresh browser for each case keeps sessions and last pages from carrying over between cases.
  for (const auto& c : cases) {
    Browser b = NewBrowser();
    Reply r = b.Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_THAT(r.body, HasSubstr(c.text)) << c.target;
  }
}

TEST_F(PagesTest, PanicBecomesErrorPageWithoutStackInProduction) {
  Browser b = NewBrowser();
  Reply r = b.Get("/boom");
  EXPECT_EQ(r.status, 500);
  // The panic text is shown with its phase tag, while the stack stays off the page.
  EXPECT_THAT(r.body, HasSubstr("[Panic Recovery in PageFunc Phase] boom"));
  EXPECT_THAT(r.body, Not(HasSubstr("pages_test")));  // no stack lines on the page
  EXPECT_THAT(TitleOf(r.body), StartsWith("Internal Server Error - "));
  // The server goes on.
  EXPECT_EQ(b.Get("/TODO/after").status, 200);
}

TEST_F(PagesTest, FramedPageHeadersCookieAndEscapedTitle) {
  Browser b = NewBrowser();
  Reply r = b.Get("/TODO/help");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Pragma"), "No-cache");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.Header("Expires"), "Thu, 01 Jan 1970 00:00:01 GMT");
  EXPECT_THAT(r.body, HasSubstr("/TODO/help"));
  EXPECT_THAT(r.body, HasSubstr("Function Not Implemented"));
  EXPECT_THAT(r.body, HasSubstr("You are not logged in"));
  EXPECT_THAT(r.body, HasSubstr("href=\"/static/css/tailwind.css\""));
  EXPECT_THAT(r.body, Not(HasSubstr("://")));  // nothing from another site
  EXPECT_THAT(r.body, HasSubstr("src=\"/images/ads/ad"));
  // The session cookie must be HttpOnly, SameSite=Lax, last 86400 seconds (one day) and lack
  // Secure.
  const std::string sess = r.CookieLine("HEXMOOR_SESSION");
  EXPECT_THAT(sess, HasSubstr("HttpOnly"));
  EXPECT_THAT(sess, HasSubstr("SameSite=Lax"));
  EXPECT_THAT(sess, HasSubstr("Max-Age=86400"));
  EXPECT_THAT(sess, Not(HasSubstr("Secure")));

  r = b.Get("/title");
  EXPECT_THAT(TitleOf(r.body), StartsWith("&lt;script&gt;x&lt;/script&gt; - "));
}

TEST_F(PagesTest, SessionKeptAndLastKnownGoodSurvivesErrors) {
  Browser b = NewBrowser();
  Reply first = b.Get("/nowhere");
  EXPECT_THAT(first.body, HasSubstr("Return to Home Page"));
  const std::string id = b.cookies["HEXMOOR_SESSION"];
  // Session ids are 64 characters long, and the same id must come back after a successful page.
  ASSERT_EQ(id.size(), 64u);

  b.Get("/TODO/good?a=1");
  EXPECT_EQ(b.cookies["HEXMOOR_SESSION"], id);
  Reply err = b.Get("/noperm");
  // After a good page, error pages offer its URL, query included, as the Go Back link, both for a
  // refused operation and for a missing path.
  EXPECT_THAT(err.body, HasSubstr("href=\"/TODO/good?a=1\""));
  EXPECT_THAT(err.body, HasSubstr("Go Back"));
  err = b.Get("/nowhere");
  EXPECT_THAT(err.body, HasSubstr("href=\"/TODO/good?a=1\""));

  // An unknown id gets a new session.
  b.cookies["HEXMOOR_SESSION"] = std::string(64, 'a');
  b.Get("/TODO/x");
  EXPECT_NE(b.cookies["HEXMOOR_SESSION"], std::string(64, 'a'));
  EXPECT_NE(b.cookies["HEXMOOR_SESSION"], id);
}

TEST_F(PagesTest, AntiForgeryTokenRequiredForPostsAndMarkedLinks) {
  Browser b = NewBrowser();
  b.Get("/TODO/start");
  ui::HxSessionPtr s;
  {
    // A probe request with the browser's cookie reads the session straight from the store, so the
    // test learns the token the server expects.
    http::Request probe("GET", "/");
    probe.headers().Add("Cookie", "HEXMOOR_SESSION=" + b.cookies["HEXMOOR_SESSION"]);
    auto got = store_->Get(probe, "HEXMOOR_SESSION");
    ASSERT_TRUE(got);
    s = *got;
  }
  const std::string token = s->CsrfToken();
  ASSERT_EQ(token.size(), 64u);

  Reply r = b.PostForm("/change", "a=1");
  EXPECT_EQ(r.status, 403);
  EXPECT_THAT(r.body, HasSubstr("This form has expired"));
  // A well-formed but wrong token of 64 zeros is refused just like a missing one.
  EXPECT_EQ(b.PostForm("/change", "a=1&hxm_csrf=" + std::string(64, '0')).status, 403);
  r = b.PostForm("/change", "a=1&hxm_csrf=" + token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "changed");

  EXPECT_EQ(b.Get("/change").status, 200);  // plain GET needs no token
  EXPECT_EQ(b.Get("/linkchange").status, 403);
  EXPECT_EQ(b.Get("/linkchange?hxm_csrf=" + token).status, 200);

  // Another browser's token does not work.
  Browser other = NewBrowser();
  // The token belongs to its session; a new browser's session has a different token, so the copied
  // one fails.
  EXPECT_EQ(other.PostForm("/change", "hxm_csrf=" + token).status, 403);
}

TEST_F(PagesTest, CookieLoginRotatesTokenAndSessionAndRedirectsUnverified) {
  Browser b = NewBrowser();
  b.Get("/TODO/start");
  const std::string anon_session = b.cookies["HEXMOOR_SESSION"];
  // The test accounts accept "tok-bob" for bob, who is not verified, so the first request is
  // redirected to /verify with the path percent-encoded.
  b.cookies["HexmoorAuth"] = "tok-bob";
  Reply r = b.Get("/comm/abc");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/verify?tgt=%2Fcomm%2Fabc");
  const std::string line = r.CookieLine("HexmoorAuth");
  EXPECT_THAT(line, HasSubstr("HttpOnly"));
  EXPECT_THAT(line, HasSubstr("SameSite=Lax"));
  // Both the log-in cookie and the session id change during the log-in, so neither value from
  // before stays valid.
  EXPECT_NE(b.cookies["HexmoorAuth"], "tok-bob");
  EXPECT_NE(b.cookies["HEXMOOR_SESSION"], anon_session);

  // Logged in now: the user and the community level stick to the session.
  r = b.Get("/whoami");
  // The user is now in the session and no longer anonymous, so the cookie log-in is skipped. The
  // site level is 999, and the level in community abc is 5000.
  EXPECT_EQ(r.body, "bob 999");
  r = b.Get("/comm/abc");
  EXPECT_EQ(r.body, "abc 5000");

  Browser alice = NewBrowser();
  alice.cookies["HexmoorAuth"] = "tok-alice";
  // alice is verified, so her cookie log-in goes straight on to the page with status 200.
  r = alice.Get("/whoami");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "alice 1000");
}

TEST_F(PagesTest, BogusLoginCookieIsClearedAndRequestGoesOnAnonymous) {
  Browser b = NewBrowser();
  b.cookies["HexmoorAuth"] = "forged";
  Reply r = b.Get("/whoami");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Anonymous 100");
  // ClearLoginCookie answers with Max-Age=0, which makes the browser drop the cookie.
  EXPECT_THAT(r.CookieLine("HexmoorAuth"), HasSubstr("Max-Age=0"));
  EXPECT_EQ(b.cookies.count("HexmoorAuth"), 0u);
}

TEST_F(PagesTest, UnknownCommunityIs404WithTheTextTwice) {
  Browser b = NewBrowser();
  Reply r = b.Get("/comm/nosuch");
  EXPECT_EQ(r.status, 404);
  EXPECT_THAT(r.body, HasSubstr("No such community (no such community)"));
}

TEST_F(PagesTest, BannedAddressGetsBanPageButImagesAndStatic) {
  Browser b = NewBrowser("10.9.9.9");
  Reply r = b.Get("/TODO/x");
  EXPECT_EQ(r.status, 403);
  EXPECT_THAT(TitleOf(r.body), StartsWith("IP Address Banned - "));
  EXPECT_THAT(r.body, HasSubstr("Spammers &lt;b&gt;not&lt;/b&gt; welcome"));
  // Images and static files are still served to a banned address.
  EXPECT_EQ(b.Get("/img/builtin/no-user.png").status, 200);
  EXPECT_EQ(b.Get("/static/css/hxm_style.css").status, 200);
}

TEST_F(PagesTest, RateLimitRefusesSecondRequestButNotImages) {
  // With rate 1 and no burst, the first request passes and an immediate second one gets 429.
  Build(std::make_shared<RateLimiter>(RateLimiter::Options{1.0, 0, std::chrono::minutes(3)}));
  Browser b = NewBrowser("192.0.2.7");
  EXPECT_EQ(b.Get("/TODO/a").status, 200);
  Reply r = b.Get("/TODO/a");
  EXPECT_EQ(r.status, 429);
  EXPECT_THAT(TitleOf(r.body), StartsWith("Rate Limit Exceeded - "));
  EXPECT_THAT(r.body, HasSubstr("Offending identifier is 192.0.2.7/192.0.2.7."));
  EXPECT_EQ(b.Get("/img/ads/ad01.gif").status, 200);
  // Refused requests without a cookie leave no sessions behind.
  const size_t sessions = store_->Size();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(NewBrowser("192.0.2.7").Get("/TODO/a").status, 429);
  EXPECT_EQ(store_->Size(), sessions);
  // Another client has its own bucket.
  EXPECT_EQ(NewBrowser("192.0.2.8").Get("/TODO/a").status, 200);
}

TEST_F(PagesTest, StaticFilesAndImages) {
  Browser b = NewBrowser();
  // The cases include a ".." path that must not leave the static directory, a store image id that
  // is not a number, and an unknown image folder, each with its own 404 text.
  struct Case {
    const char* target;
    int status;
    const char* type;
    const char* body;  // substring, or ""
  } cases[] = {
      {"/static/css/tailwind.css", 200, "text/css; charset=utf-8", ".flex{display:flex}"},
      {"/static/html-reference.html", 200, "text/html; charset=utf-8", "Hexmoor HTML Tags Reference"},
      {"/static/htmlref/ref-cf.gif", 200, "image/gif", "GIF8"},
      {"/static/nope.css", 404, "", ""},
      {"/static/../ui/menus.yaml", 404, "", ""},
      {"/img/builtin/no-user.png", 200, "image/png", "PNG"},
      {"/images/builtin/default-community.jpg", 200, "image/jpeg", ""},
      {"/img/ads/ad24.gif", 200, "image/gif", "GIF8"},
      {"/img/builtin/missing.png", 404, "text/plain; charset=UTF-8", "missing.png"},
      {"/img/store/abc", 404, "text/plain; charset=UTF-8", "parsing \"abc\": invalid syntax"},
      {"/img/other/x", 404, "text/plain; charset=UTF-8", "image not found: /img/other/x"},
      {"/img/builtin/a/b", 404, "text/plain; charset=UTF-8", "image not found: /img/builtin/a/b"},
      {"/ostrel/imagedata/5", 404, "text/html; charset=utf-8", "Path not found"},
  };
  for (const auto& c : cases) {
    Reply r = b.Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // Content-Type is checked only when a case gives one; an empty body substring always matches.
    if (*c.type) {
      EXPECT_EQ(r.Header("Content-Type"), c.type) << c.target;
    }
    EXPECT_THAT(r.body, HasSubstr(c.body)) << c.target;
  }
  // Image and static answers start no session.
  Browser fresh = NewBrowser();
  // Image answers set no cookie, so a fresh browser receives none.
  EXPECT_TRUE(fresh.Get("/img/builtin/no-user.png").cookies.empty());
}

TEST(SessionStoreTest, SweeperRemovesIdleSessionsOnly) {
  testing::SetUpWebLayer();
  ui::HxSessionStore store(std::chrono::hours(3));
  http::Request req("GET", "/");
  auto idle = store.New(req, "HEXMOOR_SESSION");
  auto busy = store.New(req, "HEXMOOR_SESSION");
  ASSERT_TRUE(idle && busy);
  const auto t0 = std::chrono::system_clock::now();
  (*idle)->Hit(t0);
  (*busy)->Hit(t0);
  // Sessions expire after three idle hours. busy is hit at +2h, +4h and +6h, with a sweep one
  // minute after each hit. idle, last hit at t0, survives the 2h01m sweep and is removed at 4h01m,
  // which leaves one session.
  for (int h = 2; h <= 6; h += 2) {
    (*busy)->Hit(t0 + std::chrono::hours(h));
    store.Sweep(t0 + std::chrono::hours(h) + std::chrono::minutes(1));
  }
  EXPECT_EQ(store.Size(), 1u);
  http::Request again("GET", "/");
  again.headers().Add("Cookie", "HEXMOOR_SESSION=" + (*busy)->ID());
  auto got = store.Get(again, "HEXMOOR_SESSION");
  ASSERT_TRUE(got);
  // Get returns the very same object, marked as not new, so it did not make a fresh session.
  EXPECT_EQ(got->get(), busy->get());
  EXPECT_FALSE((*got)->IsNew());
}

TEST(SessionStoreTest, SessionInfoCountsAnonymousAndSortsNames) {
  testing::SetUpWebLayer();
  ui::HxSessionStore store(std::chrono::hours(3));
  http::Request req("GET", "/");
  ui::WebUser anon;
  anon.uid = 1;
  anon.anon = true;
  ui::WebUser zed, bob;
  zed.uid = 7, zed.name = "zed", zed.anon = false;
  bob.uid = 8, bob.name = "bob", bob.anon = false;
  std::vector<ui::HxSessionPtr> all;
  // Four sessions: two anonymous users sharing uid 1 and two named ones. SessionInfo counts the
  // anonymous ones and lists the names sorted.
  for (int i = 0; i < 4; ++i) all.push_back(*store.New(req, "S"));
  all[0]->SetUser(anon);
  all[1]->SetUser(anon);
  all[2]->SetUser(zed);
  all[3]->SetUser(bob);
  auto info = store.SessionInfo();
  EXPECT_EQ(info.anonymous, 2);
  EXPECT_EQ(info.users, (std::vector<std::string>{"bob", "zed"}));
  EXPECT_GE(info.max_entries, 4u);
}

TEST(SessionStoreTest, RegenerateGivesNewIdAndTokenKeepingValues) {
  testing::SetUpWebLayer();
  ui::HxSessionStore store(std::chrono::hours(3));
  http::Request req("GET", "/");
  auto s = *store.New(req, "HEXMOOR_SESSION");
  s->Set("x.keep", std::string("me"));
  const std::string old_id = s->ID(), old_token = s->CsrfToken();
  // Regenerate changes the id and the token on the same object and keeps its values.
  ASSERT_TRUE(store.Regenerate(*s));
  EXPECT_NE(s->ID(), old_id);
  EXPECT_NE(s->CsrfToken(), old_token);
  EXPECT_EQ(s->GetAs<std::string>("x.keep"), "me");
  http::Request old("GET", "/");
  old.headers().Add("Cookie", "HEXMOOR_SESSION=" + old_id);
  // The old id no longer finds this session; the store answers with a different one.
  EXPECT_NE((*store.Get(old, "HEXMOOR_SESSION"))->ID(), s->ID());
}

TEST(SessionStoreTest, ExpiryTextFallsBackToOneHour) {
  // "1h30m" parses to 90 minutes, and text that does not parse falls back to one hour.
  EXPECT_EQ(ui::SessionExpiryFrom("1h30m"), std::chrono::minutes(90));
  EXPECT_EQ(ui::SessionExpiryFrom("soon"), std::chrono::hours(1));
}

}  // namespace
}  // namespace hx
