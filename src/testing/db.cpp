/*
 * Gives each test binary its own database on the test server and installs the application schema
 * into it on demand. TestServerOptions reads the server settings from the environment.
 * TestDatabase::Get lazily builds a process-wide singleton whose constructor names and re-creates
 * the database, and registers an exit hook that drops it and every scratch database.
 * Administrative statements each open a short-lived connection with no default database, and any
 * failure aborts the process through Die. InstallSchema runs SetupDb once per process, remembers
 * the settings and the shared pool it produced, and later calls put that pool back; ResetSchema
 * re-creates the database and forces a fresh install.
 */
#include "testing/db.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "testing/support.h"

namespace hx::testing {

namespace {

// The flush makes sure the message is written before abort, which ends the process without running
// atexit handlers, so the exit-time drop is skipped.
[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "test database: %s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

// Opens a new connection on every call and never returns null: a failed connect aborts instead.
std::unique_ptr<mysql::Conn> AdminConn() {
  auto c = mysql::Conn::Connect(TestServerOptions());
  if (!c) Die("cannot connect to the test server: " + c.error().What());
  return std::move(*c);
}

// Created by Get and never deleted.
TestDatabase* g_db = nullptr;

}  // namespace

mysql::ConnectOptions TestServerOptions() {
  std::string port = Getenv("HEXMOOR_TEST_DB_PORT");
  if (port.empty()) Die("HEXMOOR_TEST_DB_PORT is not set; run the tests through scripts/test.sh");
  mysql::ConnectOptions o;
  o.host = Getenv("HEXMOOR_TEST_DB_HOST", "127.0.0.1") + ":" + port;
  o.user = Getenv("HEXMOOR_TEST_DB_USER", "root");
  o.password = Getenv("HEXMOOR_TEST_DB_PASSWORD");
  return o;
}

TestDatabase::TestDatabase() {
  std::string base;
  // Any character that is not alphanumeric becomes '_' so the name can sit inside backquotes; a
  // binary named "db-test" gives "db_test".
  for (char c : BinaryName()) base += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  // The name is cut to 40 characters and the pid is added, e.g. "hxt_users_test_4242", so parallel
  // runs of one binary do not share a database.
  name_ = fmt::format("hxt_{}_{}", base.substr(0, 40), getpid());
  // A database left by an earlier process with the same pid is dropped first.
  AdminExec(fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
  AdminExec(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", name_));
}

TestDatabase& TestDatabase::Get() {
  if (!g_db) {
    g_db = new TestDatabase();
    // Dropped at exit; the object itself is left to the end of the process
    // so that pools still held by static objects stay valid.
    std::atexit([] { g_db->DropAll(); });
  }
  return *g_db;
}

mysql::ConnectOptions TestDatabase::Options() const {
  auto o = TestServerOptions();
  o.database = name_;
  return o;
}

std::shared_ptr<mysql::Pool> TestDatabase::Pool() {
  if (!pool_) {
    auto p = mysql::Pool::Open(Options(), mysql::PoolOptions{});
    if (!p) Die("cannot open a pool on " + name_ + ": " + p.error().What());
    pool_ = std::move(*p);
  }
  return pool_;
}

void TestDatabase::Reset() {
  AdminExec(fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
  AdminExec(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", name_));
}

// With name "hxt_a_12" and suffix "b" this gives "hxt_a_12_b"; a repeated suffix is recorded
// twice, which DROP ... IF EXISTS tolerates at exit.
std::string TestDatabase::CreateScratch(std::string_view suffix) {
  std::string n = fmt::format("{}_{}", name_, suffix);
  AdminExec(fmt::format("DROP DATABASE IF EXISTS `{}`", n));
  AdminExec(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", n));
  scratch_.push_back(n);
  return n;
}

void TestDatabase::AdminExec(std::string_view sql) {
  auto c = AdminConn();
  if (auto r = c->ExecText(Context::Background(), sql); !r)
    Die(fmt::format("{}: {}", sql, r.error().What()));
}

// Runs from the atexit hook; errors are ignored, and if the server cannot be reached nothing is
// dropped.
void TestDatabase::DropAll() {
  if (pool_) pool_->Close();
  auto c = mysql::Conn::Connect(TestServerOptions());
  if (!c) return;
  for (const auto& n : scratch_)
    (void)(*c)->ExecText(Context::Background(), fmt::format("DROP DATABASE IF EXISTS `{}`", n));
  (void)(*c)->ExecText(Context::Background(), fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
}

DbSettings TestDbSettings(const std::string& database) {
  auto o = TestServerOptions();
  DbSettings s;
  s.host = o.host;
  s.user = o.user;
  s.password = o.password;
  s.database = database;
  s.admin_password = "admin-test-password";
  return s;
}

namespace {
std::optional<DbSettings> g_installed;
std::shared_ptr<mysql::Pool> g_installed_pool;
}  // namespace

// g_installed is set only after SetupDb succeeds, so a failed install never counts as done.
const DbSettings& InstallSchema() {
  if (!g_installed) {
    auto s = TestDbSettings(TestDatabase::Get().name());
    auto setup = SetupDb(s);
    if (!setup) Die("installing the schema: " + setup.error().What());
    g_installed = s;
    g_installed_pool = hxdbShared();
  }
  // A test that replaced the shared pool gets the installed one back on its next call.
  if (hxdbShared() != g_installed_pool) SetHxdb(g_installed_pool);
  return *g_installed;
}

const DbSettings& ResetSchema() {
  TestDatabase::Get().Reset();
  // Clearing g_installed makes the InstallSchema call below run SetupDb again on the empty
  // database.
  g_installed.reset();
  return InstallSchema();
}

}  // namespace hx::testing
