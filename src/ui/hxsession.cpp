/*
 * Keeps browser sessions in memory: each HxSession guards its id, token, options and values with
 * its own readers-writer lock, and the store maps session ids to shared sessions under a separate
 * lock. Get looks the request's cookie value up and falls back to New, which registers a session
 * with a random id and token; Save turns the options into a Set-Cookie header. Wherever both locks
 * are held, the store's lock is taken before a session's. A sweeper thread periodically calls
 * Sweep, and SetupSessionManager builds the process-wide store from the configuration.
 */
#include "ui/hxsession.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "config/config.h"
#include "logging.h"
#include "util/random.h"
#include "util/strings.h"

namespace hx::ui {

namespace {
// SetUser writes the first three keys; SessionInfo reads user_anon and user_name to count
// sessions, and Sweep reads lasthit through LastHit.
constexpr std::string_view kUserId = "user_id";
constexpr std::string_view kUserName = "user_name";
constexpr std::string_view kUserAnon = "user_anon";
constexpr std::string_view kLastHit = "lasthit";

bool SiteIsHttps() { return GlobalConfig().site.base_url.starts_with("https:"); }

// Null until SetupSessionManager runs; GlobalSessionStore returns it as it is.
HxSessionStore* g_store = nullptr;
}  // namespace

HxSessionOptions DefaultSessionOptions() {
  HxSessionOptions o;
  o.Secure = SiteIsHttps();
  return o;
}

HxSession::HxSession(std::string id, std::string name, HxSessionStore* store, std::string csrf)
    : id_(std::move(id)), name_(std::move(name)), csrf_(std::move(csrf)), store_(store) {}

std::string HxSession::ID() const {
  std::shared_lock lk(mu_);
  return id_;
}
bool HxSession::IsNew() const {
  std::shared_lock lk(mu_);
  return is_new_;
}
void HxSession::SetNew(bool flag) {
  std::unique_lock lk(mu_);
  is_new_ = flag;
}
HxSessionOptions HxSession::Options() const {
  std::shared_lock lk(mu_);
  return options_;
}
void HxSession::SetOptions(HxSessionOptions o) {
  std::unique_lock lk(mu_);
  options_ = std::move(o);
}

// Returns a copy of the stored value, so callers hold nothing inside values_ that a concurrent Set
// or Erase could invalidate.
std::optional<std::any> HxSession::Get(std::string_view key) const {
  std::shared_lock lk(mu_);
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}
void HxSession::Set(std::string key, std::any value) {
  std::unique_lock lk(mu_);
  values_[std::move(key)] = std::move(value);
}
std::optional<std::any> HxSession::Take(std::string_view key) {
  std::unique_lock lk(mu_);
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  std::any v = std::move(it->second);
  values_.erase(it);
  return v;
}
void HxSession::Erase() {
  std::unique_lock lk(mu_);
  values_.clear();
}

// GetAs requires the exact type, so a user_id stored as any type other than int32_t also reads as
// {-1, false}.
std::pair<std::int32_t, bool> HxSession::Uid() const {
  auto v = GetAs<std::int32_t>(kUserId);
  if (!v) return {-1, false};
  return {*v, true};
}

// All three values are written under one exclusive lock.
void HxSession::SetUser(const WebUser& user) {
  std::unique_lock lk(mu_);
  values_[std::string(kUserId)] = user.uid;
  values_[std::string(kUserName)] = user.name;
  values_[std::string(kUserAnon)] = user.anon;
}

// If the anonymous user cannot be loaded, the error is logged and the user values stay as they
// were (after Reset's Erase, there are none).
void HxSession::SetAnon(const Context& ctx) {
  auto anon = Accounts().GetAnonUser(ctx);
  if (!anon) {
    log::Err("unable to set anonymous user: {}", anon.error());
    return;
  }
  SetUser(**anon);
}

void HxSession::FirstTime(const Context& ctx) {
  SetAnon(ctx);
  Hit();
}

// Erasing first ensures no value of the previous user survives; Hit is needed because Sweep never
// expires a session without lasthit.
void HxSession::Reset(const Context& ctx) {
  Erase();
  SetAnon(ctx);
  Hit();
}

void HxSession::Hit(Clock::time_point now) { Set(std::string(kLastHit), now); }

std::optional<HxSession::Clock::time_point> HxSession::LastHit() const {
  return GetAs<Clock::time_point>(kLastHit);
}

std::string HxSession::CsrfToken() const {
  std::shared_lock lk(mu_);
  return csrf_;
}

// An empty token rejects every candidate, even an empty one; for equal lengths CRYPTO_memcmp
// compares in time that does not depend on where the bytes differ.
bool HxSession::CheckCsrf(std::string_view candidate) const {
  std::shared_lock lk(mu_);
  if (csrf_.empty() || candidate.size() != csrf_.size()) return false;
  return CRYPTO_memcmp(candidate.data(), csrf_.data(), csrf_.size()) == 0;
}

Result<void> HxSession::Save(const http::Request& req, http::Response& resp) {
  return store_->Save(req, resp, *this);
}

// ---- store ----------------------------------------------------------------

HxSessionStore::HxSessionStore(std::chrono::nanoseconds expiry) : expiry_(expiry) {}

HxSessionStore::~HxSessionStore() { StopSweeper(); }

// Only the map lookup holds the store lock. An empty or unknown cookie, such as one naming a swept
// session, gets a new session with a fresh id; the sent id is not reused.
Result<HxSessionPtr> HxSessionStore::Get(const http::Request& req, std::string_view name) {
  if (auto cookie = req.Cookie(name); cookie && !cookie->empty()) {
    HxSessionPtr found;
    {
      std::shared_lock lk(mu_);
      auto it = sessions_.find(std::string(*cookie));
      if (it != sessions_.end()) found = it->second;
    }
    if (found) {
      found->SetNew(false);
      return found;
    }
  }
  return New(req, name);
}

Result<HxSessionPtr> HxSessionStore::New(const http::Request&, std::string_view name) {
  auto s = std::make_shared<HxSession>(RandomHex(32), std::string(name), this, RandomHex(32));
  std::unique_lock lk(mu_);
  sessions_[s->id_] = s;
  // High-water mark of the store's size, reported by SessionInfo; it never decreases.
  max_entries_ = std::max(max_entries_, sessions_.size());
  return s;
}

Result<void> HxSessionStore::Save(const http::Request&, http::Response& resp, HxSession& session) {
  HxSessionOptions o = session.Options();
  http::Cookie c;
  c.name = session.Name();
  c.value = session.ID();
  c.path = o.Path;
  c.domain = o.Domain;
  c.max_age = o.MaxAge;
  c.secure = o.Secure;
  c.http_only = o.HttpOnly;
  switch (o.SameSiteMode) {
    case HxSessionOptions::SameSite::kUnset: c.same_site = http::Cookie::SameSite::kDefault; break;
    case HxSessionOptions::SameSite::kLax: c.same_site = http::Cookie::SameSite::kLax; break;
    case HxSessionOptions::SameSite::kStrict: c.same_site = http::Cookie::SameSite::kStrict; break;
    case HxSessionOptions::SameSite::kNone: c.same_site = http::Cookie::SameSite::kNone; break;
  }
  // With Partitioned, the serialized cookie gets "; Partitioned" appended and is added as a raw
  // Set-Cookie header; otherwise SetCookie writes it.
  if (o.Partitioned) {
    resp.headers().Add("Set-Cookie", c.Serialize() + "; Partitioned");
  } else {
    resp.SetCookie(c);
  }
  return {};
}

Result<void> HxSessionStore::Regenerate(HxSession& session) {
  // Random values are made before locking, which keeps the locked section short.
  std::string fresh = RandomHex(32);
  std::string token = RandomHex(32);
  std::unique_lock lk(mu_);
  std::string old;
  {
    // Store lock first, then the session's, the same order Sweep and SessionInfo follow when they
    // read sessions while holding the store lock.
    std::unique_lock slk(session.mu_);
    old = session.id_;
    session.id_ = fresh;
    session.csrf_ = std::move(token);
  }
  auto it = sessions_.find(old);
  HxSessionPtr ptr;
  if (it != sessions_.end()) {
    ptr = std::move(it->second);
    sessions_.erase(it);
  }
  if (!ptr) return Fail("session is not in the store");
  // The same shared session is re-keyed, so the old id no longer finds it.
  sessions_[fresh] = std::move(ptr);
  return {};
}

void HxSessionStore::Remove(std::string_view id) {
  std::unique_lock lk(mu_);
  sessions_.erase(std::string(id));
}

SessionInfoResult HxSessionStore::SessionInfo() const {
  SessionInfoResult r;
  std::shared_lock lk(mu_);
  for (const auto& [id, s] : sessions_) {
    if (s->GetAs<bool>(kUserAnon).value_or(false)) {
      ++r.anonymous;
    } else if (auto n = s->GetAs<std::string>(kUserName)) {
      r.users.push_back(*n);
    }
  }
  r.max_entries = max_entries_;
  lk.unlock();
  // Sorting happens after unlocking, so lookups are not held up by it.
  std::sort(r.users.begin(), r.users.end());
  return r;
}

// Strict comparison: with a one-hour expiry and a last hit at 10:00, a session expires at 11:00:01
// but not at 11:00 exactly.
size_t HxSessionStore::Sweep(Clock::time_point now) {
  auto expired = [&](const HxSession& s) {
    auto hit = s.LastHit();
    return hit && now - *hit > expiry_;
  };
  std::vector<std::string> ids;
  {
    std::shared_lock lk(mu_);
    for (const auto& [id, s] : sessions_)
      if (expired(*s)) ids.push_back(id);
  }
  if (ids.empty()) return 0;
  log::Info("identified {} sessions to zap", ids.size());
  size_t removed = 0;
  for (const auto& id : ids) {
    std::unique_lock lk(mu_);
    auto it = sessions_.find(id);
    // A request may have used the session since it was listed.
    if (it == sessions_.end() || !expired(*it->second)) continue;
    HxSessionPtr s = std::move(it->second);
    sessions_.erase(it);
    // Erase runs outside the store lock; requests still holding the pointer then see an emptied
    // session.
    lk.unlock();
    s->Erase();
    ++removed;
  }
  return removed;
}

// The mutex and condition variable serve only as an interruptible wait: with a predicate that is
// always false, wait_for returns true only when stop is requested, and false when the interval
// elapses, which leads to a sweep.
void HxSessionStore::StartSweeper(std::chrono::nanoseconds interval) {
  sweeper_ = std::jthread([this, interval](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    while (!st.stop_requested()) {
      if (cv.wait_for(lk, st, interval, [] { return false; })) break;
      if (st.stop_requested()) break;
      Sweep(Clock::now());
    }
  });
}

void HxSessionStore::StopSweeper() {
  // The joinable check makes a second call, and the destructor after StopSweeper, do nothing.
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
}

size_t HxSessionStore::Size() const {
  std::shared_lock lk(mu_);
  return sessions_.size();
}

std::chrono::nanoseconds SessionExpiryFrom(std::string_view text) {
  auto d = ParseDuration(text);
  // Unparsable or non-positive text, e.g. "0s", falls back to one hour.
  if (!d || d->count() <= 0) {
    log::Err("invalid session timeout value: {}", text);
    return DEFAULT_SESSION_EXPIRE;
  }
  return *d;
}

HxSessionStore* GlobalSessionStore() { return g_store; }

std::function<void()> SetupSessionManager() {
  // Lives until the process ends: late requests of a stopping server may
  // still look sessions up.
  static std::unique_ptr<HxSessionStore> holder;
  // Calling this again replaces the store; destroying the old one stops its sweeper, but g_store
  // and any returned function still point at the old one until reassigned.
  holder = std::make_unique<HxSessionStore>(SessionExpiryFrom(GlobalConfig().site.session_expire));
  HxSessionStore* store = holder.get();
  store->StartSweeper();
  g_store = store;
  return [store] {
    store->StopSweeper();
  };
}

}  // namespace hx::ui
