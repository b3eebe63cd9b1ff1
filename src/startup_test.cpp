#include "startup.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/support.h"

namespace hx {
namespace {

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
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "server binary not built";
  testing::Sandbox sb;
  auto log_path = sb / "hexmoor.log";
  auto cfg = sb.Write("hexmoor.yaml", "site:\n  listen: \"127.0.0.1:0\"\nlogging:\n  logFile: \"" +
                                          log_path.string() + "\"\n  logLevel: info\n");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(bin.c_str(), bin.c_str(), "-P", "-C", cfg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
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
  auto last = log.rfind("msg=");
  EXPECT_EQ(log.substr(last), "msg=\"Hexmoor shut down\"\n");
}

}  // namespace
}  // namespace hx
