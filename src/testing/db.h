// A throwaway database on the private MariaDB that scripts/test.sh starts
// (HEXMOOR_TEST_DB_HOST/PORT/USER/PASSWORD). Each test binary gets its own
// database "hxt_<binary>_<pid>", created empty on first use and dropped when
// the binary exits:
//
//   auto& db = hx::testing::TestDatabase::Get();
//   auto pool = db.Pool();                         // shared pool on it
//   pool->Exec(ctx, "CREATE TABLE t (id INT)");
//   db.Reset();                                    // empty again
//
// Tests of the storage layer that need the full schema and the shared pool
// handle call InstallSchema() first:
//
//   TEST(Users, Something) {
//     hx::testing::InstallSchema();   // schema + initial rows, hxdb() set
//     auto u = HxGetUser(ctx, 2); ...
//   } Not thread-safe: call it from the
// test thread (the pools it hands out are thread-safe as always).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/base.h"
#include "platform/mysql/client.h"

namespace hx::testing {

// Settings of the private test server, without a database. Aborts the test
// binary with a clear message when HEXMOOR_TEST_DB_PORT is not set (run the
// tests through scripts/test.sh).
mysql::ConnectOptions TestServerOptions();

class TestDatabase {
 public:
  // The database of this test binary, created on the first call.
  static TestDatabase& Get();

  const std::string& name() const { return name_; }
  // Settings to connect to it.
  mysql::ConnectOptions Options() const;
  // A pool on it (opened on the first call, kept for the binary's life).
  std::shared_ptr<mysql::Pool> Pool();
  // Drops and re-creates the database, leaving it empty. Connections of the
  // pool stay open and see the new, empty database.
  void Reset();
  // A further empty database "<name>_<suffix>" (re-created if it exists),
  // dropped at exit too. Returns its name.
  std::string CreateScratch(std::string_view suffix);

  // Runs a statement as the server's administrator (no default database).
  void AdminExec(std::string_view sql);

  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

 private:
  TestDatabase();
  void DropAll();
  std::string name_;
  std::vector<std::string> scratch_;
  std::shared_ptr<mysql::Pool> pool_;
};

// Settings for SetupDb on database `database` of the test server (the
// Administrator password is "admin-test-password").
DbSettings TestDbSettings(const std::string& database);

// Installs the schema with its initial rows and migrations into this
// binary's database (once; later calls only re-publish the pool) and makes
// its pool the shared pool hxdb(). Returns the settings used. Tests that
// change shared rows should put them back, or call ResetSchema().
const DbSettings& InstallSchema();
// Empties the database and installs it again.
const DbSettings& ResetSchema();

}  // namespace hx::testing
