/*
 * Binds one HTTP request to a pooled per-request HxContext that carries the site globals, the
 * session, the current user, the current community and the effective security level.
 * ContextCreator wraps each request: newContext takes a context from the pool, binds and prepares
 * it, and stores it on the request under kContextKey. When the request ends, RecycleContext
 * removes it and hands it to the pool. Recycling goes through a bounded queue to a background
 * thread once SetupContextRecycler has run; otherwise the context is cleared inline. In both cases
 * Clear resets every field before the context is reused.
 */
#include "ui/hxcontext.h"

#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "errors.h"
#include "logging.h"
#include "platform/http/form.h"
#include "util/bounded_queue.h"

namespace hx::ui {

namespace {

// Session keys kept without the "x." prefix that SetSession adds, so page code cannot collide with
// them.
constexpr std::string_view kLastCommunity = "lastCommunity";
constexpr std::string_view kLeftMenu = "leftMenu";

// The whole string must be one decimal int64. For "12a", from_chars stops at 'a', so the end check
// fails. Empty input and overflow fail too, all with the same message, which dialog values quote.
Result<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return Fail("strconv.Atoi: parsing \"{}\": invalid syntax", s);
  return v;
}

// The cleared contexts ready for use, and the recycler that clears them.
class Pool {
 public:
  HxContextPtr Take() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        HxContextPtr c = std::move(free_.back());
        free_.pop_back();
        return c;
      }
    }
    // Allocation happens outside the lock, so other threads are not held up by it.
    return std::make_shared<HxContext>();
  }

  void Give(HxContextPtr c) {
    std::lock_guard lk(mu_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(c));
  }

  // The queue pointer is read under the lock, but Push runs outside it, so a full queue blocks
  // only this caller. Before Start or after Stop the pointer is null, and the context is cleared
  // on this thread.
  void Recycle(HxContextPtr c) {
    BoundedQueue<HxContextPtr>* q;
    {
      std::lock_guard lk(mu_);
      q = queue_;
    }
    // Push waits for room, as the request thread should when the recycler
    // lags; it fails once the queue is closed, and then the context is
    // cleared here.
    if (q && q->Push(c)) return;
    c->Clear();
    Give(std::move(c));
  }

  void Start(size_t capacity) {
    // The queue is published under the lock before the worker starts, and owned_ keeps it alive
    // until Stop.
    auto q = std::make_unique<BoundedQueue<HxContextPtr>>(capacity);
    {
      std::lock_guard lk(mu_);
      queue_ = q.get();
    }
    owned_ = std::move(q);
    thread_ = std::thread([this, q = owned_.get()] {
      // Pop yields nothing once the queue is closed and drained, which ends the loop.
      while (auto c = q->Pop()) {
        (*c)->Clear();
        Give(std::move(*c));
      }
    });
  }

  // The order matters: queue_ is nulled first so that new Recycle calls clear inline, then Close
  // ends the worker's loop, and the join waits for contexts already queued.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      queue_ = nullptr;
    }
    if (owned_) owned_->Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr size_t kMaxFree = 256;
  std::mutex mu_;
  std::vector<HxContextPtr> free_;
  BoundedQueue<HxContextPtr>* queue_ = nullptr;
  std::unique_ptr<BoundedQueue<HxContextPtr>> owned_;
  std::thread thread_;
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

}  // namespace

// ---- binding and request --------------------------------------------------

void HxContext::Bind(http::Request& req, http::Response& resp) {
  // The pointers are valid only while this request is being served, and Clear nulls them.
  req_ = &req;
  resp_ = &resp;
}

const Context& HxContext::Ctx() const { return req_->ctx(); }

// An empty method is reported as "GET".
std::string HxContext::Verb() const { return req_->method().empty() ? "GET" : req_->method(); }

const std::string& HxContext::URLPath() const { return req_->path(); }

