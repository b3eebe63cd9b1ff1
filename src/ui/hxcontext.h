// The per-request context every page function works through: the request
// (parameters, form fields, files), the session and current user, the
// current community and the effective security level, and the page being
// built (frame title, template variables, frame metadata, output type,
// response headers and cookies). Contexts are pooled: ContextCreator takes
// one for a request and hands it to the recycler thread when the request
// ends; the recycler clears it and puts it back into the free pool.
//
// Thread safety: a context belongs to the one thread running its request;
// after the request it belongs to the recycler. The free pool and the
// recycle queue are safe for concurrent use.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/security.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "platform/template/value.h"
#include "ui/accounts.h"
#include "ui/hxsession.h"
#include "util/context.h"
#include "util/error.h"

namespace hx::ui {

inline constexpr int FrameMetaHttpEquiv = 0;
inline constexpr std::string_view kContextKey = "__hexmoor_context";
inline constexpr std::string_view kSessionStoreKey = "HxSessionStore";

class HxContext {
 public:
  HxContext() = default;
  HxContext(const HxContext&) = delete;
  HxContext& operator=(const HxContext&) = delete;

  // The request this context is bound to (a context is only used bound).
  http::Request& Request() const { return *req_; }
  http::Response& Response() const { return *resp_; }
  void Bind(http::Request& req, http::Response& resp);

  // Request.
  const Context& Ctx() const;
  std::string Verb() const;
  const std::string& URLPath() const;
  std::string Locator() const;
  std::string URLParam(std::string_view name) const;
  Result<std::int64_t> URLParamInt(std::string_view name) const;
  std::string Parameter(std::string_view name) const;
  bool HasParameter(std::string_view name) const;
  std::int64_t QueryParamInt(std::string_view name, std::int64_t dflt) const;
  std::string FormField(std::string_view name) const;
  Result<std::int64_t> FormFieldInt(std::string_view name) const;
  bool FormFieldIsSet(std::string_view name) const;
  Result<std::vector<std::string>> FormFieldValues(std::string_view name) const;
  Result<const http::FormFile*> FormFile(std::string_view name) const;
  std::string RemoteIP() const;

  // User and level.
  WebUserPtr CurrentUser();
  std::int32_t CurrentUserId();
  void ReplaceUser(WebUserPtr user);
  SecurityLevel EffectiveLevel() const { return effective_level_; }
  bool TestPermission(std::string_view name) const;

  // Community.
  WebCommunityPtr CurrentCommunity();
  Result<void> SetCommunityContext(std::string_view param);
  void ClearCommunityContext();
  bool IsMember() const { return is_member_; }
  bool IsMemberLocked() const { return is_member_locked_; }

  const std::any& Globals() const { return globals_; }

  // Per-request scratch values.
  const std::any* GetScratch(std::string_view name) const;
  void SetScratch(std::string_view name, std::any value);

  // Session values (kept under "x." + name).
  std::optional<std::any> GetSession(std::string_view name) const;
  std::optional<std::string> GetSessionString(std::string_view name) const;
  void SetSession(std::string_view name, std::any value);
  bool IsSession(std::string_view name) const;
  std::optional<std::any> TakeSession(std::string_view name);
  Result<void> SaveSession();
  void ClearSession();
  const HxSessionPtr& Session() const { return session_; }
  bool SessionSaved() const { return session_saved_; }
  // Issues a new session id and anti-forgery token, keeping the values (at
  // log-in and log-out).
  Result<void> RegenerateSession();
  // The anti-forgery token of the session ("" without a session).
  std::string CsrfToken() const;

  std::string LeftMenu() const;
  void SetLeftMenu(std::string_view name);

  // The page being built.
  const std::string& FrameTitle() const { return frame_title_; }
  void SetFrameTitle(std::string text) { frame_title_ = std::move(text); }
  std::map<std::string, std::string> FrameMetadata(int selector) const;
  void AddFrameMetadata(int selector, std::string name, std::string value);
  tmpl::Map& VarMap() { return *rendervars_; }
  const tmpl::Map& VarMap() const { return *rendervars_; }
  const std::string& OutputType() const { return output_type_; }
  void SetOutputType(std::string type) { output_type_ = std::move(type); }
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string_view name, std::string value);
  void SetLoginCookie(std::string_view token);
  void ClearLoginCookie();

  // Set-up used by newContext and the recycler.
  Result<void> Prepare();
  void Clear();

 private:
  Result<void> LoadUser();

  http::Request* req_ = nullptr;
  http::Response* resp_ = nullptr;
  std::unique_ptr<tmpl::Map> rendervars_ = std::make_unique<tmpl::Map>();
  std::string frame_title_;
  std::map<int, std::map<std::string, std::string>> frame_meta_;
  std::string output_type_;
  HxSessionPtr session_;
  bool session_saved_ = false;
  std::any globals_;
  WebUserPtr user_;
  SecurityLevel effective_level_ = 0;
  WebCommunityPtr community_;
  bool is_member_ = false;
  bool is_member_locked_ = false;
};

using HxContextPtr = std::shared_ptr<HxContext>;

// Creates a context for a request: from the free pool, with the globals,
// the session (when the request carries the session store), the user and
// the last community of a member. Stored in the request under
// "__hexmoor_context".
Result<HxContext*> newContext(http::Request& req, http::Response& resp);
// Hands a context to the recycler (or clears it at once when none runs).
void RecycleContext(http::Request& req);

// The context of a request; a programming error (exception) when none.
HxContext& HxContextFromRequest(http::Request& req);
HxContext* FindContext(http::Request& req);

// The middleware that creates the context before the rest of the chain and
// recycles it afterwards.
http::Middleware ContextCreator();

// Starts the recycler (queue of `capacity`); the returned function closes the
// queue, lets the recycler finish and waits for it.
std::function<void()> SetupContextRecycler(size_t capacity);

}  // namespace hx::ui
