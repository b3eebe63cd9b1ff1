// Shared set-up of the web-layer tests: configuration, security
// definitions, templates, menus and message boxes, an accounts backend with
// a few fixed users, and a way to run requests through a route table
// in-process.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "ui/accounts.h"

namespace hx::testing {
using namespace hx::ui;

// Users: 1 anonymous, 2 "alice" (verified, level 1000), 3 "bob" (unverified,
// level 999). Login tokens "tok-alice" and "tok-bob" (each use rotates them).
// Community "abc" (id 5). Address 10.9.9.9 is banned.
class FakeAccounts : public AccountsBackend {
 public:
  Result<WebUserPtr> GetUser(const Context& ctx, std::int32_t uid) const override;
  Result<WebUserPtr> GetAnonUser(const Context& ctx) const override;
  Result<WebUserPtr> AuthenticateByToken(const Context& ctx, std::string_view token,
                                         std::string_view remote_ip) const override;
  Result<std::string> NewAuthToken(const Context& ctx, const WebUser& user) const override;
  Result<WebCommunityPtr> GetCommunity(const Context& ctx, std::string_view param) const override;
  Result<ui::Membership> GetMembership(const Context& ctx, const WebCommunity& comm, const WebUser& user) const override;
  bool CommunityPermission(const WebCommunity& comm, std::string_view perm, SecurityLevel level) const override;
  Result<std::string> TestIPBan(const Context& ctx, std::string_view address) const override;
  Result<std::any> GetGlobals(const Context& ctx) const override;

  mutable std::mutex mu;
  mutable std::map<std::string, std::int32_t> tokens{{"tok-alice", 2}, {"tok-bob", 3}};
  mutable int issued = 0;
};

// Once per process: configuration (debug mode as given), security,
// templates, menus, message boxes, the fake backend.
void SetUpWebLayer(bool debug_mode = false);

struct Reply {
  int status = 0;
  std::string body;
  http::Headers headers;
  std::vector<std::string> cookies;  // Set-Cookie lines
  std::string Header(std::string_view n) const { return std::string(headers.Get(n)); }
  // The value of a cookie set by this reply, or "".
  std::string CookieValue(std::string_view name) const;
  std::string CookieLine(std::string_view name) const;
};

// A browser: keeps cookies across requests.
class Browser {
 public:
  explicit Browser(http::Handler root, std::string ip = "127.0.0.1") : root_(std::move(root)), ip_(std::move(ip)) {}
  Reply Get(std::string target) { return Send("GET", std::move(target)); }
  Reply PostForm(std::string target, std::string body) {
    return Send("POST", std::move(target), std::move(body), "application/x-www-form-urlencoded");
  }
  Reply Send(std::string method, std::string target, std::string body = {}, std::string content_type = {});
  std::map<std::string, std::string> cookies;

 private:
  http::Handler root_;
  std::string ip_;
};

// The text between <title> and </title>.
std::string TitleOf(const std::string& html);

// The error page a visitor gets from a page that needs a logged-in user.
bool RefusedForVisitor(const Reply& r);

// The anti-forgery token on a page: a form's field, else a link's parameter;
// "" when the page has none.
std::string CsrfTokenIn(const std::string& body);

}  // namespace hx::testing
