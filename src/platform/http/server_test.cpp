/*
 * Drives the HTTP server end to end, with a test server and a real client on the loopback
 * interface. The fixture router, wrapped in recovery and logging middleware, has routes for query
 * and path parameters, cookies, uploads, throwing, streaming and blocking. The blocking routes
 * bump slow_entered and then wait on a Gate or on request cancellation. Tests can therefore wait
 * until a request is really inside a handler before starting other requests or a shutdown.
 * Keep-alive reuse is checked through connections_opened, and limit breaches are sent as raw
 * bytes.
 */
#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http/middleware.h"
#include "testing/http_client.h"
#include "testing/support.h"

namespace hx::http {
namespace {

using namespace std::chrono_literals;
using hx::testing::HttpClient;
using hx::testing::TestServer;
using hx::testing::WaitFor;

// A gate a handler waits at until the test opens it.
class Gate {
 public:
  // The flag is set under the mutex before notifying, so a waiter cannot check the predicate and
  // then miss the wake-up. Nothing ever closes the gate again: every later Wait returns at once.
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    // The predicate covers spurious wake-ups and a gate that was opened before anyone waited.
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A fresh router and gate are built for each test, so the blocking routes of one test never see
// another test's state.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recover turns the exception thrown by /boom into the 500 whose body carries "kaboom", as the
    // throwing-handler test expects.
    router.Use(Recover());
    router.Use(LoggingMiddleware());
    router.Get("/", [](Request& req, Response& resp) -> Result<void> {
      resp.String(200, "top " + std::string(req.QueryParam("q")));
      return {};
    });
    router.Get("/about", [](Request&, Response& resp) -> Result<void> {
      resp.Html(200, "<p>about</p>");
      return {};
    });
    router.Get("/cookie", [](Request& req, Response& resp) -> Result<void> {
      Cookie c;
      c.name = "HEXMOOR_SESSION";
      // The handler prepends "s" to whatever cookie the client sent back, so the value grows by
      // one "s" per visit: "s" on the first request, "ss" on the second.
      c.value = "s" + std::string(req.Cookie("HEXMOOR_SESSION").value_or("")) ;
      resp.SetCookie(c);
      resp.String(200, c.value);
      return {};
    });
    router.Get("/user/:uname", [](Request& req, Response& resp) -> Result<void> {
      resp.String(200, std::string(req.Param("uname")) + "@" + req.real_ip());
      return {};
    });
    router.Post("/upload", [](Request& req, Response& resp) -> Result<void> {
      std::string out = std::string(req.FormValue("title"));
      // The answer is the title followed by "|field:filename:size" for each file, for example
      // "T|upload:a.png:5000|other:b.txt:3".
      for (const auto& f : req.Files()) out += "|" + f.field + ":" + f.filename + ":" + std::to_string(f.data.size());
      resp.String(200, out);
      return {};
    });
    router.Get("/boom", [](Request&, Response&) -> Result<void> { throw std::runtime_error("kaboom"); });
    router.Get("/stream", [](Request&, Response& resp) -> Result<void> {
      // The writer stops at the first failed write and passes that failure on; the test checks
      // that this body is sent with chunked transfer encoding.
      resp.Stream(200, "text/plain", [](BodyWriter& w) -> Result<void> {
        for (int i = 0; i < 100; ++i)
          if (auto r = w.Write("line " + std::to_string(i) + "\n"); !r) return r;
        return {};
      });
      return {};
    });
    router.Get("/slow", [this](Request&, Response& resp) -> Result<void> {
      // The counter goes up before blocking, so a test that waits for it knows a handler thread is
      // now occupied.
      slow_entered++;
      gate.Wait();
      resp.String(200, "slow done");
      return {};
    });
    router.Get("/until-cancelled", [this](Request& req, Response& resp) -> Result<void> {
      slow_entered++;
      // This returns only once the request's context is done, which in
      // ShutdownCancelsRequestsAfterGrace happens when the grace period runs out.
      req.ctx().Wait();
      saw_cancel = true;
      resp.String(200, "cancelled");
      return {};
    });
  }

  // Small limits make the oversized cases cheap: an 8000-byte header against 4096 gives 431, a
  // 200000-byte body against 65536 gives 413, and the 300ms header timeout keeps the slow-header
  // case short.
  ServerOptions Options() {
    ServerOptions o;
    o.header_limit = 4096;
    o.body_limit = 64 * 1024;
    o.header_timeout = 300ms;
    o.handler_threads = 4;
    return o;
  }

