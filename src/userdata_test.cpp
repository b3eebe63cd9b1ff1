// Profile pages, quick mail, photo upload and removal, and the hotlist page,
// through the real route table and middleware, against the installed
// database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include "accounts_backend.h"
#include "config/config.h"
#include "database/audit.h"
#include "database/base.h"
#include "database/caches.h"
#include "database/contactinfo.h"
#include "database/hotlist.h"
#include "database/imagestore.h"
#include "database/user.h"
#include "email/message.h"
#include "routes.h"
#include "testing/db.h"
#include "testing/smtp_server.h"
#include "testing/web_support.h"
#include "ui/hxsession.h"
#include "userdata.h"
#include "util/worker_pool.h"

namespace hx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Browser;
using testing::Reply;

using testing::RefusedForVisitor;

// Each test starts from a fresh schema and storage, with an audit writer, a one-thread worker pool
// and a session store. The test then builds the real route table with those, so requests go
// through the same middleware as the server.
class UserdataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SetUpWebLayer();
    testing::InstallSchema();
    ResetStorageForTesting();
    InstallStorageAccounts();
    stop_audit_ = StartAuditWriter(16);
    pool_ = HxNewPool(Context::Background(), 1, 16);
    // Installing the pool globally lets photo removal queue its image deletion on pool_, which the
    // tests then wait on with WaitIdle.
    SetHxpool(pool_.get());
    store_ = std::make_unique<ui::HxSessionStore>(std::chrono::hours(3));
    auto t = setupRoutesWith(store_.get(), std::make_shared<RateLimiter>(RateLimiter::Options{1000.0, 0, std::chrono::minutes(3)}));
    ASSERT_TRUE(t) << t.error().What();
    table_ = std::move(*t);
    root_ = table_.router->Root();
  }
  // The global pool pointer is cleared before the pool is destroyed, so no handler can reach a
  // freed pool. stop_audit_ is checked because SetUp may have stopped before it was set.
  void TearDown() override {
    SetHxpool(nullptr);
    pool_.reset();
    if (stop_audit_) stop_audit_();
  }

  // A user with a contact record; `fill` sets its fields.
  UserPtr NewUser(const std::string& name, const std::function<void(ContactInfo&)>& fill) {
    auto u = HxCreateNewUser(ctx_, name, "secret-pass-1", "reminder", std::nullopt, "127.0.0.1");
    EXPECT_TRUE(u) << u.error().What();
    auto ci = std::make_shared<ContactInfo>();
    ci->OwnerUid = (*u)->Uid();
    ci->Email = name + "@example.org";
    fill(*ci);
    EXPECT_TRUE(ci->Save(ctx_, (*u)->Uid(), "127.0.0.1"));
    EXPECT_TRUE((*u)->SetContactID(ctx_, ci->ContactId));
    EXPECT_TRUE((*u)->SetSecurityData(ctx_, (*u)->BaseLevel(), false, true, 2, "127.0.0.1"));
    return *u;
  }
  Browser Visitor() { return Browser(root_); }
  // Puts a fresh auth token in the login cookie and makes one request. Token reads the browser's
  // session cookie, so a browser needs at least one request before Token is called.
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
  // Looks the browser's session up in the store through a probe request that carries only the
  // session cookie. It returns that session's anti-forgery token, which the forms send as
  // hxm_csrf.
  std::string Token(Browser& b) {
    http::Request probe("GET", "/");
    probe.headers().Add("Cookie", "HEXMOOR_SESSION=" + b.cookies["HEXMOOR_SESSION"]);
    auto s = store_->Get(probe, "HEXMOOR_SESSION");
    EXPECT_TRUE(s);
    return (*s)->CsrfToken();
  }
  std::string PhotoURL(std::int32_t uid) {
    auto ci = HxGetContactInfoForUser(ctx_, uid);
    EXPECT_TRUE(ci);
    // A contact record with no photo URL reads as "", the value the removal checks compare
    // against.
    return (*ci)->PhotoURL.value_or("");
  }
  std::int64_t Count(const std::string& sql) {
    auto r = hxdb().QueryRow(ctx_, sql);
    EXPECT_TRUE(r) << sql;
    return r->Get<std::int64_t>(0);
  }

  Context ctx_ = Context::Background();
  std::function<void()> stop_audit_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<ui::HxSessionStore> store_;
  RouteTable table_;
  http::Handler root_;
};

