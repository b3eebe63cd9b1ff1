/*
 * Implements the user pages: the public profile, quick e-mail to a user, the profile photo form
 * and its upload or removal, and the conference hotlist. Handlers read request data through
 * HxContext, fill its variable map and return a PageResult. That result is a framed template, a
 * redirect or an error. Helpers share the rules for redirect targets and for which URLs may become
 * links, through Target and IsLinkableURL. Removing a stored photo deletes the image later on the
 * worker pool, not within the request.
 */
#include "userdata.h"

#include <charconv>
#include <memory>
#include <optional>
#include <utility>

#include "config/config.h"
#include "database/base.h"
#include "database/community.h"
#include "database/conference.h"
#include "database/contactinfo.h"
#include "database/hotlist.h"
#include "database/imagestore.h"
#include "database/security.h"
#include "database/user.h"
#include "email/message.h"
#include "errors.h"
#include "logging.h"
#include "platform/http/form.h"
#include "platform/http/middleware.h"
#include "ui/images.h"
#include "ui/middleware.h"
#include "util/choices.h"
#include "util/localizer.h"
#include "util/worker_pool.h"

namespace hx {

using ui::HxContext;
using ui::PageResult;

namespace {

constexpr std::string_view kStoredImagePrefix = "/img/store/";
constexpr int kUserFlagNoPhotoUpload = kUserFlagNoPhoto;

// Accepts only a complete decimal integer, so "", " 5", "+5" and "12a" are all errors.
Result<std::int64_t> ParseWhole(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return Fail("strconv.Atoi: parsing \"{}\": invalid syntax", s);
  return v;
}

// Where to go afterwards: "tgt" from the request, else the last good page,
// else "/"; only ever a path on this site.
std::string Target(HxContext& ctx) {
  std::string t = ctx.Parameter("tgt");
  if (t.empty() || !IsLinkableURL(t) || t.front() != '/') {
    auto last = ctx.GetSessionString("lastKnownGood");
    t = last ? *last : std::string();
  }
  if (t.empty() || t.front() != '/' || !IsLinkableURL(t)) t = "/";
  return t;
}

std::string OrEmpty(const std::optional<std::string>& s) { return s ? *s : std::string(); }
bool Present(const std::optional<std::string>& s) { return s && !s->empty(); }

std::unique_ptr<Localizer> LocalizerFor(HxContext& ctx) {
  // If the user cannot be loaded, this silently uses the en-US/UTC default; a failure to read
  // preferences is logged first.
  auto u = HxGetUser(ctx.Ctx(), ctx.CurrentUserId());
  if (u) {
    auto prefs = (*u)->Prefs(ctx.Ctx());
    if (prefs) return std::make_unique<Localizer>(prefs->ReadLocale(), prefs->TimeZoneID);
    log::Warn("unable to get prefs for current user: {}", prefs.error());
  }
  return std::make_unique<Localizer>("en-US", "UTC");
}

std::string PhotoURLOf(const ContactInfo* ci) {
  // Site paths and http(s) URLs pass IsLinkableURL; any other stored value shows the configured
  // default photo instead.
  if (ci && ci->PhotoURL && !ci->PhotoURL->empty() && IsLinkableURL(*ci->PhotoURL)) return *ci->PhotoURL;
  return GlobalConfig().site.default_user_photo;
}

// "Dr. John Q. Public Jr.": prefix, given name, middle initial, family name
// and suffix, each only when there is one.
std::string FullNameOf(const ContactInfo& ci) {
  std::string s;
  if (Present(ci.Prefix)) s += *ci.Prefix + " ";
  s += OrEmpty(ci.GivenName);
  // A single space counts as no middle initial.
  if (ci.MiddleInit && !ci.MiddleInit->empty() && *ci.MiddleInit != " ") s += " " + *ci.MiddleInit + ".";
  if (ci.FamilyName) s += " " + *ci.FamilyName;
  if (Present(ci.Suffix)) s += " " + *ci.Suffix;
  return s;
}

std::string AddrLastOf(const ContactInfo& ci) {
  std::string s = OrEmpty(ci.Locality);
  if (Present(ci.Region)) s += ", " + *ci.Region;
  // Gives "Town, Region  12345", with two spaces before the postal code; each part is added only
  // when present.
  if (Present(ci.PostalCode)) s += "  " + *ci.PostalCode;
  return s;
}

std::string CountryOf(std::string_view code) {
  if (auto list = HxCountryList(""))
    for (const auto& c : *list)
      if (c.Code == code) return c.Flag + " " + c.Name;
  return std::string(code);
}

// The variables of the photo page; `error` when the last try failed.
PageResult PhotoPage(HxContext& ctx, const std::string& target, const ContactInfo* ci, std::optional<Error> error) {
  auto& v = ctx.VarMap();
  v.Set("target", tmpl::Value(target));
  v.Set("postUrl", tmpl::Value("/profile_photo"));
  v.Set("photo_url", tmpl::Value(PhotoURLOf(ci)));
  if (error) v.Set("errorMessage", tmpl::Value(error->What()));
  // Scratch flag read by the frame, set on every photo page.
  ctx.SetScratch("frame_suppressLogin", true);
  ctx.SetFrameTitle("Upload User Photo");
  return PageResult::Framed("photo_upload");
}

// The logged-in user allowed to change their photo.
Result<UserPtr> PhotoUser(HxContext& ctx) {
  ui::WebUserPtr w = ctx.CurrentUser();
  if (w->anon) return std::unexpected(ELOGIN);
  auto u = HxGetUser(ctx.Ctx(), w->uid);
  if (!u) return std::unexpected(u.error());
  // The no-photo flag on the stored user refuses uploads and removals alike, with ENOPERM.
  if ((*u)->FlagValue(ctx.Ctx(), kUserFlagNoPhotoUpload)) return std::unexpected(ENOPERM);
  return *u;
}

// The stored image a photo URL names, none for any other URL, an error for
// a stored-image URL whose identifier is not a number.
Result<std::optional<std::int32_t>> StoredImageId(std::string_view url) {
  if (!url.starts_with(kStoredImagePrefix)) return std::optional<std::int32_t>();
  auto id = ParseWhole(url.substr(kStoredImagePrefix.size()));
  if (!id || *id <= 0 || *id > INT32_MAX) return Fail("invalid stored image URL: {}", url);
  return std::optional<std::int32_t>(static_cast<std::int32_t>(*id));
}

void DeleteImageLater(std::int32_t imgid, std::int32_t owner) {
  Task task = [imgid, owner](const Context& c) {
    // Only the owner's own photo: a URL pointing at someone else's image
    // must not take their image with it.
    auto r = hxdb().Exec(c, "DELETE FROM imagestore WHERE imgid = ? AND typecode = ? AND ownerid = ?", imgid,
                         kImageTypeUserPhoto, owner);
    if (!r) log::Err("unable to delete image ID {}: {}", imgid, r.error());
  };
  WorkerPool* pool = hxpool();
  // With no pool, or when the pool refuses the task, the failure is only logged and the image row
  // remains.
  if (!pool || !pool->Submit(task)) log::Err("unable to delete image ID {}: worker pool refused the task", imgid);
}

}  // namespace

bool IsLinkableURL(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  // A site path is allowed, but "//" and "/\" are refused because browsers may treat them as a
  // host.
  if (url.starts_with("/")) return !(url.starts_with("//") || url.starts_with("/\\"));
  const auto lower = [](std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (static_cast<char>(std::tolower(static_cast<unsigned char>(s[i]))) != prefix[i]) return false;
    return true;
  };
  return (lower(url, "http://") && url.size() > 7) || (lower(url, "https://") && url.size() > 8);
}

PageResult ShowProfile(HxContext& ctx) {
  auto loc = LocalizerFor(ctx);
  const std::string uname = ctx.URLParam("uname");
  auto user = HxGetUserByName(ctx.Ctx(), uname);
  if (!user) {
    // Only a missing user becomes a 404; any other lookup error is passed on as is.
    if (user.error().Is(kErrNoUser)) return PageResult::Err(StatusError(404, user.error().What()));
    return PageResult::Err(user.error());
  }
  auto contact = (*user)->ContactInfo(ctx.Ctx());
  if (!contact) return PageResult::Err(contact.error());
  const ContactInfo* ci = contact->get();
  const UserData ud = (*user)->Data();
  // The permission is tested against the viewer's base level; holders see fields that the owner
  // marked private.
  const bool see_hidden = HxTestPermission("Global.SeeHiddenContactInfo", ctx.CurrentUser()->base_level);
  const auto when = [&](const mysql::Time& t) {
    return loc->Strftime("%x %X", std::chrono::time_point_cast<SysTime::duration>(t));
  };

  auto& v = ctx.VarMap();
  v.Set("uid", tmpl::Value(ud.Uid));
  v.Set("username", tmpl::Value(ud.Username));
  v.Set("photoURL", tmpl::Value(PhotoURLOf(ci)));
  v.Set("dateCreated", tmpl::Value(when(ud.Created)));
  if (ud.LastAccess) v.Set("dateLastLogin", tmpl::Value(when(*ud.LastAccess)));
  if (Present(ud.Description)) v.Set("description", tmpl::Value(*ud.Description));
  if (ci) {
    if (ci->LastUpdate) v.Set("dateLastUpdate", tmpl::Value(when(*ci->LastUpdate)));
    v.Set("fullname", tmpl::Value(FullNameOf(*ci)));
    // The e-mail address, street lines, phones and fax are each gated by their own private flag.
    // The town line and the country are always shown.
    if (Present(ci->Email) && (!ci->PrivateEmail || see_hidden)) v.Set("email", tmpl::Value(*ci->Email));
    if (Present(ci->URL)) {
      // Only web addresses become links; anything else is shown as text.
      if (IsLinkableURL(*ci->URL) && ci->URL->front() != '/') v.Set("user_url", tmpl::Value(*ci->URL));
      else v.Set("user_url_text", tmpl::Value(*ci->URL));
    }
    if (Present(ci->Company)) v.Set("company", tmpl::Value(*ci->Company));
    if (!ci->PrivateAddr || see_hidden) {
      if (Present(ci->Addr1)) v.Set("addr1", tmpl::Value(*ci->Addr1));
      if (Present(ci->Addr2)) v.Set("addr2", tmpl::Value(*ci->Addr2));
    }
    if (std::string last = AddrLastOf(*ci); !last.empty()) v.Set("addrLast", tmpl::Value(last));
    if (Present(ci->Country)) v.Set("country", tmpl::Value(CountryOf(*ci->Country)));
    if (!ci->PrivatePhone || see_hidden) {
      if (Present(ci->Phone)) v.Set("phone", tmpl::Value(*ci->Phone));
      if (Present(ci->Mobile)) v.Set("mobile", tmpl::Value(*ci->Mobile));
    }
    if (Present(ci->Fax) && (!ci->PrivateFax || see_hidden)) v.Set("fax", tmpl::Value(*ci->Fax));
  }
  ctx.SetLeftMenu("top");
  ctx.SetFrameTitle(fmt::format("User Profile - {}", ud.Username));
  return PageResult::Framed("profile");
}

PageResult QuickEMail(HxContext& ctx) {
  ui::WebUserPtr sender = ctx.CurrentUser();
  if (sender->anon) return PageResult::Err(ELOGIN);
  auto sender_ci = HxGetContactInfoForUser(ctx.Ctx(), sender->uid);
  if (!sender_ci) return PageResult::Err(sender_ci.error());
  auto to_uid = ctx.FormFieldInt("to_uid");
  if (!to_uid) return PageResult::Err(to_uid.error());
  // An ID outside 1..INT32_MAX is treated as no such user rather than cast.
  if (*to_uid <= 0 || *to_uid > INT32_MAX) return PageResult::Err(ErrNoUser());
  auto to = HxGetUser(ctx.Ctx(), static_cast<std::int32_t>(*to_uid));
  if (!to) return PageResult::Err(to.error());
  if ((*to)->IsAnon()) return PageResult::Err(Error("cannot send quick E-mail to anonymous user"));
  auto to_ci = (*to)->ContactInfo(ctx.Ctx());
  if (!to_ci) return PageResult::Err(to_ci.error());
  if (!*to_ci || !Present((*to_ci)->Email)) return PageResult::Err(Error("cannot find email address"));

  auto msg = email::HxNewEmailMessage(sender->uid, ctx.RemoteIP());
  msg->AddTo(*(*to_ci)->Email, (*to)->Username());
  // The message comes from the system sender; this header names the real sender, with an empty
  // address if they have none.
  msg->AddHeader("X-Originally-From", fmt::format("{} <{}>", sender->name, OrEmpty((*sender_ci)->Email)));
  msg->SetSubject(ctx.FormField("subj"));
  msg->SetText(ctx.FormField("pb"));
  email::Send(std::move(msg));
  return PageResult::Redirect("/user/" + http::PercentEncode((*to)->Username()));
}

PageResult ProfilePhotoForm(HxContext& ctx) {
  auto user = PhotoUser(ctx);
  if (!user) return PageResult::Err(user.error());
  auto ci = (*user)->ContactInfo(ctx.Ctx());
  if (!ci) return PageResult::Err(ci.error());
  return PhotoPage(ctx, Target(ctx), ci->get(), std::nullopt);
}

PageResult ProfilePhoto(HxContext& ctx) {
  auto user = PhotoUser(ctx);
  if (!user) return PageResult::Err(user.error());
  auto ci = HxGetContactInfoForUser(ctx.Ctx(), (*user)->Uid());
  if (!ci) return PageResult::Err(ci.error());
  const std::string target = Target(ctx);
  // Every finished action returns to the profile page, carrying the checked target along
  // percent-encoded.
  const std::string done = "/profile?tgt=" + http::PercentEncode(target);
  const std::int32_t uid = (*user)->Uid();

  // The buttons are checked in order (upload, cancel, remove); a request with none of them gets
  // EBUTTON.
  if (ctx.FormFieldIsSet("upload")) {
    // The steps run in a lambda so that a failure at any step reshows the photo form with that
    // error instead of an error page.
    auto stored = [&]() -> Result<void> {
      auto file = ctx.FormFile("thepic");
      if (!file) return std::unexpected(file.error());
      // The uploaded data is processed against the fixed user-photo width, height and byte limit
      // before anything is stored.
      auto img = ui::HxProcessUploadedImage((*file)->data, ui::UserPhotoWidth, ui::UserPhotoHeight,
                                            ui::UserPhotoMaxBytes);
      if (!img) return std::unexpected(img.error());
      auto saved = HxStoreImage(ctx.Ctx(), kImageTypeUserPhoto, uid, img->mime_type, std::move(img->data));
      if (!saved) return std::unexpected(saved.error());
      auto edit = (*ci)->Clone();
      edit->PhotoURL = fmt::format("{}{}", kStoredImagePrefix, saved->ImgId);
      // The contact info is saved through a clone, after the image is stored, so the URL points at
      // a row that already exists.
      if (auto r = edit->Save(ctx.Ctx(), uid, ctx.RemoteIP()); !r) return std::unexpected(r.error());
      return {};
    }();
    if (!stored) return PhotoPage(ctx, target, ci->get(), stored.error());
    return PageResult::Redirect(done);
  }
  if (ctx.FormFieldIsSet("cancel")) return PageResult::Redirect(done);
  if (ctx.FormFieldIsSet("remove")) {
    // With no photo set there is nothing to remove, and this just redirects.
    if (!(*ci)->PhotoURL || (*ci)->PhotoURL->empty()) return PageResult::Redirect(done);
    auto imgid = StoredImageId(*(*ci)->PhotoURL);
    // A stored-image URL with a bad identifier stops the removal before the contact info changes.
    if (!imgid) return PageResult::Err(imgid.error());
    auto edit = (*ci)->Clone();
    edit->PhotoURL.reset();
    if (auto r = edit->Save(ctx.Ctx(), uid, ctx.RemoteIP()); !r) return PageResult::Err(r.error());
    // The URL is cleared first; an image is deleted later only when the URL named a stored image.
    if (*imgid) DeleteImageLater(**imgid, uid);
    return PageResult::Redirect(done);
  }
  return PageResult::Err(EBUTTON);
}

PageResult Hotlist(HxContext& ctx) {
  ui::WebUserPtr user = ctx.CurrentUser();
  if (user->anon) return PageResult::Err(ELOGIN);
  auto list = HxGetConferenceHotlist(ctx.Ctx(), user->uid);
  if (!list) return PageResult::Err(list.error());

  const http::Request& req = ctx.Request();
  // "m" (move) takes precedence over "d" (delete) when both are given.
  const bool move = req.Query().Has("m");
  const bool remove = !move && req.Query().Has("d");
  // Either change needs a valid anti-forgery token; merely viewing the list does not.
  if ((move || remove) && !ui::HasValidAntiForgeryToken(req)) {
    log::Warn("refused {}: missing or wrong anti-forgery token", http::RedactTarget(req.target()));
    return PageResult::Err(EFORGERY);
  }
  const auto index = [&](std::string_view name) -> std::optional<size_t> {
    auto v = ParseWhole(req.QueryParam(name));
    // Only an index in [0, size) is accepted; anything else is ignored, not reported.
    if (!v || *v < 0 || static_cast<std::uint64_t>(*v) >= list->size()) return std::nullopt;
    return static_cast<size_t>(*v);
  };
  if (move) {
    // Indexes outside the list are ignored.
    auto m = index("m");
    auto n = ParseWhole(req.QueryParam("n"));
    // "n" is an offset from index m. With 3 entries, m=2 and n=-1 swap entries 2 and 1; an offset
    // that leaves the list, or an offset of 0, does nothing.
    if (m && n && *n != 0) {
      const std::int64_t other = static_cast<std::int64_t>(*m) + *n;
      if (other >= 0 && other < static_cast<std::int64_t>(list->size())) {
        auto& a = (*list)[*m];
        auto& b = (*list)[static_cast<size_t>(other)];
        if (auto r = HxReorderHotlist(ctx.Ctx(), user->uid, a.Sequence, b.Sequence); !r)
          return PageResult::Err(r.error());
        // The database swaps the two sequence numbers, so the local copy swaps the community and
        // conference IDs. This keeps each position's Sequence and lets the page match without
        // reloading.
        std::swap(a.CommId, b.CommId);
        std::swap(a.ConfId, b.ConfId);
      }
    }
  } else if (remove) {
    if (auto d = index("d")) {
      if (auto r = HxRemoveEntryFromHotlist(ctx.Ctx(), user->uid, (*list)[*d].Sequence); !r)
        return PageResult::Err(r.error());
      // The local entry is erased only after the database removal succeeds.
      list->erase(list->begin() + static_cast<std::ptrdiff_t>(*d));
    }
  }

  // Three parallel lists share one index, so entry i names community i and conference i; any
  // failed lookup fails the whole page.
  tmpl::List entries, comms, confs;
  for (const auto& h : *list) {
    auto comm = HxGetCommunity(ctx.Ctx(), h.CommId);
    if (!comm) return PageResult::Err(comm.error());
    auto conf = HxGetConference(ctx.Ctx(), h.ConfId);
    if (!conf) return PageResult::Err(conf.error());
    entries.emplace_back(tmpl::Map{{"Sequence", tmpl::Value(h.Sequence)},
                                   {"CommId", tmpl::Value(h.CommId)},
                                   {"ConfId", tmpl::Value(h.ConfId)}});
    comms.emplace_back((*comm)->Name());
    confs.emplace_back((*conf)->Name());
  }
  ctx.VarMap().Set("hotlist", tmpl::Value(std::move(entries)));
  ctx.VarMap().Set("communities", tmpl::Value(std::move(comms)));
  ctx.VarMap().Set("conferences", tmpl::Value(std::move(confs)));
  ctx.SetLeftMenu("top");
  ctx.SetFrameTitle("Your Conference Hotlist");
  return PageResult::Framed("hotlist");
}

}  // namespace hx
