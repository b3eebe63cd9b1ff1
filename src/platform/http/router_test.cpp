/*
 * Tests the router end to end through Root: the fixture registers flat routes, parameter routes,
 * tails and nested groups with marking middleware, and each test serves requests and checks
 * status, body, the X-Trace order of middleware and the Allow header. Named handlers echo their
 * name and path parameters, so each case shows which route won and what it captured. Tests that
 * change the table or the error handler build a fresh root before serving.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include "platform/http/middleware.h"

namespace hx::http {
namespace {

// A handler that answers with its own name and the path parameters.
Handler Named(std::string name) {
  // The body is the name followed by " k=v" per parameter in stored order, for example "read
  // cid=abc confid=gen topic=12".
  return [name](Request& req, Response& resp) -> Result<void> {
    std::string body = name;
    for (const auto& [k, v] : req.PathParams().pairs()) body += " " + k + "=" + v;
    resp.String(200, body);
    return {};
  };
}

// Middleware that appends a mark to the header X-Trace on the way in.
Middleware Mark(std::string mark) {
  // Reads X-Trace before calling next, so outer middleware mark first: global, group, nested group
  // and route give "gcft".
  return [mark](Handler next) -> Handler {
    return [mark, next](Request& req, Response& resp) -> Result<void> {
      std::string t(resp.headers().Get("X-Trace"));
      resp.SetHeader("X-Trace", t + mark);
      return next(req, resp);
    };
  };
}

struct Served {
  int status;
  std::string body;
  std::string trace;
  std::string allow;
};

// Runs the root once on a fresh request and response and expects success, which Root always
// returns.
Served Serve(Handler& root, std::string method, std::string target) {
  Request req(std::move(method), std::move(target));
  Response resp;
  EXPECT_TRUE(root(req, resp).has_value());
  return {resp.status(), resp.body(), std::string(resp.headers().Get("X-Trace")),
          std::string(resp.headers().Get("Allow"))};
}

class RouterTest : public ::testing::Test {
 protected:
  // Global middleware marks "g" on every request; not-found adds "n", the comm group "c", the conf
  // group "f", and the two topic routes "t".
  void SetUp() override {
    r.Use(Mark("g"));
    r.Get("/", Named("top"));
    r.Get("/about", Named("about"));
    // A tail route for two methods, so POST reaches it as well.
    r.Add({"GET", "POST"}, "/TODO/*", Named("todo"));
    r.Get("/passrecovery/:uid/:auth", Named("recovery"));
    r.Get("/img/*", Named("img"));
    r.Get("/user/:uname", Named("user"));
    // Added after the parameter route; static children are still tried first, so "/user/me"
    // reaches "me".
    r.Get("/user/me", Named("me"));
    r.SetNotFound(Named("notfound"), {Mark("n")});
    auto comm = r.Group("/comm/:cid", {Mark("c")});
    // An empty path makes the group prefix itself the route.
    comm.Get("", Named("show"));
    comm.Get("/members", Named("members"));
    comm.Post("/members", Named("membersearch"));
    auto conf = comm.Group("/conf/:confid", {Mark("f")});
    conf.Get("", Named("topics"));
    conf.Get("/r/:topic", Named("read"), {Mark("t")});
    conf.Post("/r/:topic", Named("post"), {Mark("t")});
    conf.Get("/files/*", Named("files"));
    root = r.Root();
  }
  Router r;
  Handler root;
};

TEST_F(RouterTest, Table) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* trace;
  };
  const Case cases[] = {
      {"GET", "/", 200, "top", "g"},
      {"GET", "/about?x=1", 200, "about", "g"},
      {"HEAD", "/about", 200, "about", "g"},
      {"GET", "/about/", 200, "notfound", "gn"},
      {"GET", "/aboutx", 200, "notfound", "gn"},
      {"GET", "/TODO/", 200, "todo *=", "g"},
      {"POST", "/TODO/a/b%20c", 200, "todo *=a/b c", "g"},
      {"GET", "/TODO", 200, "notfound", "gn"},
      {"GET", "/passrecovery/7/s3cret", 200, "recovery uid=7 auth=s3cret", "g"},
      {"GET", "/passrecovery/7", 200, "notfound", "gn"},
      {"GET", "/user/me", 200, "me", "g"},
      {"GET", "/user/bob%2Fx", 200, "user uname=bob/x", "g"},
      {"GET", "/user/", 200, "notfound", "gn"},
      {"GET", "/comm/abc", 200, "show cid=abc", "gc"},
      {"GET", "/comm/abc/members", 200, "members cid=abc", "gc"},
      {"POST", "/comm/abc/members", 200, "membersearch cid=abc", "gc"},
      {"GET", "/comm/abc/conf/gen", 200, "topics cid=abc confid=gen", "gcf"},
      {"GET", "/comm/abc/conf/gen/r/12", 200, "read cid=abc confid=gen topic=12", "gcft"},
      {"POST", "/comm/abc/conf/gen/r/12", 200, "post cid=abc confid=gen topic=12", "gcft"},
      {"GET", "/comm/abc/conf/gen/files/a/b", 200, "files cid=abc confid=gen *=a/b", "gcf"},
      {"GET", "/comm/abc/conf/gen/r/12/x", 200, "notfound", "gn"},
      {"GET", "/img/builtin/logo.png", 200, "img *=builtin/logo.png", "g"},
  };
  // SCOPED_TRACE labels any failure with the request being checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Served s = Serve(root, c.method, c.target);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.trace, c.trace);
  }
}

TEST_F(RouterTest, WrongMethodIs405ThroughErrorHandler) {
  std::string seen;
  // Wraps the default handler to record which path and message reached it.
  r.SetErrorHandler([&](Request& req, Response& resp, const Error& e) {
    seen = req.path() + " " + e.message();
    PlainErrorHandler(req, resp, e);
  });
  root = r.Root();
  Served s = Serve(root, "POST", "/about");
  EXPECT_EQ(s.status, 405);
  // Only GET is registered on "/about", and HEAD is listed with it.
  EXPECT_EQ(s.allow, "GET, HEAD");
  EXPECT_EQ(seen, "/about Method Not Allowed");
  // Global middleware still ran.
  EXPECT_EQ(s.trace, "g");

  s = Serve(root, "DELETE", "/comm/x/members");
  EXPECT_EQ(s.status, 405);
  EXPECT_EQ(s.allow, "GET, HEAD, POST");
  // An unknown method fills no slot, so a known path still answers 405.
  s = Serve(root, "BREW", "/about");
  EXPECT_EQ(s.status, 405);
}

TEST_F(RouterTest, BacktracksFromStaticToParameter) {
  r.Get("/a/b/c", Named("abc"));
  r.Get("/a/:x/d", Named("axd"));
  r.Get("/a/*", Named("atail"));
  root = r.Root();
  EXPECT_EQ(Serve(root, "GET", "/a/b/c").body, "abc");
  // "b" enters the static branch, finds no "d" there, and backtracks to ":x".
  EXPECT_EQ(Serve(root, "GET", "/a/b/d").body, "axd x=b");
  // Neither the static nor the parameter branch has "e", so the tail at "/a" takes "b/e".
  EXPECT_EQ(Serve(root, "GET", "/a/b/e").body, "atail *=b/e");
  // A method found only further down the backtracking is still found.
  r.Post("/a/:x/c", Named("post-axc"));
  root = r.Root();
  // The static branch "/a/b/c" has only GET; the POST route is found after backtracking to ":x".
  EXPECT_EQ(Serve(root, "POST", "/a/b/c").body, "post-axc x=b");
}

TEST_F(RouterTest, HandlerErrorsReachTheErrorHandler) {
  r.Get("/deny", [](Request&, Response&) -> Result<void> {
    return std::unexpected(Error("you are not permitted to access this page").WithStatus(403));
  });
  r.Get("/plain", [](Request&, Response&) -> Result<void> { return Fail("invalid parameter to operation"); });
  r.Get("/answered", [](Request&, Response& resp) -> Result<void> {
    // String commits the response, so the error returned afterwards leaves the answer in place.
    resp.String(200, "partial");
    return Fail("too late");
  });
  root = r.Root();
  Served s = Serve(root, "GET", "/deny");
  EXPECT_EQ(s.status, 403);
  EXPECT_EQ(s.body, "you are not permitted to access this page\n");
  // Expected to end as 500 through PlainErrorHandler.
  EXPECT_EQ(Serve(root, "GET", "/plain").status, 500);
  // A committed answer is not replaced by an error page.
  s = Serve(root, "GET", "/answered");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "partial");
}

TEST(RouterRecover, ThrowingHandlerBecomes500) {
  Router r;
  // The test expects Recover to turn the throw into an error carrying the exception's message.
  r.Use(Recover());
  r.Get("/boom", [](Request&, Response&) -> Result<void> { throw std::runtime_error("kaboom"); });
  std::string seen;
  r.SetErrorHandler([&](Request& req, Response& resp, const Error& e) {
    seen = e.message();
    PlainErrorHandler(req, resp, e);
  });
  Handler root = r.Root();
  Served s = Serve(root, "GET", "/boom");
  EXPECT_EQ(s.status, 500);
  EXPECT_NE(seen.find("kaboom"), std::string::npos);
}

TEST(RouterBuild, RejectsMalformedRoutes) {
  Router r;
  // No leading slash.
  EXPECT_THROW(r.Get("nope", Named("x")), std::invalid_argument);
  // "*" not in the last segment.
  EXPECT_THROW(r.Get("/a/*/b", Named("x")), std::invalid_argument);
  // A parameter without a name.
  EXPECT_THROW(r.Get("/a/:", Named("x")), std::invalid_argument);
  // A method outside the supported list.
  EXPECT_THROW(r.Add({"FETCH"}, "/a", Named("x")), std::invalid_argument);
}

}  // namespace
}  // namespace hx::http
