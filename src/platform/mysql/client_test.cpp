/*
 * Integration tests that run against a live MySQL test database. SetUp resets that database before
 * every test and takes its shared pool. Some tests instead open their own pools or connections
 * with chosen options. Must turns a failed Result into an exception, so a failed setup step stops
 * the test with the error text. The tests cover typed value round-trips, session settings, server
 * error numbers, list and named placeholders, transaction scoping, scripts, deadlines and
 * cancellation, and pool sizing, expiry and concurrent use.
 */
#include "platform/mysql/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/db.h"
#include "testing/support.h"

namespace hx::mysql {
namespace {

using namespace std::chrono_literals;
using hx::testing::TestDatabase;

Context Bg() { return Context::Background(); }

// Unwraps a successful Result by moving its value out; on failure it throws with the error text
// instead of letting the test go on with no value.
template <class T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().What());
  return std::move(*r);
}
// Overload for calls whose success carries no value.
void Must(Result<void> r) {
  if (!r) throw std::runtime_error(r.error().What());
}

class MysqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset comes first because tests reuse table names (two of them create "tx"), and a table
    // left by an earlier test would make CREATE TABLE fail.
    TestDatabase::Get().Reset();
    pool_ = TestDatabase::Get().Pool();
  }
  std::shared_ptr<Pool> pool_;
};

