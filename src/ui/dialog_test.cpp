// Dialogs: loading, the validation of every field type, reading a submitted
// form, rendering, and the anti-forgery field.
#include "ui/dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "email/address.h"
#include "platform/builtin.h"
#include "routes.h"
#include "testing/support.h"
#include "testing/web_support.h"
#include "ui/hxcontext.h"
#include "ui/render_wrap.h"

namespace hx::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every field built here is named "f" and captioned "Cap", so the expected messages below quote
// "Cap", or "f" where a message uses the field name. MaxLength defaults to 0, and for the
// length-checked types that lets no character through.
DialogItem Item(std::string type, int maxlength = 0, bool required = false, std::string param = "") {
  DialogItem f;
  f.Type = std::move(type);
  f.Name = "f";
  f.Caption = "Cap";
  f.MaxLength = maxlength;
  f.Required = required;
  f.Param = std::move(param);
  return f;
}

// The error text of validating `f` with `value`, or "" when it passes.
std::string Check(DialogItem f, std::string value) {
  // Validation goes through Dialog::Validate rather than DialogItem::Validate, so the rule that
  // skips empty values of optional fields applies. Success is mapped to "" so that it compares
  // like any message.
  f.Value = std::move(value);
  Dialog d;
  d.Fields.push_back(f);
  auto r = d.Validate();
  return r ? "" : r.error().What();
}

// One row of the validation table. `what` labels a failing row in the test output.
struct Case {
  const char* what;
  DialogItem field;
  std::string value;
  std::string want;  // "" = valid
};

