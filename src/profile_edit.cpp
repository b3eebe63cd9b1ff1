/*
 * Serves the signed-in user's profile page. EditProfileForm fills the "profile" dialog from the
 * stored user, contact record, flags and preferences, and EditProfile reads the posted dialog back
 * and saves it. Both use the same field tables, which pair each form field name with a
 * ContactFields member pointer, so a single loop copies every text or mark in either direction. On
 * POST the saves run in a fixed order: password, contact record, preferences, flags, then profile
 * data. The first failure re-renders the form with its message and keeps the earlier saves. If the
 * address changed, a confirmation mail goes out and the user is sent to the verification page.
 */
#include "profile_edit.h"

#include <chrono>

#include "config/config.h"
#include "database/contactinfo.h"
#include "database/user.h"
#include "errors.h"
#include "login.h"
#include "platform/http/request.h"
#include "ui/dialog.h"

namespace hx {

using ui::Dialog;
using ui::HxContext;
using ui::PageResult;

namespace {

// Used as an info note on GET and as the error on POST when no password hash is stored and none
// was entered.
constexpr std::string_view kNoPassword = "Your password is not set. Please set one.";

// Field names of the contact texts, each with its member.
struct TextField {
  const char* name;
  // Pointer to member: (*ci).*member reaches this optional string on any ContactFields, so the
  // record is copied to and from the form in one loop.
  std::optional<std::string> ContactFields::*member;
};
// A name the loaded dialog lacks is skipped by Set and reads back as empty through Get.
constexpr TextField kContactTexts[] = {
    {"prefix", &ContactFields::Prefix},  {"first", &ContactFields::GivenName},  {"mid", &ContactFields::MiddleInit},
    {"last", &ContactFields::FamilyName}, {"suffix", &ContactFields::Suffix},    {"company", &ContactFields::Company},
    {"addr1", &ContactFields::Addr1},    {"addr2", &ContactFields::Addr2},      {"loc", &ContactFields::Locality},
    {"reg", &ContactFields::Region},     {"pcode", &ContactFields::PostalCode}, {"country", &ContactFields::Country},
    {"phone", &ContactFields::Phone},    {"mobile", &ContactFields::Mobile},    {"fax", &ContactFields::Fax},
    {"email", &ContactFields::Email},    {"url", &ContactFields::URL},
};
struct MarkField {
  const char* name;
  bool ContactFields::*member;
};
// Privacy checkboxes; a box that is unchecked or missing from the dialog reads as false.
constexpr MarkField kPrivacyMarks[] = {
    {"pvt_addr", &ContactFields::PrivateAddr},
    {"pvt_phone", &ContactFields::PrivatePhone},
    {"pvt_fax", &ContactFields::PrivateFax},
    {"pvt_email", &ContactFields::PrivateEmail},
};

// These helpers tolerate a field the dialog lacks: writes do nothing, and reads give an empty
// string or false.
void Set(Dialog& d, std::string_view name, std::string value) {
  if (auto* f = d.Field(name)) f->Value = std::move(value);
}
void Check(Dialog& d, std::string_view name, bool on) {
  if (auto* f = d.Field(name)) f->SetChecked(on);
}
std::string Get(const Dialog& d, std::string_view name) {
  const auto* f = d.Field(name);
  return f ? f->Value : std::string();
}
bool Checked(const Dialog& d, std::string_view name) {
  const auto* f = d.Field(name);
  return f && f->IsChecked();
}

// The photo field links to the photo page (with the target); users who may
// not upload a photo see it disabled.
void SetUpPhoto(Dialog& d, const std::string& target, const OptionSet& flags) {
  // Param holds the photo page link with the target, so the photo page can return here; target
  // /back gives /profile_photo?tgt=%2Fback, as the test checks.
  if (auto* f = d.Field("photo")) {
    f->Param = WithTarget("/profile_photo", target);
    if (flags.Get(kUserFlagNoPhoto)) f->Disabled = true;
  }
}

// A missing user counts as anonymous, so both pages refuse with ELOGIN before any database read.
bool IsAnon(HxContext& ctx) {
  auto u = ctx.CurrentUser();
  return !u || u->anon;
}

}  // namespace

PageResult EditProfileForm(HxContext& ctx) {
  if (IsAnon(ctx)) return PageResult::Err(ELOGIN);
  const Context& c = ctx.Ctx();
  // Each lookup returns a result or an error; the first error ends the request on the error page
  // rather than with a half-filled form.
  auto user = HxGetUser(c, ctx.CurrentUserId());
  if (!user) return PageResult::Err(user.error());
  auto flags = (*user)->Flags(c);
  if (!flags) return PageResult::Err(flags.error());
  auto d = ui::HxLoadDialog("profile");
  if (!d) return PageResult::Err(d.error());
  auto contact = (*user)->ContactInfo(c);
  if (!contact) return PageResult::Err(contact.error());
  auto prefs = (*user)->Prefs(c);
  if (!prefs) return PageResult::Err(prefs.error());

  // The target is stored in a hidden field so the POST can return to the same place.
  const std::string target = DetermineTarget(ctx, ctx.Parameter("tgt"));
  Set(*d, "tgt", target);
  SetUpPhoto(*d, target, *flags);

  const UserData data = (*user)->Data();
  Set(*d, "remind", data.PassReminder);
  // With no contact record, the text fields and privacy marks keep the dialog's defaults.
  if (const auto& ci = *contact) {
    for (const auto& t : kContactTexts) Set(*d, t.name, ((*ci).*(t.member)).value_or(""));
    for (const auto& m : kPrivacyMarks) Check(*d, m.name, (*ci).*(m.member));
  }
  // The stored date is cast to the system clock's duration for the date field; no date clears the
  // field.
  if (auto* dob = d->Field("dob")) {
    if (data.DOB)
      dob->SetDate(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*data.DOB));
    else
      dob->SetDate(std::nullopt);
  }
  Set(*d, "descr", data.Description.value_or(""));
  // An empty or missing photo URL falls back to the site's default picture.
  std::string photo = *contact && (*contact)->PhotoURL ? *(*contact)->PhotoURL : std::string();
  Set(*d, "photo", photo.empty() ? GlobalConfig().site.default_user_photo : photo);
  Check(*d, "pic_in_post", flags->Get(kUserFlagPicInPost));
  Check(*d, "no_mass_mail", flags->Get(kUserFlagNoMassMail));
  Set(*d, "locale", prefs->ReadLocale());
  Set(*d, "tz", prefs->TimeZoneID);
  // With no password set, the form still renders, with the note asking for one.
  if (data.Passhash.empty()) return d->RenderInfo(ctx, kNoPassword);
  return d->Render(ctx);
}

