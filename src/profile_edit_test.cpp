// The profile form against the real database and a loopback mail server:
// what it shows, the password rules, contact fields with their privacy
// marks, preferences and flags, and a changed address sent back to the
// verification page.
#include "profile_edit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts_backend.h"
#include "config/config.h"
#include "database/contactinfo.h"
#include "database/password.h"
#include "database/user.h"
#include "email/message.h"
#include "platform/http/form.h"
#include "routes.h"
#include "testing/db.h"
#include "testing/smtp_server.h"
#include "testing/support.h"
#include "testing/web_support.h"

namespace hx {
namespace {

using ::testing::HasSubstr;
using testing::Browser;
using testing::CsrfTokenIn;
using testing::Reply;

// Each test gets a fresh schema, a mail sender pointed at the loopback SMTP server, and routes
// over its own session store and limiter. It also gets the user marten with password Old-pass-1,
// reminder pond and a contact record for Mara Marten.
class ProfileEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SetUpWebLayer();
    testing::InstallSchema();
    InstallStorageAccounts();
    email::SenderSettings s;
    s.smtp.host = "127.0.0.1";
    // smtp_ is built before SetUp runs, so its port is already known here.
    s.smtp.port = smtp_.port();
    s.from_addr = "noreply@example.org";
    s.host_name = "testhost";
    auto stop = email::StartMailSender(s);
    ASSERT_TRUE(stop) << stop.error().What();
    stop_mail_ = *stop;
    store_ = std::make_unique<ui::HxSessionStore>(std::chrono::hours(3));
    auto t = setupRoutesWith(store_.get(),
                             std::make_shared<RateLimiter>(RateLimiter::Options{1000.0, 0, std::chrono::minutes(3)}));
    ASSERT_TRUE(t) << t.error().What();
    table_ = std::move(*t);

    auto u = HxCreateNewUser(ctx_, "marten", "Old-pass-1", "pond", std::nullopt, "127.0.0.1");
    ASSERT_TRUE(u) << u.error().What();
    user_ = *u;
    ASSERT_TRUE(user_->SetSecurityData(ctx_, 1000, false, true, 2, "127.0.0.1"));
    ContactInfo ci;
    ci.OwnerUid = user_->Uid();
    ci.GivenName = "Mara";
    ci.FamilyName = "Marten";
    ci.Email = "marten@example.org";
    auto saved = ci.Save(ctx_, user_->Uid(), "127.0.0.1");
    ASSERT_TRUE(saved);
    // Linking the record gives the form stored values to show.
    ASSERT_TRUE(user_->SetContactID(ctx_, ci.ContactId));
  }
  void TearDown() override {
    // stop_mail_ is empty if SetUp stopped before the sender started.
    if (stop_mail_) stop_mail_();
  }

  // Logs in by putting a fresh auth token in the site's login cookie, without going through the
  // login page.
  Browser LoggedIn() {
    Browser b(table_.router->Root());
    auto token = user_->NewAuthToken(ctx_);
    EXPECT_TRUE(token);
    b.cookies[GlobalConfig().site.login_cookie_name] = *token;
    return b;
  }

  // The form as shown, with `changes` applied, posted back.
  Reply Post(Browser& b, const std::map<std::string, std::string>& changes, std::string button = "update") {
    // Fetching the form first yields the CSRF token the POST needs. The fixed fields mirror the
    // stored profile, so only `changes` differ.
    Reply form = b.Get("/profile");
    EXPECT_EQ(form.status, 200) << form.body;
    std::map<std::string, std::string> fields{
        {"hxm_csrf", CsrfTokenIn(form.body)}, {"first", "Mara"}, {"last", "Marten"}, {"loc", "Fenham"},
        {"reg", "Fenshire"}, {"pcode", "12345"}, {"country", "GB"}, {"email", "marten@example.org"},
        {"locale", "en-US"}, {"tz", "UTC"}, {"dob_month", "-1"}, {"dob_day", "-1"}, {"dob_year", "-1"},
        {button, "x"}};
    // Changes override or add fields; an empty value is still sent and so clears that field.
    for (const auto& [k, v] : changes) fields[k] = v;
    std::string body;
    for (const auto& [k, v] : fields) {
      if (!body.empty()) body += '&';
      // Each value is percent-encoded so that values such as America/Chicago survive in the form
      // body.
      body += k + "=" + http::PercentEncode(v);
    }
    return b.PostForm("/profile", body);
  }

  bool PasswordIs(const std::string& pass) {
    // Checks a password by logging in with it, not by reading the hash.
    return HxAuthenticateUser(ctx_, "marten", pass, "127.0.0.1").has_value();
  }

  Context ctx_ = Context::Background();
  testing::SmtpServer smtp_;
  std::function<void()> stop_mail_;
  std::unique_ptr<ui::HxSessionStore> store_;
  RouteTable table_;
  UserPtr user_;
};