// Length is counted in characters: "héllo" is six bytes but five characters and passes MaxLength
// 5, while "héllo!" has six characters and fails. For "100" in a 1-50 integer field, the length
// error (three characters against two) is reported rather than the range error. A countrylist
// value of "XX" counts as unset, so it fails only when the field is required. A rolelist value of
// 12345 fails because no role was stored in AuxData.
TEST(DialogFields, ValidationTable) {
  testing::SetUpWebLayer();
  const std::vector<Case> cases = {
      {"text ok", Item("text", 5), "héllo", ""},
      {"text too long in characters", Item("text", 5), "héllo!", "value of field \"Cap\" can be no longer than 5 characters"},
      {"text required empty", Item("text", 5, true), "", "value of field \"Cap\" is required"},
      {"text optional empty", Item("text", 5), "", ""},
      {"text without maxlength takes nothing", Item("text"), "a", "value of field \"Cap\" can be no longer than 0 characters"},
      {"password too long", Item("password", 3), "abcd", "value of field \"Cap\" can be no longer than 3 characters"},
      {"password required", Item("password", 3, true), "", "value of field \"Cap\" is required"},
      {"id ok", Item("hxm_id", 64), "blue_heron", ""},
      {"id bad", Item("hxm_id", 64), "no spaces", "value of field \"Cap\" is not a valid identifier"},
      {"id required", Item("hxm_id", 64, true), "", "value of field \"Cap\" is required"},
      {"id too long", Item("hxm_id", 3), "abcd", "value of field \"Cap\" can be no longer than 3 characters"},
      {"email ok", Item("email", 255), "Ann Lee <ann@example.org>", ""},
      {"email bare ok", Item("email", 255), "ann@example.org", ""},
      {"email required", Item("email", 255, true), "", "value of field \"Cap\" is required"},
      {"email too long", Item("email", 5), "a@b.org", "value of field \"Cap\" can be no longer than 5 characters"},
      {"ip v4", Item("ipaddress", 39), "192.168.1.2", ""},
      {"ip v6", Item("ipaddress", 39), "2001:db8::1", ""},
      {"ip bad", Item("ipaddress", 39), "300.1.1.1", "value of field \"Cap\" is not a valid IP address"},
      {"ip slash without mask", Item("ipaddress", 39), "/24", "value of field \"Cap\" is not a valid IP address"},
      {"mask slash", Item("ipaddress", 39, false, "mask"), "/24", ""},
      {"mask address", Item("ipaddress", 39, false, "mask"), "255.255.255.0", ""},
      {"mask bare number", Item("ipaddress", 39, false, "mask"), "24", "value of field \"Cap\" is not a valid IP address"},
      {"mask slash letters", Item("ipaddress", 39, false, "mask"), "/2x", "value of field \"Cap\" is not a valid IP address"},
      {"ip required", Item("ipaddress", 39, true), "", "value of field \"Cap\" is required"},
      {"ip too long", Item("ipaddress", 39), std::string(40, '1'), "value of field \"Cap\" can be no longer than 39 characters"},
      {"int ok", Item("integer", 2, false, "1-50"), "50", ""},
      {"int required", Item("integer", 2, true, "1-50"), "", "value of field \"Cap\" is required"},
      {"int not a number", Item("integer", 3, false, "1-50"), "12a", "value of field \"Cap\" is not a valid integer"},
      {"int low", Item("integer", 2, false, "1-50"), "0", "value of field \"Cap\" cannot be less than 1"},
      {"int high", Item("integer", 2, false, "1-50"), "51", "value of field \"Cap\" cannot be greater than 50"},
      {"int too long", Item("integer", 2, false, "1-50"), "100", "value of field \"Cap\" can be no longer than 2 characters"},
      {"int without range", Item("integer", 5), "-42", ""},
      {"country required unset", Item("countrylist", 0, true), "XX", "country field \"Cap\" not set"},
      {"country optional unset", Item("countrylist"), "XX", ""},
      {"country set", Item("countrylist", 0, true), "DE", ""},
      {"checkbox", Item("checkbox"), "Y", ""},
      {"dropdown", Item("dropdown"), "anything", ""},
      {"localelist", Item("localelist", 0, true), "en-US", ""},
      {"tzlist", Item("tzlist", 0, true), "UTC", ""},
      {"hidden", Item("hidden"), "x", ""},
      {"userphoto", Item("userphoto"), "/img/1", ""},
      {"unknown type", Item("slider"), "1", "don't know how to validate field f of type slider"},
      {"rolelist without role", Item("rolelist", 0, true, "Global.UserLevels"), "12345",
       "invalid role level 12345 found in field \"Cap\""},
  };
  // Each row is validated on its own copy of the field, and its label is printed when the message
  // differs.
  for (const auto& c : cases) EXPECT_EQ(Check(c.field, c.value), c.want) << c.what;
}

// The email type reports the address parser's own message unchanged, so the expected text is taken
// from email::ParseAddress instead of being written out here.
TEST(DialogFields, EmailErrorIsTheParsersOwn) {
  const std::string got = Check(Item("email", 255), "not an address");
  ASSERT_FALSE(got.empty());
  auto parsed = email::ParseAddress("not an address");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(got, parsed.error().What());
}

// A rolelist field passes once SetLevel has stored the level of a role from its list (here the
// first role of "Global.UserLevels"), and GetLevel reads the same level back.
TEST(DialogFields, RoleListValidatesTheRoleFoundAtLoad) {
  testing::SetUpWebLayer();
  const RoleList* rl = ::hx::HxRoleList("Global.UserLevels");
  ASSERT_NE(rl, nullptr);
  ASSERT_FALSE(rl->Roles().empty());
  DialogItem f = Item("rolelist", 0, true, "Global.UserLevels");
  f.SetLevel(rl->Roles().front()->Level());
  Dialog d;
  d.Fields.push_back(f);
  EXPECT_TRUE(d.Validate());
  EXPECT_EQ(d.Fields[0].GetLevel(), rl->Roles().front()->Level());
}

