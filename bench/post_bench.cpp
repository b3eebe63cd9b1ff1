// Posting and reading rates of the post store against a seeded database
// (bench/post_bench.sh makes one with hexmoor-seed and runs this):
//   BM_PostOneTopic     two threads posting into the same topic
//   BM_PostManyTopics   two threads posting into random topics
//   BM_LoadRange20      a range of 20 post headers of a random topic
//   BM_LoadRange20Text  the same with each post's text, one query per post
//   BM_LoadRange20Texts the same with the texts in one query
// The database comes from HEXMOOR_BENCH_DB_HOST (host:port), _USER,
// _PASSWORD and _NAME.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "database/base.h"
#include "database/conference.h"
#include "database/post.h"
#include "database/topic.h"
#include "platform/mysql/client.h"

namespace {

using namespace hx;

// Returns the variable's value, or def when it is unset. A variable set to an empty string comes
// back empty, not as def.
std::string Env(const char* name, const char* def = "") {
  const char* v = std::getenv(name);
  return v ? v : def;
}

// Shared state that Get fills once and every benchmark reads.
struct Fixture {
  std::vector<std::int32_t> topic_ids;  // topics with at least 20 posts
  std::int32_t commid = 0;
  UserKey poster;
  ConferencePtr conf;
  std::int32_t one_topic = 0;
};

// Connects, installs the pool with SetHxdb, lists the seeded topics and creates one new topic. Any
// failure prints a message and exits, so no benchmark runs on a half-filled Fixture. call_once
// makes concurrent callers wait for that setup.
Fixture& Get() {
  static std::once_flag once;
  static Fixture f;
  std::call_once(once, [] {
    mysql::ConnectOptions o;
    o.host = Env("HEXMOOR_BENCH_DB_HOST", "127.0.0.1:3306");
    o.user = Env("HEXMOOR_BENCH_DB_USER", "root");
    o.password = Env("HEXMOOR_BENCH_DB_PASSWORD");
    o.database = Env("HEXMOOR_BENCH_DB_NAME", "hexmoor_bench");
    auto pool = mysql::Pool::Open(o, mysql::PoolOptions{});
    if (!pool) {
      std::fprintf(stderr, "post_bench: %s\n", pool.error().What().c_str());
      std::exit(1);
    }
    SetHxdb(*pool);
    Context ctx;
    // LoadRanges requests posts first through first + 19 and expects exactly 20 back. first can be
    // 0, so a topic whose top message is 19 still yields one full range.
    auto rows = hxdb().Query(ctx, "SELECT topicid FROM topics WHERE top_message >= 19 ORDER BY topicid");
    if (!rows || rows->empty()) {
      std::fprintf(stderr, "post_bench: no seeded topics with 20 posts\n");
      std::exit(1);
    }
    for (const auto& r : *rows) f.topic_ids.push_back(r.Get<std::int32_t>(0));
    // The first listed topic fixes the conference, community and poster for both posting
    // benchmarks.
    auto t = HxGetTopic(ctx, f.topic_ids.front());
    f.conf = *HxGetConference(ctx, t->ConfId);
    f.commid = hxdb().QueryRow(ctx, "SELECT commid FROM commtoconf WHERE confid = ?", t->ConfId)->Get<std::int32_t>(0);
    f.poster = UserKey{t->CreatorUid, false};
    // The random_device suffix gives each run's topic a different title in the same database.
    auto one = HxNewTopic(ctx, *f.conf, f.poster, "Benchmark topic " + std::to_string(std::random_device{}()),
                          std::nullopt, 3, "the start", f.commid, "");
    if (!one) {
      std::fprintf(stderr, "post_bench: %s\n", one.error().What().c_str());
      std::exit(1);
    }
    f.one_topic = one->TopicId;
  });
  return f;
}

const std::string kText =
    "A reply of a few lines, about as long as the usual post of the sample data set,\n"
    "with a second line to make it realistic and a third one to be sure.\n";

void BM_PostOneTopic(benchmark::State& state) {
  auto& f = Get();
  Context ctx;
  // Each thread fetches the topic once, then both threads post into this single topic.
  auto topic = *HxGetTopic(ctx, f.one_topic);
  for (auto _ : state) {
    auto p = HxNewPost(ctx, *f.conf, topic, f.poster, std::nullopt, kText, 2, f.commid, "");
    if (!p) state.SkipWithError(p.error().What().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostOneTopic)->Threads(2)->UseRealTime()->MinTime(3);

void BM_PostManyTopics(benchmark::State& state) {
  auto& f = Get();
  Context ctx;
  // Seeds 1 and 2 give the two threads different topic sequences.
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  // The first conference's topics: one conference, as a busy one would be.
  std::vector<Topic> topics;
  // Only topics of f.conf are kept. The first id's topic is in that conference by construction, so
  // the list is not empty when that fetch succeeds.
  for (auto id : f.topic_ids) {
    auto t = HxGetTopic(ctx, id);
    if (t && t->ConfId == f.conf->ConfId()) topics.push_back(*t);
  }
  for (auto _ : state) {
    auto& t = topics[rng() % topics.size()];
    auto p = HxNewPost(ctx, *f.conf, t, f.poster, std::nullopt, kText, 2, f.commid, "");
    if (!p) state.SkipWithError(p.error().What().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostManyTopics)->Threads(2)->UseRealTime()->MinTime(3);

// texts picks the work per range: 0 loads headers only, 1 adds one Text call per post, and 2 adds
// one HxGetPostTexts call for all 20.
void LoadRanges(benchmark::State& state, int texts) {
  auto& f = Get();
  Context ctx;
  // A fixed seed gives every run the same topic and range sequence.
  std::mt19937 rng(99);
  std::vector<Topic> topics;
  // Samples at most 2,000 topics evenly. The step is 1 + size / 2000, so 5,000 ids give step 3 and
  // indexes 0, 3, …, 4998, which is 1,667 topics.
  for (std::size_t i = 0; i < f.topic_ids.size() && topics.size() < 2000; i += 1 + f.topic_ids.size() / 2000)
    topics.push_back(*HxGetTopic(ctx, f.topic_ids[i]));
  for (auto _ : state) {
    const Topic& t = topics[rng() % topics.size()];
    // first lies in [0, TopMessage - 19], so first + 19 never passes TopMessage. For example,
    // TopMessage 19 gives rng() % 1, so first is 0 and the range is 0..19.
    const auto first = static_cast<std::int32_t>(rng() % static_cast<unsigned>(t.TopMessage - 18));
    auto posts = HxGetPostRange(ctx, t, first, first + 19);
    // Any count other than 20 stops the run with an error.
    if (!posts || posts->size() != 20) {
      state.SkipWithError("short range");
      break;
    }
    if (texts == 1)
      for (const auto& p : *posts) benchmark::DoNotOptimize(p.Text(ctx));
    if (texts == 2) benchmark::DoNotOptimize(HxGetPostTexts(ctx, *posts));
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_LoadRange20(benchmark::State& state) { LoadRanges(state, 0); }
void BM_LoadRange20Text(benchmark::State& state) { LoadRanges(state, 1); }
void BM_LoadRange20Texts(benchmark::State& state) { LoadRanges(state, 2); }
BENCHMARK(BM_LoadRange20)->UseRealTime()->MinTime(3);
BENCHMARK(BM_LoadRange20Text)->UseRealTime()->MinTime(3);
BENCHMARK(BM_LoadRange20Texts)->UseRealTime()->MinTime(3);

}  // namespace
