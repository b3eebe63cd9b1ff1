// Small text helpers shared across the program. All functions are pure and
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace hx {

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);

// A double-quoted text with Go-style escapes (\" \\ \n \t \r \xNN).
std::string QuoteString(std::string_view s);

// A duration the way people read it: "1.5s", "250ms", "3m0s", "12.3µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// "16 MiB", "16MiB", "4 KiB", "100kB", "512" -> bytes. Binary units count
// powers of 1024, decimal units powers of 1000, case-insensitively.
Result<std::uint64_t> ParseByteSize(std::string_view s);

// "3h", "90m", "1h30m", "45s", "250ms" -> duration.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace hx