TEST(DialogFields, DateValidation) {
  // Value and AuxData are set independently, so each check can pair a text with any parsed
  // numbers. The "year:-100" param matches the one the profile dialog's date field carries.
  auto date = [](std::string value, DialogAux aux, bool required = false) {
    DialogItem f = Item("date", 0, required, "year:-100");
    f.Value = std::move(value);
    f.AuxData = aux;
    Dialog d;
    d.Fields.push_back(f);
    auto r = d.Validate();
    return r ? std::string() : r.error().What();
  };
  // 2024 is a leap year, so 29 February is accepted.
  EXPECT_EQ(date("20240229", DateNumbers{2, 29, 2024}), "");
  EXPECT_EQ(date("", DateNumbers{-1, -1, -1}, true), "date value Cap not set");
  EXPECT_EQ(date("", DateNumbers{-1, -1, -1}, false), "");
  // A value starting with "!" holds an error from reading the form, and the text after the "!" is
  // reported as the reason.
  EXPECT_EQ(date("!year not set f", DateNumbers{3, 4, -1}, true), "date value Cap erroneous: year not set f");
  // Without the three numbers in AuxData, a non-empty value cannot be checked.
  EXPECT_EQ(date("20240101", std::monostate{}), "date value Cap not set properly");
  EXPECT_EQ(date("20241301", DateNumbers{13, 1, 2024}), "date value Cap malformed");
  EXPECT_EQ(date("20240132", DateNumbers{1, 32, 2024}), "date value Cap malformed");
  // The day is checked against the month, leap years included.
  EXPECT_EQ(date("20230229", DateNumbers{2, 29, 2023}), "date value Cap malformed");
  EXPECT_EQ(date("20240431", DateNumbers{4, 31, 2024}), "date value Cap malformed");
  // The text must equal the YYYYMMDD form of the numbers: {1, 1, 2024} gives "20240101", so
  // "20240102" is rejected and both forms are quoted.
  EXPECT_EQ(date("20240102", DateNumbers{1, 1, 2024}), "date value Cap should be 20240101 but is 20240102");
}

TEST(DialogFields, Operations) {
  DialogItem cb = Item("checkbox");
  // A checked checkbox stores "Y", and unchecking clears the value, so ValPtr then yields nothing.
  cb.SetChecked(true);
  EXPECT_TRUE(cb.IsChecked());
  EXPECT_EQ(cb.Value, "Y");
  cb.SetChecked(false);
  EXPECT_FALSE(cb.IsChecked());
  EXPECT_FALSE(cb.ValPtr());
  cb.SetVal("x");
  EXPECT_EQ(cb.ValPtr().value_or(""), "x");
  cb.SetVal(std::nullopt);
  EXPECT_TRUE(cb.IsEmpty());

  DialogItem n = Item("integer", 0, false, "5-100");
  // SetInt writes decimal text, which ValueInt parses back. An integer field's "5-100" param gives
  // the range 5..100.
  n.SetInt(42);
  EXPECT_EQ(n.Value, "42");
  EXPECT_EQ(n.ValueInt().value(), 42);
  EXPECT_EQ(n.ValueRange().Low, 5);
  EXPECT_EQ(n.ValueRange().High, 100);
  n.Value = "x";
  EXPECT_FALSE(n.ValueInt());
  // An integer field holds no role, so GetLevel falls back to 0.
  EXPECT_EQ(n.GetLevel(), 0);
  // ValueRange reports -1 bounds both for an integer field without a param and for a non-integer
  // field that has one.
  EXPECT_EQ(Item("integer").ValueRange().Low, -1);
  EXPECT_EQ(Item("text", 0, false, "1-2").ValueRange().High, -1);

  DialogItem d = Item("date");
  EXPECT_FALSE(d.AsDate());
  EXPECT_EQ(d.DateValues(), (DateNumbers{-1, -1, -1}));
  // The numbers are month, day, year. SetDate on the resulting time point writes "19990704" and
  // the same three numbers.
  d.AuxData = DateNumbers{7, 4, 1999};
  auto when = d.AsDate();
  ASSERT_TRUE(when);
  DialogItem back = Item("date");
  back.SetDate(when);
  EXPECT_EQ(back.Value, "19990704");
  EXPECT_EQ(back.DateValues(), (DateNumbers{7, 4, 1999}));
  // Clearing the date empties the text and resets all three numbers to -1.
  back.SetDate(std::nullopt);
  EXPECT_EQ(back.Value, "");
  EXPECT_EQ(back.DateValues(), (DateNumbers{-1, -1, -1}));
  // 30 February does not exist, so AsDate yields nothing.
  d.AuxData = DateNumbers{2, 30, 2024};
  EXPECT_FALSE(d.AsDate());
}

