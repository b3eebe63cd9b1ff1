/*
 * Handles the account pages: log-in and log-out, new accounts behind a user agreement, e-mail
 * confirmation and password recovery, and registers their routes. Each handler takes an HxContext,
 * loads a dialog or framed page and returns a PageResult that renders, redirects or fails. Every
 * redirect goes to a literal page or to a target passed through LocalTarget, most through
 * DetermineTarget, which falls back to the session's last good page and steers away from the
 * account pages. Log-in and account creation renew the session id before installing the user with
 * BecomeUser; a failed renewal is only logged.
 */
#include "login.h"

#include <cstdint>

#include "config/config.h"
#include "database/contactinfo.h"
#include "database/user.h"
#include "email/message.h"
#include "errors.h"
#include "logging.h"
#include "platform/http/form.h"
#include "ui/accounts.h"
#include "ui/dialog.h"
#include "ui/hxcontext.h"
#include "ui/middleware.h"
#include "ui/resources.h"
#include "util/random.h"

namespace hx {

using ui::Dialog;
using ui::HxContext;
using ui::PageResult;

namespace {

// Session key whose string value DetermineTarget uses when the request names no target.
constexpr std::string_view kLastKnownGood = "lastKnownGood";

// The target of a page: the request's "tgt" (or the dialog's), else the last
// good page of the session, else "/"; only a local path is followed.
bool IsAnon(HxContext& ctx) {
  // No user or an anonymous user both count as anonymous.
  auto u = ctx.CurrentUser();
  return !u || u->anon;
}

// The storage record of the current user.
Result<UserPtr> CurrentRecord(HxContext& ctx) { return HxGetUser(ctx.Ctx(), ctx.CurrentUserId()); }

// An account has a password when its stored hash is non-empty.
bool HasPassword(const User& u) { return !u.Data().Passhash.empty(); }

// Where a confirmed user goes on: the profile when the account has no
// password yet, else the target.
std::string NextAfterVerify(const User& u, const std::string& target) {
  // With no password the user goes to /profile, with the target carried in its tgt parameter.
  return HasPassword(u) ? target : WithTarget("/profile", target);
}

// Makes the storage user the session's user.
Result<void> BecomeUser(HxContext& ctx, std::int32_t uid) {
  // Loads the web-layer user for uid and installs it in the context; the session's user changes
  // only on success.
  auto web = ui::Accounts().GetUser(ctx.Ctx(), uid);
  if (!web) return std::unexpected(web.error());
  ctx.ReplaceUser(*web);
  return {};
}

// Builds one templated message to a single recipient, records the sender uid and IP, adds the
// variables in order and hands it to email::Send.
void SendMail(std::int32_t from_uid, std::string_view ip, const std::string& to, const std::string& tmpl,
              std::initializer_list<std::pair<const char*, tmpl::Value>> vars) {
  auto msg = email::HxNewEmailMessage(from_uid, std::string(ip));
  msg->AddTo(to, "");
  msg->SetTemplate(tmpl);
  for (const auto& [k, v] : vars) msg->AddVariable(k, v);
  email::Send(std::move(msg));
}

void SetTarget(Dialog& d, const std::string& target) {
  // A dialog without a tgt field is left unchanged.
  if (auto* f = d.Field("tgt")) f->Value = target;
}

std::string FieldValue(const Dialog& d, std::string_view name) {
  // A missing field reads as empty.
  const auto* f = d.Field(name);
  return f ? f->Value : std::string();
}

std::optional<std::string> Opt(const Dialog& d, std::string_view name) {
  std::string v = FieldValue(d, name);
  // Empty form values become absent optional fields rather than empty strings.
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Keeps a target only if it is a path on this site: it must start with one slash, not "//" or
// "/\", and contain no control character, DEL or backslash anywhere. Anything else, empty
// included, gives "/". Example: "//example.com/x" gives "/", while "/forum?id=3" is kept as it is.
std::string LocalTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return "/";
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return "/";
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\') return "/";
  }
  return std::string(target);
}

// The account pages themselves are never a target: going back to one of
// them once logged in would redirect in a circle (the log-in page sends a
// logged-in user to the target) or fail (account creation while logged in).
namespace {
bool IsAccountPage(std::string_view t) {
  // Query and fragment are cut off first, so "/login?tgt=/a" matches "/login"; matching is exact,
  // so "/login2" is not an account page.
  const std::string_view path = t.substr(0, t.find_first_of("?#"));
  static constexpr std::string_view kPages[] = {"/login", "/logout", "/newacct", "/newacct2", "/verify"};
  for (std::string_view p : kPages)
    if (path == p) return true;
  return path.starts_with("/passrecovery/");
}
}  // namespace

std::string DetermineTarget(HxContext& ctx, std::string_view tgt) {
  std::string t(tgt);
  if (t.empty()) t = ctx.GetSessionString(kLastKnownGood).value_or("");
  t = LocalTarget(t);
  return IsAccountPage(t) ? std::string("/") : t;
}

// The target is percent-encoded so it survives as a single query value.
std::string WithTarget(std::string_view page, const std::string& target) {
  return fmt::format("{}?tgt={}", page, http::PercentEncode(target));
}

Result<void> sendEmailConfirmationEmail(const User& user, const ContactInfo* contact, std::string_view remote_ip) {
  // Nothing is sent when there is no contact or its e-mail is missing or empty.
  if (!contact || !contact->Email || contact->Email->empty()) return Fail("cannot find email address");
  SendMail(user.Uid(), remote_ip, *contact->Email, "email_confirm",
           {{"username", tmpl::Value(user.Username())}, {"confnum", tmpl::Value(user.EmailConfNum())}});
  return {};
}

// ---- log-in and log-out -------------------------------------------------------

PageResult LoginForm(HxContext& ctx) {
  // A logged-in visitor goes straight to the target instead of seeing the form.
  const std::string target = DetermineTarget(ctx, ctx.Parameter("tgt"));
  if (!IsAnon(ctx)) return PageResult::Redirect(target);
  auto d = ui::HxLoadDialog("login");
  if (!d) return PageResult::Err(d.error());
  SetTarget(*d, target);
  return d->Render(ctx);
}

PageResult Login(HxContext& ctx) {
  auto d = ui::HxLoadDialog("login");
  if (!d) return PageResult::Err(d.error());
  if (auto r = d->LoadFromForm(ctx); !r) return PageResult::Err(r.error());
  // The target comes from the posted tgt field and is written back, so a re-rendered form keeps
  // it.
  const std::string target = DetermineTarget(ctx, FieldValue(*d, "tgt"));
  SetTarget(*d, target);
  if (!IsAnon(ctx)) return PageResult::Redirect(target);

  const std::string action = d->WhichButton(ctx);
  if (action == "cancel") return PageResult::Redirect(target);
  const std::string name = FieldValue(*d, "user");
  // Both the reminder and the log-in need a user name.
  if (name.empty()) return d->RenderError(ctx, "User name not specified.");

  if (action == "remind") {
    auto user = HxGetUserByName(ctx.Ctx(), name);
    if (!user) return d->RenderError(ctx, user.error().What());
    std::shared_ptr<ContactInfo> contact;
    if (auto c = (*user)->ContactInfo(ctx.Ctx()); c) contact = *c;
    if (!contact || !contact->Email || contact->Email->empty())
      return d->RenderError(ctx, "cannot find email address");
    const UserData data = (*user)->Data();
    // The request's Authentication value goes into the mail with the uid; the recovery pages below
    // take both from the link.
    const PasswordChangeRequest req = HxNewPasswordChangeRequest(data.Uid, data.Username, *contact->Email);
    SendMail(ctx.CurrentUserId(), ctx.RemoteIP(), *contact->Email, "pass_remind",
             {{"username", tmpl::Value(data.Username)},
              {"reminder", tmpl::Value(data.PassReminder)},
              {"change_uid", tmpl::Value(data.Uid)},
              {"change_auth", tmpl::Value(req.Authentication)}});
    return d->RenderInfo(ctx, "Password reminder has been sent to your E-mail address.");
  }
  if (action != "login") return d->RenderError(ctx, "No known button click on POST to login function.");

  // An authentication failure is shown on the form with the message from HxAuthenticateUser.
  auto user = HxAuthenticateUser(ctx.Ctx(), name, FieldValue(*d, "pass"), ctx.RemoteIP());
  if (!user) return d->RenderError(ctx, user.error().What());
  // A fresh session id for the logged-in session.
  if (auto r = ctx.RegenerateSession(); !r) log::Warn("unable to regenerate session: {}", r.error());
  // The session id is renewed before the user is installed, so the logged-in identity does not
  // carry the id used while anonymous.
  if (auto r = BecomeUser(ctx, (*user)->Uid()); !r) return d->RenderError(ctx, r.error().What());

  // When "saveme" is ticked a persistent auth token becomes the login cookie; if none can be made
  // this is logged and the log-in still succeeds.
  if (d->Field("saveme") && d->Field("saveme")->IsChecked()) {
    auto web = ctx.CurrentUser();
    if (auto token = ui::Accounts().NewAuthToken(ctx.Ctx(), *web)) ctx.SetLoginCookie(*token);
    else log::Err("unable to generate auth string for uid {}: {}", (*user)->Uid(), token.error());
  }
  // An unconfirmed address is dealt with before a missing password; the verify pages later send a
  // user without a password on to /profile.
  if (!(*user)->VerifyEMail()) return PageResult::Redirect(WithTarget("/verify", target));
  if (!HasPassword(**user)) return PageResult::Redirect(WithTarget("/profile", target));
  return PageResult::Redirect(target);
}

PageResult Logout(HxContext& ctx) {
  // Only LocalTarget is applied, with no session fallback; an empty tgt gives "/".
  const std::string target = LocalTarget(ctx.Parameter("tgt"));
  // For a logged-in user the stored auth token, the cookie and the session are cleared and a new
  // session id is issued; failures to clear the token or renew the id are only logged.
  if (!IsAnon(ctx)) {
    if (auto u = CurrentRecord(ctx)) {
      if (auto r = (*u)->ClearAuthToken(ctx.Ctx()); !r) log::Warn("unable to clear login token: {}", r.error());
    }
    ctx.ClearLoginCookie();
    ctx.ClearSession();
    if (auto r = ctx.RegenerateSession(); !r) log::Warn("unable to regenerate session: {}", r.error());
  }
  return PageResult::Redirect(target);
}

// ---- new accounts ---------------------------------------------------------------

PageResult NewAccountUserAgreement(HxContext& ctx) {
  // Logged-in users cannot open a new account and get ENOACCOUNT.
  if (!IsAnon(ctx)) return PageResult::Err(ENOACCOUNT);
  const std::string target = DetermineTarget(ctx, ctx.Parameter("tgt"));
  auto doc = ui::HxLoadHTMLResource(GlobalConfig().site.user_agreement_resource);
  if (!doc) return PageResult::Err(doc.error());
  ctx.SetLeftMenu("top");
  auto& vars = ctx.VarMap();
  vars.Set("target", tmpl::Value(target));
  vars.Set("agreementTitle", tmpl::Value(doc->title));
  // The body is passed as Value::Safe, unlike the title.
  vars.Set("agreementBody", tmpl::Value::Safe(doc->body));
  ctx.SetScratch("frame_suppressLogin", true);
  ctx.SetFrameTitle(doc->title);
  return PageResult::Framed("agreement");
}

PageResult NewAccountForm(HxContext& ctx) {
  if (!IsAnon(ctx)) return PageResult::Err(ENOACCOUNT);
  auto d = ui::HxLoadDialog("newaccount");
  if (!d) return PageResult::Err(d.error());
  SetTarget(*d, DetermineTarget(ctx, ctx.Parameter("tgt")));
  if (auto* f = d->Field("country")) f->Value = "XX";
  return d->Render(ctx);
}

PageResult NewAccount(HxContext& ctx) {
  if (!IsAnon(ctx)) return PageResult::Err(ENOACCOUNT);
  auto d = ui::HxLoadDialog("newaccount");
  if (!d) return PageResult::Err(d.error());
  if (auto r = d->LoadFromForm(ctx); !r) return PageResult::Err(r.error());
  const std::string target = DetermineTarget(ctx, FieldValue(*d, "tgt"));
  SetTarget(*d, target);
  const std::string action = d->WhichButton(ctx);
  if (action == "cancel") return PageResult::Redirect(target);
  if (action != "create") return d->RenderError(ctx, "No known button click on POST to new account.");

  // Checks run in order: dialog validation, matching passwords, then the ban lookup; a failed
  // lookup is shown as an error rather than taken as not banned.
  if (auto v = d->Validate(); !v) return d->RenderError(ctx, v.error().What());
  const std::string pass = FieldValue(*d, "pass1");
  if (pass != FieldValue(*d, "pass2")) return d->RenderError(ctx, "The typed passwords do not match.");
  const std::string email_addr = FieldValue(*d, "email");
  auto banned = HxIsEmailAddressBanned(ctx.Ctx(), email_addr);
  if (!banned) return d->RenderError(ctx, banned.error().What());
  if (*banned) return d->RenderError(ctx, "This E-mail address may not register a new account.");

  std::optional<mysql::Time> dob;
  // The date of birth is optional; when it parses it is cast to microsecond precision for the
  // database time type.
  if (auto when = d->Field("dob")->AsDate()) dob = std::chrono::time_point_cast<std::chrono::microseconds>(*when);
  auto user = HxCreateNewUser(ctx.Ctx(), FieldValue(*d, "user"), pass, FieldValue(*d, "remind"), dob, ctx.RemoteIP());
  if (!user) {
    // A duplicate user name is shown with the ErrUserExists message.
    if (user.error().Is(kErrUserExists)) return d->RenderError(ctx, ErrUserExists().message());
    return d->RenderError(ctx, user.error().What());
  }
  // The account exists from here on; later failures are shown on the form.
  const std::int32_t uid = (*user)->Uid();
  // OwnerCommId is -1 and an empty middle initial is stored as a single space; other empty fields
  // stay unset.
  auto contact = std::make_shared<ContactInfo>();
  contact->OwnerUid = uid;
  contact->OwnerCommId = -1;
  contact->Prefix = Opt(*d, "prefix");
  contact->GivenName = Opt(*d, "first");
  contact->MiddleInit = Opt(*d, "mid").value_or(" ");
  contact->FamilyName = Opt(*d, "last");
  contact->Suffix = Opt(*d, "suffix");
  contact->Locality = Opt(*d, "loc");
  contact->Region = Opt(*d, "reg");
  contact->PostalCode = Opt(*d, "pcode");
  contact->Country = Opt(*d, "country");
  contact->Email = Opt(*d, "email");
  // Save runs before SetContactID, which links the user to contact->ContactId as it stands after
  // saving.
  if (auto r = contact->Save(ctx.Ctx(), uid, ctx.RemoteIP()); !r) return d->RenderError(ctx, r.error().What());
  if (auto r = (*user)->SetContactID(ctx.Ctx(), contact->ContactId); !r) return d->RenderError(ctx, r.error().What());
  // The confirmation mail goes to the address just entered.
  if (auto r = sendEmailConfirmationEmail(**user, contact.get(), ctx.RemoteIP()); !r)
    return d->RenderError(ctx, r.error().What());
  if (auto r = ctx.RegenerateSession(); !r) log::Warn("unable to regenerate session: {}", r.error());
  if (auto r = BecomeUser(ctx, uid); !r) return d->RenderError(ctx, r.error().What());
  // The new user, now logged in, is sent to confirm the address with the target carried along.
  return PageResult::Redirect(WithTarget("/verify", target));
}

// ---- e-mail confirmation -----------------------------------------------------------

PageResult VerifyEmailForm(HxContext& ctx) {
  // Confirmation needs a logged-in user; anonymous visitors get ELOGIN, and an already confirmed
  // user is passed straight on.
  if (IsAnon(ctx)) return PageResult::Err(ELOGIN);
  const std::string target = DetermineTarget(ctx, ctx.Parameter("tgt"));
  auto user = CurrentRecord(ctx);
  if (!user) return PageResult::Err(user.error());
  if ((*user)->VerifyEMail()) return PageResult::Redirect(NextAfterVerify(**user, target));
  auto d = ui::HxLoadDialog("verify_email");
  if (!d) return PageResult::Err(d.error());
  SetTarget(*d, target);
  return d->Render(ctx);
}

PageResult VerifyEMail(HxContext& ctx) {
  if (IsAnon(ctx)) return PageResult::Err(ELOGIN);
  auto d = ui::HxLoadDialog("verify_email");
  if (!d) return PageResult::Err(d.error());
  if (auto r = d->LoadFromForm(ctx); !r) return PageResult::Err(r.error());
  const std::string target = DetermineTarget(ctx, FieldValue(*d, "tgt"));
  SetTarget(*d, target);
  auto user = CurrentRecord(ctx);
  if (!user) return PageResult::Err(user.error());
  if ((*user)->VerifyEMail()) return PageResult::Redirect(NextAfterVerify(**user, target));

  const std::string action = d->WhichButton(ctx);
  if (action == "cancel") return PageResult::Redirect(NextAfterVerify(**user, target));
  // A new confirmation number is stored before the mail is sent; a contact lookup failure is shown
  // on the form.
  if (action == "sendagain") {
    std::shared_ptr<ContactInfo> contact;
    if (auto c = (*user)->ContactInfo(ctx.Ctx()); c) contact = *c;
    else return d->RenderError(ctx, c.error().What());
    if (auto r = (*user)->NewEmailConfirmationNumber(ctx.Ctx()); !r) return d->RenderError(ctx, r.error().What());
    if (auto r = sendEmailConfirmationEmail(**user, contact.get(), ctx.RemoteIP()); !r)
      return d->RenderError(ctx, r.error().What());
    return d->RenderInfo(ctx, "Verification message has been sent to your E-mail address.");
  }
  if (action != "ok") return d->RenderError(ctx, "No known button click on POST to verify function.");
  if (auto v = d->Validate(); !v) return d->RenderError(ctx, v.error().What());
  // The typed number must pass validation and parse as an integer before ConfirmEMailAddress
  // checks it.
  auto num = d->Field("num")->ValueInt();
  if (!num) return d->RenderError(ctx, num.error().What());
  if (auto r = (*user)->ConfirmEMailAddress(ctx.Ctx(), static_cast<std::int32_t>(*num), ctx.RemoteIP()); !r)
    return d->RenderError(ctx, r.error().What());
  // The session's view of the user now shows the confirmed address.
  if (auto r = BecomeUser(ctx, (*user)->Uid()); !r) log::Warn("unable to refresh user: {}", r.error());
  return PageResult::Redirect(NextAfterVerify(**user, target));
}

// ---- password recovery -----------------------------------------------------------

namespace {

// Renders the new-password form in the frame; the form posts back to the current URL path, so uid
// and auth stay in the route, and a non-empty error is shown with it.
PageResult RecoveryForm(HxContext& ctx, std::string_view error) {
  ctx.SetLeftMenu("top");
  ctx.SetFrameTitle("Choose a New Password");
  auto& vars = ctx.VarMap();
  vars.Set("passwordForm", tmpl::Value(true));
  vars.Set("recoveryAction", tmpl::Value(ctx.URLPath()));
  if (!error.empty()) vars.Set("recoveryError", tmpl::Value(std::string(error)));
  return PageResult::Framed("password_changed");
}

}  // namespace

PageResult PasswordRecovery(HxContext& ctx) {
  // The GET page only checks that uid and auth parse as integers; the request itself is checked on
  // submit.
  auto uid = ctx.URLParamInt("uid");
  if (!uid) return PageResult::Err(uid.error());
  auto auth = ctx.URLParamInt("auth");
  if (!auth) return PageResult::Err(auth.error());
  return RecoveryForm(ctx, "");
}

PageResult PasswordRecoveryChange(HxContext& ctx) {
  auto uid = ctx.URLParamInt("uid");
  if (!uid) return PageResult::Err(uid.error());
  auto auth = ctx.URLParamInt("auth");
  if (!auth) return PageResult::Err(auth.error());
  // Both values must lie in 0..INT32_MAX before the casts below.
  if (*uid < 0 || *uid > INT32_MAX || *auth < 0 || *auth > INT32_MAX)
    return PageResult::Err(Error("invalid password change request"));
  const std::string pass = ctx.FormField("pass1");
  if (pass.empty()) return RecoveryForm(ctx, "Please type the new password twice.");
  if (pass != ctx.FormField("pass2")) return RecoveryForm(ctx, "The typed passwords do not match.");
  // The limit counts UTF-8 characters, not bytes.
  if (ui::Utf8Length(pass) > 128) return RecoveryForm(ctx, "The password can be no longer than 128 characters.");

  // An unusable request fails the page with its error; the account changed is the one named in the
  // request.
  auto req = HxUsePasswordChangeRequest(static_cast<std::int32_t>(*uid), static_cast<std::int32_t>(*auth));
  if (!req) return PageResult::Err(req.error());
  auto user = HxGetUser(ctx.Ctx(), req->Uid);
  if (!user) return PageResult::Err(user.error());
  if (auto r = (*user)->ChangePassword(ctx.Ctx(), pass, req->Uid, ctx.RemoteIP()); !r) return PageResult::Err(r.error());
  // The change notice goes to the address stored in the request.
  SendMail(req->Uid, ctx.RemoteIP(), req->Email, "pass_change", {{"username", tmpl::Value(req->Username)}});
  ctx.SetLeftMenu("top");
  ctx.SetFrameTitle("Your Password Has Been Changed");
  return PageResult::Framed("password_changed");
}

void AddLoginRoutes(http::Router& r, const std::vector<http::Middleware>& chain) {
  r.Get("/login", ui::HxWrap(LoginForm), chain);
  r.Post("/login", ui::HxWrap(Login), chain);
  // Log-out changes state, so its link carries the anti-forgery token.
  std::vector<http::Middleware> link_chain = chain;
  // The token check is added to a copy, so the other routes keep the shared chain unchanged.
  link_chain.push_back(ui::LinkTokenRequired());
  r.Get("/logout", ui::HxWrap(Logout), link_chain);
  r.Get("/newacct", ui::HxWrap(NewAccountUserAgreement), chain);
  r.Get("/newacct2", ui::HxWrap(NewAccountForm), chain);
  r.Post("/newacct2", ui::HxWrap(NewAccount), chain);
  r.Get("/verify", ui::HxWrap(VerifyEmailForm), chain);
  r.Post("/verify", ui::HxWrap(VerifyEMail), chain);
  // uid and auth are route parameters that both recovery handlers read with URLParamInt.
  r.Get("/passrecovery/:uid/:auth", ui::HxWrap(PasswordRecovery), chain);
  r.Post("/passrecovery/:uid/:auth", ui::HxWrap(PasswordRecoveryChange), chain);
}

}  // namespace hx