// Every contact field is filled and the four privacy marks are set together, so one flag decides
// whether address, phone, fax and e-mail are hidden. The company name holds angle brackets to
// check that they are escaped.
void FillEverything(ContactInfo& ci, bool is_private) {
  ci.Prefix = "Dr.";
  ci.GivenName = "Carol";
  ci.MiddleInit = "Q";
  ci.FamilyName = "Public";
  ci.Company = "Acme <Widgets>";
  ci.Addr1 = "1 Main Street";
  ci.Addr2 = "Suite 5";
  ci.Locality = "Springfield";
  ci.Region = "OR";
  ci.PostalCode = "97477";
  ci.Country = "US";
  ci.Phone = "555-0100";
  ci.Mobile = "555-0101";
  ci.Fax = "555-0102";
  ci.URL = "https://carol.example.org/";
  ci.PrivateAddr = ci.PrivatePhone = ci.PrivateFax = ci.PrivateEmail = is_private;
}

TEST_F(UserdataTest, ContactFieldsFollowPrivacyMarksUnlessTheViewerMaySeeHidden) {
  NewUser("carol", [](ContactInfo& ci) { FillEverything(ci, true); });
  NewUser("dave", [](ContactInfo& ci) { FillEverything(ci, false); });
  auto eve = NewUser("eve", [](ContactInfo&) {});

  // What each viewer sees of the private record.
  const std::vector<std::string> hidden_parts = {"carol@example.org", "1 Main Street", "Suite 5", "555-0100",
                                                 "555-0101", "555-0102"};
  // Shows how the page assembles fields: the middle initial gains a period, "<" becomes "&lt;",
  // the locality line puts two spaces before the postal code, and country code US is shown by
  // name.
  const std::vector<std::string> always = {"Dr. Carol Q. Public", "Acme &lt;Widgets&gt;", "Springfield, OR  97477",
                                           "United States", "href=\"https://carol.example.org/\""};
  struct Viewer {
    const char* who;
    std::int32_t uid;  // 0: visitor
    bool sees_hidden;
  } viewers[] = {{"visitor", 0, false}, {"eve", eve->Uid(), false}, {"Administrator", 2, true}};
  for (const auto& v : viewers) {
    Browser b = v.uid ? LoggedIn(v.uid) : Visitor();
    Reply r = b.Get("/user/carol");
    ASSERT_EQ(r.status, 200) << v.who;
    // Only the first 22 characters are compared, so whatever the title adds after the user name
    // does not matter.
    EXPECT_EQ(testing::TitleOf(r.body).substr(0, 22), "User Profile - carol -") << v.who;
    for (const auto& s : always) EXPECT_THAT(r.body, HasSubstr(s)) << v.who;
    for (const auto& s : hidden_parts) {
      if (v.sees_hidden) EXPECT_THAT(r.body, HasSubstr(s)) << v.who << " " << s;
      else EXPECT_THAT(r.body, Not(HasSubstr(s))) << v.who << " " << s;
    }
    // Only logged-in viewers get the quick mail form.
    EXPECT_EQ(r.body.find("Send Quick E-Mail To") != std::string::npos, v.uid != 0) << v.who;

    // The public record shows everything to everyone.
    r = b.Get("/user/dave");
    ASSERT_EQ(r.status, 200) << v.who;
    // dave's record has no privacy marks, so every viewer sees all of it.
    for (const auto& s : {"dave@example.org", "1 Main Street", "Suite 5", "555-0100", "555-0101", "555-0102"})
      EXPECT_THAT(r.body, HasSubstr(s)) << v.who << " " << s;
  }
}

TEST_F(UserdataTest, UnknownUserIs404AndOnlyWebAddressesBecomeLinks) {
  NewUser("mallory", [](ContactInfo& ci) {
    ci.URL = "javascript:alert(1)";
    ci.PhotoURL = "javascript:alert(2)";
  });
  Browser b = Visitor();
  Reply r = b.Get("/user/nobody-here");
  EXPECT_EQ(r.status, 404);
  EXPECT_THAT(r.body, HasSubstr("No such user"));

  r = b.Get("/user/mallory");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, Not(HasSubstr("href=\"javascript")));
  EXPECT_THAT(r.body, Not(HasSubstr("src=\"javascript")));
  // The bad address still appears as escaped text; it just never becomes an href or src. The photo
  // falls back to the site's default image.
  EXPECT_THAT(r.body, HasSubstr("javascript:alert(1)"));  // shown as text
  EXPECT_THAT(r.body, HasSubstr("src=\"" + GlobalConfig().site.default_user_photo + "\""));

  // The scheme check ignores case (HTTPS passes). "//" and "/\" are refused because they do not
  // stay local paths. A scheme with no host, other schemes, and a path holding a newline are also
  // refused.
  for (auto [url, ok] : std::vector<std::pair<std::string, bool>>{{"/img/store/3", true},
                                                                  {"http://x.example/", true},
                                                                  {"HTTPS://x.example/", true},
                                                                  {"//evil.example/", false},
                                                                  {"/\\evil.example", false},
                                                                  {"https://", false},
                                                                  {"data:text/html,x", false},
                                                                  {"/a\nb", false}})
    EXPECT_EQ(IsLinkableURL(url), ok) << url;
}