TEST(DialogLoad, EveryBuiltInDialogLoads) {
  testing::SetUpWebLayer();
  // Expects exactly 12 built-in dialog files. Each path loses its "ui/dialogs/" prefix and its
  // five-character extension to give the name HxLoadDialog takes.
  const auto files = builtin::List("ui/dialogs/");
  EXPECT_EQ(files.size(), 12u);
  for (auto path : files) {
    std::string name(path.substr(std::string_view("ui/dialogs/").size()));
    name.resize(name.size() - 5);
    auto d = HxLoadDialog(name);
    ASSERT_TRUE(d) << name << ": " << d.error().What();
    EXPECT_FALSE(d->Name.empty()) << name;
    EXPECT_FALSE(d->Fields.empty()) << name;
  }
  auto verify = HxLoadDialog("verify_email");
  ASSERT_TRUE(verify);
  // The name a dialog loads under can differ from the Name its document declares: "verify_email"
  // declares "verify".
  EXPECT_EQ(verify->Name, "verify");
  EXPECT_EQ(verify->Field("num")->Size, 7);
  EXPECT_EQ(verify->Field("num")->MaxLength, 7);
  EXPECT_EQ(verify->Field("ok")->Param, "blue");
  auto ipban = HxLoadDialog("ipban");
  ASSERT_TRUE(ipban);
  EXPECT_EQ(ipban->Field("address")->Size, 15);
  EXPECT_EQ(ipban->Field("address")->MaxLength, 39);
  EXPECT_EQ(ipban->MenuSelector, "nochange");
  auto profile = HxLoadDialog("profile");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->Field("dob")->Param, "year:-100");
  EXPECT_FALSE(HxLoadDialog("no_such_dialog"));
}

TEST(DialogLoad, DuplicateNamesKeepTheLaterField) {
  // Both fields named "header2" stay in Fields in document order, but Field() returns the later
  // one.
  auto d = HxLoadDialog("globalprops");
  ASSERT_TRUE(d);
  int headers = 0;
  for (const auto& f : d->Fields) headers += f.Name == "header2";
  EXPECT_EQ(headers, 2);
  EXPECT_EQ(d->Field("header2")->Caption, "Conferencing Properties");
}

TEST(DialogLoad, FormatErrors) {
  auto d = Dialog::Parse("name: x\nfields:\n  - name: pick\n    type: dropdown\n");
  ASSERT_FALSE(d);
  // A dropdown without choices is refused at parse time, and the message names both the field and
  // the dialog.
  EXPECT_EQ(d.error().What(), "dropdown field pick in dialog x has no choices");
  EXPECT_FALSE(Dialog::Parse("name: [unclosed"));
  auto wide = Dialog::Parse("name: x\nfields:\n  - {name: n, type: integer, param: \"-5-12345\"}\n");
  ASSERT_TRUE(wide) << wide.error().What();
  // An integer field given no size gets one from its range at load: "-5-12345" yields 5, the width
  // of 12345.
  EXPECT_EQ(wide->Field("n")->Size, 5);
}

