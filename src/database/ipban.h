// IP address bans. A ban covers every address that equals its address under
// its mask; IPv4 and IPv6 are handled alike as 128-bit numbers (IPv4 in the
// IPv4-mapped form ::ffff:a.b.c.d), stored in two 64-bit halves.
//
// The test runs on every request, so it never goes to the database: the
// bans in force are held in memory (BanTable), loaded once and reloaded
// after every change made through this unit; a ban's expiry is checked
// against the clock on each test, and a background sweeper drops expired
// bans from the table when their time comes. A zero mask never matches.
//
// All functions are thread-safe. BanTable is immutable once built.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace hx {

using IPBytes = std::array<std::uint8_t, 16>;

// A 128-bit address or mask: `hi` holds bytes 0 to 7, `lo` bytes 8 to 15 of
// the big-endian 16-byte form.
struct IP128 {
  std::uint64_t hi = 0, lo = 0;
  IP128 operator&(const IP128& o) const { return {hi & o.hi, lo & o.lo}; }
  bool operator==(const IP128&) const = default;
  auto operator<=>(const IP128&) const = default;
  bool IsZero() const { return hi == 0 && lo == 0; }
};

IPBytes HxCombineIP(std::uint64_t low, std::uint64_t high);
// (low, high)
std::pair<std::uint64_t, std::uint64_t> HxBreakUpIP(const IPBytes& address);
// For `as_v4` the dotted form of the last four bytes, else the usual IPv6 text.
std::string HxIPToString(std::uint64_t low, std::uint64_t high, bool as_v4);
// Parses an IPv4 or IPv6 address into the 16-byte form; "invalid address %s".
Result<IPBytes> ParseIPAddress(std::string_view text);
Result<IP128> ParseIP128(std::string_view text);
bool IsV4Mapped(const IP128& a);
// All zero, or the IPv4-mapped 0.0.0.0.
bool IsUnsetIP(const IP128& a);

using BanTime = std::chrono::sys_time<std::chrono::microseconds>;

// One ban in force, as the table keeps it.
struct BanRule {
  std::int32_t id = 0;
  IP128 address, mask;
  std::optional<BanTime> expire;  // none: for ever
  std::string message;
};

// The bans in force, grouped by mask from the narrowest (largest) mask
// down, so that the first hit is the narrowest ban.
class BanTable {
 public:
  explicit BanTable(std::vector<BanRule> rules);
  // The message of the narrowest ban that covers `addr` and has not
  // expired at `now` (a ban is still in force at its expiry instant), or
  // nullptr.
  const std::string* Match(const IP128& addr, BanTime now) const;
  // The earliest expiry still ahead of or at `now`, if any.
  std::optional<BanTime> NextExpiry() const;
  // The rules that are still in force at `now`.
  std::vector<BanRule> Unexpired(BanTime now) const;
  std::size_t size() const { return count_; }

 private:
  struct KeyHash {
    std::size_t operator()(const IP128& a) const noexcept {
      return std::hash<std::uint64_t>{}(a.hi * 0x9E3779B97F4A7C15ull ^ a.lo);
    }
  };
  struct Group {
    IP128 mask;
    std::unordered_map<IP128, std::vector<BanRule>, KeyHash> by_address;
  };
  std::vector<Group> groups_;
  std::size_t count_ = 0;
};

// One row of the ban table.
struct IPBanEntry {
  std::int32_t Id = 0;
  std::uint64_t AddressLow = 0, AddressHigh = 0, MaskLow = 0, MaskHigh = 0;
  bool Enable = false;
  std::optional<BanTime> Expire;
  std::string Message;
  std::int32_t BlockByUid = 0;
  BanTime BlockOn{};

  bool IsV4() const { return IsV4Mapped(IP128{AddressHigh, AddressLow}); }
  Result<void> SetEnable(const Context& ctx, bool flag);
  Result<void> Delete(const Context& ctx);
};

// The message of the ban covering `address` (empty: not banned). Answered
// from memory; only the first call after start-up or after a failed reload
// reads the database.
Result<std::string> HxTestIPBan(const Context& ctx, std::string_view address);
Result<void> HxAddIPBan(const Context& ctx, std::string_view address, std::string_view mask,
                        std::optional<BanTime> expires, std::string_view message,
                        std::int32_t by_uid);
Result<std::vector<IPBanEntry>> HxListIPBans(const Context& ctx);
Result<IPBanEntry> HxGetIPBan(const Context& ctx, std::int32_t id);

// Starts the sweeper that drops expired bans from memory; returns its stop
// function (which waits for it).
std::function<void()> SetupIPBanSweep();

// For tests and benchmarks: replaces the in-memory bans, or marks them for
// reloading from the database on the next test.
void SetIPBanTableForTesting(std::vector<BanRule> rules);
void InvalidateIPBans();
// Number of database loads of the ban table so far.
std::uint64_t IPBanLoadCount();

}  // namespace hx
