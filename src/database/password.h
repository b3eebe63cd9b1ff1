// Password hashes as stored in users.passhash. New hashes are Argon2id in
// the PHC string form ("$argon2id$v=19$m=...,t=...,p=...$salt$hash") with a
// fresh random salt per password. Older data holds the SHA-1 digest of the
// password as 40 hex digits; such a hash is still accepted (compared
// ignoring letter case) and should be replaced by an Argon2id hash at the
// next successful log-in. An empty stored hash admits no password.
// All functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace hx {

// The Argon2id PHC string for `password`.
Result<std::string> HashPassword(std::string_view password);

// True when `password` matches `stored` (Argon2id or legacy SHA-1; the
// comparison takes the same time wherever the texts differ).
bool CheckPassword(std::string_view stored, std::string_view password);

// True for a stored hash of the older kind (a caller that just checked the
// password should store HashPassword(password) in its place).
bool PasswordNeedsRehash(std::string_view stored);

// The SHA-1 digest of `password` as 40 lowercase hex digits; "" for "".
std::string LegacyPasswordHash(std::string_view password);

// A random password of `length` letters and digits (for generated
// initial passwords).
std::string GenerateStrongPassword(std::size_t length = 20);

}  // namespace hx
