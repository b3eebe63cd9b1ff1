/*
 * Tests process start-up: the outbound address lookup, and a full run of the server binary. The
 * binary runs as a child process with its own scratch database, database account and config file.
 * The test waits until the log reports start-up, then sends SIGTERM. It then checks for a zero
 * exit status, the expected log lines, and audit records that begin with the start-up event and
 * end with the shutdown event.
 */
#include "startup.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "database/audit.h"
#include "testing/db.h"
#include "testing/support.h"

namespace hx {
namespace {

// The server binary is expected in the same directory as the running test executable, found
// through /proc/self/exe.
std::filesystem::path ServerBinary() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n))).parent_path() / "hexmoor";
}

TEST(Startup, OutboundAddressIsFound) {
  auto ip = myIPAddress();
  ASSERT_TRUE(ip.has_value()) << ip.error().What();
  EXPECT_FALSE(ip->empty());
}

TEST(Startup, TerminationSignalStopsTheServerCleanly) {
  auto bin = ServerBinary();
  // The test is skipped, not failed, when the binary has not been built.
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "server binary not built";
  testing::Sandbox sb;
  // The server gets a database and an account of its own on the test server.
  auto& tdb = testing::TestDatabase::Get();
  std::string dbname = tdb.CreateScratch("srv");
  std::string user = "hxsrv" + std::to_string(getpid());
  // Dropping the user first lets a leftover account with the same pid-based name be created again.
  tdb.AdminExec("DROP USER IF EXISTS '" + user + "'@'%'");
  tdb.AdminExec("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'srv-pass-1'");
  tdb.AdminExec("GRANT ALL PRIVILEGES ON `" + dbname + "`.* TO '" + user + "'@'%'");
  setenv("HEXMOOR_DATABASE_HOST",
         (testing::Getenv("HEXMOOR_TEST_DB_HOST", "127.0.0.1") + ":" + testing::Getenv("HEXMOOR_TEST_DB_PORT")).c_str(), 1);
  setenv("HEXMOOR_DATABASE_USER", user.c_str(), 1);
  setenv("HEXMOOR_DATABASE_PASSWORD", "srv-pass-1", 1);
  setenv("HEXMOOR_DATABASE_NAME", dbname.c_str(), 1);
  setenv("HEXMOOR_ADMIN_PASSWORD", "srv-admin-pass-1", 1);
  auto log_path = sb / "hexmoor.log";
  // Listening on port 0 lets the system choose a free port; the log file is where the test reads
  // the server's progress.
  auto cfg = sb.Write("hexmoor.yaml", "site:\n  listen: \"127.0.0.1:0\"\nlogging:\n  logFile: \"" +
                                          log_path.string() + "\"\n  logLevel: info\n");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // In the child, exec replaces the test; exit code 127 marks a failed exec.
    execl(bin.c_str(), bin.c_str(), "-P", "-C", cfg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Waits up to 60 seconds for the start-up message to appear in the log.
  ASSERT_TRUE(testing::WaitFor(
      [&] { return testing::ReadFile(log_path).find("startup sequence completed") != std::string::npos; },
      std::chrono::seconds(60)));
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string log = testing::ReadFile(log_path);
  EXPECT_NE(log.find("level=info msg=\"Hexmoor 0.2.1 startup sequence completed in "), std::string::npos) << log;
  // The shutdown line must be the last message, so nothing is logged after it.
  auto last = log.rfind("msg=");
  EXPECT_EQ(log.substr(last), "msg=\"Hexmoor shut down\"\n");
  EXPECT_NE(log.find("database version 2026041801"), std::string::npos) << log;
  // The audit trail opens with the start-up record and ends with the
  // shutdown record, both written before the database closed.
  auto opts = tdb.Options();
  // The test opens the scratch database itself after the server has exited.
  opts.database = dbname;
  auto pool = mysql::Pool::Open(opts, {});
  ASSERT_TRUE(pool) << pool.error().What();
  auto rows = (*pool)->Query(Context::Background(), "SELECT event, data1 FROM audit ORDER BY record");
  ASSERT_TRUE(rows) << rows.error().What();
  ASSERT_GE(rows->size(), 2u);
  EXPECT_EQ(rows->front().Get<int>(0), audit::kServerStartup);
  EXPECT_EQ(rows->front().Get<std::string>(1), "version=0.2.1");
  EXPECT_EQ(rows->back().Get<int>(0), audit::kServerShutdown);
  tdb.AdminExec("DROP USER IF EXISTS '" + user + "'@'%'");
}

}  // namespace
}  // namespace hx
