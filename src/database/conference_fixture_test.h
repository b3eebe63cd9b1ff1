// Shared set-up of the conference, topic and post tests: the installed
// schema with empty conference caches, the configured defaults, a worker
// pool for purges, and users and communities made straight in their tables.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "config/config.h"
#include "database/base.h"
#include "database/conference.h"
#include "database/post.h"
#include "database/topic.h"
#include "testing/db.h"
#include "util/worker_pool.h"

namespace hx::conftest {

inline std::atomic<int> g_serial{0};

class ConfDb : public ::testing::Test {
 protected:
  void SetUp() override {
    hx::testing::InstallSchema();
    ResetConferenceCachesForTesting();
    auto computed = ComputeConfig(DefaultConfig(), HxCLI{});
    ASSERT_TRUE(computed) << computed.error().What();
    SetGlobalConfigForTesting(DefaultConfig(), HxCLI{}, *computed);
    pool_ = std::make_unique<WorkerPool>(Context::Background(), 2, 64);
  }
  void TearDown() override {
    if (pool_) pool_->WaitIdle(std::chrono::seconds(30));
    pool_.reset();
  }

  // A user with a contact record and flag property (the anonymous one when
  // `anon`); returns its key.
  UserKey MakeUser(std::string_view prefix, bool anon = false) {
    const std::string name = fmt::format("{}{}", prefix, ++g_serial);
    auto c = hxdb().Exec(ctx_,
                         "INSERT INTO contacts (given_name, family_name, email, owner_uid) VALUES (?, ?, ?, 0)",
                         "Given" + name, "Family", name + "@example.org");
    EXPECT_TRUE(c) << c.error().What();
    auto u = hxdb().Exec(ctx_,
                         "INSERT INTO users (username, passhash, contactid, is_anon, verify_email, base_lvl, created) "
                         "VALUES (?, '', ?, ?, 1, 1000, UTC_TIMESTAMP())",
                         name, c->last_insert_id, anon);
    EXPECT_TRUE(u) << u.error().What();
    const auto uid = static_cast<std::int32_t>(u->last_insert_id);
    EXPECT_TRUE(hxdb().Exec(ctx_, "UPDATE contacts SET owner_uid = ? WHERE contactid = ?", uid, c->last_insert_id));
    EXPECT_TRUE(hxdb().Exec(ctx_, "INSERT INTO propuser (uid, ndx, data) VALUES (?, 0, '')", uid));
    return UserKey{uid, anon};
  }

  // A community with the given flags text; returns its id.
  std::int32_t MakeCommunity(std::string_view prefix, std::string_view flags = "") {
    const std::string alias = fmt::format("{}{}", prefix, ++g_serial);
    auto r = hxdb().Exec(ctx_,
                         "INSERT INTO communities (createdate, read_lvl, write_lvl, create_lvl, delete_lvl, join_lvl, "
                         "commname, alias) VALUES (UTC_TIMESTAMP(), 100, 100, 100, 100, 100, ?, ?)",
                         "Community " + alias, alias);
    EXPECT_TRUE(r) << r.error().What();
    const auto id = static_cast<std::int32_t>(r->last_insert_id);
    EXPECT_TRUE(hxdb().Exec(ctx_, "INSERT INTO propcomm (cid, ndx, data) VALUES (?, 0, ?)", id, flags));
    return id;
  }

  ConferencePtr MakeConference(std::int32_t commid, const UserKey& host, std::string alias = "") {
    if (alias.empty()) alias = fmt::format("conf{}", ++g_serial);
    auto c = HxCreateConference(ctx_, commid, "Conference " + alias, alias, "about " + alias, false, false,
                                host.uid, "127.0.0.1");
    EXPECT_TRUE(c) << c.error().What();
    return c ? *c : nullptr;
  }

  Topic MakeTopic(Conference& conf, const UserKey& user, std::int32_t commid, std::string title = "") {
    if (title.empty()) title = fmt::format("Topic {}", ++g_serial);
    auto t = HxNewTopic(ctx_, conf, user, title, std::string("pseud"), 1, "first post of " + title, commid,
                        "127.0.0.1");
    EXPECT_TRUE(t) << t.error().What();
    return t ? *t : Topic{};
  }

  PostHeader Post(Conference& conf, Topic& topic, const UserKey& user, std::int32_t commid,
                  std::string text = "a reply") {
    auto p = HxNewPost(ctx_, conf, topic, user, std::string("pseud"), text, 1, commid, "127.0.0.1");
    EXPECT_TRUE(p) << p.error().What();
    return p ? *p : PostHeader{};
  }

  std::int64_t Count(std::string_view sql, std::int64_t arg) {
    auto r = hxdb().QueryRow(ctx_, sql, arg);
    EXPECT_TRUE(r) << r.error().What();
    return r ? r->Get<std::int64_t>(0) : -1;
  }

  // The post numbers of a topic in order, as stored.
  std::vector<std::int32_t> Numbers(std::int32_t topicid) {
    std::vector<std::int32_t> out;
    auto rows = hxdb().Query(ctx_, "SELECT num FROM posts WHERE topicid = ? ORDER BY num", topicid);
    EXPECT_TRUE(rows) << rows.error().What();
    if (rows)
      for (const auto& r : *rows) out.push_back(r.Get<std::int32_t>(0));
    return out;
  }

  Context ctx_;
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace hx::conftest