TEST_F(MysqlTest, TypedValuesRoundTrip) {
  Must(pool_->Exec(Bg(), "CREATE TABLE v (id INT PRIMARY KEY, i BIGINT, u BIGINT UNSIGNED, s VARCHAR(64), "
                         "b MEDIUMBLOB, t DATETIME(6), d DATE, f DOUBLE, n INT, dec1 DECIMAL(6,2))"));
  // Large binary payload with embedded zero bytes, so a round trip that stopped at the first NUL
  // or altered bytes would not compare equal.
  std::string blob(100000, '\0');
  // The char cast keeps the low 8 bits; because 7 is odd, k*7 cycles through all 256 byte values,
  // e.g. k = 37 gives 259, stored as 3.
  for (std::size_t k = 0; k < blob.size(); ++k) blob[k] = static_cast<char>(k * 7);
  // The microsecond part checks that DATETIME(6) keeps fractions of a second.
  Time t = MakeTime(2026, 3, 1, 14, 5, 9, 123456);
  // The argument values reach both ends of the signed and unsigned 64-bit ranges. std::nullopt
  // binds NULL, and "12.34" is text bound into a DECIMAL column.
  auto r = Must(pool_->Exec(Bg(), "INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", 1,
                            std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
                            "Grüße 🎉", Blob{blob}, t, MakeTime(1999, 12, 31), 2.5, std::nullopt, "12.34"));
  EXPECT_EQ(r.rows_affected, 1u);

  auto row = Must(pool_->QueryRow(Bg(), "SELECT * FROM v WHERE id = ?", 1));
  EXPECT_EQ(row.Get<std::int64_t>("i"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(row.Get<std::uint64_t>("u"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(row.Get<std::string>("s"), "Grüße 🎉");
  EXPECT_EQ(row.Get<std::string>("b"), blob);
  EXPECT_EQ(row.Get<Time>("t"), t);
  // A DATE column reads back as midnight UTC of that day.
  EXPECT_EQ(row.Get<Time>("d"), MakeTime(1999, 12, 31));
  EXPECT_EQ(row.Get<double>("f"), 2.5);
  EXPECT_TRUE(row.IsNull("n"));
  EXPECT_EQ(row.Get<std::optional<int>>("n"), std::nullopt);
  // DECIMAL arrives as bytes, so reading it as text gives the exact digits.
  EXPECT_EQ(row.Get<std::string>("dec1"), "12.34");
  // NULL cannot go into a plain int, and the int64 minimum does not fit in int32; both are
  // expected to throw ColumnError.
  EXPECT_THROW(row.Get<int>("n"), ColumnError);
  EXPECT_THROW(row.Get<std::int32_t>("i"), ColumnError);

  int id = 0;
  std::int64_t i = 0;
  // Scan fills its targets in column order (id, then i); fewer targets than columns is allowed.
  row.Scan(id, i);
  EXPECT_EQ(id, 1);

  // Times are UTC in the session: the server's clock and ours agree.
  auto now = Must(pool_->QueryRow(Bg(), "SELECT NOW(6), UTC_TIMESTAMP(6), @@session.time_zone"));
  EXPECT_EQ(now.Get<Time>(0), now.Get<Time>(1));
  EXPECT_EQ(now.Get<std::string>(2), "+00:00");
  // A minute of tolerance allows for clock drift between the test host and the server.
  auto diff = std::chrono::abs(now.Get<Time>(0) - std::chrono::system_clock::now());
  EXPECT_LT(diff, 60s);
}

TEST_F(MysqlTest, ConnectionsAreStrictUtf8AndRefuseLocalFiles) {
  auto cfg = Must(pool_->QueryRow(Bg(), "SELECT @@character_set_client, @@sql_mode"));
  EXPECT_EQ(cfg.Get<std::string>(0), "utf8mb4");
  EXPECT_NE(cfg.Get<std::string>(1).find("STRICT_ALL_TABLES"), std::string::npos);

  Must(pool_->Exec(Bg(), "CREATE TABLE s (c VARCHAR(3))"));
  // "abcd" has four characters but the column holds three; strict mode must reject it rather than
  // store "abc".
  auto tooLong = pool_->Exec(Bg(), "INSERT INTO s VALUES (?)", "abcd");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().mysql_errno(), 1406u);  // data too long, not truncated

  // The lease exposes its connection directly, so LOAD DATA runs as plain text; the connection
  // must refuse to read a local file.
  auto lease = Must(pool_->Acquire(Bg()));
  auto infile = lease.conn().ExecText(Bg(), "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE s");
  EXPECT_FALSE(infile);
}

TEST_F(MysqlTest, ErrorsCarryServerNumbersAndNoRowsIsTagged) {
  // Reset leaves no "globals" table, so this query fails on the server.
  auto missing = pool_->Query(Bg(), "SELECT version FROM globals");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().mysql_errno(), 1146u);
  // The message carries the server number and SQLSTATE in the form "Error N (STATE)".
  EXPECT_NE(missing.error().What().find("Error 1146 (42S02)"), std::string::npos) << missing.error().What();

  Must(pool_->Exec(Bg(), "CREATE TABLE globals (posts INT)"));
  auto column = pool_->Query(Bg(), "SELECT version FROM globals");
  ASSERT_FALSE(column);
  EXPECT_EQ(column.error().mysql_errno(), 1054u);

  // The table exists but is empty, so QueryRow fails with the kErrNoRows tag rather than a server
  // error.
  auto none = pool_->QueryRow(Bg(), "SELECT posts FROM globals");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNoRows));

  // Two placeholders but only one argument; the message states both counts.
  auto count = pool_->Exec(Bg(), "SELECT ? + ?", 1);
  ASSERT_FALSE(count);
  EXPECT_NE(count.error().What().find("expects 2 arguments, 1 given"), std::string::npos);
}