TEST_F(UserdataTest, QuickMailGoesToTheRecipientWithTheSendersAddress) {
  testing::SmtpServer server;
  email::SenderSettings s;
  s.smtp.host = "127.0.0.1";
  s.smtp.port = server.port();
  s.from_addr = "noreply@example.org";
  s.from_name = "Hexmoor E-Mail Service";
  s.host_name = "testhost";
  s.user_name = [this](std::int32_t uid) -> Result<std::string> {
    auto u = HxGetUser(ctx_, uid);
    if (!u) return std::unexpected(u.error());
    return (*u)->Username();
  };
  // The sender delivers to the in-process SMTP server, and user_name resolves a uid to its user
  // name.
  auto stop = email::StartMailSender(s);
  ASSERT_TRUE(stop);

  auto frank = NewUser("frank", [](ContactInfo&) {});
  auto gina = NewUser("gina", [](ContactInfo&) {});
  auto hal = NewUser("hal", [](ContactInfo& ci) { ci.Email.reset(); });

  Browser visitor = Visitor();
  visitor.Get("/");
  // A visitor is refused even with a valid token, so the login check does not depend on the token
  // check.
  Reply r = visitor.PostForm("/quick_email", "to_uid=" + std::to_string(gina->Uid()) + "&hxm_csrf=" + Token(visitor));
  EXPECT_TRUE(RefusedForVisitor(r));

  Browser b = LoggedIn(frank->Uid());
  const std::string tok = "&hxm_csrf=" + Token(b);
  // A logged-in user without the token gets 403 before any recipient lookup happens.
  EXPECT_EQ(b.PostForm("/quick_email", "to_uid=" + std::to_string(gina->Uid()) + "&subj=x&pb=y").status, 403);
  struct Bad {
    std::string to_uid;
    const char* message;
  } bad[] = {{"1", "Cannot send quick E-mail to anonymous user"},
             {std::to_string(hal->Uid()), "Cannot find email address"},
             {"abc", "invalid syntax"},
             {"99999", "No such user"}};
  for (const auto& c : bad) {
    r = b.PostForm("/quick_email", "to_uid=" + c.to_uid + "&subj=s&pb=b" + tok);
    EXPECT_EQ(r.status, 500) << c.to_uid;
    EXPECT_THAT(r.body, HasSubstr(c.message)) << c.to_uid;
  }

  // Form decoding turns "Lunch%3F" into "Lunch?" and "+" into a space. On success the reply
  // redirects to the recipient's profile.
  r = b.PostForm("/quick_email", "to_uid=" + std::to_string(gina->Uid()) + "&subj=Lunch%3F&pb=At+noon." + tok);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/user/gina");
  (*stop)();
  auto mails = server.Messages();
  ASSERT_EQ(mails.size(), 1u);
  // Only the recipient is in the envelope. The sender's name and address travel in the
  // X-Originally-From header.
  EXPECT_EQ(mails[0].rcpts, std::vector<std::string>{"gina@example.org"});
  EXPECT_THAT(mails[0].data, HasSubstr("X-Originally-From: frank <frank@example.org>"));
  EXPECT_THAT(mails[0].data, HasSubstr("Subject: Lunch?"));
  EXPECT_THAT(mails[0].data, HasSubstr("At noon."));
}