TEST(DialogLoad, Substitutions) {
  auto d = HxLoadDialog("admin_user");
  ASSERT_TRUE(d);
  // One user name fills the subtitle, the action and the photo field's Param.
  d->SubstituteUserName("ann");
  EXPECT_EQ(d->Subtitle, "User: ann");
  EXPECT_EQ(d->Action, "/sysadmin/users/ann");
  EXPECT_EQ(d->Field("photo")->Param, "/sysadmin/users/ann/photo");
  auto c = HxLoadDialog("edit_conference");
  ASSERT_TRUE(c);
  c->SubstituteCommunity("Pond Life", "pond");
  // The community alias and the conference alias both go into the action path, while the
  // conference name becomes the subtitle.
  c->SubstituteConference("Herons", "herons");
  EXPECT_EQ(c->Action, "/comm/pond/conf/herons/edit");
  EXPECT_EQ(c->Subtitle, "Herons");
}

TEST(DialogLoad, ExternalDirectoryComesFirst) {
  testing::SetUpWebLayer();
  hx::testing::Sandbox box;
  box.Write("login.yaml", "name: mylogin\nformName: f\ntitle: Mine\naction: /login\nfields: []\n");
  HxConfig cfg = GlobalConfig();
  const HxConfig saved = cfg;
  // setupDialogs must run again after the configuration changes before HxLoadDialog sees the new
  // directory. The same applies when the saved configuration is restored at the end.
  cfg.resources.dialog_template_dir = box.path().string();
  SetGlobalConfigForTesting(cfg, CommandLine(), GlobalComputedConfig());
  ASSERT_TRUE(setupDialogs());
  auto mine = HxLoadDialog("login");
  ASSERT_TRUE(mine);
  // A file in the external directory overrides the built-in dialog of the same name, while other
  // names still fall through to the built-in set.
  EXPECT_EQ(mine->Name, "mylogin");
  auto builtin_one = HxLoadDialog("join");
  ASSERT_TRUE(builtin_one);
  EXPECT_EQ(builtin_one->Name, "join");
  // A name that climbs out of the directory is refused.
  EXPECT_FALSE(HxLoadDialog("../etc/passwd"));
  SetGlobalConfigForTesting(saved, CommandLine(), GlobalComputedConfig());
  ASSERT_TRUE(setupDialogs());
  EXPECT_EQ(HxLoadDialog("login")->Name, "login");
}

// ---- through the page layer --------------------------------------------------

class DialogPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh session store and route table. Dialog pages are added to the standard
    // chain, so they get sessions, contexts and the error handler.
    testing::SetUpWebLayer();
    store_ = std::make_unique<HxSessionStore>(std::chrono::hours(3));
    auto t = setupRoutesWith(store_.get(), std::make_shared<RateLimiter>(RateLimiter::Options{1000.0, 0, std::chrono::minutes(3)}));
    ASSERT_TRUE(t) << t.error().What();
    table_ = std::move(*t);
    const auto& chain = table_.chains.standard;
    table_.router->Get("/dlg/:name", HxWrap([](HxContext& c) {
                         auto d = HxLoadDialog(c.URLParam("name"));
                         if (!d) return PageResult::Err(d.error());
                         // Forces a dropdown value that matches no choice, so the render test can
                         // check that the default choice is shown selected.
                         if (auto* f = d->Field("hidemode")) f->Value = "bogus";
                         if (c.HasParameter("err")) return d->RenderError(c, c.Parameter("err"));
                         if (c.HasParameter("info")) return d->RenderInfo(c, c.Parameter("info"));
                         return d->Render(c);
                       }), chain);
    // A page that answers with what it read from the form.
    table_.router->Add({"POST"}, "/dlg/:name", HxWrap([](HxContext& c) {
                         // Mirrors the POST flow a real page follows: load a fresh dialog, read
                         // the form (which fails without the token), then report the button, the
                         // validity and every value, one per line.
                         auto d = HxLoadDialog(c.URLParam("name"));
                         if (!d) return PageResult::Err(d.error());
                         if (auto r = d->LoadFromForm(c); !r) return PageResult::Err(r.error());
                         std::string out = "button=" + d->WhichButton(c) + "\n";
                         auto v = d->Validate();
                         out += "valid=" + (v ? std::string("yes") : v.error().What()) + "\n";
                         for (const auto& [k, val] : d->Values()) out += k + "=" + val + "\n";
                         return PageResult::String(out);
                       }), chain);
    // A dialog of our own whose only field is a required date.
    Dialog date;
    DialogItem f = Item("date", 0, true, "year:-100");
    f.Name = "dob";
    f.Caption = "Date of Birth";
    date.Fields.push_back(f);
    // Each request parses a minimal dialog and copies in the captured date field, so the captured
    // dialog is never modified.
    table_.router->Add({"POST"}, "/date", HxWrap([date](HxContext& c) mutable {
                         auto d = Dialog::Parse("name: d\n");
                         d->Fields = date.Fields;
                         if (auto x = d->LoadFromForm(c); !x) return PageResult::Err(x.error());
                         auto v = d->Validate();
                         return PageResult::String(d->Fields[0].Value + "|" + (v ? "" : v.error().What()));
                       }), chain);
    // The router's root handler, which each Browser sends its requests through.
    root_ = table_.router->Root();
  }

  // GETs a dialog page and returns the browser with its session and token.
  std::pair<testing::Reply, std::string> Open(testing::Browser& b, const std::string& target) {
    testing::Reply r = b.Get(target);
    const std::string marker = "name=\"hxm_csrf\" value=\"";
    auto p = r.body.find(marker);
    // The token is read as the 64 characters after the hidden field's value attribute, or "" when
    // the page has no such field.
    std::string token = p == std::string::npos ? "" : r.body.substr(p + marker.size(), 64);
    return {r, token};
  }

  std::unique_ptr<HxSessionStore> store_;
  RouteTable table_;
  http::Handler root_;
};