PageResult EditProfile(HxContext& ctx) {
  if (IsAnon(ctx)) return PageResult::Err(ELOGIN);
  const Context& c = ctx.Ctx();
  const std::string ip = ctx.RemoteIP();
  auto user = HxGetUser(c, ctx.CurrentUserId());
  if (!user) return PageResult::Err(user.error());
  User& u = **user;
  auto flags = u.Flags(c);
  if (!flags) return PageResult::Err(flags.error());
  auto d = ui::HxLoadDialog("profile");
  if (!d) return PageResult::Err(d.error());
  // The posted values replace the dialog's own, and the target comes from the hidden tgt field
  // rather than the query.
  if (auto r = d->LoadFromForm(ctx); !r) return PageResult::Err(r.error());
  const std::string target = DetermineTarget(ctx, Get(*d, "tgt"));
  Set(*d, "tgt", target);
  SetUpPhoto(*d, target, *flags);

  const std::string action = d->WhichButton(ctx);
  // Cancel returns before validation, so posted values are neither checked nor saved.
  if (action == "cancel") return PageResult::Redirect(target);
  if (action != "update") return d->RenderError(ctx, "No known button click on POST to profile.");
  if (auto v = d->Validate(); !v) return d->RenderError(ctx, v.error().What());

  const std::string pass1 = Get(*d, "pass1"), pass2 = Get(*d, "pass2");
  // Leaving both boxes empty keeps the current password, unless none is stored. Otherwise the
  // entries must match, and the password is changed before anything else is saved.
  if (pass1.empty() && pass2.empty()) {
    if (u.Data().Passhash.empty()) return d->RenderError(ctx, kNoPassword);
  } else {
    if (pass1 != pass2) return d->RenderError(ctx, "passwords do not match");
    if (auto r = u.ChangePassword(c, pass1, u.Uid(), ip); !r) return d->RenderError(ctx, r.error().What());
  }

  // The contact record: a clone of the stored one (or a new one), every
  // field from the form.
  auto stored = u.ContactInfo(c);
  if (!stored) return d->RenderError(ctx, stored.error().What());
  // Edits go to a clone until Save. A user with no record gets a new one owned by this uid, with
  // OwnerCommId set to -1.
  std::shared_ptr<ContactInfo> ci = *stored ? (*stored)->Clone() : std::make_shared<ContactInfo>();
  if (!*stored) {
    ci->OwnerUid = u.Uid();
    ci->OwnerCommId = -1;
  }
  // Every text field is overwritten, so a field left empty clears the stored value and is stored
  // as absent.
  for (const auto& t : kContactTexts) {
    std::string v = Get(*d, t.name);
    (*ci).*(t.member) = v.empty() ? std::nullopt : std::optional<std::string>(std::move(v));
  }
  for (const auto& m : kPrivacyMarks) (*ci).*(m.member) = Checked(*d, m.name);
  // Save's value says whether the e-mail address changed. It is acted on only at the end, so the
  // mail is sent only after all the other saves succeed.
  auto email_changed = ci->Save(c, u.Uid(), ip);
  if (!email_changed) return d->RenderError(ctx, email_changed.error().What());
  // A new record gets its ContactId from Save, so the user can be linked to it only afterwards.
  if (!*stored) {
    if (auto r = u.SetContactID(c, ci->ContactId); !r) return d->RenderError(ctx, r.error().What());
  }

  auto prefs = u.Prefs(c);
  if (!prefs) return d->RenderError(ctx, prefs.error().What());
  // Preferences and flags are changed on copies and then saved whole.
  UserPrefs p = prefs->Clone();
  p.WriteLocale(Get(*d, "locale"));
  p.TimeZoneID = Get(*d, "tz");
  if (auto r = p.Save(c, &u, u.Uid(), ip); !r) return d->RenderError(ctx, r.error().What());

  OptionSet f = flags->Clone();
  f.Set(kUserFlagPicInPost, Checked(*d, "pic_in_post"));
  f.Set(kUserFlagNoMassMail, Checked(*d, "no_mass_mail"));
  if (auto r = u.SaveFlags(c, f); !r) return d->RenderError(ctx, r.error().What());

  // An unset or unparsable date gives no birth date; otherwise the time is cast to microseconds
  // for mysql::Time.
  std::optional<mysql::Time> dob;
  if (const auto* field = d->Field("dob"))
    if (auto t = field->AsDate()) dob = std::chrono::time_point_cast<std::chrono::microseconds>(*t);
  std::string descr = Get(*d, "descr");
  // An empty description is saved as absent, like the contact texts.
  if (auto r = u.SetProfileData(c, Get(*d, "remind"), dob,
                                descr.empty() ? std::nullopt : std::optional<std::string>(std::move(descr)), u.Uid(), ip);
      !r)
    return d->RenderError(ctx, r.error().What());

  // The mail goes to the address in the record just saved, and the verification link carries the
  // target.
  if (*email_changed) {
    if (auto r = sendEmailConfirmationEmail(u, ci.get(), ip); !r) return d->RenderError(ctx, r.error().What());
    return PageResult::Redirect(WithTarget("/verify", target));
  }
  return PageResult::Redirect(target);
}

}  // namespace hx
