/*
 * Implements the shared web-test fixtures: a fake accounts backend with three fixed users, one
 * community and one banned address; a once-per-process set-up that installs configuration, the UI
 * tables and that backend; and a Browser that drives an in-process handler. Browser::Send turns a
 * request into a Reply and folds every Set-Cookie line back into its own cookie map, so later
 * calls carry the session and login cookies. The fake backend's token map is guarded by its mutex,
 * and NewAuthToken adds tokens beside the existing ones. Small helpers pull the title, the visitor
 * refusal page and the anti-forgery token out of reply bodies.
 */
#include "testing/web_support.h"

#include <mutex>

#include <re2/re2.h>

#include "config/config.h"
#include "database/security.h"
#include "ui/menus.h"
#include "ui/messagebox.h"
#include "ui/templates.h"

namespace hx::testing {

namespace {
// Builds one fixed user; the three that GetUser builds are shared by all callers for the life of
// the process.
WebUserPtr MakeUser(std::int32_t uid, std::string name, SecurityLevel level, bool anon, bool verified) {
  auto u = std::make_shared<WebUser>();
  u->uid = uid;
  u->name = std::move(name);
  u->base_level = level;
  u->anon = anon;
  u->verified = verified;
  return u;
}
}  // namespace

Result<WebUserPtr> FakeAccounts::GetUser(const Context&, std::int32_t uid) const {
  // Built once on first call and indexed by uid - 1, so uid 2 gives users[1], alice at level 1000;
  // any uid outside 1..3, including 0 or a negative one, fails.
  static const WebUserPtr users[] = {MakeUser(1, "Anonymous", 100, true, true),
                                     MakeUser(2, "alice", 1000, false, true), MakeUser(3, "bob", 999, false, false)};
  if (uid >= 1 && uid <= 3) return users[uid - 1];
  return Fail("no such user");
}

Result<WebUserPtr> FakeAccounts::GetAnonUser(const Context& ctx) const { return GetUser(ctx, 1); }

// The remote address is ignored. A lookup does not remove the token, so the same token can be
// presented again; an unknown token fails rather than falling back to the anonymous user.
Result<WebUserPtr> FakeAccounts::AuthenticateByToken(const Context& ctx, std::string_view token,
                                                     std::string_view) const {
  std::lock_guard lk(mu);
  auto it = tokens.find(std::string(token));
  if (it == tokens.end()) return Fail("token does not match");
  return GetUser(ctx, it->second);
}

// Each call makes a new token from the name and a running counter, so the first call for alice
// gives "tok-alice-1", and maps it to the user's uid; earlier tokens stay valid.
Result<std::string> FakeAccounts::NewAuthToken(const Context&, const WebUser& user) const {
  std::lock_guard lk(mu);
  std::string t = fmt::format("tok-{}-{}", user.name, ++issued);
  tokens[t] = user.uid;
  return t;
}

// Accepts either the alias or the numeric id as text. The name contains angle brackets, so a page
// that prints it unescaped turns it into markup.
Result<WebCommunityPtr> FakeAccounts::GetCommunity(const Context&, std::string_view param) const {
  if (param == "abc" || param == "5") {
    auto c = std::make_shared<WebCommunity>();
    c->cid = 5;
    c->alias = "abc";
    c->name = "Alpha <Beta> Club";
    return WebCommunityPtr(c);
  }
  return Fail("no such community");
}

// Only bob (uid 3) gets a filled membership, with the values true, false and 5000; every other
// user gets a default-constructed one.
Result<Membership> FakeAccounts::GetMembership(const Context&, const WebCommunity&, const WebUser& user) const {
  if (user.uid == 3) return Membership{true, false, 5000};
  return Membership{};
}

// Any permission name is granted at level 5000 or above and refused below it, whatever the
// community.
bool FakeAccounts::CommunityPermission(const WebCommunity&, std::string_view, SecurityLevel level) const {
  return level >= 5000;
}

// An empty string means not banned; the message for the banned address contains markup.
Result<std::string> FakeAccounts::TestIPBan(const Context&, std::string_view address) const {
  if (address == "10.9.9.9") return std::string("Spammers <b>not</b> welcome");
  return std::string();
}

Result<std::any> FakeAccounts::GetGlobals(const Context&) const { return std::any(); }

// std::call_once turns later calls into no-ops, so the debug_mode of the first call in a process
// wins and any later argument is ignored.
void SetUpWebLayer(bool debug_mode) {
  static std::once_flag once;
  std::call_once(once, [debug_mode] {
    HxConfig cfg = DefaultConfig();
    cfg.database.password = "db-secret";
    HxCLI cli;
    HxConfigComputed computed;
    computed.DebugMode = debug_mode;
    computed.PanicRecoveryStack = 4096;
    // The configuration is in place before the Setup calls below run; a failure in any of them
    // aborts the process.
    SetGlobalConfigForTesting(cfg, cli, computed);
    if (!SetupSecurity()) std::abort();
    if (!SetupTemplates()) std::abort();
    if (!SetupMenus()) std::abort();
    if (!SetupMessageBoxes()) std::abort();
    SetAccountsBackend(std::make_shared<FakeAccounts>());
  });
}

// Matches "name=" at the start of a Set-Cookie line, so asking for "a" does not find a cookie
// named "ab"; the first matching line wins.
std::string Reply::CookieLine(std::string_view name) const {
  const std::string prefix = std::string(name) + "=";
  for (const auto& c : cookies)
    if (c.starts_with(prefix)) return c;
  return "";
}

std::string Reply::CookieValue(std::string_view name) const {
  std::string line = CookieLine(name);
  if (line.empty()) return "";
  // Drops "name=" and keeps everything up to the first ';', so "sid=xyz; Path=/" gives "xyz"; a
  // line without attributes returns the whole rest.
  line = line.substr(name.size() + 1);
  return line.substr(0, line.find(';'));
}

// Sends a Host header, a Cookie header joining the stored cookies in name order as "a=1; b=2", and
// the content type when one is given. Remote and real IP are both set to the browser's address.
Reply Browser::Send(std::string method, std::string target, std::string body, std::string content_type) {
  http::Headers h;
  h.Add("Host", "127.0.0.1");
  std::string cookie_header;
  for (const auto& [k, v] : cookies) {
    if (!cookie_header.empty()) cookie_header += "; ";
    cookie_header += k + "=" + v;
  }
  if (!cookie_header.empty()) h.Add("Cookie", cookie_header);
  if (!content_type.empty()) h.Add("Content-Type", content_type);
  http::Request req(std::move(method), std::move(target), std::move(h), std::move(body));
  req.set_remote_addr(ip_);
  req.set_real_ip(ip_);
  http::Response resp;
  (void)root_(req, resp);
  Reply r;
  r.status = resp.status();
  r.body = resp.body();
  r.headers = resp.headers();
  r.cookies = resp.set_cookies();
  // Cookies set through the response's cookie list and through raw Set-Cookie headers end up in
  // one list.
  for (auto v : resp.headers().GetAll("Set-Cookie")) r.cookies.emplace_back(v);
  // Each line updates the jar: "sid=abc; Path=/" stores sid=abc, and any line containing Max-Age=0
  // deletes that name. For a line without ';', the huge length from npos makes substr take the
  // whole tail.
  for (const auto& line : r.cookies) {
    auto eq = line.find('=');
    std::string name = line.substr(0, eq);
    std::string value = line.substr(eq + 1, line.find(';') - eq - 1);
    if (line.find("Max-Age=0") != std::string::npos) cookies.erase(name);
    else cookies[name] = value;
  }
  return r;
}

// Uses the first <title> and the first </title>; 7 is the length of "<title>". Returns "" when
// either tag is missing.
std::string TitleOf(const std::string& html) {
  auto a = html.find("<title>");
  auto b = html.find("</title>");
  if (a == std::string::npos || b == std::string::npos) return "";
  return html.substr(a + 7, b - a - 7);
}

// Checks the 500 status, the error page heading and the exact markup of the not-logged-in
// paragraph, so a change to that markup stops the match.
bool RefusedForVisitor(const Reply& r) {
  return r.status == 500 && r.body.find("Hexmoor Error") != std::string::npos &&
         r.body.find("break-words\">You are not logged in</p>") != std::string::npos;
}

// Tries a hidden form field first, then a query parameter in a link; only lowercase hex tokens
// match.
std::string CsrfTokenIn(const std::string& body) {
  std::string token;
  if (RE2::PartialMatch(body, R"re(name="hxm_csrf" value="([0-9a-f]+)")re", &token)) return token;
  if (RE2::PartialMatch(body, R"re(hxm_csrf=([0-9a-f]+))re", &token)) return token;
  return "";
}

}  // namespace hx::testing