TEST_F(UserdataTest, HotlistMovesAndRemovesWithTheToken) {
  auto ivy = NewUser("ivy", [](ContactInfo&) {});
  const std::int32_t uid = ivy->Uid();
  // A new account starts with the anonymous user's list (conference 2).
  for (std::int32_t conf : {1, 3}) {
    // Adding conference 1 and then conference 3 to the starting list gives the order 2, 1, 3 that
    // the checks below rely on.
    auto r = HxAppendToHotlist(ctx_, uid, conf == 1 ? 1 : 2, conf);
    ASSERT_TRUE(r) << r.error().What();
  }
  const auto confs = [&] {
    std::vector<std::int32_t> out;
    auto list = HxGetConferenceHotlist(ctx_, uid);
    EXPECT_TRUE(list);
    for (const auto& h : *list) out.push_back(h.ConfId);
    return out;
  };
  Browser visitor = Visitor();
  EXPECT_TRUE(RefusedForVisitor(visitor.Get("/hotlist")));

  Browser b = LoggedIn(uid);
  const std::string tok = "&hxm_csrf=" + Token(b);
  Reply r = b.Get("/hotlist");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("[Administration]"));
  // m is the entry's index and n is the step. The first entry gets a move-down link (n=1) but no
  // move-up link, and the last entry (index 2) gets no move-down link. The & appears HTML-escaped.
  EXPECT_THAT(r.body, HasSubstr("/hotlist?m=0&amp;n=1&amp;hxm_csrf="));
  EXPECT_THAT(r.body, Not(HasSubstr("/hotlist?m=0&amp;n=-1")));
  EXPECT_THAT(r.body, Not(HasSubstr("/hotlist?m=2&amp;n=1")));

  EXPECT_EQ(b.Get("/hotlist?m=0&n=1").status, 403);
  EXPECT_EQ(b.Get("/hotlist?d=0").status, 403);
  // Positions outside the list change nothing.
  for (const char* q : {"m=0&n=-1", "m=2&n=1", "m=9&n=-1", "m=0&n=0", "d=3", "d=-1", "d=x"})
    EXPECT_EQ(b.Get(std::string("/hotlist?") + q + tok).status, 200) << q;
  EXPECT_EQ(confs(), (std::vector<std::int32_t>{2, 1, 3}));

  // Moving index 0 by +1 swaps the first two entries: [2,1,3] becomes [1,2,3]. Moving index 2 by
  // -1 turns [1,2,3] into [1,3,2].
  EXPECT_EQ(b.Get("/hotlist?m=0&n=1" + tok).status, 200);
  EXPECT_EQ(confs(), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(b.Get("/hotlist?m=2&n=-1" + tok).status, 200);
  EXPECT_EQ(confs(), (std::vector<std::int32_t>{1, 3, 2}));
  // Deleting index 0 removes conference 1 from [1,3,2], leaving [3,2], and its "[Administration]"
  // entry leaves the page.
  r = b.Get("/hotlist?d=0" + tok);
  EXPECT_EQ(confs(), (std::vector<std::int32_t>{3, 2}));
  EXPECT_THAT(r.body, Not(HasSubstr("[Administration]")));
}