std::string HxContext::Locator() const {
  // The target as received holds path, query and fragment without scheme
  // and host; an absolute-form target is cut down to that.
  std::string_view t = req_->target();
  if (auto p = t.find("://"); p != std::string_view::npos && !t.starts_with("/")) {
    auto slash = t.find('/', p + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return std::string(t);
}

std::string HxContext::URLParam(std::string_view name) const { return std::string(req_->Param(name)); }

Result<std::int64_t> HxContext::URLParamInt(std::string_view name) const { return ParseInt(req_->Param(name)); }

// A non-empty query value wins, and an empty one falls through to the posted form. A form parse
// error is ignored and yields "".
std::string HxContext::Parameter(std::string_view name) const {
  std::string_view q = req_->QueryParam(name);
  if (!q.empty()) return std::string(q);
  (void)req_->ParseForm();
  return std::string(req_->PostForm().Get(name));
}

// A parameter that is present but empty counts as absent here, unlike in FormFieldIsSet.
bool HxContext::HasParameter(std::string_view name) const { return !Parameter(name).empty(); }

// A value that is missing or fails ParseInt gives `dflt`.
std::int64_t HxContext::QueryParamInt(std::string_view name, std::int64_t dflt) const {
  auto q = req_->Query().Find(name);
  if (!q) return dflt;
  auto v = ParseInt(*q);
  return v ? *v : dflt;
}

std::string HxContext::FormField(std::string_view name) const {
  // Any query value wins here, even an empty one, unlike in Parameter.
  if (auto q = req_->Query().Find(name)) return std::string(*q);
  (void)req_->ParseForm();
  return std::string(req_->PostForm().Get(name));
}

Result<std::int64_t> HxContext::FormFieldInt(std::string_view name) const { return ParseInt(FormField(name)); }

bool HxContext::FormFieldIsSet(std::string_view name) const {
  if (req_->Query().Has(name)) return true;
  (void)req_->ParseForm();
  return req_->PostForm().Has(name);
}

// Query values come first, then posted ones. The call fails only when neither source has any
// value.
Result<std::vector<std::string>> HxContext::FormFieldValues(std::string_view name) const {
  std::vector<std::string> out;
  for (auto v : req_->Query().GetAll(name)) out.emplace_back(v);
  (void)req_->ParseForm();
  for (auto v : req_->PostForm().GetAll(name)) out.emplace_back(v);
  if (out.empty()) return Fail("parameter not found");
  return out;
}

Result<const http::FormFile*> HxContext::FormFile(std::string_view name) const {
  // Unlike the other readers, this one reports a form parse error to the caller.
  if (auto r = req_->ParseForm(); !r) return std::unexpected(r.error());
  const http::FormFile* f = req_->File(name);
  if (!f) return Fail("http: no such file");
  return f;
}

std::string HxContext::RemoteIP() const { return req_->real_ip(); }

// ---- user -----------------------------------------------------------------

Result<void> HxContext::LoadUser() {
  WebUserPtr u;
  if (session_) {
    if (auto [uid, ok] = session_->Uid(); ok) {
      auto r = Accounts().GetUser(Ctx(), uid);
      if (!r) return std::unexpected(r.error());
      u = *r;
    }
  }
  if (!u) {
    auto r = Accounts().GetAnonUser(Ctx());
    if (!r) return std::unexpected(r.error());
    u = *r;
  }
  user_ = std::move(u);
  effective_level_ = user_->base_level;
  return {};
}

// The user is loaded on first use. If loading fails, an empty WebUser at level 0 is kept, and
// later calls return it without trying again.
WebUserPtr HxContext::CurrentUser() {
  if (!user_) {
    if (auto r = LoadUser(); !r) {
      log::Err("unable to retrieve current user");
      // Never go on without a user: an empty anonymous stand-in at level 0.
      auto u = std::make_shared<WebUser>();
      user_ = u;
      effective_level_ = 0;
    }
  }
  return user_;
}

// Does not load or cache the user. Falls back to the anonymous uid, or to 0 when that lookup fails
// too.
std::int32_t HxContext::CurrentUserId() {
  if (session_) {
    if (auto [uid, ok] = session_->Uid(); ok) return uid;
  }
  auto anon = Accounts().GetAnonUser(Ctx());
  return anon ? (*anon)->uid : 0;
}

// `user` must not be null. The session is updated before the level and the cached user are
// replaced, and any community level is dropped.
void HxContext::ReplaceUser(WebUserPtr user) {
  if (session_) session_->SetUser(*user);
  effective_level_ = user->base_level;
  user_ = std::move(user);
}

bool HxContext::TestPermission(std::string_view name) const { return HxTestPermission(name, effective_level_); }

// ---- community ------------------------------------------------------------

WebCommunityPtr HxContext::CurrentCommunity() {
  // Restores the remembered community only for non-anonymous users. A failure is ignored and
  // leaves no community.
  if (!community_ && session_) {
    if (auto last = session_->GetAs<std::int32_t>(kLastCommunity)) {
      if (!CurrentUser()->anon) (void)SetCommunityContext(std::to_string(*last));
    }
  }
  return community_;
}

Result<void> HxContext::SetCommunityContext(std::string_view param) {
  auto comm = Accounts().GetCommunity(Ctx(), param);
  if (!comm) return std::unexpected(comm.error());
  // Selecting the current community again keeps the existing membership and level.
  if (community_ && community_->cid == (*comm)->cid) return {};
  WebUserPtr user = CurrentUser();
  auto m = Accounts().GetMembership(Ctx(), **comm, *user);
  if (!m) return std::unexpected(m.error());
  community_ = *comm;
  is_member_ = m->member;
  is_member_locked_ = m->locked;
  // The higher of the two levels wins: a base level of 100 and a membership level of 300 give 300.
  effective_level_ = std::max(user->base_level, m->level);
  // Only members have the community remembered for their next request.
  if (is_member_ && session_) session_->Set(std::string(kLastCommunity), community_->cid);
  return {};
}

void HxContext::ClearCommunityContext() {
  community_.reset();
  is_member_ = false;
  is_member_locked_ = false;
  // Without a loaded user the level falls to 0.
  effective_level_ = user_ ? user_->base_level : 0;
}

// ---- scratch and session ----------------------------------------------------

const std::any* HxContext::GetScratch(std::string_view name) const {
  // Scratch values live on the request under the "hx." prefix and disappear with it.
  return req_->GetValue(fmt::format("hx.{}", name));
}

void HxContext::SetScratch(std::string_view name, std::any value) {
  req_->SetValue(fmt::format("hx.{}", name), std::move(value));
}

// Page values are kept in the session under the "x." prefix. Without a session the getters return
// nothing and the setters do nothing.
std::optional<std::any> HxContext::GetSession(std::string_view name) const {
  if (!session_) return std::nullopt;
  return session_->Get(fmt::format("x.{}", name));
}

std::optional<std::string> HxContext::GetSessionString(std::string_view name) const {
  if (!session_) return std::nullopt;
  return session_->GetAs<std::string>(fmt::format("x.{}", name));
}

void HxContext::SetSession(std::string_view name, std::any value) {
  if (session_) session_->Set(fmt::format("x.{}", name), std::move(value));
}

bool HxContext::IsSession(std::string_view name) const { return GetSession(name).has_value(); }

std::optional<std::any> HxContext::TakeSession(std::string_view name) {
  if (!session_) return std::nullopt;
  return session_->Take(fmt::format("x.{}", name));
}

Result<void> HxContext::SaveSession() {
  if (!session_) return {};
  // RecycleContext reads this flag when it decides whether a new session should be removed.
  session_saved_ = true;
  return session_->Save(*req_, *resp_);
}

// The cached user is dropped as well, so the next CurrentUser call loads one again from the reset
// session.
void HxContext::ClearSession() {
  if (session_) session_->Reset(Ctx());
  user_.reset();
  effective_level_ = 0;
}

Result<void> HxContext::RegenerateSession() {
  if (!session_) return {};
  return session_->Store()->Regenerate(*session_);
}

// Without a session the token is "".
std::string HxContext::CsrfToken() const { return session_ ? session_->CsrfToken() : std::string(); }

std::string HxContext::LeftMenu() const {
  if (session_) {
    if (auto v = session_->GetAs<std::string>(kLeftMenu)) return *v;
  }
  return "top";
}

void HxContext::SetLeftMenu(std::string_view name) {
  if (session_) session_->Set(std::string(kLeftMenu), std::string(name));
}

// ---- page -------------------------------------------------------------------

std::map<std::string, std::string> HxContext::FrameMetadata(int selector) const {
  auto it = frame_meta_.find(selector);
  return it == frame_meta_.end() ? std::map<std::string, std::string>{} : it->second;
}

void HxContext::AddFrameMetadata(int selector, std::string name, std::string value) {
  frame_meta_[selector][std::move(name)] = std::move(value);
}

namespace {
// Uppercases the first letter and each letter after a '-', and lowercases all others:
// "x-FORWARDED-for" becomes "X-Forwarded-For".
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z' && upper) c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z' && !upper) c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}
}  // namespace

