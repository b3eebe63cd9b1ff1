/*
 * Tests the event texts and character cutting, and exercises the writer through the StorageTest
 * fixture. The writer tests cover stored fields and cutting, draining on stop, order per producer,
 * going on after a failed store, and newest-first paging. Tests that install their own writer
 * first stop the fixture's writer, then put a fresh one back in stop_audit_ at the end.
 */
#include "database/audit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "database/fixture_test.h"

namespace hx {
namespace {

using testing::StorageTest;

TEST(AuditTextTest, KnownAndUnknownCodes) {
  ASSERT_TRUE(SetupAuditTexts());
  EXPECT_EQ(HxAuditText(101), "Login OK");
  EXPECT_EQ(HxAuditText(113), "Admin Lock/Unlock Account");
  EXPECT_EQ(HxAuditText(318), "Prune Message Attachment");
  EXPECT_EQ(HxAuditText(999), "[audit code:999]");
}

TEST(AuditTextTest, CutsAtCharacterBoundaries) {
  EXPECT_EQ(CutToChars("abcdef", 4), "abcd");
  EXPECT_EQ(CutToChars("abc", 4), "abc");
  EXPECT_EQ(CutToChars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");      // é é é -> é é
  EXPECT_EQ(CutToChars("a\xF0\x9F\x98\x80z", 2), "a\xF0\x9F\x98\x80");          // emoji kept whole
}

TEST_F(StorageTest, AuditRecordsStoreInOrderWithTheirFields) {
  // 200 ASCII bytes plus a two-byte character exceed kAuditDataMax (128), so only the first 128
  // 'x' should be stored.
  std::string long_text(200, 'x');
  long_text += "\xC3\xA9";
  Audit(audit::kLoginFailure, 0, 0, "", {"Bad username: bob"});
  Audit(audit::kSetCommunityMembership, 2, 7, "10.1.2.3", {"cid=7", "uid=4", "level=6500"});
  Audit(audit::kAdminChangeUserAccount, 2, 0, "::1", {long_text});
  // In the expected strings an absent column shows as "-".
  auto rows = AuditRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "102 0 0 - Bad username: bob - - -");  // empty address stored as NULL
  EXPECT_EQ(rows[1], "202 2 7 10.1.2.3 cid=7 uid=4 level=6500 -");
  EXPECT_EQ(rows[2], "111 2 0 ::1 " + std::string(128, 'x') + " - - -");  // cut, not lost

  AuditRecord rec = NewAuditRecord(audit::kServerStartup, 0, 0, "");
  ASSERT_TRUE(rec.Store(ctx_));
  EXPECT_GT(rec.Record, 0);
  // A second Store of the same record fails with the "already stored" message instead of inserting
  // a duplicate.
  auto again = rec.Store(ctx_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "audit record " + std::to_string(rec.Record) + " already stored");
}

TEST_F(StorageTest, AuditShutdownWritesEveryQueuedRecord) {
  // Stops the fixture's writer so that the writer started below is the published one.
  stop_audit_();
  // A slow store: producers fill the queue of 4 and wait for room, never for the write.
  std::atomic<int> stored{0};
  // With capacity 4 and a 2 ms store the queue stays full, so producers block on not_full and not
  // on the database.
  auto stop = StartAuditWriter(4, [&](AuditRecord& r) -> Result<void> {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++stored;
    return r.Store(ctx_);
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([t] {
      for (int i = 0; i < 10; ++i) Audit(audit::kPostMessage, t, 0, "", {"n=" + std::to_string(i)});
    });
  for (auto& p : producers) p.join();
  stop();  // returns only when all queued records are written
  EXPECT_EQ(stored.load(), 40);
  EXPECT_EQ(One<std::int64_t>("SELECT COUNT(*) FROM audit"), 40);
  // Per producer, the records keep their order.
  for (int t = 0; t < 4; ++t) {
    auto rows = pool_->Query(ctx_, "SELECT data1 FROM audit WHERE uid = ? ORDER BY record", t);
    ASSERT_TRUE(rows);
    for (int i = 0; i < 10; ++i) EXPECT_EQ((*rows)[static_cast<size_t>(i)].Get<std::string>(0), "n=" + std::to_string(i));
  }
  // After the stop, a record is dropped with a log line, never blocks.
  Audit(audit::kPostMessage, 9, 0, "");
  // Puts a writer back in stop_audit_ so the fixture has one again.
  stop_audit_ = StartAuditWriter(16);
}

TEST_F(StorageTest, AuditWriterGoesOnAfterAFailedStore) {
  stop_audit_();
  int calls = 0;
  auto stop = StartAuditWriter(4, [&](AuditRecord& r) -> Result<void> {
    // Only the first call fails, so the first record (uid 1) is dropped and the second (uid 2) is
    // stored.
    if (++calls == 1) return Fail("disk full");
    return r.Store(ctx_);
  });
  Audit(audit::kPostMessage, 1, 0, "");
  Audit(audit::kPostMessage, 2, 0, "");
  stop();
  EXPECT_EQ(One<std::int64_t>("SELECT COUNT(*) FROM audit"), 1);
  EXPECT_EQ(One<int>("SELECT uid FROM audit"), 2);
  stop_audit_ = StartAuditWriter(16);
}

TEST_F(StorageTest, AuditListingPagesNewestFirst) {
  // Odd i get commid 7, so uids 1 and 3 belong to community 7.
  for (int i = 0; i < 5; ++i) Audit(audit::kPostMessage, i, i % 2 ? 7 : 0, "", {});
  // The listing below expects all five rows to be in the table.
  FlushAudit();
  auto all = HxListAuditRecords(ctx_, std::nullopt, 0, 3);
  ASSERT_TRUE(all) << all.error().What();
  EXPECT_EQ(all->total, 5);
  ASSERT_EQ(all->records.size(), 3u);
  // The first page of 3 holds uids 4, 3 and 2.
  EXPECT_EQ(all->records[0].Uid, 4);  // same second: newest id first
  auto next = HxListAuditRecords(ctx_, std::nullopt, 3, 3);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->records.size(), 2u);
  // Offset 3 leaves uids 1 and 0, so the last record is uid 0.
  EXPECT_EQ(next->records[1].Uid, 0);
  auto comm = HxListAuditRecords(ctx_, 7, 0, 10);
  ASSERT_TRUE(comm);
  EXPECT_EQ(comm->total, 2);
  ASSERT_EQ(comm->records.size(), 2u);
  // Community 7 lists uid 3 before uid 1.
  EXPECT_EQ(comm->records[0].Uid, 3);
  EXPECT_EQ(comm->records[0].CommId, 7);
}

}  // namespace
}  // namespace hx
