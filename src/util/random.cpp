/*
 * Builds every generator on RandomBytes, which draws from OpenSSL's RAND_bytes and stops the
 * process if it fails. RandomBelow turns those bytes into unbiased bounded numbers, and the string
 * generators map random bytes or bounded draws onto fixed alphabets.
 */
#include "util/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <limits>
#include <vector>

#include "logging.h"

namespace hx {
namespace {

const std::vector<std::string>& Syllabary() {
  static const std::vector<std::string> s = [] {
    std::vector<std::string> out;
    const char* onsets[] = {"b", "d", "ch", "f", "g", "h", "j", "k", "l", "m",
                            "n", "p", "r",  "s", "sh", "t", "v", "w", "y", "z"};
    const char* vowels[] = {"a", "e", "i", "o", "u"};
    for (const char* o : onsets)
      for (const char* v : vowels) {
        std::string on(o);
        // Skipping these two leaves 20 × 5 − 2 = 98 syllables in onset-major order, matching
        // kSyllableCount.
        if (on == "ch" && v[0] == 'e') continue;
        if (on == "sh" && v[0] == 'i') continue;
        out.push_back(on + v);
      }
    return out;
  }();
  return s;
}

}  // namespace

void RandomBytes(void* out, std::size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    log::Panic("failed to read random: {}", buf);
  }
}

std::uint64_t RandomBelow(std::uint64_t bound) {
  if (bound <= 1) return 0;
  // Accept only draws below the largest multiple of `bound`.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                              (std::numeric_limits<std::uint64_t>::max() % bound);
  // For bound 10, max % 10 is 5, so limit is max − 5, a multiple of 10, and draws from there
  // upward are retried; fewer than half of all draws are retried for any bound.
  for (;;) {
    std::uint64_t v;
    RandomBytes(&v, sizeof v);
    if (v < limit) return v % bound;
  }
}

std::string GenerateRandomAuthString() {
  static constexpr std::string_view kAlpha =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz./";
  std::array<unsigned char, authStringLen> raw;
  RandomBytes(raw.data(), raw.size());
  std::string out(authStringLen, ' ');
  // & 63 keeps six bits and the alphabet has 64 characters, so each character is equally likely.
  for (int i = 0; i < authStringLen; ++i) out[static_cast<size_t>(i)] = kAlpha[raw[static_cast<size_t>(i)] & 63];
  return out;
}

std::int32_t GenerateRandomConfirmationNumber() {
  for (;;) {
    // Draws 0 to 8,999,999 and adds the offset, giving 1,000,000 to 9,999,999.
    auto n = static_cast<std::int32_t>(RandomBelow(9000000)) + RCN_OFFSET;
    if (n >= RCN_OFFSET && n <= RCN_MAX) return n;
    log::Err("*** GRCN out of range error! {}", n);
  }
}

std::string GenerateRandomPassword() {
  std::string out;
  for (int i = 0; i < 4; ++i) out += Syllabary()[RandomBelow(kSyllableCount)];
  for (int i = 0; i < 3; ++i) out += static_cast<char>('0' + RandomBelow(10));
  return out;
}

const std::string& PasswordSyllable(int i) { return Syllabary().at(static_cast<size_t>(i)); }

std::string NewUUID() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  // Forces the version-4 nibble in byte 6 and the variant bits 10 at the top of byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

std::string RandomHex(std::size_t n) {
  std::vector<unsigned char> b(n);
  RandomBytes(b.data(), n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace hx
