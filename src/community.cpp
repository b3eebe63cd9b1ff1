/*
 * Serves the community pages: the profile, joining directly or by join key, unjoining, the
 * viewer's list of communities, the member list and member search, and creating a community. Each
 * page resolves the request's community and viewer from the views on the HxContext, looking them
 * up in storage by id when a view carries no record. It then fills the context's template
 * variables and returns a framed page, a rendered dialog, a redirect or an error. Join-key
 * attempts go through the shared Guesses() limiter, keyed per community and user. The member list
 * and member search share MemberPageFor, which pages by index times a page size taken from the
 * globals.
 */
#include "community.h"

#include <algorithm>
#include <chrono>

#include "accounts_backend.h"
#include "config/config.h"
#include "database/category.h"
#include "database/community.h"
#include "database/contactinfo.h"
#include "database/globals.h"
#include "database/guess_limit.h"
#include "database/services.h"
#include "database/user.h"
#include "errors.h"
#include "logging.h"
#include "ui/dialog.h"
#include "platform/http/middleware.h"
#include "ui/hxcontext.h"
#include "util/choices.h"
#include "util/localizer.h"
#include "util/strings.h"

namespace hx {

using ui::HxContext;
using ui::PageResult;

namespace {

// Rows per member-list page when the globals' MaxCommunityMemberPage is zero or negative.
constexpr int kDefaultMemberPage = 50;

// ---- the records behind the web layer's views -------------------------------

// The storage record of the request's community (the middleware has set it).
Result<CommunityPtr> CurrentCommunityRecord(HxContext& ctx) {
  // Fails when no community is set. Otherwise it prefers the record carried by the view and
  // queries storage by cid only when the view has none.
  ui::WebCommunityPtr wc = ctx.CurrentCommunity();
  if (!wc) return Fail("no current community");
  if (CommunityPtr c = CommunityOf(*wc)) return c;
  return HxGetCommunity(ctx.Ctx(), wc->cid);
}

// The storage record of the viewer (the anonymous account when not logged in).
Result<UserPtr> ViewerRecord(HxContext& ctx) {
  ui::WebUserPtr wu = ctx.CurrentUser();
  if (UserPtr u = UserOf(*wu)) return u;
  // An anonymous view is resolved through the anonymous account rather than by its uid.
  if (wu->anon) return HxGetAnonUser(ctx.Ctx());
  return HxGetUser(ctx.Ctx(), wu->uid);
}

Result<std::shared_ptr<Globals>> GlobalsOf(HxContext& ctx) {
  // Uses the globals already boxed on the context when the box holds a non-null
  // std::shared_ptr<Globals>. An empty, mistyped or null box falls back to loading them.
  if (const auto* p = std::any_cast<std::shared_ptr<Globals>>(&ctx.Globals()); p && *p) return *p;
  return HxGlobals(ctx.Ctx());
}

// Pages that need a login give anonymous viewers ELOGIN with HTTP status 403.
Error NotLoggedIn() { return Error(ELOGIN).WithStatus(403); }

std::string ProfilePath(std::string_view alias) { return fmt::format("/comm/{}/profile", alias); }

// A target taken from the request is followed only when it is a path on
// this site: no scheme, no host ("//" or "/\"), no control characters.
bool IsLocalPath(std::string_view p) {
  // Example: "/comm/x/profile" passes, while "//host/x", "/\host" and "comm/x" fail.
  if (!p.starts_with("/") || p.starts_with("//") || p.starts_with("/\\")) return false;
  // Any byte below 0x20, such as a newline, or DEL rejects the whole path.
  return std::none_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Addresses people typed become links only for the web's own schemes.
bool IsWebURL(std::string_view u) {
  std::string l = AsciiLower(TrimSpace(u));
  return l.starts_with("http://") || l.starts_with("https://");
}

std::string FormatTime(const Localizer& loc, mysql::Time t) {
  // Converts the database time to the system clock's duration for Strftime, using the locale's
  // date and time forms.
  return loc.Strftime("%x %X", std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

std::string CountryText(const std::string& code) {
  // An empty code or "XX" gives empty text, so callers omit the country. A code missing from the
  // list, or a failed list load, is shown as the raw code.
  if (code.empty() || code == "XX") return "";
  auto list = HxCountryList(GlobalConfig().rendering.country_list.prioritize);
  if (list)
    for (const auto& c : *list)
      if (c.Code == code) return c.Flag + " " + c.Name;
  return code;
}

const std::string& Or(const std::optional<std::string>& v) {
  // A function-static empty string keeps the returned reference valid after the call.
  static const std::string empty;
  return v ? *v : empty;
}

tmpl::Value CommunityValue(const CommunityData& d) {
  return tmpl::Value(tmpl::Map{{"Id", tmpl::Value(d.Id)},
                               {"Name", tmpl::Value(d.Name)},
                               {"Alias", tmpl::Value(d.Alias)},
                               {"MembersOnly", tmpl::Value(d.MembersOnly)},
                               {"Public", tmpl::Value(d.IsPublic())}});
}

// ---- joining ----------------------------------------------------------------

// Joins the viewer at the level of a new member, then shows the profile.
PageResult JoinNow(HxContext& ctx, Community& comm, User& viewer) {
  // Joins at the default level of the Community.NewUser role, passing the viewer's uid and the
  // request's address along with the change.
  if (auto r = comm.SetMembership(ctx.Ctx(), viewer, DefaultRoleLevel("Community.NewUser"), false, viewer.Uid(),
                                  ctx.RemoteIP());
      !r)
    return PageResult::Err(r.error());
  return PageResult::Redirect(ProfilePath(comm.Alias()));
}

// The join-key dialog of a keyed community, with an error line when given.
PageResult JoinKeyDialog(HxContext& ctx, const Community& comm, std::string_view error) {
  auto dlg = ui::HxLoadDialog("join");
  if (!dlg) return PageResult::Err(dlg.error());
  dlg->SetCommunity(comm);
  // The cc field is filled with the community alias, and JoinKeySubmitted refills it the same way
  // after a post.
  if (ui::DialogItem* cc = dlg->Field("cc")) cc->SetVal(comm.Alias());
  if (error.empty()) return dlg->Render(ctx);
  return dlg->RenderError(ctx, error);
}

// The join-key dialog submitted by a viewer who may join. Wrong keys count
// towards the viewer's guessing limit in this community.
PageResult JoinKeySubmitted(HxContext& ctx, Community& comm, User& viewer) {
  auto dlg = ui::HxLoadDialog("join");
  if (!dlg) return PageResult::Err(dlg.error());
  dlg->SetCommunity(comm);
  if (auto r = dlg->LoadFromForm(ctx); !r) return PageResult::Err(r.error());
  const std::string button = dlg->WhichButton(ctx);
  if (button == "cancel") return PageResult::Redirect(ProfilePath(comm.Alias()));
  if (ui::DialogItem* cc = dlg->Field("cc")) cc->SetVal(comm.Alias());
  std::string key;
  if (ui::DialogItem* f = dlg->Field("key")) {
    key = f->Value;
    // The key is cleared before any render below, so every re-shown dialog, including error ones,
    // has a blank key field.
    f->SetVal(std::nullopt);  // the key is never shown back
  }
  // The key is read before the button is checked, so even an unknown button never shows the key
  // back.
  if (button != "join_now") return dlg->RenderError(ctx, "Unknown button pressed on join form.");
  if (key.empty()) return dlg->RenderError(ctx, "No join key specified.  Please try again.");
  const std::string guess_key = JoinKeyGuessKey(comm.Id(), viewer.Uid());
  // The limit is checked before the comparison, so a viewer past the limit gets the limiter's
  // message and the key is not compared.
  if (auto r = Guesses().Check(guess_key); !r) return dlg->RenderError(ctx, r.error().What());
  const auto join_key = comm.Data().JoinKey;
  // A community with no stored key, or an empty one, accepts any non-empty key.
  if (join_key && !join_key->empty() && *join_key != key) {
    Guesses().Failure(guess_key);
    return dlg->RenderError(ctx, "The join key does not match the community.  Please try again.");
  }
  // Success is recorded before SetMembership runs, so a storage failure afterwards still counts as
  // a correct guess.
  Guesses().Success(guess_key);
  if (auto r = comm.SetMembership(ctx.Ctx(), viewer, DefaultRoleLevel("Community.NewUser"), false, viewer.Uid(),
                                  ctx.RemoteIP());
      !r)
    return dlg->RenderError(ctx, fmt::format("Error joining: {}", r.error()));
  return PageResult::Redirect(ProfilePath(comm.Alias()));
}

// ---- member list --------------------------------------------------------------

// The member list is shown to those who would see its menu entry: the
// community has the service, and the viewer's level reaches both the
// community's read level and the member role.
Result<void> CheckMemberListAccess(HxContext& ctx, const Community& comm) {
  auto has = HxTestService(ctx.Ctx(), comm, "Members");
  if (!has) return std::unexpected(has.error());
  // Example: a read level of 1000 and a member role level of 2000 need an effective level of at
  // least 2000. A missing service and a too-low level both give ENOACCESS.
  const SecurityLevel need = std::max(comm.PermissionLevel("Community.Read"), RoleLevel("Community.Member"));
  if (!*has || ctx.EffectiveLevel() < need) return std::unexpected(ENOACCESS);
  return {};
}

struct MemberQuery {
  // ofs counts pages, not rows; field and oper matter only to searches.
  std::string field = "name", oper = "st", term;
  std::int64_t ofs = 0;
};

// The page of members (with or without a search) and the variables every
// member-list page shows.
PageResult MemberPageFor(HxContext& ctx, const MemberQuery& q, bool search) {
  auto comm = CurrentCommunityRecord(ctx);
  if (!comm) return PageResult::Err(comm.error());
  if (auto r = CheckMemberListAccess(ctx, **comm); !r) return PageResult::Err(r.error());
  const CommunityData d = (*comm)->Data();
  // Viewers with Community.ShowHiddenMembers get canExport, and the same flag is passed as
  // ListMembers' last argument.
  const bool can_export = (*comm)->TestPermission("Community.ShowHiddenMembers", ctx.EffectiveLevel());

  auto& vars = ctx.VarMap();
  vars.Set("comm", CommunityValue(d));
  if (d.HostUid) vars.Set("hostUid", tmpl::Value(*d.HostUid));
  vars.Set("canExport", tmpl::Value(can_export));
  vars.Set("field", tmpl::Value(q.field));
  vars.Set("oper", tmpl::Value(q.oper));
  vars.Set("term", tmpl::Value(q.term));
  vars.Set("ofs", tmpl::Value(q.ofs));
  if (search) vars.Set("fromSearch", tmpl::Value(true));
  ctx.SetFrameTitle(search ? "Search for Members" : "Members of Community " + d.Name);

  // The plain list passes -1 for both. A search maps the names to indexes, and an unknown name
  // shows a message on the list page rather than an error page.
  int field = -1, oper = -1;
  if (search) {
    static const std::pair<const char*, int> kFields[] = {{"name", 0}, {"descr", 1}, {"first", 2}, {"last", 3}};
    static const std::pair<const char*, int> kOpers[] = {{"st", 0}, {"in", 1}, {"re", 2}};
    for (const auto& [k, v] : kFields)
      if (q.field == k) field = v;
    for (const auto& [k, v] : kOpers)
      if (q.oper == k) oper = v;
    if (field < 0 || oper < 0) {
      vars.Set("errorMessage", tmpl::Value("invalid parameter to find"));
      return PageResult::Framed("memberlist");
    }
  }

  auto globals = GlobalsOf(ctx);
  if (!globals) return PageResult::Err(globals.error());
  const int page_size = (*globals)->MaxCommunityMemberPage > 0 ? (*globals)->MaxCommunityMemberPage : kDefaultMemberPage;
  // Example: page index 2 with 50 rows per page starts at row offset 100.
  const std::int64_t offset64 = q.ofs * page_size;
  // Caps the offset at one billion before narrowing to int, so a large page index gives EINVALID.
  if (offset64 > 1'000'000'000) return PageResult::Err(EINVALID);
  const int offset = static_cast<int>(offset64);

  auto page = (*comm)->ListMembers(ctx.Ctx(), field, oper, q.term, offset, page_size, can_export);
  if (!page) {
    // For the plain list, any failure is an error page.
    if (!search) return PageResult::Err(page.error());
    // A pattern the database refuses is the searcher's mistake, not a fault.
    vars.Set("errorMessage", tmpl::Value(page.error().What()));
    return PageResult::Framed("memberlist");
  }
  const char* label = search ? "Search Results" : "Community Members";
  const auto shown = static_cast<std::int64_t>(page->users.size());
  // With no matches, the header reads "(None)" and no list or paging variables are set.
  if (page->total == 0) {
    vars.Set("headerLine", tmpl::Value(fmt::format("{}: (None)", label)));
    return PageResult::Framed("memberlist");
  }
  // Example: offset 100, 50 rows shown, total 320 gives "Displaying 101-150 of 320".
  vars.Set("headerLine",
           tmpl::Value(fmt::format("{}: (Displaying {}-{} of {})", label, offset + 1, offset + shown, page->total)));
  tmpl::List list;
  for (const auto& u : page->users) {
    tmpl::Map m{{"Uid", tmpl::Value(u->Uid())}, {"Name", tmpl::Value(u->Username())}};
    m.Set("IsHost", tmpl::Value(d.HostUid && *d.HostUid == u->Uid()));
    // Members with no contact info, or whose lookup fails, are listed with uid and name only.
    if (auto ci = u->ContactInfo(ctx.Ctx()); ci && *ci) {
      const ContactInfo& c = **ci;
      m.Set("FullName", tmpl::Value(c.FullName(false)));
      std::string from;
      // Non-empty parts are joined with commas. For example, a locality and region with no country
      // give "Springfield, IL".
      for (const std::string& part : {Or(c.Locality), Or(c.Region), CountryText(Or(c.Country))}) {
        if (part.empty()) continue;
        if (!from.empty()) from += ", ";
        from += part;
      }
      m.Set("From", tmpl::Value(from));
    }
    list.emplace_back(std::move(m));
  }
  vars.Set("resultList", tmpl::Value(std::move(list)));
  if (q.ofs > 0) vars.Set("resultShowPrev", tmpl::Value(true));
  // Next shows while rows remain: 150 < 320 shows it, and 320 of 320 would not.
  if (offset + shown < page->total) vars.Set("resultShowNext", tmpl::Value(true));
  return PageResult::Framed("memberlist");
}

}  // namespace

// One limiter key per community and user, so guesses in one community do not count in another. For
// example, cid 7 and uid 42 give "joinkey:7:42".
std::string JoinKeyGuessKey(std::int32_t cid, std::int32_t uid) { return fmt::format("joinkey:{}:{}", cid, uid); }

// ---- profile ------------------------------------------------------------------

PageResult ShowCommunity(HxContext& ctx) {
  // Every record is loaded before any variable is set, and the first failure returns an error
  // page.
  auto comm = CurrentCommunityRecord(ctx);
  if (!comm) return PageResult::Err(comm.error());
  auto viewer = ViewerRecord(ctx);
  if (!viewer) return PageResult::Err(viewer.error());
  auto prefs = (*viewer)->Prefs(ctx.Ctx());
  if (!prefs) return PageResult::Err(prefs.error());
  auto contact = (*comm)->ContactInfo(ctx.Ctx());
  if (!contact) return PageResult::Err(contact.error());
  auto host = (*comm)->Host(ctx.Ctx());
  if (!host) return PageResult::Err(host.error());
  auto globals = GlobalsOf(ctx);
  if (!globals) return PageResult::Err(globals.error());
  auto gflags = (*globals)->Flags(ctx.Ctx());
  if (!gflags) return PageResult::Err(gflags.error());

  const CommunityData d = (*comm)->Data();
  // Dates are formatted in the viewer's preferred locale and time zone.
  const Localizer loc(prefs->ReadLocale(), prefs->TimeZoneID);
  const ui::WebUserPtr wu = ctx.CurrentUser();
  auto& vars = ctx.VarMap();

  vars.Set("commName", tmpl::Value(d.Name));
  vars.Set("commAlias", tmpl::Value(d.Alias));
  std::string logo = GlobalConfig().site.default_community_logo;
  // The community photo replaces the configured default logo only when it is an http(s) URL or a
  // path on this site.
  if (*contact && (*contact)->PhotoURL) {
    const std::string& p = *(*contact)->PhotoURL;
    if (IsWebURL(p) || IsLocalPath(p)) logo = p;
  }
  vars.Set("logoURL", tmpl::Value(logo));
  vars.Set("dateCreated", tmpl::Value(FormatTime(loc, d.CreateDate)));
  if (d.LastAccess) vars.Set("dateLastAccess", tmpl::Value(FormatTime(loc, *d.LastAccess)));
  if (d.LastUpdate) vars.Set("dateLastUpdate", tmpl::Value(FormatTime(loc, *d.LastUpdate)));
  // Join is offered to logged-in non-members whose effective level reaches the community's join
  // level. Invite is offered only to logged-in members.
  if (!wu->anon && !ctx.IsMember() && ctx.EffectiveLevel() >= d.JoinLevel) vars.Set("canJoin", tmpl::Value(true));
  if (!wu->anon && ctx.IsMember()) vars.Set("canInvite", tmpl::Value(true));
  vars.Set("public", tmpl::Value(d.IsPublic()));

  // Categories are skipped entirely when the kGlobalFlagNoCats global flag is set.
  if (!gflags->Get(kGlobalFlagNoCats)) {
    auto cats = HxGetCategoryHierarchy(ctx.Ctx(), d.CategoryId);
    if (!cats) return PageResult::Err(cats.error());
    tmpl::List l;
    for (const auto& c : *cats) l.emplace_back(tmpl::Map{{"CatId", tmpl::Value(c.CatId)}, {"Name", tmpl::Value(c.Name)}});
    vars.Set("categories", tmpl::Value(std::move(l)));
  }
  if (d.Synopsis && !d.Synopsis->empty()) vars.Set("description", tmpl::Value(*d.Synopsis));
  if (*host) vars.Set("hostName", tmpl::Value((*host)->Username()));

  if (*contact) {
    const ContactInfo& c = **contact;
    // A private address hides only the two street lines; company, locality, region, postal code
    // and country still show.
    const bool hide_addr = c.PrivateAddr && !ctx.TestPermission("Global.SeeHiddenContactInfo");
    if (c.Company && !c.Company->empty()) vars.Set("company", tmpl::Value(*c.Company));
    if (!hide_addr) {
      if (c.Addr1 && !c.Addr1->empty()) vars.Set("addr1", tmpl::Value(*c.Addr1));
      if (c.Addr2 && !c.Addr2->empty()) vars.Set("addr2", tmpl::Value(*c.Addr2));
    }
    std::string last = Or(c.Locality);
    if (c.Region && !c.Region->empty()) last += ", " + *c.Region;
    // Example: "Springfield" with region "IL" and code "12345" gives "Springfield, IL  12345",
    // with two spaces before the code.
    if (c.PostalCode && !c.PostalCode->empty()) last += "  " + *c.PostalCode;
    if (!last.empty()) vars.Set("addrLast", tmpl::Value(last));
    if (std::string country = CountryText(Or(c.Country)); !country.empty()) vars.Set("country", tmpl::Value(country));
    if (c.URL && !c.URL->empty()) {
      // Only http(s) addresses become a link; anything else is shown as plain text.
      if (IsWebURL(*c.URL)) vars.Set("homePage", tmpl::Value(*c.URL));
      else vars.Set("homePageText", tmpl::Value(*c.URL));
    }
  }
  if (auto tag = (*comm)->LanguageTag(); tag && *tag) {
    // A viewer with no language preference sees the community's language named in en-US.
    const std::string viewer_lang = prefs->LanguageTag().value_or("en-US");
    vars.Set("language", tmpl::Value(HxLanguageInLanguage(**tag, viewer_lang)));
  }
  if (d.Rules && !d.Rules->empty()) vars.Set("rules", tmpl::Value(*d.Rules));
  ctx.SetFrameTitle("Community Profile: " + d.Name);
  return PageResult::Framed("comprofile");
}

// ---- joining and leaving ----------------------------------------------------------

PageResult JoinCommunity(HxContext& ctx) {
  // Anonymous viewers are refused before any lookup. Members go back to the profile, and the join
  // permission is tested at the viewer's base level.
  if (ctx.CurrentUser()->anon) return PageResult::Err(NotLoggedIn());
  auto comm = CurrentCommunityRecord(ctx);
  if (!comm) return PageResult::Err(comm.error());
  auto viewer = ViewerRecord(ctx);
  if (!viewer) return PageResult::Err(viewer.error());
  auto m = (*comm)->Membership(ctx.Ctx(), **viewer);
  if (!m) return PageResult::Err(m.error());
  if (m->member) return PageResult::Redirect(ProfilePath((*comm)->Alias()));
  if (!(*comm)->TestPermission("Community.Join", (*viewer)->BaseLevel())) return PageResult::Err(ENOJOIN);
  // A non-public community asks for its join key first; a public one joins at once.
  if (!(*comm)->Data().IsPublic()) return JoinKeyDialog(ctx, **comm, "");
  return JoinNow(ctx, **comm, **viewer);
}

PageResult JoinCommunityWithKey(HxContext& ctx) {
  if (ctx.CurrentUser()->anon) return PageResult::Err(NotLoggedIn());
  auto comm = CurrentCommunityRecord(ctx);
  if (!comm) return PageResult::Err(comm.error());
  auto viewer = ViewerRecord(ctx);
  if (!viewer) return PageResult::Err(viewer.error());
  const std::string profile = ProfilePath((*comm)->Alias());
  auto m = (*comm)->Membership(ctx.Ctx(), **viewer);
  if (!m) return PageResult::Err(m.error());
  // Unlike JoinCommunity, a member or a viewer without join permission is redirected to the
  // profile rather than shown an error.
  if (m->member || !(*comm)->TestPermission("Community.Join", (*viewer)->BaseLevel()))
    return PageResult::Redirect(profile);
  return JoinKeySubmitted(ctx, **comm, **viewer);
}

ui::HxPageFunc UnjoinCommunity(std::string_view kind) {
  std::string target;
  // The kind is fixed when the page function is built. "prof" returns to the community's profile
  // and "manage" to /manage_comm; any other kind is logged as fatal.
  if (kind == "prof") target = "/comm/[A]/profile";
  else if (kind == "manage") target = "/manage_comm";
  else log::Fatal("config error! uctx = {}", kind);
  return [target](HxContext& ctx) -> PageResult {
    if (ctx.CurrentUser()->anon) return PageResult::Err(NotLoggedIn());
    auto comm = CurrentCommunityRecord(ctx);
    if (!comm) return PageResult::Err(comm.error());
    const CommunityData d = (*comm)->Data();
    std::string url = target;
    // The alias is known only per request, so "[A]" is substituted here rather than when the page
    // function is built.
    if (auto p = url.find("[A]"); p != std::string::npos) url.replace(p, 3, d.Alias);
    // This page decides from the context's membership flags; the confirm step checks storage
    // again.
    if (!ctx.IsMember()) return PageResult::Redirect(url);
    if (ctx.IsMemberLocked()) return PageResult::Err(ENOUNJOIN);
    ctx.VarMap().Set("comm", CommunityValue(d));
    ctx.VarMap().Set("returnURL", tmpl::Value(url));
    ctx.SetFrameTitle("Unjoin Community");
    return PageResult::Framed("unjoin");
  };
}

PageResult UnjoinCommunityConfirm(HxContext& ctx) {
  if (ctx.CurrentUser()->anon) return PageResult::Err(NotLoggedIn());
  auto comm = CurrentCommunityRecord(ctx);
  if (!comm) return PageResult::Err(comm.error());
  const std::string profile = ProfilePath((*comm)->Alias());
  std::string ret = ctx.FormField("returnURL");
  // returnURL comes from the posted form, so it is followed only when it is a local path;
  // otherwise the profile is used.
  if (ret.empty() || !IsLocalPath(ret)) ret = profile;
  auto viewer = ViewerRecord(ctx);
  if (!viewer) return PageResult::Err(viewer.error());
  auto m = (*comm)->Membership(ctx.Ctx(), **viewer);
  if (!m) return PageResult::Err(m.error());
  if (!m->member) return PageResult::Redirect(ret);
  if (m->locked) return PageResult::Err(ENOUNJOIN);
  // Cancel is checked before unjoin, and a post with neither button gives EBUTTON.
  if (ctx.FormFieldIsSet("cancel")) return PageResult::Redirect(ret);
  if (!ctx.FormFieldIsSet("unjoin")) return PageResult::Err(EBUTTON);
  // Level 0 is what this code passes to end the membership.
  if (auto r = (*comm)->SetMembership(ctx.Ctx(), **viewer, 0, false, (*viewer)->Uid(), ctx.RemoteIP()); !r)
    return PageResult::Err(r.error());
  ctx.ClearCommunityContext();
  return PageResult::Redirect(ret);
}

// ---- lists ------------------------------------------------------------------------

PageResult ManageCommunities(HxContext& ctx) {
  if (ctx.CurrentUser()->anon) return PageResult::Redirect("/");
  auto viewer = ViewerRecord(ctx);
  if (!viewer) return PageResult::Err(viewer.error());
  auto comms = HxGetCommunitiesForUser(ctx.Ctx(), (*viewer)->Uid());
  if (!comms) return PageResult::Err(comms.error());
  tmpl::List list, can_unjoin;
  // canUnjoin runs parallel to communities: entry i is true when membership i is unlocked. One
  // failed membership lookup fails the whole page.
  for (const auto& c : *comms) {
    auto m = c->Membership(ctx.Ctx(), **viewer);
    if (!m) return PageResult::Err(m.error());
    list.push_back(CommunityValue(c->Data()));
    can_unjoin.emplace_back(!m->locked);
  }
  ctx.VarMap().Set("communities", tmpl::Value(std::move(list)));
  ctx.VarMap().Set("canUnjoin", tmpl::Value(std::move(can_unjoin)));
  ctx.SetFrameTitle("Your Communities");
  ctx.SetLeftMenu("top");
  return PageResult::Framed("comlist");
}

PageResult MemberList(HxContext& ctx) {
  MemberQuery q;
  // A negative or missing ofs becomes page 0.
  q.ofs = std::max<std::int64_t>(0, ctx.QueryParamInt("ofs", 0));
  return MemberPageFor(ctx, q, false);
}

// Searches page through their results: the Prev and Next buttons of the
// result page post the search back with the page index it showed.
PageResult MemberSearch(HxContext& ctx) {
  MemberQuery q;
  q.field = ctx.FormField("field");
  q.oper = ctx.FormField("oper");
  q.term = ctx.FormField("term");
  auto ofs = ctx.FormFieldInt("ofs");
  q.ofs = ofs ? std::max<std::int64_t>(0, *ofs) : 0;
  // Example: posting ofs 2 with next shows page 3; prev at page 0 stays at 0.
  if (ctx.FormFieldIsSet("next")) ++q.ofs;
  else if (ctx.FormFieldIsSet("prev") && q.ofs > 0) --q.ofs;
  return MemberPageFor(ctx, q, true);
}

// ---- creation ------------------------------------------------------------------

namespace {

// Only users whose base level reaches the system's creation level make
// communities.
Result<void> CheckMayCreate(HxContext& ctx) {
  auto globals = GlobalsOf(ctx);
  if (!globals) return std::unexpected(globals.error());
  // Creation is gated on the base level, not the effective level used elsewhere on these pages.
  if (ctx.CurrentUser()->base_level < (*globals)->CommunityCreateLevel)
    return std::unexpected(StatusError(403, "you are not permitted to create a community"));
  return {};
}

std::optional<std::string> NullIfEmpty(const ui::DialogItem* f) {
  // A missing field and an empty one both become nullopt, so storage receives no value rather than
  // an empty string.
  if (!f || f->Value.empty()) return std::nullopt;
  return f->Value;
}

std::string ValueOf(const ui::Dialog& d, std::string_view name) {
  const ui::DialogItem* f = d.Field(name);
  return f ? f->Value : std::string();
}

}  // namespace

PageResult CreateCommunityForm(HxContext& ctx) {
  if (auto r = CheckMayCreate(ctx); !r) return PageResult::Err(r.error());
  auto dlg = ui::HxLoadDialog("create_comm");
  if (!dlg) return PageResult::Err(dlg.error());
  // The new-community form starts with language en-US and country US.
  if (ui::DialogItem* f = dlg->Field("language")) f->SetVal("en-US");
  if (ui::DialogItem* f = dlg->Field("country")) f->SetVal("US");
  return dlg->Render(ctx);
}

PageResult CreateCommunity(HxContext& ctx) {
  if (auto r = CheckMayCreate(ctx); !r) return PageResult::Err(r.error());
  auto dlg = ui::HxLoadDialog("create_comm");
  if (!dlg) return PageResult::Err(dlg.error());
  if (auto r = dlg->LoadFromForm(ctx); !r) return PageResult::Err(r.error());
  const std::string button = dlg->WhichButton(ctx);
  if (button == "cancel") return PageResult::Redirect("/");
  if (button != "create") return dlg->RenderError(ctx, EBUTTON.What());

  // The dialog's own validation runs before the join-key and alias checks below.
  if (auto r = dlg->Validate(); !r) return dlg->RenderError(ctx, r.error().What());
  ui::DialogItem* key = dlg->Field("joinkey");
  // comtype "1" requires a join key. For any other type the key is cleared, so NullIfEmpty passes
  // no key to storage.
  if (ValueOf(*dlg, "comtype") == "1") {
    if (!key || key->Value.empty()) return dlg->RenderError(ctx, "private community must specify a join key");
  } else if (key) {
    key->SetVal(std::nullopt);
  }
  const std::string alias = ValueOf(*dlg, "alias");
  // Only a kErrNoCommunity failure lets creation go on; any other lookup error is shown on the
  // dialog.
  if (auto existing = HxGetCommunityByAlias(ctx.Ctx(), alias); existing) {
    return dlg->RenderError(ctx,
                            fmt::format("A community with the alias \"{}\" already exists; please try again.", alias));
  } else if (!existing.error().Is(kErrNoCommunity)) {
    return dlg->RenderError(ctx, existing.error().What());
  }
  const std::string hidemode = ValueOf(*dlg, "hidemode");
  // DIRECTORY hides from the directory only, BOTH also from search, and any other value hides from
  // neither.
  const bool hide_dir = hidemode == "DIRECTORY" || hidemode == "BOTH";
  const bool hide_search = hidemode == "BOTH";

  const std::int32_t uid = ctx.CurrentUser()->uid;
  auto comm = HxCreateCommunity(ctx.Ctx(), ValueOf(*dlg, "name"), alias, uid, NullIfEmpty(dlg->Field("language")),
                                NullIfEmpty(dlg->Field("synopsis")), NullIfEmpty(dlg->Field("rules")),
                                NullIfEmpty(key), hide_dir, hide_search, ctx.RemoteIP());
  if (!comm) return dlg->RenderError(ctx, comm.error().What());

  ContactInfo ci;
  ci.Locality = NullIfEmpty(dlg->Field("loc"));
  ci.Region = NullIfEmpty(dlg->Field("reg"));
  ci.PostalCode = NullIfEmpty(dlg->Field("pcode"));
  ci.Country = NullIfEmpty(dlg->Field("country"));
  ci.OwnerUid = uid;
  ci.OwnerCommId = (*comm)->Id();
  // The contact record is saved before its ContactId is linked to the new community, and the
  // community's update time is touched last.
  if (auto r = ci.Save(ctx.Ctx(), uid, ctx.RemoteIP()); !r) return dlg->RenderError(ctx, r.error().What());
  if (auto r = (*comm)->SetContactID(ctx.Ctx(), ci.ContactId); !r) return dlg->RenderError(ctx, r.error().What());
  if (auto r = (*comm)->TouchUpdate(ctx.Ctx()); !r) return dlg->RenderError(ctx, r.error().What());
  return PageResult::Redirect(ProfilePath((*comm)->Alias()));
}

}  // namespace hx
