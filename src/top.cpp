/*
 * Serves the front page, the about and policy pages, and the page where a user reorders, removes
 * and adds side boxes. TopPage loads the published posts and wraps each in a PostObject with a
 * localized date. It registers template functions that look up a post's text, poster, topic and
 * topic link on demand. It then runs the renderer of each of the user's boxes from the registry,
 * each writing through an SbRender that prefixes its variables with the box id. ManageSideboxes
 * and AddSidebox change the stored list only after checking the login, the anti-forgery token for
 * links, and that positions or ids are in range.
 */
#include "top.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include "config/config.h"
#include "database/community.h"
#include "database/conference.h"
#include "database/globals.h"
#include "database/hotlist.h"
#include "database/post.h"
#include "database/security.h"
#include "database/sidebox.h"
#include "database/topic.h"
#include "database/user.h"
#include "errors.h"
#include "logging.h"
#include "platform/http/middleware.h"
#include "ui/hxsession.h"
#include "ui/middleware.h"
#include "ui/resources.h"
#include "util/localizer.h"
#include "util/strings.h"

namespace hx {

using ui::HxContext;
using ui::PageResult;

namespace {

// Sets "sb<id>_<name>" in the request's template variables.
class SbRender final : public SideboxRendering {
 public:
  // Holds a reference to the request context, so it must not outlive the request being rendered.
  SbRender(HxContext& ctx, std::int32_t id) : ctx_(ctx), id_(id) {}
  // Box 2 setting "conf" writes "sb2_conf", so two boxes on one page never collide on a variable
  // name.
  void SetVar(std::string_view name, tmpl::Value value) override {
    ctx_.VarMap().Set(fmt::format("sb{}_{}", id_, name), std::move(value));
  }

