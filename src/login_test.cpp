// The account pages against the real database and a loopback mail server:
// registration with the mailed confirmation number, log-in and log-out,
// password reminders and recovery, and the targets they send the browser to.
#include "login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "accounts_backend.h"
#include "config/config.h"
#include "database/contactinfo.h"
#include "database/user.h"
#include "email/message.h"
#include "routes.h"
#include "testing/db.h"
#include "testing/smtp_server.h"
#include "testing/support.h"
#include "testing/web_support.h"
#include "util/context.h"

namespace hx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Browser;
using testing::CsrfTokenIn;
using testing::Reply;

// Fixture shared by the page tests: each test gets a freshly installed schema, a mail sender aimed
// at the loopback SMTP server, and a route table built over its own session store, and drives the
// root handler through Browser objects that keep their own cookies.
class LoginPagesTest : public ::testing::Test {
 protected:
  // The mail sender is given the fake server's port, so every message the pages send can be read
  // back from smtp_.Messages() in the order it was sent.
  void SetUp() override {
    testing::SetUpWebLayer();
    testing::InstallSchema();
    InstallStorageAccounts();
    email::SenderSettings s;
    s.smtp.host = "127.0.0.1";
    s.smtp.port = smtp_.port();
    s.from_addr = "noreply@example.org";
    s.host_name = "testhost";
    // Resolves a user id to its user name through the database; a failed lookup passes its error
    // on unchanged.
    s.user_name = [](std::int32_t uid) -> Result<std::string> {
      auto u = HxGetUser(Context::Background(), uid);
      if (!u) return std::unexpected(u.error());
      return (*u)->Username();
    };
    // Starting the sender yields a stop function; it is kept so TearDown can stop it, and a failed
    // start ends SetUp through the ASSERT before stop_mail_ is set.
    auto stop = email::StartMailSender(s);
    ASSERT_TRUE(stop) << stop.error().What();
    stop_mail_ = *stop;
    // Sessions live three hours, far longer than any test runs.
    store_ = std::make_unique<ui::HxSessionStore>(std::chrono::hours(3));
    // A route table of the fixture's own, with its own store and rate limiter, so no session or
    // limit state carries over from one test to the next.
    auto t = setupRoutesWith(store_.get(), std::make_shared<RateLimiter>(RateLimiter::Options{1000.0, 0, std::chrono::minutes(3)}));
    ASSERT_TRUE(t) << t.error().What();
    table_ = std::move(*t);
    // Every Browser in the tests sends its requests to this handler.
    root_ = table_.router->Root();
  }
  void TearDown() override {
    // Empty when SetUp stopped before the sender was started; then there is nothing to stop.
    if (stop_mail_) stop_mail_();
  }

  // Logged in, every framed page carries it in the log-out link; a visitor
  // finds it in the log-in form.
  std::string Token(Browser& b) {
    std::string t = CsrfTokenIn(b.Get("/TODO/token").body);
    return t.empty() ? CsrfTokenIn(b.Get("/login").body) : t;
  }

  // Waits for the n-th message (1-based) and returns its text.
  std::string Mail(size_t n) {
    // On a timeout the EXPECT records the failure but the test goes on; the size check below then
    // returns an empty string instead of reading past the end. Mail(2) reads index 1.
    EXPECT_TRUE(testing::WaitFor([&] { return smtp_.Messages().size() >= n; })) << "no message " << n;
    auto all = smtp_.Messages();
    return all.size() >= n ? all[n - 1].data : std::string();
  }

  // Registers `name` through the pages; returns the reply of the POST.
  Reply Register(Browser& b, const std::string& name, const std::string& extra = "") {
    // Walks the pages as a browser would: the agreement first, then the form whose CSRF token the
    // POST carries.
    Reply agreement = b.Get("/newacct");
    EXPECT_EQ(agreement.status, 200);
    Reply form = b.Get("/newacct2");
    EXPECT_EQ(form.status, 200);
    return b.PostForm("/newacct2", "hxm_csrf=" + CsrfTokenIn(form.body) + "&first=Ann&last=Lee&loc=Here&reg=There&pcode=12345"
                                   "&country=DE&email=" + name + "%40example.org&user=" + name +
                                   "&pass1=Secret1&pass2=Secret1&remind=pond&dob_month=-1&dob_day=-1&dob_year=-1&create=Create" + extra);
  }