TEST_F(ProfileEditTest, FormShowsTheStoredProfileAndNeedsALogin) {
  Browser anon(table_.router->Root());
  // Any status other than 200 counts as refusing the anonymous visitor.
  EXPECT_NE(anon.Get("/profile").status, 200);
  Browser b = LoggedIn();
  Reply form = b.Get("/profile?tgt=/back");
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_THAT(form.body, HasSubstr("value=\"Mara\""));
  EXPECT_THAT(form.body, HasSubstr("value=\"marten@example.org\""));
  // pond is the password reminder given when the account was created.
  EXPECT_THAT(form.body, HasSubstr("value=\"pond\""));
  EXPECT_THAT(form.body, HasSubstr("/profile_photo?tgt=%2Fback"));
}

TEST_F(ProfileEditTest, PasswordRules) {
  Browser b = LoggedIn();
  // Unequal new passwords re-render the form with status 200, and the old password still works.
  Reply differ = Post(b, {{"pass1", "New-pass-2"}, {"pass2", "New-pass-3"}});
  EXPECT_EQ(differ.status, 200);
  EXPECT_THAT(differ.body, HasSubstr("Passwords do not match."));
  EXPECT_TRUE(PasswordIs("Old-pass-1"));

  // Empty password boxes keep the stored password and redirect to the posted target.
  Reply keep = Post(b, {{"tgt", "/back"}});
  ASSERT_EQ(keep.status, 302) << keep.body;
  EXPECT_EQ(keep.Header("Location"), "/back");
  EXPECT_TRUE(PasswordIs("Old-pass-1"));

  Reply change = Post(b, {{"pass1", "New-pass-2"}, {"pass2", "New-pass-2"}});
  ASSERT_EQ(change.status, 302) << change.body;
  EXPECT_TRUE(PasswordIs("New-pass-2"));
  EXPECT_FALSE(PasswordIs("Old-pass-1"));

  // Cancel redirects to the posted target even with the first name blanked, since nothing is
  // validated or saved.
  Reply cancel = Post(b, {{"first", ""}, {"tgt", "/elsewhere"}}, "cancel");
  ASSERT_EQ(cancel.status, 302);
  EXPECT_EQ(cancel.Header("Location"), "/elsewhere");
}

TEST_F(ProfileEditTest, FieldsMarksPreferencesAndFlagsAreSaved) {
  Browser b = LoggedIn();
  // Checkboxes are checked by being present. 29 February 2000 is a valid leap-year date.
  Reply saved = Post(b, {{"phone", "555-0100"}, {"pvt_phone", "Y"}, {"descr", "Fen walker"}, {"locale", "de-DE"},
                         {"tz", "America/Chicago"}, {"pic_in_post", "Y"}, {"dob_month", "2"}, {"dob_day", "29"},
                         {"dob_year", "2000"}});
  ASSERT_EQ(saved.status, 302) << saved.body;
  auto ci = user_->ContactInfo(ctx_);
  ASSERT_TRUE(ci && *ci);
  EXPECT_EQ((*ci)->Phone.value_or(""), "555-0100");
  EXPECT_TRUE((*ci)->PrivatePhone);
  EXPECT_FALSE((*ci)->Company);  // empty fields are stored as absent
  auto prefs = user_->Prefs(ctx_);
  ASSERT_TRUE(prefs);
  // The locale is stored in underscore form: de-DE becomes de_DE.
  EXPECT_EQ(prefs->LocaleID, "de_DE");
  EXPECT_EQ(prefs->TimeZoneID, "America/Chicago");
  EXPECT_TRUE(user_->FlagValue(ctx_, kUserFlagPicInPost));
  EXPECT_FALSE(user_->FlagValue(ctx_, kUserFlagNoMassMail));
  EXPECT_EQ(user_->Data().Description.value_or(""), "Fen walker");
  EXPECT_TRUE(user_->Data().DOB);

  // Shown again as saved, the date included.
  Reply form = b.Get("/profile");
  EXPECT_THAT(form.body, HasSubstr("value=\"555-0100\""));
  // The saved zone comes back preselected in the time zone list.
  EXPECT_THAT(form.body, HasSubstr("value=\"America/Chicago\" selected"));
  // 30 February does not exist, so the form comes back with 200 instead of a redirect.
  Reply bad_date = Post(b, {{"dob_month", "2"}, {"dob_day", "30"}, {"dob_year", "2001"}});
  EXPECT_EQ(bad_date.status, 200);
}

TEST_F(ProfileEditTest, OnlyARealAddressChangeGoesBackToVerification) {
  Browser b = LoggedIn();
  // A change of letter case alone must not count as a new address, so the redirect goes straight
  // to the target.
  Reply same = Post(b, {{"email", "Marten@Example.org"}, {"tgt", "/t"}});
  ASSERT_EQ(same.status, 302) << same.body;
  EXPECT_EQ(same.Header("Location"), "/t");

  Reply changed = Post(b, {{"email", "marten@fen.example"}, {"tgt", "/t"}});
  ASSERT_EQ(changed.status, 302) << changed.body;
  EXPECT_EQ(changed.Header("Location"), "/verify?tgt=%2Ft");
  // Polls until the confirmation mail reaches the loopback server.
  ASSERT_TRUE(testing::WaitFor([&] { return !smtp_.Messages().empty(); }));
  EXPECT_THAT(smtp_.Messages().back().data, HasSubstr("marten@fen.example"));
}

}  // namespace
}  // namespace hx