  Router router;
  Gate gate;
  // These are atomics because handler threads write them while the test thread polls them.
  std::atomic<int> slow_entered{0};
  std::atomic<bool> saw_cancel{false};
};

TEST_F(ServerTest, RoutesOverKeptAliveConnection) {
  TestServer srv(router, Options());
  HttpClient c = srv.Client();
  auto r = c.Get("/?q=a%20b");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "top a b");
  EXPECT_EQ(r.Header("X-Request-Id").size(), 36u);
  EXPECT_FALSE(r.Header("Date").empty());

  r = c.Get("/about");
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<p>about</p>");

  r = c.Get("/nowhere");
  EXPECT_EQ(r.status, 404);
  r = c.Send("POST", "/about");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("Allow"), "GET, HEAD");
  // HEAD: the length of the GET answer, no body.
  r = c.Send("HEAD", "/about");
  EXPECT_EQ(r.status, 200);
  // 12 is the length of "<p>about</p>" (3 + 5 + 4), which HEAD reports without sending the body.
  EXPECT_EQ(r.Header("Content-Length"), "12");
  EXPECT_EQ(r.body, "");

  r = c.Get("/user/al%20ice");
  EXPECT_EQ(r.body, "al ice@127.0.0.1");

  // Cookies round trip through the jar.
  EXPECT_EQ(c.Get("/cookie").body, "s");
  EXPECT_EQ(c.Cookie("HEXMOOR_SESSION").value_or("-"), "s");
  EXPECT_EQ(c.Get("/cookie").body, "ss");

  // Every request above, including the 404, the 405 and the HEAD, went over one connection.
  EXPECT_EQ(c.connections_opened(), 1);
}