TEST_F(DialogPageTest, RendersFieldsButtonsAndToken) {
  testing::Browser b(root_);
  auto [r, token] = Open(b, "/dlg/commprofile");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(token.size(), 64u);
  // The dialog is rendered without SetCommunity, so the action still shows "[CID]" as written in
  // the dialog.
  EXPECT_EQ(testing::TitleOf(r.body).substr(0, 23), "Edit Community Profile:");
  EXPECT_THAT(r.body, HasSubstr("<form name=\"comprofform\" method=\"POST\" action=\"/comm/[CID]/admin/profile\""));
  EXPECT_THAT(r.body, HasSubstr("Required fields are marked with a"));
  // An unknown dropdown value is shown with the default choice selected.
  EXPECT_THAT(r.body, HasSubstr("<option value=\"NONE\" selected>Show in both directory and search</option>"));
  EXPECT_THAT(r.body, HasSubstr("name=\"update\""));
  EXPECT_THAT(r.body, HasSubstr("(click to change)"));
  EXPECT_THAT(r.body, HasSubstr("(unknown)"));
  EXPECT_THAT(r.body, Not(HasSubstr("BARF")));

  testing::Reply err = Open(b, "/dlg/login?err=no%20such%20user").first;
  // The err parameter "no such user" is shown capitalised with a full stop, and the log-in links
  // are hidden on that page.
  EXPECT_THAT(err.body, HasSubstr("No such user."));
  EXPECT_THAT(err.body, Not(HasSubstr("Log In</a>")));  // log-in links hidden
  testing::Reply info = Open(b, "/dlg/login?info=sent").first;
  EXPECT_THAT(info.body, HasSubstr("Sent."));
  EXPECT_THAT(info.body, HasSubstr("Forgot your password?  Enter your user name and click the <b>Reminder</b>"));
  testing::Reply verify = Open(b, "/dlg/verify_email").first;
  // The verify dialog's integer range is shown beside the field.
  EXPECT_THAT(verify.body, HasSubstr("(1000000-9999999)"));
}