void HxContext::SetHeader(std::string_view name, std::string value) {
  resp_->headers().Set(CanonicalHeader(name), std::move(value));
}

void HxContext::AddHeader(std::string_view name, std::string value) {
  resp_->headers().Add(CanonicalHeader(name), std::move(value));
}

void HxContext::SetLoginCookie(std::string_view token) {
  const auto& site = GlobalConfig().site;
  http::Cookie c;
  c.name = site.login_cookie_name;
  c.value = std::string(token);
  c.path = "/";
  // The configured age is in days and is widened before the multiplication: 30 gives 2,592,000
  // seconds. The cookie is Secure only when base_url starts with "https:".
  c.max_age = static_cast<long long>(site.login_cookie_age) * 86400;
  c.http_only = true;
  c.same_site = http::Cookie::SameSite::kLax;
  c.secure = site.base_url.starts_with("https:");
  resp_->SetCookie(c);
}

// Uses the same name, path and attributes as SetLoginCookie, so the browser applies it to that
// cookie.
void HxContext::ClearLoginCookie() {
  const auto& site = GlobalConfig().site;
  http::Cookie c;
  c.name = site.login_cookie_name;
  c.path = "/";
  c.max_age = -1;
  c.http_only = true;
  c.same_site = http::Cookie::SameSite::kLax;
  c.secure = site.base_url.starts_with("https:");
  resp_->SetCookie(c);
}

