// Storage tests on the installed schema: the rows of the tables these units
// use are put back to their installed state before each test (much quicker
// than installing again), the record caches are emptied and the audit
// writer runs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "database/audit.h"
#include "database/base.h"
#include "database/caches.h"
#include "platform/mysql/client.h"
#include "testing/db.h"

namespace hx::testing {

class StorageTest : public ::testing::Test {
 protected:
  static constexpr const char* kTables[] = {"audit",    "users",       "userprefs",  "propuser", "sideboxes",
                                            "contacts", "emailban",    "communities", "commftrs", "commmember",
                                            "commban",  "propcomm",    "confhotlist", "ipban",    "propglobal"};

  void SetUp() override {
    InstallSchema();
    pool_ = hxdbShared();
    static bool saved = false;
    if (!saved) {
      for (const char* t : kTables) {
        ASSERT_TRUE(pool_->Exec(ctx_, fmt::format("DROP TABLE IF EXISTS hxsaved_{}", t)));
        ASSERT_TRUE(pool_->Exec(ctx_, fmt::format("CREATE TABLE hxsaved_{0} AS SELECT * FROM {0}", t)));
      }
      saved = true;
    }
    for (const char* t : kTables) {
      ASSERT_TRUE(pool_->Exec(ctx_, fmt::format("DELETE FROM {}", t)));
      ASSERT_TRUE(pool_->Exec(ctx_, fmt::format("INSERT INTO {0} SELECT * FROM hxsaved_{0}", t)));
    }
    ResetStorageForTesting();
    stop_audit_ = StartAuditWriter(16);
  }
  void TearDown() override {
    if (stop_audit_) stop_audit_();
  }
  // Stops the audit writer, which writes out every queued record first.
  void FlushAudit() {
    stop_audit_();
    stop_audit_ = StartAuditWriter(16);
  }
  // Rows of the audit table as "event uid commid ip data1 data2 data3 data4"
  // ("-" for NULL), emptying the table.
  std::vector<std::string> AuditRows() {
    FlushAudit();
    std::vector<std::string> out;
    auto rows = pool_->Query(ctx_, "SELECT event, uid, commid, ip, data1, data2, data3, data4 FROM audit ORDER BY record");
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) {
      std::string s = std::to_string(r.Get<int>(0)) + " " + std::to_string(r.Get<int>(1)) + " " +
                      std::to_string(r.Get<int>(2));
      for (size_t i = 3; i < 8; ++i) s += " " + r.Get<std::optional<std::string>>(i).value_or("-");
      out.push_back(s);
    }
    EXPECT_TRUE(pool_->Exec(ctx_, "DELETE FROM audit"));
    return out;
  }
  template <class T>
  T One(const std::string& sql) {
    auto r = pool_->QueryRow(ctx_, sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().What());
    return r->Get<T>(0);
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<mysql::Pool> pool_;
  std::function<void()> stop_audit_;
};

}  // namespace hx::testing