TEST_F(MysqlTest, ListExpansionAndNamedArguments) {
  Must(pool_->Exec(Bg(), "CREATE TABLE l (id INT, name VARCHAR(10))"));
  for (int k = 1; k <= 5; ++k) Must(pool_->Exec(Bg(), "INSERT INTO l VALUES (?, ?)", k, fmt::format("n{}", k)));
  // The list expands to four placeholders. 9 matches no row, and id 5 is excluded by name <> 'n5',
  // which leaves 2 and 4.
  auto rows = Must(pool_->Query(Bg(), "SELECT id FROM l WHERE id IN (?) AND name <> ? ORDER BY id",
                                In(std::vector<int>{2, 4, 5, 9}), "n5"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Get<int>(0), 2);
  EXPECT_EQ(rows[1].Get<int>(0), 4);
  // An empty list becomes NULL, which matches no row, so the result is empty rather than an error.
  EXPECT_TRUE(Must(pool_->Query(Bg(), "SELECT id FROM l WHERE id IN (?)", In(std::vector<int>{}))).empty());

  // ":id" appears twice and both uses bind 1, so rows 1 and 2 are renamed and the count below is
  // 2.
  Must(pool_->Exec(Bg(), "UPDATE l SET name = :name WHERE id = :id OR id = :id + 1", Named("id", 1),
                   Named("name", "x")));
  EXPECT_EQ(Must(pool_->QueryRow(Bg(), "SELECT COUNT(*) FROM l WHERE name = 'x'")).Get<int>(0), 2);
}

TEST_F(MysqlTest, TransactionCommitAndRollback) {
  Must(pool_->Exec(Bg(), "CREATE TABLE tx (id INT) ENGINE=InnoDB"));
  // The count goes through the pool on another connection, so it sees only committed rows.
  auto count = [&] { return Must(pool_->QueryRow(Bg(), "SELECT COUNT(*) FROM tx")).Get<int>(0); };
  {
    auto tx = Must(pool_->Begin(Bg()));
    Must(tx.Exec(Bg(), "INSERT INTO tx VALUES (1)"));
    // Leaving the scope without commit rolls back.
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = Must(pool_->Begin(Bg()));
    Must(tx.Exec(Bg(), "INSERT INTO tx VALUES (2)"));
    EXPECT_TRUE(tx.Commit());
    EXPECT_FALSE(tx.live());
    EXPECT_TRUE(tx.Commit());  // a second commit does nothing
    tx.Rollback();              // nor does a rollback after the commit
  }
  EXPECT_EQ(count(), 1);
  {
    auto tx = Must(pool_->Begin(Bg()));
    Must(tx.Exec(Bg(), "INSERT INTO tx VALUES (3)"));
    tx.Rollback();
    EXPECT_FALSE(tx.live());
    EXPECT_TRUE(tx.Commit());  // nothing left to commit
  }
  EXPECT_EQ(count(), 1);
  // The thrown exception destroys tx during unwinding without a commit, so row 4 is rolled back.
  try {
    auto tx = Must(pool_->Begin(Bg()));
    Must(tx.Exec(Bg(), "INSERT INTO tx VALUES (4)"));
    throw std::runtime_error("page failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(count(), 1);
}

// The transaction's connection is killed from an admin session, so Commit fails on a dead link. tx
// stays live, and leaving the scope still attempts the rollback. Row 1 was never committed, so the
// count is 0.
TEST_F(MysqlTest, FailedCommitStaysLiveAndTheRollbackStillRuns) {
  Must(pool_->Exec(Bg(), "CREATE TABLE tx (id INT) ENGINE=InnoDB"));
  auto before = pool_->stats().open;
  {
    auto tx = Must(pool_->Begin(Bg()));
    Must(tx.Exec(Bg(), "INSERT INTO tx VALUES (1)"));
    auto tid = Must(tx.QueryRow(Bg(), "SELECT CONNECTION_ID()")).Get<std::uint64_t>(0);
    TestDatabase::Get().AdminExec(fmt::format("KILL CONNECTION {}", tid));
    auto c = tx.Commit();
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().mysql_errno(), 0u);
    EXPECT_TRUE(tx.live());
  }
  EXPECT_EQ(Must(pool_->QueryRow(Bg(), "SELECT COUNT(*) FROM tx")).Get<int>(0), 0);
  // The broken connection was not given back to the pool.
  EXPECT_LE(pool_->stats().open, before + 1);
  // Several more statements confirm the pool still hands out working connections.
  for (int k = 0; k < 5; ++k) Must(pool_->Exec(Bg(), "SELECT 1"));
}

TEST_F(MysqlTest, ScriptReportsTheFailingStatement) {
  auto opts = TestDatabase::Get().Options();
  auto plain = Must(Conn::Connect(opts));
  // Without multi_statements a two-statement script is refused.
  EXPECT_FALSE(plain->ExecScript(Bg(), "SELECT 1; SELECT 2"));

  opts.multi_statements = true;
  auto conn = Must(Conn::Connect(opts));
  // The script holds comment lines, and one statement has a ';' inside a quoted string:
  // LENGTH(';') - 1 inserts 0. With 1 and 2 that stores 0, 1 and 2.
  Must(conn->ExecScript(Bg(), "# comment line\nCREATE TABLE a (x INT);\nINSERT INTO a VALUES (1);\n"
                             "SELECT * FROM a;\n-- another\nINSERT INTO a VALUES (LENGTH(';') - 1);"
                             "\nINSERT INTO a VALUES (2)"));
  // The third statement names a missing table. 3 and 4 are stored before it, 6 never runs, and the
  // error names "statement 3". The table therefore holds 0, 1, 2, 3, 4.
  auto r = conn->ExecScript(Bg(), "INSERT INTO a VALUES (3);\nINSERT INTO a VALUES (4);\n"
                                  "INSERT INTO missing VALUES (5);\nINSERT INTO a VALUES (6);");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mysql_errno(), 1146u);
  EXPECT_NE(r.error().What().find("statement 3"), std::string::npos) << r.error().What();
  auto rows = Must(conn->Query(Bg(), "SELECT x FROM a ORDER BY x"));
  std::vector<int> got;
  for (auto& row : rows) got.push_back(row.Get<int>(0));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(MysqlTest, DeadlineStopsAndPreventsStatements) {
  // A negative timeout gives a context that has already expired, so Exec fails before running
  // anything.
  auto [done, cancel] = Bg().WithTimeout(-1s);
  auto before = pool_->Exec(done, "SELECT 1");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().What(), "context deadline exceeded");

  auto lease = Must(pool_->Acquire(Bg()));
  auto [ctx, cancel2] = Bg().WithTimeout(300ms);
  auto start = Clock::now();
  // SLEEP(20) must be cut off near the 300 ms deadline; the 5 s bound only guards against waiting
  // for the full sleep.
  auto r = lease.Query(ctx, "SELECT SLEEP(20)");
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_LT(took, 5s);
  // The connection is fine afterwards.
  EXPECT_EQ(Must(lease.QueryRow(Bg(), "SELECT 7")).Get<int>(0), 7);
  cancel();
  cancel2();

  // Cancelling the context stops a statement too.
  auto [cctx, stop] = Bg().WithTimeout(60s);
  // The server thread id lets the canceller find this statement in the process list.
  auto tid = lease.conn().server_thread_id();
  std::jthread canceller([&, tid] {
    // Cancel once the statement runs on the server.
    hx::testing::WaitFor([&] {
      // The poll uses the pool, not the lease, because the lease's connection is busy with the
      // sleep.
      auto pr = pool_->QueryRow(Bg(), "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                     "WHERE ID = ? AND INFO LIKE 'SELECT SLEEP%'", tid);
      return pr && pr->Get<int>(0) == 1;
    });
    stop();
  });
  auto c = lease.Query(cctx, "SELECT SLEEP(20)");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "context canceled");
  // Two statements after the cancel confirm that the connection recovered fully.
  EXPECT_EQ(Must(lease.QueryRow(Bg(), "SELECT 8")).Get<int>(0), 8);
  EXPECT_EQ(Must(lease.QueryRow(Bg(), "SELECT 9")).Get<int>(0), 9);
}

TEST_F(MysqlTest, PoolHonoursMaxOpenAndWaitsForAConnection) {
  // The open count below stays at 2 when both leases are held, and a third Acquire has to wait.
  auto p = Must(Pool::Open(TestDatabase::Get().Options(), PoolOptions{2, 2, -1s, -1s}));
  auto a = Must(p->Acquire(Bg()));
  auto b = Must(p->Acquire(Bg()));
  EXPECT_EQ(p->stats().open, 2);
  auto [ctx, cancel] = Bg().WithTimeout(150ms);
  // With both connections leased, this Acquire waits until the 150 ms deadline and fails.
  auto c = p->Acquire(ctx);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().What(), "context deadline exceeded");

  std::atomic<bool> got{false};
  // The waiter blocks in Acquire until a.Release returns a connection; the open count staying 2
  // shows that connection is reused.
  std::jthread waiter([&] {
    auto l = p->Acquire(Bg());
    got = l.has_value();
  });
  a.Release();
  ASSERT_TRUE(hx::testing::WaitFor([&] { return got.load(); }));
  waiter.join();
  EXPECT_EQ(p->stats().open, 2);
}

