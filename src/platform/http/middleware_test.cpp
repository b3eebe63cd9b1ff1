/*
 * Tests for the request middleware chain, run through a Router with Recover() outermost and
 * LoggingMiddleware() inside it. A CaptureSink replaces the global log sink for each test, so
 * every line the middleware writes can be inspected. The tests check the start and end log lines,
 * that secrets are redacted from the logged uri, the request id in the context and in the response
 * header, and the status logged for handler errors and for exceptions.
 */
#include "platform/http/middleware.h"

#include <gtest/gtest.h>

#include <mutex>

#include "logging.h"

namespace hx::http {
namespace {

// Collects log lines for the duration of a test.
class CaptureSink : public log::Sink {
 public:
  // Guarded by mu_ because the middleware may log from any thread.
  void WriteLine(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  // Returns a copy taken under the lock, so callers can read it while logging continues.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class LoggingMiddlewareTest : public ::testing::Test {
 protected:
  // The previous sink is saved so TearDown can restore it and later tests log as before.
  void SetUp() override {
    sink = std::make_shared<CaptureSink>();
    old = log::SetSink(sink);
  }
  void TearDown() override { log::SetSink(old); }
  std::shared_ptr<CaptureSink> sink;
  std::shared_ptr<log::Sink> old;
};

TEST_F(LoggingMiddlewareTest, StartAndEndLinesCarryTheRequestId) {
  Router r;
  // Recover is registered first, so it wraps LoggingMiddleware and sees exceptions after the end
  // line has been written.
  r.Use(Recover());
  r.Use(LoggingMiddleware());
  std::string seen_id, seen_label;
  r.Get("/passrecovery/:uid/:auth", [&](Request& req, Response& resp) -> Result<void> {
    seen_id = RequestId(req);
    seen_label = req.ctx().Value(kContextValKey).value_or("");
    resp.String(200, "ok");
    return {};
  });
  r.Get("/deny", [](Request&, Response&) -> Result<void> {
    return std::unexpected(Error("you are not permitted to access this page").WithStatus(403));
  });
  Handler root = r.Root();

  Headers h;
  h.Add("Host", "example.org");
  // The uid "7" must stay in the log, while "s3cret" and the confirm value must be replaced by
  // REDACTED; x=1 passes unchanged.
  Request req("GET", "/passrecovery/7/s3cret?confirm=123&x=1", std::move(h));
  req.set_remote_addr("192.0.2.1");
  Response resp;
  ASSERT_TRUE(root(req, resp));
  ASSERT_EQ(seen_id.size(), 36u);
  // The label stored under kContextValKey is the request id with the prefix "rq:".
  EXPECT_EQ(seen_label, "rq:" + seen_id);
  EXPECT_EQ(resp.headers().Get("X-Request-Id"), seen_id);
  // The request's own context is back after the chain.
  EXPECT_EQ(RequestId(req), "");

  auto lines = sink->Lines();
  // Exactly one start line and one end line are expected; handler output never reaches the log.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=info msg=\"start request\" host=example.org id=" + seen_id +
                          " method=GET remote_ip=192.0.2.1 uri=\"/passrecovery/7/REDACTED?confirm=REDACTED&x=1\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("msg=\"end request\" id=" + seen_id + " latency_ms="), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" status=200"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[0].find("s3cret"), std::string::npos);

  // An error is logged with the status the error handler will give it.
  Request deny("GET", "/deny");
  Response deny_resp;
  // The handler returns an error instead of writing a response, yet the chain still succeeds and
  // yields 403.
  ASSERT_TRUE(root(deny, deny_resp));
  EXPECT_EQ(deny_resp.status(), 403);
  EXPECT_NE(sink->Lines().back().find(" status=403"), std::string::npos);
}

TEST_F(LoggingMiddlewareTest, ThrowingHandlerIsLoggedAndRecovered) {
  Router r;
  r.Use(Recover());
  r.Use(LoggingMiddleware());
  r.Get("/boom", [](Request&, Response&) -> Result<void> { throw std::runtime_error("kaboom"); });
  Handler root = r.Root();
  Request req("GET", "/boom");
  Response resp;
  ASSERT_TRUE(root(req, resp));
  EXPECT_EQ(resp.status(), 500);
  auto lines = sink->Lines();
  // Three lines: start, then end already carrying status 500, then the recovery line at error
  // level.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("msg=\"end request\""), std::string::npos);
  EXPECT_NE(lines[1].find(" status=500"), std::string::npos);
  EXPECT_NE(lines[2].find("level=error msg=\"recovered from panic: kaboom\""), std::string::npos) << lines[2];
  // The X-Request-Id header set by LoggingMiddleware survives the recovery.
  EXPECT_FALSE(resp.headers().Get("X-Request-Id").empty());
}

}  // namespace
}  // namespace hx::http