 private:
  HxContext& ctx_;
  std::int32_t id_;
};

// ---- renderers ----------------------------------------------------------------

Result<void> RenderCommunities(HxContext& ctx, const ui::WebUser& user, const DisplaySidebox&,
                               const std::optional<std::string>&, SideboxRendering& out) {
  // Globals are needed for the site's community-create level; any database failure here fails the
  // whole page.
  auto globals = HxGlobals(ctx.Ctx());
  if (!globals) return std::unexpected(globals.error());
  auto comms = HxGetCommunitiesForUser(ctx.Ctx(), user.uid);
  if (!comms) return std::unexpected(comms.error());
  tmpl::List list, is_admin;
  // list and is_admin are parallel: entry i of is_admin tells whether the user's access level in
  // community i passes Community.ShowAdmin.
  for (const auto& c : *comms) {
    auto level = HxGetCommunityAccessLevel(ctx.Ctx(), user.uid, c->Id());
    if (!level) return std::unexpected(level.error());
    list.emplace_back(tmpl::Map{{"Id", tmpl::Value(c->Id())},
                                {"Name", tmpl::Value(c->Name())},
                                {"Alias", tmpl::Value(c->Alias())}});
    is_admin.emplace_back(c->TestPermission("Community.ShowAdmin", *level));
  }
  out.SetVar("communities", tmpl::Value(std::move(list)));
  out.SetVar("isAdmin", tmpl::Value(std::move(is_admin)));
  out.SetVar("canManage", tmpl::Value(!user.anon));
  // A visitor can never create; a logged-in user needs a base level at or above the site's
  // threshold.
  out.SetVar("canCreate", tmpl::Value(!user.anon && user.base_level >= (*globals)->CommunityCreateLevel));
  return {};
}

Result<void> RenderConferences(HxContext& ctx, const ui::WebUser& user, const DisplaySidebox&,
                               const std::optional<std::string>&, SideboxRendering& out) {
  auto hotlist = HxGetConferenceHotlist(ctx.Ctx(), user.uid);
  if (!hotlist) return std::unexpected(hotlist.error());
  const UserKey key{user.uid, user.anon};
  tmpl::List comms, confs, aliases, new_flags;
  // Builds four parallel lists with one entry per hotlist row, so the template can index them
  // together.
  for (const auto& h : *hotlist) {
    auto comm = HxGetCommunity(ctx.Ctx(), h.CommId);
    if (!comm) return std::unexpected(comm.error());
    auto conf = HxGetConference(ctx.Ctx(), h.ConfId);
    if (!conf) return std::unexpected(conf.error());
    auto names = (*conf)->Aliases(ctx.Ctx(), h.CommId);
    if (!names) return std::unexpected(names.error());
    // A hotlist conference with no alias in its community fails the page instead of drawing a link
    // without one.
    if (names->empty())
      return Fail("conference {} has no alias in community {}", h.ConfId, h.CommId);
    comms.emplace_back(tmpl::Map{{"Id", tmpl::Value((*comm)->Id())},
                                 {"Name", tmpl::Value((*comm)->Name())},
                                 {"Alias", tmpl::Value((*comm)->Alias())}});
    confs.emplace_back(tmpl::Map{{"ConfId", tmpl::Value((*conf)->ConfId())}, {"Name", tmpl::Value((*conf)->Name())}});
    // Only the first alias is used.
    aliases.emplace_back(names->front());
    // A visitor never gets the new-messages flag; for a user it is set when the unread count is
    // above zero.
    new_flags.emplace_back(!user.anon && (*conf)->UnreadMessages(ctx.Ctx(), key) > 0);
  }
  out.SetVar("comm", tmpl::Value(std::move(comms)));
  out.SetVar("conf", tmpl::Value(std::move(confs)));
  out.SetVar("alias", tmpl::Value(std::move(aliases)));
  out.SetVar("newFlag", tmpl::Value(std::move(new_flags)));
  out.SetVar("canManage", tmpl::Value(!user.anon));
  return {};
}

Result<void> RenderOnlineUsers(HxContext& ctx, const ui::WebUser&, const DisplaySidebox&,
                               const std::optional<std::string>&, SideboxRendering& out) {
  // A session store attached to the request takes precedence over the process-wide one; with
  // neither, the box shows the zero counts of a default SessionInfoResult.
  ui::HxSessionStore* store = nullptr;
  if (const auto* s = ctx.Request().Value<ui::HxSessionStore*>(ui::kSessionStoreKey); s) store = *s;
  if (!store) store = ui::GlobalSessionStore();
  ui::SessionInfoResult info;
  if (store) info = store->SessionInfo();
  // Sorting makes the order of names independent of the store's internal order.
  std::sort(info.users.begin(), info.users.end());
  tmpl::List users;
  for (auto& u : info.users) users.emplace_back(std::move(u));
  // The total is anonymous sessions plus named users, summed in 64 bits: 1 anonymous and 2 names
  // shows 3.
  out.SetVar("total", tmpl::Value(static_cast<std::int64_t>(info.anonymous) +
                                  static_cast<std::int64_t>(users.size())));
  out.SetVar("maxUsers", tmpl::Value(info.max_entries));
  out.SetVar("anons", tmpl::Value(info.anonymous));
  out.SetVar("users", tmpl::Value(std::move(users)));
  return {};
}

// Only the fields the page template needs to pick the title and template; the renderer is left
// out.
tmpl::Value BoxValue(const DisplaySidebox& b) {
  return tmpl::Value(tmpl::Map{{"BoxId", tmpl::Value(b.BoxId)},
                               {"Title", tmpl::Value(b.Title)},
                               {"TitleAnon", tmpl::Value(b.TitleAnon)},
                               {"TemplateName", tmpl::Value(b.TemplateName)}});
}

// ---- the front page's view of posts and topics ----------------------------------

class PostObject final : public tmpl::Object {
 public:
  // Wraps a post header together with its already formatted date; templates read its fields by
  // name through GetAttr.
  PostObject(PostHeader p, std::string posted) : p_(std::move(p)), posted_(std::move(posted)) {}
  const PostHeader& post() const { return p_; }
  std::string TypeName() const override { return "PostHeader"; }
  std::optional<tmpl::Value> GetAttr(std::string_view n) const override {
    if (n == "PostId") return tmpl::Value(p_.PostId);
    if (n == "Num") return tmpl::Value(p_.Num);
    if (n == "TopicId") return tmpl::Value(p_.TopicId);
    if (n == "CreatorUid") return tmpl::Value(p_.CreatorUid);
    // A post without a pseudonym shows an empty string.
    if (n == "Pseud") return p_.Pseud ? tmpl::Value(*p_.Pseud) : tmpl::Value(std::string());
    if (n == "PostedDisplay") return tmpl::Value(posted_);
    // Unknown attribute names yield no value.
    return std::nullopt;
  }

