/*
 * Checks that a RootDir reads files beneath its root, also with a leading slash, answers every
 * escaping, directory, missing or empty name with status 404, and cannot open a missing root.
 */
#include "util/root_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/support.h"

namespace hx {
namespace {

TEST(RootDir, ServesFilesInsideAndNothingOutside) {
  testing::Sandbox sb;
  sb.Write("secret.txt", "outside");
  sb.Write("root/css/site.css", "body{}");
  // An absolute link to a file beside the root; the "link-out" case below must refuse it.
  std::filesystem::create_symlink(sb / "secret.txt", sb / "root/link-out");
  std::filesystem::create_symlink("css/site.css", sb / "root/link-in");
  auto dir = RootDir::Open((sb / "root").string());
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ((*dir)->ReadFile("css/site.css")->data, "body{}");
  EXPECT_EQ((*dir)->ReadFile("/css/site.css")->data, "body{}");
  for (const char* bad : {"../secret.txt", "css/../../secret.txt", "link-out", "css", "missing", "",
                          "/etc/passwd"}) {
    auto r = (*dir)->ReadFile(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().http_status(), 404) << bad;
  }
  EXPECT_FALSE(RootDir::Open((sb / "nope").string()).has_value());
}

}  // namespace
}  // namespace hx