TEST_F(ServerTest, ThrowingHandlerGives500AndServerGoesOn) {
  TestServer srv(router, Options());
  HttpClient c = srv.Client();
  auto r = c.Get("/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("kaboom"), std::string::npos);
  EXPECT_EQ(c.Get("/").status, 200);

  // Without recovery middleware the server itself answers 500.
  TestServer bare([](Request&, Response&) -> Result<void> { throw 42; }, Options());
  HttpClient b = bare.Client();
  EXPECT_EQ(b.Get("/").status, 500);
  EXPECT_EQ(b.Get("/").status, 500);
}

TEST_F(ServerTest, BrokenLimitsAreAnsweredAndClosed) {
  TestServer srv(router, Options());
  HttpClient c = srv.Client();
  struct Case {
    std::string name;
    std::string bytes;
    std::string want_prefix;
  };
  std::string big_header = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n";
  std::string big_body = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 200000\r\n\r\n" +
                         std::string(200000, 'b');
  std::string big_chunked = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk size is hex 1000 (4096 bytes), so 20 chunks make 81920 bytes. That passes the 65536
  // body limit even though no Content-Length was declared.
  for (int i = 0; i < 20; ++i) big_chunked += "1000\r\n" + std::string(4096, 'c') + "\r\n";
  big_chunked += "0\r\n\r\n";
  // The slow header never sends the blank line that ends a header, so it times out with 408. The
  // bad multipart body is exactly 9 bytes and has no closing boundary.
  const Case cases[] = {
      {"oversized header", big_header, "HTTP/1.1 431 "},
      {"oversized body", big_body, "HTTP/1.1 413 "},
      {"oversized chunked body", big_chunked, "HTTP/1.1 413 "},
      {"slow header", "GET / HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408 "},
      {"malformed request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"bad version", "GET / HTTP/9.9\r\n\r\n", "HTTP/1.1 400 "},
      {"absolute target", "GET http://evil/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"bad multipart", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=zz\r\n"
                        "Connection: close\r\nContent-Length: 9\r\n\r\n--zz\r\nabc", "HTTP/1.1 400 "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Raw sends the bytes and returns whatever came back within 5 seconds. Only the status line is
    // compared.
    std::string got = c.Raw(k.bytes, 5s);
    EXPECT_TRUE(got.starts_with(k.want_prefix)) << got.substr(0, 200);
  }
  // A connection that sends nothing is closed without an answer.
  EXPECT_EQ(c.Raw("", 5s), "");
  // And the server still serves.
  EXPECT_EQ(c.Get("/").status, 200);
}

TEST_F(ServerTest, ExpectContinueAndMultipartUpload) {
  TestServer srv(router, Options());
  HttpClient c = srv.Client();
  std::string png(5000, '\x89');
  auto r = c.PostMultipart("/upload", {{"title", "T"}},
                           {{"upload", "a.png", "image/png", png}, {"other", "b.txt", "text/plain", "xyz"}},
                           {{"Expect", "100-continue"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "T|upload:a.png:5000|other:b.txt:3");
  // The & and = inside the value must survive form encoding and decoding unchanged.
  r = c.PostForm("/upload", {{"title", "a&b=c"}});
  EXPECT_EQ(r.body, "a&b=c");
}

TEST_F(ServerTest, StreamedBodyArrivesChunked) {
  TestServer srv(router, Options());
  HttpClient c = srv.Client();
  auto r = c.Get("/stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(r.body.starts_with("line 0\nline 1\n"));
  EXPECT_TRUE(r.body.ends_with("line 99\n"));
  // After the chunked body ends, the same connection still serves a request; an empty q gives "top
  // ".
  EXPECT_EQ(c.Get("/").body, "top ");
  EXPECT_EQ(c.connections_opened(), 1);
}

TEST_F(ServerTest, SlowHandlerDoesNotStallOthers) {
  TestServer srv(router, Options());
  // The blocking request runs on its own thread and connection, because Get does not return until
  // the gate opens.
  auto slow = std::async(std::launch::async, [&] { return srv.Client().Get("/slow"); });
  ASSERT_TRUE(WaitFor([&] { return slow_entered == 1; }));
  HttpClient c = srv.Client();
  // This is answered while /slow still holds one of the four handler threads.
  EXPECT_EQ(c.Get("/").status, 200);
  gate.Open();
  EXPECT_EQ(slow.get().body, "slow done");
}

TEST_F(ServerTest, GracefulShutdownLetsRunningRequestFinish) {
  TestServer srv(router, Options());
  HttpClient idle = srv.Client();
  ASSERT_EQ(idle.Get("/").status, 200);  // a kept-alive, idle connection
  auto slow = std::async(std::launch::async, [&] { return srv.Client().Get("/slow"); });
  ASSERT_TRUE(WaitFor([&] { return slow_entered == 1; }));
  auto stopped = std::async(std::launch::async, [&] { return srv.server().Shutdown(); });
  // Idle connections go at once; the running request keeps its own.
  ASSERT_TRUE(WaitFor([&] { return srv.server().open_connections() == 1; }));
  gate.Open();
  auto r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "slow done");
  // A response finished during shutdown carries Connection: close.
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(stopped.get().has_value());
  // Nobody listens any more.
  HttpClient late(srv.port());
  // Status 0 is what the client reports when no answer arrives; the listener is gone.
  EXPECT_EQ(late.Get("/").status, 0);
}

TEST_F(ServerTest, ShutdownCancelsRequestsAfterGrace) {
  ServerOptions o = Options();
  o.grace = 200ms;
  TestServer srv(router, o);
  auto stuck = std::async(std::launch::async, [&] { return srv.Client().Get("/until-cancelled"); });
  ASSERT_TRUE(WaitFor([&] { return slow_entered == 1; }));
  auto r = srv.server().Shutdown();
  // With a 200ms grace period, Shutdown cancels the stuck request's context and then reports the
  // deadline error.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_TRUE(saw_cancel);
  EXPECT_EQ(stuck.get().status, 0);  // its connection was closed
}

TEST_F(ServerTest, ClientAddressThroughExtractor) {
  ServerOptions o = Options();
  o.ip_extractor = *IPExtractorFor("forwardedFor");
  TestServer srv(router, o);
  HttpClient c = srv.Client();
  // The peer is loopback, a trusted proxy: the header is believed.
  EXPECT_EQ(c.Get("/user/x", {{"X-Forwarded-For", "6.6.6.6, 198.51.100.7"}}).body, "x@198.51.100.7");
  // Without the header the extractor falls back to the peer address.
  EXPECT_EQ(c.Get("/user/x").body, "x@127.0.0.1");
}

}  // namespace
}  // namespace hx::http