 private:
  PostHeader p_;
  std::string posted_;
};

// Template view of a topic with its id, number and name; post_topic returns one and post_topicLink
// consumes one.
class TopicObject final : public tmpl::Object {
 public:
  explicit TopicObject(Topic t) : t_(std::move(t)) {}
  const Topic& topic() const { return t_; }
  std::string TypeName() const override { return "Topic"; }
  std::optional<tmpl::Value> GetAttr(std::string_view n) const override {
    if (n == "TopicId") return tmpl::Value(t_.TopicId);
    if (n == "Number") return tmpl::Value(t_.Number);
    if (n == "Name") return tmpl::Value(t_.Name);
    return std::nullopt;
  }

 private:
  Topic t_;
};

// Fetches argument pos as an object of type T through dynamic_cast. A missing argument, a
// non-object or another object type gives an error with the 1-based position: pos 0 reports
// "argument 1".
template <class T>
Result<const T*> ObjectArg(const tmpl::Args& a, size_t pos, std::string_view what, std::string_view fn) {
  const tmpl::Value* v = a.Get(pos);
  const T* obj = (v && v->IsObject()) ? dynamic_cast<const T*>(&v->AsObject()) : nullptr;
  if (!obj) return Fail("{}: argument {} is not a {}", fn, pos + 1, what);
  return obj;
}

// Wraps a callable as a named host function value for templates.
tmpl::Value Fn(std::string name, tmpl::Function fn) {
  return tmpl::Value(std::make_shared<tmpl::HostFunction>(std::move(name), std::move(fn)));
}

// The lambdas capture a pointer to the request's Context, so they are valid only while the request
// lives; templates call them lazily while drawing the posts.
void SetPostFunctions(HxContext& ctx) {
  const Context* c = &ctx.Ctx();
  ctx.VarMap().Set("post_getText", Fn("post_getText", [c](const tmpl::Args& a) -> Result<tmpl::Value> {
    auto p = ObjectArg<PostObject>(a, 0, "post", "post_getText");
    if (!p) return std::unexpected(p.error());
    auto text = (*p)->post().Text(*c);
    if (!text) {
      // A post with no stored text shows as empty instead of failing the page; any other error
      // fails it.
      if (text.error().Is(kErrNoPostData)) return tmpl::Value::Safe("");
      return Fail("templatePostText could not get post text from post #{}: {}", (*p)->post().PostId, text.error());
    }
    // Stored post text is the checker's output: safe HTML.
    return tmpl::Value::Safe(std::move(*text));
  }));
  ctx.VarMap().Set("post_getUserName", Fn("post_getUserName", [c](const tmpl::Args& a) -> Result<tmpl::Value> {
    auto p = ObjectArg<PostObject>(a, 0, "post", "post_getUserName");
    if (!p) return std::unexpected(p.error());
    const std::int32_t uid = (*p)->post().CreatorUid;
    auto u = HxGetUser(*c, uid);
    if (!u) return Fail("templateExtractUserName failed to get user #{}: {}", uid, u.error());
    return tmpl::Value((*u)->Username());
  }));
  ctx.VarMap().Set("post_topic", Fn("post_topic", [c](const tmpl::Args& a) -> Result<tmpl::Value> {
    auto p = ObjectArg<PostObject>(a, 0, "post", "post_topic");
    if (!p) return std::unexpected(p.error());
    auto t = HxGetTopic(*c, (*p)->post().TopicId);
    if (!t) return Fail("templateGetTopic unable to get topic for post #{}: {}", (*p)->post().PostId, t.error());
    return tmpl::Value(std::make_shared<TopicObject>(std::move(*t)));
  }));
  ctx.VarMap().Set("post_topicLink", Fn("post_topicLink", [c](const tmpl::Args& a) -> Result<tmpl::Value> {
    // Argument 0 is the community id and argument 1 a TopicObject as returned by post_topic; the
    // id is narrowed to 32 bits before the link is built.
    auto commid = a.Int(0, "comm", "post_topicLink");
    if (!commid) return std::unexpected(commid.error());
    auto t = ObjectArg<TopicObject>(a, 1, "topic", "post_topicLink");
    if (!t) return std::unexpected(t.error());
    auto link = (*t)->topic().Link(*c, static_cast<std::int32_t>(*commid), "global");
    if (!link) return Fail("templateTopicLink unable to get link for topic {}: {}", (*t)->topic().TopicId, link.error());
    return tmpl::Value(std::move(*link));
  }));
}

// The current user's localizer for dates on the page (UTC and en-US when
// the preferences cannot be read).
std::unique_ptr<Localizer> UserLocalizer(HxContext& ctx) {
  // If the user cannot be loaded, the fallback applies without a log line; only a failure to read
  // the preferences is logged.
  auto u = HxGetUser(ctx.Ctx(), ctx.CurrentUserId());
  if (u) {
    if (auto prefs = (*u)->Prefs(ctx.Ctx())) return std::make_unique<Localizer>(prefs->ReadLocale(), prefs->TimeZoneID);
    else log::Warn("unable to get prefs for current user: {}", prefs.error());
  }
  return std::make_unique<Localizer>("en-US", "UTC");
}

// Accepts only a base-10 integer that fills the whole string: "", "12x", " 1" and "+1" fail,
// out-of-range values fail, and "-2" gives -2.
Result<std::int64_t> ParseWhole(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return Fail("strconv.Atoi: parsing \"{}\": invalid syntax", s);
  return v;
}

// A position given by query parameter `name` inside a list of `size`.
std::optional<size_t> PositionParam(HxContext& ctx, std::string_view name, size_t size) {
  auto v = ParseWhole(ctx.Request().QueryParam(name));
  // Negative, unparsable, missing or too large values give nullopt; with 3 boxes only 0, 1 and 2
  // pass. The unsigned comparison runs only after negatives are excluded.
  if (!v || *v < 0 || static_cast<std::uint64_t>(*v) >= size) return std::nullopt;
  return static_cast<size_t>(*v);
}

// Registry entries for the user's boxes in stored order; an id missing from the registry is logged
// with the page name and skipped rather than failing.
std::vector<const DisplaySidebox*> KnownBoxes(const std::vector<Sidebox>& boxes, std::string_view page) {
  std::vector<const DisplaySidebox*> out;
  for (const auto& b : boxes) {
    const DisplaySidebox* d = FindSidebox(b.Boxid);
    if (!d) {
      log::Err("{}: unknown sidebox ID {}", page, b.Boxid);
      continue;
    }
    out.push_back(d);
  }
  return out;
}

// The box kinds the user does not have yet, by lower-cased title.
std::vector<const DisplaySidebox*> AddableBoxes(const std::vector<Sidebox>& boxes) {
  std::vector<const DisplaySidebox*> out;
  // Kinds are matched by id against the user's boxes; stable_sort keeps registry order for titles
  // that are equal ignoring ASCII case.
  for (const auto& d : SideboxRegistry()) {
    const bool have = std::any_of(boxes.begin(), boxes.end(), [&](const Sidebox& b) { return b.Boxid == d.BoxId; });
    if (!have) out.push_back(&d);
  }
  std::stable_sort(out.begin(), out.end(), [](const DisplaySidebox* a, const DisplaySidebox* b) {
    return AsciiLower(a->Title) < AsciiLower(b->Title);
  });
  return out;
}

}  // namespace

const std::vector<DisplaySidebox>& SideboxRegistry() {
  // Entries are in registry order; BoxId values must be unique, because FindSidebox returns the
  // first match.
  static const std::vector<DisplaySidebox> registry = {
      {SideboxIDCommunities, "Your Communities", "Featured Communities", "sb_comm", RenderCommunities},
      {SideboxIDConferences, "Your Conference Hotlist", "Featured Conferences", "sb_conf", RenderConferences},
      {SideboxIDOnlineUsers, "Users Online", "Users Online", "sb_online", RenderOnlineUsers},
  };
  return registry;
}

// A linear search over the three registry entries.
const DisplaySidebox* FindSidebox(std::int32_t id) {
  for (const auto& d : SideboxRegistry())
    if (d.BoxId == id) return &d;
  return nullptr;
}

PageResult TopPage(HxContext& ctx) {
  ctx.SetFrameTitle("My Front Page");
  auto published = HxGetPublishedPosts(ctx.Ctx());
  if (!published) return PageResult::Err(published.error());
  auto loc = UserLocalizer(ctx);
  tmpl::List posts, comms;
  for (auto& p : published->posts) {
    // The stored time is cast to the system clock's duration before formatting; %b %e, %Y %r gives
    // the abbreviated month, day, year and 12-hour time.
    std::string when = loc->Strftime("%b %e, %Y %r", std::chrono::time_point_cast<SysTime::duration>(p.Posted));
    // Moves each post out of the result; published->posts is not read again afterwards.
    posts.emplace_back(std::make_shared<PostObject>(std::move(p), std::move(when)));
  }
  for (std::int32_t c : published->communities) comms.emplace_back(c);
  ctx.VarMap().Set("posts", tmpl::Value(std::move(posts)));
  ctx.VarMap().Set("comms", tmpl::Value(std::move(comms)));
  // Registers the post_ functions in the same variable map as the posts list.
  SetPostFunctions(ctx);

  auto boxes = HxGetSideboxes(ctx.Ctx(), ctx.CurrentUserId());
  if (!boxes) return PageResult::Err(boxes.error());
  ui::WebUserPtr user = ctx.CurrentUser();
  tmpl::List shown;
  // An unknown id is logged and skipped so that a stale row does not break the page, but any
  // renderer error fails the whole page; shown keeps the stored order.
  for (const auto& b : *boxes) {
    const DisplaySidebox* d = FindSidebox(b.Boxid);
    if (!d) {
      log::Err("TopPage: unknown sidebox ID {}", b.Boxid);
      continue;
    }
    // Each renderer gets its own SbRender, so its variables carry its own box id as prefix.
    SbRender out(ctx, d->BoxId);
    if (auto r = d->Renderer(ctx, *user, *d, b.Param, out); !r) return PageResult::Err(r.error());
    shown.push_back(BoxValue(*d));
  }
  ctx.VarMap().Set("sideboxes", tmpl::Value(std::move(shown)));

  ctx.SetLeftMenu("top");
  // Only a positive top_refresh adds the refresh meta tag; 0 or a negative value adds none.
  if (const int refresh = GlobalConfig().site.top_refresh; refresh > 0)
    ctx.AddFrameMetadata(ui::FrameMetaHttpEquiv, "refresh", std::to_string(refresh));
  return PageResult::Framed("top");
}

PageResult AboutPage(HxContext& ctx) {
  auto globals = HxGlobals(ctx.Ctx());
  if (!globals) return PageResult::Err(globals.error());
  ctx.VarMap().Set("dbVersion", tmpl::Value((*globals)->Version));
  ctx.SetLeftMenu("top");
  ctx.SetFrameTitle("About Hexmoor");
  return PageResult::Framed("about");
}

PageResult PolicyPage(HxContext& ctx) {
  auto doc = ui::HxLoadHTMLResource(GlobalConfig().site.policy_resource);
  if (!doc) return PageResult::Err(doc.error());
  ctx.VarMap().Set("title", tmpl::Value(doc->title));
  // The site's own document (built in or from the operator's directory).
  ctx.VarMap().Set("body", tmpl::Value::Safe(std::move(doc->body)));
  ctx.SetLeftMenu("top");
  // The title is moved into the frame title only after it has been copied into the "title"
  // variable.
  ctx.SetFrameTitle(std::move(doc->title));
  return PageResult::Framed("policy");
}

PageResult ManageSideboxes(HxContext& ctx) {
  ui::WebUserPtr user = ctx.CurrentUser();
  // Visitors are refused before any database work.
  if (user->anon) return PageResult::Err(ELOGIN);
  auto boxes = HxGetSideboxes(ctx.Ctx(), user->uid);
  if (!boxes) return PageResult::Err(boxes.error());

  const http::Request& req = ctx.Request();
  // A query with m or n is a move even when d is also present; d alone is a remove. A plain GET
  // with none of them only shows the list and needs no token.
  const bool move = req.Query().Has("m") || req.Query().Has("n");
  const bool remove = !move && req.Query().Has("d");
  // Both links change the user's page: they must come from a page we drew.
  if ((move || remove) && !ui::HasValidAntiForgeryToken(req)) {
    log::Warn("refused {}: missing or wrong anti-forgery token", http::RedactTarget(req.target()));
    return PageResult::Err(EFORGERY);
  }
  if (move) {
    // m is a position in the stored list and n a signed offset. An n of 0 is rejected, and m + n
    // must also be in range: with 3 boxes, m=2 and n=-2 swap positions 2 and 0, while m=2 and n=1
    // gives 3 and fails.
    auto m = PositionParam(ctx, "m", boxes->size());
    auto n = ParseWhole(req.QueryParam("n"));
    if (!m || !n || *n == 0) return PageResult::Err(EINVALID);
    const std::int64_t other = static_cast<std::int64_t>(*m) + *n;
    if (other < 0 || other >= static_cast<std::int64_t>(boxes->size())) return PageResult::Err(EINVALID);
    Sidebox& a = (*boxes)[*m];
    Sidebox& b = (*boxes)[static_cast<size_t>(other)];
    // The database swaps the two rows by their sequence numbers; the in-memory copy then swaps
    // Boxid and Param while keeping each row's Sequence, so the list drawn below matches without a
    // reload.
    if (auto r = HxReorderSideboxes(ctx.Ctx(), user->uid, a.Sequence, b.Sequence); !r)
      return PageResult::Err(r.error());
    std::swap(a.Boxid, b.Boxid);
    std::swap(a.Param, b.Param);
  } else if (remove) {
    auto d = PositionParam(ctx, "d", boxes->size());
    if (!d) return PageResult::Err(EINVALID);
    // Removes by box id in the database, then erases that position locally for the same reason.
    if (auto r = HxRemoveSidebox(ctx.Ctx(), user->uid, (*boxes)[*d].Boxid); !r) return PageResult::Err(r.error());
    boxes->erase(boxes->begin() + static_cast<std::ptrdiff_t>(*d));
  }

  tmpl::List shown, addable;
  // The addable kinds are computed from the updated list, so a kind removed just now appears in
  // the add menu.
  for (const DisplaySidebox* d : KnownBoxes(*boxes, "ManageSideboxes")) shown.push_back(BoxValue(*d));
  for (const DisplaySidebox* d : AddableBoxes(*boxes)) addable.push_back(BoxValue(*d));
  ctx.VarMap().Set("sideboxes", tmpl::Value(std::move(shown)));
  ctx.VarMap().Set("addList", tmpl::Value(std::move(addable)));
  ctx.SetLeftMenu("top");
  ctx.SetFrameTitle("Your Front Page Configuration");
  return PageResult::Framed("sideboxes");
}

PageResult AddSidebox(HxContext& ctx) {
  ui::WebUserPtr user = ctx.CurrentUser();
  if (user->anon) return PageResult::Err(ELOGIN);
  // A missing or non-numeric sbid fails here.
  auto id = ctx.FormFieldInt("sbid");
  if (!id) return PageResult::Err(id.error());
  auto boxes = HxGetSideboxes(ctx.Ctx(), user->uid);
  if (!boxes) return PageResult::Err(boxes.error());
  // Only what the page offered: a known kind the user does not have.
  const auto offered = AddableBoxes(*boxes);
  // Rejects ids that are not in the registry and kinds the user already has, so neither a
  // duplicate nor a made-up id can be stored.
  if (std::none_of(offered.begin(), offered.end(), [&](const DisplaySidebox* d) { return d->BoxId == *id; }))
    return PageResult::Err(EINVALID);
  // Appended at the end with no parameter, then redirected back to the list page.
  if (auto r = HxAppendSidebox(ctx.Ctx(), user->uid, static_cast<std::int32_t>(*id), std::nullopt); !r)
    return PageResult::Err(r.error());
  return PageResult::Redirect("/sideboxes");
}

}  // namespace hx
