/*
 * Checks that Argon2id hashes carry the configured parameters, use a new salt each time and verify
 * only the exact password. Legacy SHA-1 digests must match case-insensitively, while empty or
 * malformed hashes match nothing. Generated passwords must have the default length.
 */
#include "database/password.h"

#include <gtest/gtest.h>

namespace hx {
namespace {

TEST(Password, Argon2idHashesVerifyAndDiffer) {
  auto a = HashPassword("correct horse");
  auto b = HashPassword("correct horse");
  ASSERT_TRUE(a && b);
  // m=19456 is 19 × 1024 KiB, t the two passes, p the single lane.
  EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *a;
  EXPECT_NE(*a, *b);  // fresh salt each time
  EXPECT_TRUE(CheckPassword(*a, "correct horse"));
  EXPECT_FALSE(CheckPassword(*a, "correct horsE"));
  EXPECT_FALSE(CheckPassword(*a, ""));
  EXPECT_FALSE(PasswordNeedsRehash(*a));
}

TEST(Password, LegacyAndEmptyHashes) {
  struct Case {
    std::string stored, password;
    bool ok;
  };
  std::string sha = LegacyPasswordHash("choo");
  // A fixed digest pins the 40-digit lowercase hex form.
  EXPECT_EQ(sha, "b10d7155cece9a1e923e8e070f6a8f384de91080");
  std::vector<Case> cases = {
      {sha, "choo", true},
      {"B10D7155CECE9A1E923E8E070F6A8F384DE91080", "choo", true},  // capitals still match
      {sha, "Choo", false},
      {"", "", false},  // an empty hash admits nothing
      {"", "anything", false},
      {"not-a-hash", "not-a-hash", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckPassword(c.stored, c.password), c.ok) << c.stored << " " << c.password;
  EXPECT_TRUE(PasswordNeedsRehash(sha));
  EXPECT_EQ(LegacyPasswordHash(""), "");
}

TEST(Password, GeneratedPasswordsAreLongAndVaried) {
  auto a = GenerateStrongPassword();
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, GenerateStrongPassword());
  for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
}

}  // namespace
}  // namespace hx
