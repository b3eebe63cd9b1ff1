// Random values drawn from the operating system's cryptographically secure
// source. A failure of that source stops the process. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace hx {

inline constexpr int authStringLen = 32;
inline constexpr std::int32_t RCN_OFFSET = 1000000;
inline constexpr std::int32_t RCN_MAX = 9999999;

// Fills `n` bytes; stops the process with "failed to read random: ..." on failure.
void RandomBytes(void* out, std::size_t n);
// A uniformly random number in [0, bound), by rejection sampling (no modulo bias).
std::uint64_t RandomBelow(std::uint64_t bound);

// 32 characters from [0-9A-Za-z./].
std::string GenerateRandomAuthString();
// A seven-digit number from 1,000,000 to 9,999,999.
std::int32_t GenerateRandomConfirmationNumber();
// Four syllables and three digits, e.g. "bakozuri392".
std::string GenerateRandomPassword();
// A version-4 UUID in its 36-character text form.
std::string NewUUID();
// Lower-case hex of `n` random bytes.
std::string RandomHex(std::size_t n);

// The 98 syllables of generated passwords, "ba" to "zu".
const std::string& PasswordSyllable(int i);
inline constexpr int kSyllableCount = 98;

}  // namespace hx