// ---- lifecycle ----------------------------------------------------------------

Result<void> HxContext::Prepare() {
  // Globals come first, and a failure there aborts. A session is made only when a store is
  // attached to the request. A user lookup failure is ignored and leaves no user, whose level is
  // then that of the "NotInList" role. The community restore that follows needs a non-anonymous
  // user.
  auto g = Accounts().GetGlobals(Ctx());
  if (!g) return std::unexpected(g.error());
  globals_ = std::move(*g);
  if (const auto* store = req_->Value<HxSessionStore*>(kSessionStoreKey); store && *store) {
    auto s = (*store)->Get(*req_, kSessionCookieName);
    if (!s) return std::unexpected(s.error());
    session_ = std::move(*s);
    session_->SetOptions(DefaultSessionOptions());
    if (session_->IsNew()) session_->FirstTime(Ctx());
    else session_->Hit();
  }
  if (session_ && session_->Uid().second) {
    if (auto r = Accounts().GetUser(Ctx(), session_->Uid().first)) {
      user_ = *r;
      effective_level_ = user_->base_level;
    }
  }
  if (!user_) effective_level_ = RoleLevel("NotInList");
  if (user_ && !user_->anon && session_) {
    if (auto last = session_->GetAs<std::int32_t>(kLastCommunity))
      (void)SetCommunityContext(std::to_string(*last));
  }
  return {};
}

// Every per-request field is reset so that a pooled context carries nothing into the next request.
// The render variables get a new empty map.
void HxContext::Clear() {
  req_ = nullptr;
  resp_ = nullptr;
  rendervars_ = std::make_unique<tmpl::Map>();
  frame_meta_.clear();
  frame_title_.clear();
  output_type_.clear();
  session_.reset();
  session_saved_ = false;
  globals_.reset();
  user_.reset();
  effective_level_ = 0;
  community_.reset();
  is_member_ = false;
  is_member_locked_ = false;
}

Result<HxContext*> newContext(http::Request& req, http::Response& resp) {
  HxContextPtr c = ThePool().Take();
  c->Bind(req, resp);
  // If Prepare fails, the context goes straight back to the pool and nothing is stored on the
  // request.
  if (auto r = c->Prepare(); !r) {
    ThePool().Recycle(std::move(c));
    return std::unexpected(r.error());
  }
  HxContext* raw = c.get();
  // The request now owns the context, and the raw pointer stays valid until RecycleContext.
  req.SetValue(std::string(kContextKey), std::move(c));
  return raw;
}

void RecycleContext(http::Request& req) {
  // Does nothing when no context was stored, for example when newContext failed.
  auto* holder = req.MutableValue<HxContextPtr>(kContextKey);
  if (!holder || !*holder) return;
  HxContextPtr c = std::move(*holder);
  // A session made for this request whose cookie never went out (refused
  // requests: rate limit, bans) can never be found again: drop it now
  // rather than keep it until the sweeper's expiry.
  if (const auto& s = c->Session(); s && s->IsNew() && !c->SessionSaved()) s->Store()->Remove(s->ID());
  // The key is erased, so FindContext returns null from here on.
  req.EraseValue(kContextKey);
  ThePool().Recycle(std::move(c));
}

HxContext* FindContext(http::Request& req) {
  const auto* holder = req.Value<HxContextPtr>(kContextKey);
  return holder ? holder->get() : nullptr;
}

HxContext& HxContextFromRequest(http::Request& req) {
  HxContext* c = FindContext(req);
  // Code that calls this needs ContextCreator to have run earlier in the chain.
  if (!c) throw std::logic_error("Failed to find HxContext when required");
  return *c;
}

http::Middleware ContextCreator() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req, http::Response& resp) -> Result<void> {
      auto c = newContext(req, resp);
      if (!c) return std::unexpected(c.error());
      // The guard recycles the context when the handler returns, and also when it throws, after
      // the error handler has run.
      struct Recycle {
        http::Request& r;
        ~Recycle() { RecycleContext(r); }
      } recycle{req};
      // Errors are shown while the context (and its session) still exists.
      if (auto r = next(req, resp); !r) HxErrorHandler(req, resp, r.error());
      // Handler errors are answered by HxErrorHandler, so only newContext failures reach the outer
      // chain.
      return {};
    };
  };
}

std::function<void()> SetupContextRecycler(size_t capacity) {
  // The returned function must run before shutdown so that the recycler thread is joined.
  ThePool().Start(capacity);
  return [] { ThePool().Stop(); };
}

}  // namespace hx::ui
