/*
 * Tests the rotating log file's naming and retention, rotation on open, file mode and recovery
 * from a failed rotation, then line formatting and level parsing. Each file test works in its own
 * testing::Sandbox directory and checks results on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "logging.h"
#include "logging_file.h"
#include "testing/support.h"

namespace hx::log {
namespace {

// Names of every entry in dir, so a test compares the whole directory, unexpected files included.
std::set<std::string> Files(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(LogFile, RotationKeepsPlainThenCompressedFiles) {
  struct Case {
    int keep, keep_gz, rotations;
    std::set<std::string> want;
  } cases[] = {
      {3, 3, 5, {"hx.log", "hx.log.1", "hx.log.2", "hx.log.3", "hx.log.4.gz", "hx.log.5.gz"}},
      {3, 3, 7, {"hx.log", "hx.log.1", "hx.log.2", "hx.log.3", "hx.log.4.gz", "hx.log.5.gz", "hx.log.6.gz"}},
      {0, 2, 2, {"hx.log", "hx.log.1.gz", "hx.log.2.gz"}},
      {2, 0, 4, {"hx.log", "hx.log.1", "hx.log.2"}},
      {0, 0, 3, {"hx.log"}},
  };
  // A limit of 10 bytes makes every TryRotate rotate, since each "line number N\n" is at least 14
  // bytes. With keep 3, keep_gz 3 and 7 rotations the oldest copy falls off at .7.gz, leaving
  // .4.gz to .6.gz.
  for (const auto& c : cases) {
    testing::Sandbox sb;
    auto path = (sb / "hx.log").string();
    HxLogFile f(10, c.keep, c.keep_gz);
    ASSERT_TRUE(f.Open(path).has_value());
    for (int i = 0; i < c.rotations; ++i) {
      ASSERT_TRUE(f.Write(fmt::format("line number {}\n", i)).has_value());
      f.TryRotate();
    }
    EXPECT_EQ(Files(sb.path()), c.want) << c.keep << "/" << c.keep_gz << " after " << c.rotations;
    // With nothing kept, rotation does nothing and the three 14-byte lines stay in one file well
    // past the limit.
    if (c.keep == 0 && c.keep_gz == 0) {
      EXPECT_GT(f.CurrentSize(), 10u * 3);
    }
    f.Close();
  }
}

TEST(LogFile, NewestRotatedFileHoldsTheLatestLinesAndTooBigFilesRotateOnOpen) {
  testing::Sandbox sb;
  auto path = (sb / "hx.log").string();
  // A 100-byte file against a limit of 50 must be rotated by Open itself.
  sb.Write("hx.log", std::string(100, 'x'));
  HxLogFile f(50, 2, 1);
  ASSERT_TRUE(f.Open(path).has_value());
  EXPECT_EQ(testing::ReadFile(sb / "hx.log.1"), std::string(100, 'x'));
  EXPECT_EQ(f.CurrentSize(), 0u);
  ASSERT_TRUE(f.Write("fresh line\n").has_value());
  EXPECT_EQ(testing::ReadFile(path), "fresh line\n");
  // The newly created file has mode 0600, as passed to open.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Open fails when the file's directory does not exist.
  EXPECT_FALSE(HxLogFile(10, 1, 1).Open((sb / "no/such/dir/x.log").string()).has_value());
}

// A rotation that cannot rename (a directory sits where a rotated file must
// go) reports on standard error, and the file goes on taking lines; once
// the obstacle is gone the next check rotates as usual.
TEST(LogFile, FailedRotationReportsAndLoggingGoesOn) {
  testing::Sandbox sb;
  auto path = (sb / "hx.log").string();
  std::filesystem::create_directories(sb / "hx.log.1");
  sb.Write("hx.log.2/occupied", "x");
  HxLogFile f(10, 1, 0);
  ASSERT_TRUE(f.Open(path).has_value());
  ASSERT_TRUE(f.Write("before the rotation\n").has_value());
  ::testing::internal::CaptureStderr();
  // Renaming the directory hx.log.1 onto the non-empty hx.log.2 fails after the base file was
  // closed; TryRotate must reopen it, so later writes still reach hx.log.
  f.TryRotate();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("log rotation failed"), std::string::npos) << err;
  EXPECT_NE(err.find("level=error"), std::string::npos) << err;
  ASSERT_TRUE(f.Write("after the failure\n").has_value());
  f.WriteLine("through the sink\n");
  EXPECT_EQ(testing::ReadFile(path), "before the rotation\nafter the failure\nthrough the sink\n");

  // With the obstacles removed the size is still over 10, so the next check rotates all three
  // lines into hx.log.1.
  std::filesystem::remove_all(sb / "hx.log.1");
  std::filesystem::remove_all(sb / "hx.log.2");
  f.TryRotate();
  ASSERT_TRUE(f.Write("fresh\n").has_value());
  EXPECT_EQ(testing::ReadFile(sb / "hx.log.1"), "before the rotation\nafter the failure\nthrough the sink\n");
  EXPECT_EQ(testing::ReadFile(path), "fresh\n");
  f.Close();
}

TEST(LogLine, FormatQuotesOnlyWhenNeeded) {
  // Unix time 0 is passed; only the field order and quoting after the time are checked.
  std::string line = FormatLine(Level::Info, "start request", {{"uri", "/a?b=c"}, {"id", "abc-123"}, {"host", "x.y:80"}},
                                0);
  // Fields are sorted by key; values with characters outside the bare set are quoted.
  auto pos = line.find("level=info msg=\"start request\" host=\"x.y:80\" id=abc-123 uri=\"/a?b=c\"\n");
  EXPECT_NE(pos, std::string::npos) << line;
  EXPECT_EQ(line.rfind("time=\"", 0), 0u);
  // A quote inside the message is escaped with a backslash within the quoted value.
  EXPECT_NE(FormatLine(Level::Warning, "a\"b", {}).find("level=warning msg=\"a\\\"b\""), std::string::npos);
  // Level names are matched regardless of case, and "warn" maps to Warning.
  EXPECT_EQ(ParseLevel("WARN"), Level::Warning);
  EXPECT_EQ(ParseLevel("Trace"), Level::Trace);
  EXPECT_FALSE(ParseLevel("loud").has_value());
}

}  // namespace
}  // namespace hx::log
