// Sessions: per-browser values kept in memory and found again through the
// session cookie "HEXMOOR_SESSION", the store that holds them, and the
// sweeper that drops sessions idle for longer than the expiry. Each session
// also carries the browser's anti-forgery token, which forms and
// state-changing links repeat back.
//
// Thread safety: the store and every session may be used from any number of
// request threads at once (the store and each session have their own
// readers-writer lock); two requests of one browser may share a session.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "ui/accounts.h"
#include "util/context.h"
#include "util/error.h"

namespace hx::ui {

inline constexpr std::string_view kSessionCookieName = "HEXMOOR_SESSION";
inline constexpr std::chrono::seconds SESSION_STORE_SWEEP_INTERVAL{120};
inline constexpr std::chrono::hours DEFAULT_SESSION_EXPIRE{1};

struct HxSessionOptions {
  enum class SameSite { kUnset, kLax, kStrict, kNone };
  std::string Path = "/";
  std::string Domain;
  long long MaxAge = 86400;  // 0: no expiry given; negative: delete now
  bool Secure = false;
  bool HttpOnly = true;
  bool Partitioned = false;
  SameSite SameSiteMode = SameSite::kLax;
};

// The cookie options every request's session gets: one day, HTTP-only,
// SameSite=Lax, Secure when the site is served over https.
HxSessionOptions DefaultSessionOptions();

class HxSessionStore;

class HxSession {
 public:
  using Clock = std::chrono::system_clock;

  HxSession(std::string id, std::string name, HxSessionStore* store, std::string csrf);

  std::string ID() const;
  const std::string& Name() const { return name_; }
  bool IsNew() const;
  void SetNew(bool flag);
  HxSessionOptions Options() const;
  void SetOptions(HxSessionOptions o);

  // The value and whether it is present.
  std::optional<std::any> Get(std::string_view key) const;
  template <class T>
  std::optional<T> GetAs(std::string_view key) const {
    auto v = Get(key);
    if (!v) return std::nullopt;
    if (const T* p = std::any_cast<T>(&*v)) return *p;
    return std::nullopt;
  }
  void Set(std::string key, std::any value);
  // Removes one value and returns it.
  std::optional<std::any> Take(std::string_view key);
  void Erase();

  // The "user_id" value and true, or -1 and false.
  std::pair<std::int32_t, bool> Uid() const;
  void SetUser(const WebUser& user);
  void FirstTime(const Context& ctx);
  void Reset(const Context& ctx);
  void Hit() { Hit(Clock::now()); }
  void Hit(Clock::time_point now);
  std::optional<Clock::time_point> LastHit() const;

  // The anti-forgery token of this session (64 hex characters).
  std::string CsrfToken() const;
  // Whether `candidate` is this session's token (constant-time compare).
  bool CheckCsrf(std::string_view candidate) const;

  // Writes the session cookie.
  Result<void> Save(const http::Request& req, http::Response& resp);
  HxSessionStore* Store() const { return store_; }

 private:
  friend class HxSessionStore;
  void SetAnon(const Context& ctx);

  mutable std::shared_mutex mu_;
  std::string id_;
  std::string name_;
  std::string csrf_;
  std::unordered_map<std::string, std::any> values_;
  HxSessionOptions options_;
  bool is_new_ = true;
  HxSessionStore* store_;
};
using HxSessionPtr = std::shared_ptr<HxSession>;

struct SessionInfoResult {
  int anonymous = 0;
  std::vector<std::string> users;  // byte order
  size_t max_entries = 0;
};

class HxSessionStore {
 public:
  using Clock = std::chrono::system_clock;

  explicit HxSessionStore(std::chrono::nanoseconds expiry);
  ~HxSessionStore();
  HxSessionStore(const HxSessionStore&) = delete;
  HxSessionStore& operator=(const HxSessionStore&) = delete;

  // The session named by the request's cookie `name`, marked not new; a new
  // session when there is none or it names no stored session.
  Result<HxSessionPtr> Get(const http::Request& req, std::string_view name);
  Result<HxSessionPtr> New(const http::Request& req, std::string_view name);
  // Adds the Set-Cookie header of `session`.
  Result<void> Save(const http::Request& req, http::Response& resp, HxSession& session);
  // Gives `session` a fresh id and a fresh anti-forgery token, keeping its
  // values (at log-in and log-out), so an id seen before cannot be reused.
  Result<void> Regenerate(HxSession& session);
  SessionInfoResult SessionInfo() const;
  // Drops a session (one whose cookie was never sent, so no browser can
  // name it).
  void Remove(std::string_view id);

  // Removes the sessions idle for longer than the expiry at `now`; returns
  // how many went.
  size_t Sweep(Clock::time_point now);
  // Starts the thread that sweeps every `interval`.
  void StartSweeper(std::chrono::nanoseconds interval = SESSION_STORE_SWEEP_INTERVAL);
  void StopSweeper();

  size_t Size() const;
  std::chrono::nanoseconds expiry() const { return expiry_; }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, HxSessionPtr> sessions_;
  size_t max_entries_ = 0;
  const std::chrono::nanoseconds expiry_;
  std::jthread sweeper_;
};

// The session expiry from a duration text ("3h", "1h30m"); an invalid text
// is logged and gives one hour.
std::chrono::nanoseconds SessionExpiryFrom(std::string_view text);

// The process's store (after SetupSessionManager).
HxSessionStore* GlobalSessionStore();
// Creates the store from the configuration and starts its sweeper; the
// returned function stops the sweeper and waits for it.
std::function<void()> SetupSessionManager();

}  // namespace hx::ui