  testing::SmtpServer smtp_;
  std::function<void()> stop_mail_;
  std::unique_ptr<ui::HxSessionStore> store_;
  RouteTable table_;
  http::Handler root_;
};

TEST_F(LoginPagesTest, RegisterConfirmLogOutAndLogIn) {
  Browser b(root_);
  Reply created = Register(b, "heron", "&tgt=/comm/pond");
  ASSERT_EQ(created.status, 302) << created.body;
  // The target travels as an escaped query value: "/comm/pond" becomes "%2Fcomm%2Fpond".
  EXPECT_EQ(created.Header("Location"), "/verify?tgt=%2Fcomm%2Fpond");
  const std::string mail = Mail(1);
  EXPECT_THAT(mail, HasSubstr("heron@example.org"));
  std::string number;
  // The confirmation number is a line of seven digits indented by four spaces in the mail text.
  ASSERT_TRUE(RE2::PartialMatch(mail, R"(\n    (\d{7})\r?\n)", &number)) << mail;

  auto user = HxGetUserByName(Context::Background(), "heron");
  ASSERT_TRUE(user);
  // Until the address is confirmed the user is unverified at base level 500; confirming raises the
  // level to 1000.
  EXPECT_FALSE((*user)->VerifyEMail());
  EXPECT_EQ((*user)->BaseLevel(), 500);
  auto contact = (*user)->ContactInfo(Context::Background());
  ASSERT_TRUE(contact && *contact);
  EXPECT_EQ((*contact)->MiddleInit.value_or("?"), " ");  // left empty: one blank
  EXPECT_EQ((*contact)->Email.value_or(""), "heron@example.org");

  Reply form = b.Get("/verify");
  ASSERT_EQ(form.status, 200);
  const std::string token = CsrfTokenIn(form.body);
  // 1000000 passes the range check but is not the mailed number; 12 fails the range check with its
  // own message.
  Reply wrong = b.PostForm("/verify", "hxm_csrf=" + token + "&num=1000000&ok=OK");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_THAT(wrong.body, HasSubstr("Confirmation number is incorrect. Please try again."));
  Reply out_of_range = b.PostForm("/verify", "hxm_csrf=" + token + "&num=12&ok=OK");
  EXPECT_THAT(out_of_range.body, HasSubstr("cannot be less than 1000000"));
  Reply ok = b.PostForm("/verify", "hxm_csrf=" + token + "&num=" + number + "&ok=OK&tgt=/comm/pond");
  ASSERT_EQ(ok.status, 302) << ok.body;
  EXPECT_EQ(ok.Header("Location"), "/comm/pond");
  EXPECT_TRUE((*user)->VerifyEMail());
  EXPECT_EQ((*user)->BaseLevel(), 1000);

  // Log-out needs the token and gives a new session.
  const std::string session_before = b.cookies["HEXMOOR_SESSION"];
  // Without the token, log-out is refused with 403 and the session stays.
  EXPECT_EQ(b.Get("/logout").status, 403);
  Reply out = b.Get("/logout?hxm_csrf=" + Token(b) + "&tgt=/after");
  ASSERT_EQ(out.status, 302);
  EXPECT_EQ(out.Header("Location"), "/after");
  EXPECT_NE(b.cookies["HEXMOOR_SESSION"], session_before);
  EXPECT_THAT(b.Get("/TODO/x").body, HasSubstr("You are not logged in"));

  // An absolute URL as target is replaced by "/" in the form's hidden field.
  Reply login_form = b.Get("/login?tgt=https://evil.example/");
  ASSERT_EQ(login_form.status, 200);
  EXPECT_THAT(login_form.body, HasSubstr("name=\"tgt\" value=\"/\""));
  const std::string t2 = CsrfTokenIn(login_form.body);
  Reply bad = b.PostForm("/login", "hxm_csrf=" + t2 + "&user=heron&pass=nope&login=Log+In");
  EXPECT_EQ(bad.status, 200);
  EXPECT_THAT(bad.body, HasSubstr("role=\"alert\""));
  EXPECT_THAT(bad.body, Not(HasSubstr("value=\"nope\"")));  // passwords never go back to the browser
  Reply empty = b.PostForm("/login", "hxm_csrf=" + t2 + "&user=&login=Log+In");
  EXPECT_THAT(empty.body, HasSubstr("User name not specified."));
  // A protocol-relative "//evil.example/" is no local path either, so the redirect goes to "/";
  // saveme=Y also sets the log-in cookie checked below.
  Reply in = b.PostForm("/login", "hxm_csrf=" + t2 + "&user=heron&pass=Secret1&saveme=Y&login=Log+In&tgt=//evil.example/");
  ASSERT_EQ(in.status, 302) << in.body;
  EXPECT_EQ(in.Header("Location"), "/");
  EXPECT_FALSE(in.CookieValue(std::string(GlobalConfig().site.login_cookie_name)).empty());
  EXPECT_NE(b.cookies["HEXMOOR_SESSION"], "");
  // Logged in: the log-in form sends the browser on.
  Reply again = b.Get("/login?tgt=/x");
  EXPECT_EQ(again.status, 302);
  EXPECT_EQ(again.Header("Location"), "/x");
  Reply no_second = b.Get("/newacct2");
  EXPECT_NE(no_second.status, 200);
  EXPECT_THAT(no_second.body, HasSubstr("ou cannot create a new account while logged in"));
  // The last good page was the log-in form itself, which is no target: it
  // would send the browser round in a circle.
  Reply no_loop = b.Get("/login");
  EXPECT_EQ(no_loop.status, 302);
  EXPECT_EQ(no_loop.Header("Location"), "/");
}