TEST_F(DialogPageTest, ReadsTheFormAndTheButton) {
  testing::Browser b(root_);
  // The GET gives the browser its session and token, which the POSTs below send back.
  auto [r, token] = Open(b, "/dlg/newaccount");
  ASSERT_EQ(r.status, 200);
  // "cancel" pressed although "create" comes first in the dialog.
  testing::Reply got = b.PostForm("/dlg/newaccount", "hxm_csrf=" + token +
                                                         "&first=Ann&last=Lee&user=ann&pass1=pw&pass2=pw&loc=Here"
                                                         "&reg=There&pcode=1&country=DE&email=ann%40example.org"
                                                         "&dob_month=3&dob_day=4&dob_year=1990&cancel=Cancel");
  ASSERT_EQ(got.status, 200) << got.body;
  // WhichButton goes by the button name that was submitted, not by the order of buttons in the
  // dialog.
  EXPECT_THAT(got.body, HasSubstr("button=cancel\n"));
  EXPECT_THAT(got.body, HasSubstr("valid=yes\n"));
  // The three dob_ parts are combined into one YYYYMMDD value: month 3, day 4, year 1990 give
  // "19900304". The %40 in the email is decoded to "@".
  EXPECT_THAT(got.body, HasSubstr("dob=19900304\n"));
  EXPECT_THAT(got.body, HasSubstr("email=ann@example.org\n"));

  // A required date with year "---".
  testing::Reply bad = b.PostForm("/dlg/newaccount", "hxm_csrf=" + token + "&dob_month=3&dob_day=4&dob_year=-1&create=1");
  EXPECT_THAT(bad.body, HasSubstr("button=create\n"));
  // Validation stops at the first failing field in dialog order, which here is the empty required
  // first name.
  EXPECT_THAT(bad.body, HasSubstr("valid=value of field \"First Name\" is required\n"));

  testing::Reply none = b.PostForm("/dlg/verify_email", "hxm_csrf=" + token + "&num=12");
  // With no button in the form, WhichButton returns "". The 12 is reported as below the 1000000
  // minimum.
  EXPECT_THAT(none.body, HasSubstr("button=\n"));
  EXPECT_THAT(none.body, HasSubstr("valid=value of field \"Confirmation Number\" cannot be less than 1000000\n"));
}

TEST_F(DialogPageTest, RequiredDateWithoutYear) {
  testing::Browser b(root_);
  auto [r, token] = Open(b, "/dlg/newaccount");
  ASSERT_EQ(r.status, 200);
  // The same browser posts to /date, which was never fetched, so the session token from the
  // newaccount page is accepted there.
  testing::Browser& same = b;
  testing::Reply got = same.PostForm("/date", "hxm_csrf=" + token + "&dob_month=3&dob_day=4&dob_year=-1");
  // A year of -1 is stored as "!year not set dob", and Validate reports the text after the "!".
  EXPECT_EQ(got.body, "!year not set dob|date value Date of Birth erroneous: year not set dob");
  // A non-numeric month carries the integer parser's message ("strconv.Atoi: parsing ...") from
  // the context's ParseInt into the stored value.
  got = same.PostForm("/date", "hxm_csrf=" + token + "&dob_month=x&dob_day=4&dob_year=2000");
  EXPECT_EQ(got.body,
            "!undefined month dob: strconv.Atoi: parsing \"x\": invalid syntax|date value Date of Birth erroneous: "
            "undefined month dob: strconv.Atoi: parsing \"x\": invalid syntax");
}

TEST_F(DialogPageTest, FormWithoutTheTokenIsRefused) {
  testing::Browser b(root_);
  auto [r, token] = Open(b, "/dlg/login");
  ASSERT_EQ(r.status, 200);
  // Both a missing token and a wrong 64-character token are answered with 403 before the page can
  // read any field.
  EXPECT_EQ(b.PostForm("/dlg/login", "user=ann&login=1").status, 403);
  EXPECT_EQ(b.PostForm("/dlg/login", "hxm_csrf=" + std::string(64, 'a') + "&user=ann&login=1").status, 403);
  testing::Reply ok = b.PostForm("/dlg/login", "hxm_csrf=" + token + "&user=ann&login=1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_THAT(ok.body, HasSubstr("user=ann\n"));
}

}  // namespace
}  // namespace hx::ui
