// The account pages: log-in and log-out, the user agreement and the new
// account form, confirmation of the e-mail address with the mailed number,
// and password recovery through a mailed link. The forms are the "login",
// "newaccount" and "verify_email" dialogs; the account logic is the storage
// layer's (database/user.h).
//
// Thread safety: the handlers keep no state of their own; they run on any
// number of request threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/router.h"
#include "ui/render_wrap.h"
#include "util/error.h"

namespace hx {

class User;
class ContactInfo;

ui::PageResult LoginForm(ui::HxContext& ctx);
ui::PageResult Login(ui::HxContext& ctx);
ui::PageResult Logout(ui::HxContext& ctx);
ui::PageResult NewAccountUserAgreement(ui::HxContext& ctx);
ui::PageResult NewAccountForm(ui::HxContext& ctx);
ui::PageResult NewAccount(ui::HxContext& ctx);
ui::PageResult VerifyEmailForm(ui::HxContext& ctx);
ui::PageResult VerifyEMail(ui::HxContext& ctx);
// GET of the mailed recovery link: the form for a new password (nothing
// changes). POST: checks the link's number and sets the new password.
ui::PageResult PasswordRecovery(ui::HxContext& ctx);
ui::PageResult PasswordRecoveryChange(ui::HxContext& ctx);

// Mails the user's confirmation number to the contact's address; fails
// with "cannot find email address" when there is none.
Result<void> sendEmailConfirmationEmail(const User& user, const ContactInfo* contact, std::string_view remote_ip);

// A target taken from a request, if it is a path on this site: starts with
// "/" but not "//" or "/\", and has no control characters. Anything else
// gives "/".
std::string LocalTarget(std::string_view target);
// The target of a page: `tgt` (a request parameter or dialog field), else
// the session's last good page, else "/"; local paths only, and never one
// of the account pages themselves.
std::string DetermineTarget(ui::HxContext& ctx, std::string_view tgt);
// `page` + "?tgt=" + the target escaped as a query value.
std::string WithTarget(std::string_view page, const std::string& target);

// Adds the routes of these pages to `r` behind `chain`.
void AddLoginRoutes(http::Router& r, const std::vector<http::Middleware>& chain);

}  // namespace hx