// An unconfirmed user who logs in goes to /verify carrying the target, not to the target itself.
TEST_F(LoginPagesTest, UnconfirmedUsersAreSentToVerify) {
  Browser b(root_);
  ASSERT_EQ(Register(b, "egret").status, 302);
  Reply out = b.Get("/logout?hxm_csrf=" + Token(b));
  ASSERT_EQ(out.status, 302);
  Reply form = b.Get("/login");
  Reply in = b.PostForm("/login", "hxm_csrf=" + CsrfTokenIn(form.body) + "&user=egret&pass=Secret1&login=Log+In&tgt=/here");
  ASSERT_EQ(in.status, 302);
  EXPECT_EQ(in.Header("Location"), "/verify?tgt=%2Fhere");
  // "Send Again" mails a new number.
  Reply verify = b.Get("/verify");
  Reply again = b.PostForm("/verify", "hxm_csrf=" + CsrfTokenIn(verify.body) + "&sendagain=Send+Again");
  EXPECT_THAT(again.body, HasSubstr("Verification message has been sent to your E-mail address."));
  // The second message, since the registration mail was the first.
  EXPECT_THAT(Mail(2), HasSubstr("egret@example.org"));
}

TEST_F(LoginPagesTest, RegistrationErrors) {
  Browser b(root_);
  // The second name differs only in letter case and is still refused as taken.
  ASSERT_EQ(Register(b, "Blue_Heron").status, 302);
  Browser other(root_);
  Reply taken = Register(other, "blue_heron");
  EXPECT_EQ(taken.status, 200);
  EXPECT_THAT(taken.body, HasSubstr("That user name already exists. Please try again."));
  // The token from the log-in form is accepted on the new account form, so the check does not tie
  // a token to the form it came from.
  Reply mismatch = other.PostForm("/newacct2", "hxm_csrf=" + Token(other) +
                                                   "&dob_month=-1&dob_day=-1&dob_year=-1&first=A&last=B&loc=C&reg=D&pcode=E&country=DE&email=x%40example.org"
                                                   "&user=newbie&pass1=a&pass2=b&create=Create");
  EXPECT_THAT(mismatch.body, HasSubstr("The typed passwords do not match."));
  Reply missing = other.PostForm("/newacct2", "hxm_csrf=" + Token(other) + "&create=Create");
  // The field label arrives HTML-escaped, its quotes as &#34;.
  EXPECT_THAT(missing.body, HasSubstr("Value of field &#34;First Name&#34; is required."));
  Reply cancel = other.PostForm("/newacct2", "hxm_csrf=" + Token(other) + "&cancel=Cancel&tgt=/somewhere");
  EXPECT_EQ(cancel.Header("Location"), "/somewhere");
  EXPECT_EQ(other.PostForm("/newacct2", "create=Create").status, 403);  // no token
  // None of the failed posts created the account.
  EXPECT_FALSE(HxGetUserByName(Context::Background(), "newbie"));
}

