// The cost of a framed page inside the process: the whole route chain
// (request log, session, context, rate limiter, ban test, cookie log-in,
// anti-forgery check), the page function, the session save and the frame
// render with menus and a banner; and the frame render alone.
#include <benchmark/benchmark.h>

#include "config/config.h"
#include "database/security.h"
#include "logging.h"
#include "routes.h"
#include "ui/hxcontext.h"
#include "ui/menus.h"
#include "ui/messagebox.h"
#include "ui/render_wrap.h"
#include "ui/templates.h"

namespace {

using namespace hx;

// Process-wide server for the benchmarks. It holds the loaded config and UI setups, a session
// store, the route table with its root handler, and the cookie of one session.
struct World {
  std::unique_ptr<ui::HxSessionStore> store;
  RouteTable table;
  http::Handler root;
  std::string cookie;

  World() {
    HxConfig cfg = DefaultConfig();
    HxConfigComputed computed;
    computed.PanicRecoveryStack = 4096;
    SetGlobalConfigForTesting(cfg, HxCLI{}, computed);
    log::SetLevel(log::Level::Warning);
    // Any failed setup ends the process before a benchmark can run half-configured.
    if (!SetupSecurity() || !ui::SetupTemplates() || !ui::SetupMenus() || !ui::SetupMessageBoxes()) std::abort();
    store = std::make_unique<ui::HxSessionStore>(std::chrono::hours(3));
    // Builds the routes on this store with an explicitly constructed RateLimiter.
    auto t = setupRoutesWith(store.get(), std::make_shared<RateLimiter>(RateLimiter::Options{1e9, 0, {}}));
    if (!t) std::abort();
    table = std::move(*t);
    root = table.router->Root();
    // One request to get a session.
    http::Response resp;
    // This request is made once per process; its reply carries the session cookie that later
    // requests reuse.
    http::Request req("GET", "/TODO/bench");
    req.set_remote_addr("127.0.0.1");
    (void)root(req, resp);
    // Keeps only the "name=value" part, cut at the first ';'. The cookie stays empty if no such
    // cookie was set.
    for (const auto& c : resp.set_cookies())
      if (c.starts_with("HEXMOOR_SESSION=")) cookie = c.substr(0, c.find(';'));
  }
};

// A function-local static, built on the first call and shared by all three benchmarks.
World& W() {
  static World w;
  return w;
}

void BM_FramedPageThroughChain(benchmark::State& state) {
  World& w = W();
  size_t bytes = 0;
  for (auto _ : state) {
    http::Headers h;
    h.Add("Cookie", w.cookie);
    http::Request req("GET", "/TODO/help", std::move(h));
    req.set_remote_addr("127.0.0.1");
    http::Response resp;
    (void)w.root(req, resp);
    bytes = resp.body().size();
    benchmark::DoNotOptimize(resp);
  }
  // Reports the body size of the last rendered page.
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FramedPageThroughChain);

void BM_NotFoundPageNewSession(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) {
    // No Cookie header is sent, so unlike the framed-page case the request carries no existing
    // session.
    http::Request req("GET", "/nowhere");
    req.set_remote_addr("127.0.0.1");
    http::Response resp;
    (void)w.root(req, resp);
    benchmark::DoNotOptimize(resp);
  }
}
BENCHMARK(BM_NotFoundPageNewSession);

void BM_FrameRenderOnly(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) {
    http::Request req("GET", "/TODO/help");
    http::Response resp;
    // The route chain is skipped here, so the session store is attached to the request directly
    // before newContext.
    req.SetValue(std::string(ui::kSessionStoreKey), w.store.get());
    auto ctx = ui::newContext(req, resp);
    (*ctx)->SetFrameTitle("Function Not Implemented");
    (*ctx)->VarMap().Set("path", tmpl::Value("/TODO/help"));
    (void)ui::doFrameRender(**ctx, 200, "notimpl");
    benchmark::DoNotOptimize(resp);
    // Called once per iteration, pairing with the newContext above.
    ui::RecycleContext(req);
  }
}
BENCHMARK(BM_FrameRenderOnly);

}  // namespace