TEST_F(MysqlTest, PoolKeepsAtMostMaxIdleAndDiscardsBrokenConnections) {
  // Three leases are returned at the end of the scope, but only one connection is kept idle, so
  // open drops from 3 to 1.
  auto p = Must(Pool::Open(TestDatabase::Get().Options(), PoolOptions{10, 1, -1s, -1s}));
  {
    std::vector<Lease> leases;
    for (int k = 0; k < 3; ++k) leases.push_back(Must(p->Acquire(Bg())));
    EXPECT_EQ(p->stats().open, 3);
  }
  EXPECT_EQ(p->stats().open, 1);
  EXPECT_EQ(p->stats().idle, 1);

  {
    auto l = Must(p->Acquire(Bg()));
    auto tid = Must(l.QueryRow(Bg(), "SELECT CONNECTION_ID()")).Get<std::uint64_t>(0);
    // After the kill, the next query fails and marks the connection broken; returning it closes
    // it, so open becomes 0.
    TestDatabase::Get().AdminExec(fmt::format("KILL CONNECTION {}", tid));
    auto r = l.Query(Bg(), "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(l.conn().broken());
  }
  EXPECT_EQ(p->stats().open, 0);

  // The lease is destroyed during exception unwinding; the comment below expects it not to be
  // kept.
  try {
    auto l = Must(p->Acquire(Bg()));
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(p->stats().open, 0);  // its state is unknown: not kept
  // A fresh connection is opened and kept idle after use.
  Must(p->Exec(Bg(), "SELECT 1"));
  EXPECT_EQ(p->stats().idle, 1);
}

TEST_F(MysqlTest, PoolClosesConnectionsPastIdleTimeAndLifetime) {
  // With a 1 s setting in the third field, the idle connection is expected to close within the 5 s
  // wait.
  auto p = Must(Pool::Open(TestDatabase::Get().Options(), PoolOptions{10, 10, 1s, -1s}));
  Must(p->Exec(Bg(), "SELECT 1"));
  EXPECT_EQ(p->stats().idle, 1);
  EXPECT_TRUE(hx::testing::WaitFor([&] { return p->stats().open == 0; }, 5s));

  // Here the fourth field is 1 s. The connection closes on its own, and the next query runs on a
  // new server connection id.
  auto q = Must(Pool::Open(TestDatabase::Get().Options(), PoolOptions{10, 10, -1s, 1s}));
  auto first = Must(q->QueryRow(Bg(), "SELECT CONNECTION_ID()")).Get<std::uint64_t>(0);
  EXPECT_TRUE(hx::testing::WaitFor([&] { return q->stats().open == 0; }, 5s));
  auto second = Must(q->QueryRow(Bg(), "SELECT CONNECTION_ID()")).Get<std::uint64_t>(0);
  EXPECT_NE(first, second);
}

TEST_F(MysqlTest, PoolServesManyThreads) {
  auto p = Must(Pool::Open(TestDatabase::Get().Options(), PoolOptions{4, 4, -1s, -1s}));
  Must(p->Exec(Bg(), "CREATE TABLE c (id INT PRIMARY KEY AUTO_INCREMENT, v INT)"));
  std::atomic<int> failures{0};
  {
    // The jthreads join when this vector leaves scope, before failures are read.
    std::vector<std::jthread> threads;
    // Each of the 8 threads inserts only rows with v = t, so its own count must be exactly k + 1
    // after round k. Each of the 8 × 50 inserts adds one row, so the total is 400.
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < 50; ++k) {
          auto r = p->Exec(Bg(), "INSERT INTO c (v) VALUES (?)", t);
          if (!r || r->last_insert_id == 0) ++failures;
          auto s = p->QueryRow(Bg(), "SELECT COUNT(*) FROM c WHERE v = ?", t);
          if (!s || s->Get<int>(0) != k + 1) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(p->stats().open, 4);
  EXPECT_EQ(Must(p->QueryRow(Bg(), "SELECT COUNT(*) FROM c")).Get<int>(0), 400);
}

}  // namespace
}  // namespace hx::mysql