TEST_F(LoginPagesTest, PasswordReminderAndRecovery) {
  Browser b(root_);
  ASSERT_EQ(Register(b, "crane").status, 302);
  (void)Mail(1);
  ASSERT_EQ(b.Get("/logout?hxm_csrf=" + Token(b)).status, 302);

  const std::string t = CsrfTokenIn(b.Get("/login").body);
  Reply unknown = b.PostForm("/login", "hxm_csrf=" + t + "&user=nobody_here&remind=1");
  EXPECT_THAT(unknown.body, HasSubstr("No such user."));

  Reply sent = b.PostForm("/login", "hxm_csrf=" + t + "&user=crane&remind=1");
  EXPECT_THAT(sent.body, HasSubstr("Password reminder has been sent to your E-mail address."));
  const std::string first = Mail(2);
  // "pond" is the reminder phrase given at registration in Register.
  EXPECT_THAT(first, HasSubstr("pond"));  // the reminder phrase
  std::string link1;
  ASSERT_TRUE(RE2::PartialMatch(first, R"((/passrecovery/\d+/\d+))", &link1)) << first;
  // A second reminder replaces the first request.
  b.PostForm("/login", "hxm_csrf=" + t + "&user=crane&remind=1");
  std::string link2;
  ASSERT_TRUE(RE2::PartialMatch(Mail(3), R"((/passrecovery/\d+/\d+))", &link2));

  // Nothing changes on GET.
  Reply page = b.Get(link2);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_THAT(page.body, HasSubstr("name=\"pass1\""));
  const std::string token = CsrfTokenIn(page.body);
  const std::string body = "hxm_csrf=" + token + "&pass1=NewPass9&pass2=NewPass9&change=1";
  // The old link must be refused only when the second reminder produced a different link;
  // identical links skip that check.
  if (link1 != link2) {
    Reply old = b.PostForm(link1, body);
    EXPECT_THAT(old.body, HasSubstr("Invalid password change request"));
  }
  Reply differ = b.PostForm(link2, "hxm_csrf=" + token + "&pass1=a&pass2=b");
  EXPECT_THAT(differ.body, HasSubstr("The typed passwords do not match."));
  Reply done = b.PostForm(link2, body);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_THAT(done.body, HasSubstr("Your Password Has Been Changed"));
  // The change is confirmed by mail to the account's address, without the new password in it.
  const std::string changed = Mail(4);
  EXPECT_THAT(changed, HasSubstr("crane@example.org"));
  EXPECT_THAT(changed, Not(HasSubstr("NewPass9")));
  // The link works once.
  Reply twice = b.PostForm(link2, body);
  EXPECT_NE(twice.status, 200);
  EXPECT_THAT(twice.body, Not(HasSubstr("Your Password Has Been Changed")));
  // A number that is not a number changes nothing.
  EXPECT_NE(b.Get("/passrecovery/2/abc").status, 200);

  const std::string t2 = CsrfTokenIn(b.Get("/login").body);
  // The old password now gives the form again (200); the new one logs in (302).
  Reply old_pw = b.PostForm("/login", "hxm_csrf=" + t2 + "&user=crane&pass=Secret1&login=1");
  EXPECT_EQ(old_pw.status, 200);
  Reply new_pw = b.PostForm("/login", "hxm_csrf=" + t2 + "&user=crane&pass=NewPass9&login=1");
  EXPECT_EQ(new_pw.status, 302) << new_pw.body;
}

TEST(LocalTargets, OnlyPathsOfThisSite) {
  // Pairs of input and expected result; a backslash anywhere in the path, not only after the first
  // slash, gives "/", while a query string is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"/comm/pond", "/comm/pond"}, {"", "/"},           {"https://evil.example/", "/"}, {"//evil.example/", "/"},
      {"/\\evil.example", "/"},     {"evil", "/"},       {"/a\r\nb", "/"},               {"/a?b=c", "/a?b=c"},
      {"javascript:x", "/"},        {"/x\\y", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LocalTarget(in), want) << in;
}

}  // namespace
}  // namespace hx