// Makes a black 3-band image of the given size and encodes it as PNG. The buffer libvips allocates
// is copied into a string, then freed with g_free, and the image reference is dropped.
std::string TestPng(int w, int h) {
  EXPECT_EQ(VIPS_INIT("test"), 0);
  VipsImage* img = nullptr;
  EXPECT_EQ(vips_black(&img, w, h, "bands", 3, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_image_write_to_buffer(img, ".png", &buf, &len, nullptr), 0);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  g_object_unref(img);
  return out;
}

// The XyZ boundary must match the one named in the Content-Type that each caller sends. The
// pressed button is a field whose name and value are both the button name. A file part named
// thepic is added only when `file` is non-empty.
std::string Multipart(const std::string& button, const std::string& token, const std::string& file) {
  std::string body;
  const auto field = [&](const std::string& name, const std::string& value) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  field("hxm_csrf", token);
  field("tgt", "/somewhere?x=1");
  field(button, button);
  if (!file.empty())
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"thepic\"; filename=\"me.png\"\r\n"
            "Content-Type: image/png\r\n\r\n" + file + "\r\n";
  body += "--XyZ--\r\n";
  return body;
}

TEST_F(UserdataTest, PhotoUploadKeepsItsImageAndRemovalDeletesOnlyTheOwnersImage) {
  auto jo = NewUser("jo", [](ContactInfo&) {});
  auto kim = NewUser("kim", [](ContactInfo&) {});
  Browser b = LoggedIn(jo->Uid());
  const std::string tok = Token(b);
  const auto post = [&](const std::string& button, const std::string& file) {
    return b.Send("POST", "/profile_photo", Multipart(button, tok, file), "multipart/form-data; boundary=XyZ");
  };

  Reply r = b.Get("/profile_photo?tgt=/x");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Maximum file size: 2MB."));
  EXPECT_THAT(r.body, Not(HasSubstr("Log Out")));  // the frame leaves out the log-in line

  r = post("upload", TestPng(300, 200));
  EXPECT_EQ(r.status, 302);
  // The redirect carries the form's tgt on to /profile, URL-encoded: "/somewhere?x=1" becomes
  // "%2Fsomewhere%3Fx%3D1".
  EXPECT_EQ(r.Header("Location"), "/profile?tgt=%2Fsomewhere%3Fx%3D1");
  const std::string first = PhotoURL(jo->Uid());
  ASSERT_TRUE(first.starts_with("/img/store/")) << first;
  EXPECT_EQ(post("upload", TestPng(50, 50)).status, 302);
  EXPECT_EQ(PhotoURL(jo->Uid()), first);  // replaced in place
  // After two uploads jo owns exactly one stored image of type 1, so a new upload replaces the
  // stored image rather than adding another.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM imagestore WHERE typecode = 1 AND ownerid = " + std::to_string(jo->Uid())), 1);

  // A bad file shows the page again with the error.
  r = post("upload", "not an image at all");
  EXPECT_EQ(r.status, 200);
  // A file that is not an image re-renders the form with a 200 and an error box, and leaves the
  // existing photo in place.
  EXPECT_THAT(r.body, HasSubstr("bg-red-50"));
  EXPECT_EQ(PhotoURL(jo->Uid()), first);

  // kim's URL pointing at jo's image: removing clears kim's URL only.
  {
    auto ci = (*HxGetContactInfoForUser(ctx_, kim->Uid()))->Clone();
    ci->PhotoURL = first;
    ASSERT_TRUE(ci->Save(ctx_, kim->Uid(), "127.0.0.1"));
  }
  Browser kb = LoggedIn(kim->Uid());
  r = kb.Send("POST", "/profile_photo", Multipart("remove", Token(kb), ""), "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(r.status, 302);
  // The image deletion runs on the worker pool, so the test waits for the pool to go idle before
  // checking the store.
  ASSERT_TRUE(pool_->WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(PhotoURL(kim->Uid()), "");
  // kim's removal cleared kim's URL but left jo's image, because the stored image belongs to jo.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM imagestore WHERE ownerid = " + std::to_string(jo->Uid())), 1);

  // jo's own removal deletes the image.
  EXPECT_EQ(post("remove", "").status, 302);
  ASSERT_TRUE(pool_->WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(PhotoURL(jo->Uid()), "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM imagestore WHERE ownerid = " + std::to_string(jo->Uid())), 0);

  // A URL that is not a stored image is only cleared.
  {
    auto ci = (*HxGetContactInfoForUser(ctx_, jo->Uid()))->Clone();
    // An outside address has no stored image behind it, so removing it only clears the field.
    ci->PhotoURL = "https://pics.example.org/jo.png";
    ASSERT_TRUE(ci->Save(ctx_, jo->Uid(), "127.0.0.1"));
  }
  EXPECT_EQ(post("remove", "").status, 302);
  EXPECT_EQ(PhotoURL(jo->Uid()), "");
  EXPECT_EQ(post("cancel", "").status, 302);
  // An unknown button name is answered with 500, while cancel just redirects.
  EXPECT_EQ(post("bogus", "").status, 500);

  // Without a token nothing happens.
  r = b.Send("POST", "/profile_photo", Multipart("upload", "", TestPng(10, 10)), "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(r.status, 403);
}

TEST_F(UserdataTest, PhotoUploadRefusedWhenTheUserMayNotHaveOne) {
  auto lee = NewUser("lee", [](ContactInfo&) {});
  auto flags = lee->Flags(ctx_);
  ASSERT_TRUE(flags);
  // With this flag set, both the form and the upload answer 403, and no photo URL is written.
  flags->Set(kUserFlagNoPhoto, true);
  ASSERT_TRUE(lee->SaveFlags(ctx_, *flags));
  Browser b = LoggedIn(lee->Uid());
  EXPECT_EQ(b.Get("/profile_photo").status, 403);
  Reply r = b.Send("POST", "/profile_photo", Multipart("upload", Token(b), TestPng(10, 10)),
                   "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(PhotoURL(lee->Uid()), "");
  EXPECT_TRUE(RefusedForVisitor(Visitor().Get("/profile_photo")));
}

}  // namespace
}  // namespace hx
