// Route lookup over a table shaped like the server's (about 150 routes with
// groups, parameters and tails): nanoseconds per dispatch.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/http/router.h"

namespace {

using hx::Result;
using hx::http::Handler;
using hx::http::Request;
using hx::http::Response;
using hx::http::Router;

// Succeeds without doing anything. Dispatch only looks handlers up and never calls them.
Handler Ok() {
  return [](Request&, Response&) -> Result<void> { return {}; };
}

// Group prefixes concatenate. "/sysadmin" + "" registers "/sysadmin" itself, conf yields
// "/comm/:cid/conf/:confid", and op nests one level deeper under that.
void BuildTable(Router& r) {
  for (const char* p : {"/img/*", "/images/*", "/ostrel/imagedata/:id", "/static/*", "/ext/*", "/fext/*",
                        "/go/:postlink", "/", "/about", "/policy", "/login", "/logout", "/newacct", "/newacct2",
                        "/verify", "/passrecovery/:uid/:auth", "/profile", "/profile_photo", "/find", "/user/:uname",
                        "/hotlist", "/sideboxes", "/create_comm", "/manage_comm", "/attachment/:post"})
    r.Get(p, Ok());
  for (const char* p : {"/login", "/newacct2", "/verify", "/profile", "/profile_photo", "/find", "/quick_email",
                        "/sideboxes", "/create_comm", "/attachment_upload", "/__invite_send"})
    r.Post(p, Ok());
  // One pattern registered for both methods in a single call.
  r.Add({"GET", "POST"}, "/TODO/*", Ok());
  auto sys = r.Group("/sysadmin");
  for (const char* p : {"", "/globals", "/users/:uname", "/users/:uname/photo", "/ipban", "/ipban/add", "/sysstat"})
    sys.Get(p, Ok());
  for (const char* p : {"/globals", "/users/:uname", "/users/:uname/photo", "/ipban/add"}) sys.Post(p, Ok());
  for (const char* p : {"/users", "/audit", "/import"}) sys.Add({"GET", "POST"}, p, Ok());
  auto comm = r.Group("/comm/:cid");
  for (const char* p : {"", "/profile", "/join", "/unjoin", "/unj", "/members", "/members/export", "/invite", "/find",
                        "/admin", "/admin/profile", "/admin/logo", "/admin/category", "/admin/massmail",
                        "/admin/delete", "/create_conf", "/manage_conf", "/manage_conf/del/:confid", "/conf"})
    comm.Get(p, Ok());
  for (const char* p : {"/join", "/unjoin", "/members", "/find", "/admin/profile", "/admin/logo", "/admin/massmail",
                        "/create_conf"})
    comm.Post(p, Ok());
  for (const char* p : {"/admin/audit", "/admin/members"}) comm.Add({"GET", "POST"}, p, Ok());
  auto conf = comm.Group("/conf/:confid");
  for (const char* p : {"", "/new_topic", "/find", "/manage", "/fixseen", "/edit", "/aliases", "/custom", "/activity",
                        "/email", "/export", "/delete", "/hotlist", "/invite", "/r/:topic"})
    conf.Get(p, Ok());
  for (const char* p : {"/new_topic", "/find", "/pseud", "/edit", "/aliases", "/custom", "/email", "/export",
                        "/r/:topic"})
    conf.Post(p, Ok());
  for (const char* p : {"/members", "/import"}) conf.Add({"GET", "POST"}, p, Ok());
  // For example, "/comm/hexfans/conf/general/op/42/hide/7" matches this group's "/hide/:msg", with
  // four parameters bound along the way.
  auto op = conf.Group("/op/:topic");
  for (const char* p : {"/find", "/hide", "/freeze", "/archive", "/stick", "/delete", "/hide/:msg", "/scribble/:msg",
                        "/nuke/:msg", "/prune/:msg", "/publish/:msg", "/move/:msg", "/manage", "/subscribe",
                        "/invite", "/rmbozo/:uid"})
    op.Get(p, Ok());
  for (const char* p : {"/find", "/move/:msg"}) op.Post(p, Ok());
}

// The table and the requests are built before the loop, so it times Find alone. It cycles through
// the targets round-robin.
void Dispatch(benchmark::State& state, std::vector<std::pair<std::string, std::string>> targets) {
  Router r;
  BuildTable(r);
  std::vector<Request> reqs;
  for (auto& [m, t] : targets) reqs.emplace_back(m, t);
  size_t i = 0;
  for (auto _ : state) {
    auto l = r.Find(reqs[i]);
    benchmark::DoNotOptimize(l.handler);
    // Wraps back to the first target after the last one.
    if (++i == reqs.size()) i = 0;
  }
  // Reports the table size, so results can be read against the number of routes.
  state.counters["routes"] = static_cast<double>(r.route_count());
}

void BM_DispatchStatic(benchmark::State& s) { Dispatch(s, {{"GET", "/about"}, {"POST", "/login"}, {"GET", "/"}}); }
void BM_DispatchCommunity(benchmark::State& s) {
  Dispatch(s, {{"GET", "/comm/hexfans/members"}, {"POST", "/comm/hexfans/admin/profile"}});
}
// The first target matches the conf group's "/r/:topic"; the second goes through all three nested
// groups.
void BM_DispatchReadTopic(benchmark::State& s) {
  Dispatch(s, {{"GET", "/comm/hexfans/conf/general/r/42"}, {"GET", "/comm/hexfans/conf/general/op/42/hide/7"}});
}
void BM_DispatchTail(benchmark::State& s) { Dispatch(s, {{"GET", "/img/builtin/powered-by-hexmoor.png"}}); }
// Nothing is registered under /nowhere, and /about is registered for GET only.
void BM_DispatchNotFound(benchmark::State& s) { Dispatch(s, {{"GET", "/nowhere/at/all"}, {"POST", "/about"}}); }

BENCHMARK(BM_DispatchStatic);
BENCHMARK(BM_DispatchCommunity);
BENCHMARK(BM_DispatchReadTopic);
BENCHMARK(BM_DispatchTail);
BENCHMARK(BM_DispatchNotFound);

}  // namespace
