/*
 * Hashes passwords with Argon2id into the encoded PHC string using a fresh 16-byte salt. A
 * password is checked against either that form or an unsalted SHA-1 hex digest, chosen by the
 * shape of the stored text. Text of neither shape, including an empty string, admits no password.
 */
#include "database/password.h"

#include <argon2.h>
#include <cctype>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "util/random.h"
#include "util/strings.h"

namespace hx {

namespace {

// OWASP's minimum for Argon2id: 19 MiB, two passes, one lane.
constexpr std::uint32_t kMemoryKiB = 19 * 1024;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kHashLen = 32;

// Legacy hashes are recognised purely by shape: exactly 40 hex digits in either letter case.
bool IsLegacy(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  unsigned char salt[kSaltLen];
  RandomBytes(salt, sizeof salt);
  // The needed size follows from the cost parameters and lengths and may exceed the text argon2
  // writes, so the string is cut back at its first NUL afterwards.
  std::size_t len = argon2_encodedlen(kPasses, kMemoryKiB, kLanes, kSaltLen, kHashLen, Argon2_id);
  std::string out(len, '\0');
  int rc = argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt,
                                 sizeof salt, kHashLen, out.data(), out.size());
  if (rc != ARGON2_OK) return Fail("password hash: {}", argon2_error_message(rc));
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string LegacyPasswordHash(std::string_view password) {
  if (password.empty()) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), md, &n, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

bool CheckPassword(std::string_view stored, std::string_view password) {
  if (stored.empty()) return false;
  if (stored.starts_with("$argon2id$")) {
    // argon2id_verify reads a NUL-terminated string, which a string_view does not promise; hence
    // the copy.
    std::string enc(stored);
    return argon2id_verify(enc.c_str(), password.data(), password.size()) == ARGON2_OK;
  }
  if (IsLegacy(stored)) {
    // LegacyPasswordHash emits lowercase hex, so the stored digest is lowered first; CRYPTO_memcmp
    // takes the same time whichever byte differs.
    std::string want = AsciiLower(stored);
    std::string got = LegacyPasswordHash(password);
    return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
  }
  return false;
}

bool PasswordNeedsRehash(std::string_view stored) { return IsLegacy(stored); }

std::string GenerateStrongPassword(std::size_t length) {
  // The alphabet leaves out I, O, l, 0 and 1.
  static constexpr std::string_view kChars =
      "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += kChars[RandomBelow(kChars.size())];
  return out;
}

}  // namespace hx
