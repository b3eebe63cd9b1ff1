/*
 * Converts addresses between text, 16 bytes and two 64-bit halves, and edits the ipban rows. The
 * bans in force are kept as an immutable BanTable shared through a process-wide BanState.
 * HxTestIPBan answers from the current table, loading it through CurrentTable when it is stale,
 * and each change to the rows invalidates and reloads it. A sweeper thread waits until the next
 * expiry or a version change, then swaps in a table without the expired rules.
 */
#include "database/ipban.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "database/base.h"
#include "logging.h"

namespace hx {

// Byte 0 is the top byte of high and byte 15 the bottom byte of low, giving big-endian order.
IPBytes HxCombineIP(std::uint64_t low, std::uint64_t high) {
  IPBytes b{};
  for (int i = 0; i < 8; ++i) {
    b[static_cast<size_t>(i)] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
    b[static_cast<size_t>(8 + i)] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
  }
  return b;
}

std::pair<std::uint64_t, std::uint64_t> HxBreakUpIP(const IPBytes& a) {
  std::uint64_t hi = 0, lo = 0;
  for (size_t i = 0; i < 8; ++i) {
    hi = (hi << 8) | a[i];
    lo = (lo << 8) | a[8 + i];
  }
  // Returned low first, the reverse of IP128's field order.
  return {lo, hi};
}

std::string HxIPToString(std::uint64_t low, std::uint64_t high, bool as_v4) {
  IPBytes b = HxCombineIP(low, high);
  char buf[INET6_ADDRSTRLEN] = {};
  if (as_v4) {
    inet_ntop(AF_INET, b.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  }
  return buf;
}

Result<IPBytes> ParseIPAddress(std::string_view text) {
  IPBytes b{};
  // Text of INET6_ADDRSTRLEN characters or more is rejected without parsing.
  if (text.size() < INET6_ADDRSTRLEN) {
    std::string s(text);
    // IPv4 is tried first and stored as ::ffff:a.b.c.d: bytes 0 to 9 stay zero, 10 and 11 become
    // 0xFF, and the four address bytes follow.
    if (inet_pton(AF_INET, s.c_str(), b.data() + 12) == 1) {
      b[10] = b[11] = 0xFF;
      return b;
    }
    if (inet_pton(AF_INET6, s.c_str(), b.data()) == 1) return b;
  }
  return Fail("invalid address {}", text);
}

Result<IP128> ParseIP128(std::string_view text) {
  auto b = ParseIPAddress(text);
  if (!b) return std::unexpected(b.error());
  auto [lo, hi] = HxBreakUpIP(*b);
  return IP128{hi, lo};
}

bool IsV4Mapped(const IP128& a) { return a.hi == 0 && (a.lo >> 32) == 0xFFFFu; }

bool IsUnsetIP(const IP128& a) { return a.IsZero() || (a.hi == 0 && a.lo == 0x0000FFFF00000000ull); }

BanTable::BanTable(std::vector<BanRule> rules) {
  // Narrowest mask first; the id breaks ties so the answer is stable.
  std::sort(rules.begin(), rules.end(), [](const BanRule& a, const BanRule& b) {
    if (a.mask != b.mask) return a.mask > b.mask;
    return a.id < b.id;
  });
  for (auto& r : rules) {
    if (IsUnsetIP(r.mask)) continue;  // a zero mask would cover every address
    if (groups_.empty() || groups_.back().mask != r.mask) groups_.push_back(Group{r.mask, {}});
    // Rules are keyed by their address under the mask, so a lookup masks the tested address the
    // same way.
    IP128 key = r.address & r.mask;
    groups_.back().by_address[key].push_back(std::move(r));
    ++count_;
  }
}

const std::string* BanTable::Match(const IP128& addr, BanTime now) const {
  for (const auto& g : groups_) {
    // One hash lookup per distinct mask; within a bucket the rules keep id order, so the first
    // unexpired one wins.
    auto it = g.by_address.find(addr & g.mask);
    if (it == g.by_address.end()) continue;
    for (const auto& r : it->second)
      if (!r.expire || *r.expire >= now) return &r.message;
  }
  return nullptr;
}

// Takes the earliest expiry of any rule in the table without comparing it to the clock; the
// sweeper drops that rule once the time has passed.
std::optional<BanTime> BanTable::NextExpiry() const {
  std::optional<BanTime> next;
  for (const auto& g : groups_)
    for (const auto& [key, rules] : g.by_address)
      for (const auto& r : rules)
        if (r.expire && (!next || *r.expire < *next)) next = r.expire;
  return next;
}

std::vector<BanRule> BanTable::Unexpired(BanTime now) const {
  std::vector<BanRule> out;
  for (const auto& g : groups_)
    for (const auto& [key, rules] : g.by_address)
      for (const auto& r : rules)
        if (!r.expire || *r.expire >= now) out.push_back(r);
  return out;
}

namespace {

BanTime Now() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// The bans in force, shared by every request thread.
struct BanState {
  std::mutex mu;  // guards table, stale, version
  std::shared_ptr<const BanTable> table;
  // Starts stale so the first test loads from the database.
  bool stale = true;
  std::uint64_t version = 0;  // bumped whenever the table is replaced or invalidated
  // A condition_variable_any, so the sweeper can wait with a stop_token.
  std::condition_variable_any changed;

  std::mutex load_mu;  // one database load at a time
  std::atomic<std::uint64_t> loads{0};

  void Install(std::shared_ptr<const BanTable> t) {
    {
      std::lock_guard lock(mu);
      table = std::move(t);
      ++version;
    }
    changed.notify_all();
  }
};

BanState& State() {
  static BanState s;
  return s;
}

Result<std::vector<BanRule>> LoadRulesFromDb(const Context& ctx);

// Returns the shared table while it is fresh; otherwise one thread at a time loads it, and the
// shared_ptr keeps the old table alive for callers still using it.
Result<std::shared_ptr<const BanTable>> CurrentTable(const Context& ctx) {
  BanState& s = State();
  {
    std::lock_guard lock(s.mu);
    if (!s.stale && s.table) return s.table;
  }
  std::lock_guard load(s.load_mu);
  {
    // Checked again under load_mu, because another thread may have loaded the table while this one
    // waited.
    std::lock_guard lock(s.mu);
    if (!s.stale && s.table) return s.table;
    s.stale = false;  // a change made while loading sets it again
  }
  ++s.loads;
  auto rules = LoadRulesFromDb(ctx);
  // A failed load marks the table stale again so the next call retries; an older table, if any,
  // stays installed but is not returned.
  if (!rules) {
    std::lock_guard lock(s.mu);
    s.stale = true;
    return std::unexpected(rules.error());
  }
  auto t = std::make_shared<const BanTable>(std::move(*rules));
  // The table is installed even when an invalidation came during the load; the stale flag that
  // invalidation set makes the next call load again.
  s.Install(t);
  return t;
}

// After a change of the ban rows: load the new state now so requests do not
// wait for it; should that fail, the next test loads it.
void ReloadAfterChange(const Context& ctx) {
  // Invalidates first, so even a failed reload leaves the table marked stale.
  InvalidateIPBans();
  if (auto r = CurrentTable(ctx); !r) log::Warn("reloading IP bans: {}", r.error());
}

}  // namespace

void SetIPBanTableForTesting(std::vector<BanRule> rules) {
  BanState& s = State();
  {
    std::lock_guard lock(s.mu);
    // Marked not stale, so CurrentTable serves these rules without touching the database.
    s.stale = false;
  }
  s.Install(std::make_shared<const BanTable>(std::move(rules)));
}

void InvalidateIPBans() {
  BanState& s = State();
  {
    std::lock_guard lock(s.mu);
    s.stale = true;
    // The version bump wakes the sweeper to recompute its next expiry.
    ++s.version;
  }
  s.changed.notify_all();
}

std::uint64_t IPBanLoadCount() { return State().loads.load(); }

Result<std::string> HxTestIPBan(const Context& ctx, std::string_view address) {
  auto addr = ParseIP128(address);
  if (!addr) return std::unexpected(addr.error());
  auto table = CurrentTable(ctx);
  if (!table) return std::unexpected(table.error());
  // The message is copied while the shared_ptr still holds the table it points into.
  if (const std::string* m = (*table)->Match(*addr, Now())) return *m;
  return std::string();
}

std::function<void()> SetupIPBanSweep() {
  auto worker = std::make_shared<std::jthread>([](std::stop_token stop) {
    BanState& s = State();
    std::unique_lock lock(s.mu);
    while (!stop.stop_requested()) {
      // Any Install, invalidation or sweep after this point changes version and ends the wait.
      std::uint64_t seen = s.version;
      std::optional<BanTime> next = s.table ? s.table->NextExpiry() : std::nullopt;
      auto changed = [&] { return s.version != seen; };
      if (!next) {
        s.changed.wait(lock, stop, changed);
        continue;
      }
      // Wake just after the expiry instant: the ban is in force at it.
      auto wake = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          *next + std::chrono::microseconds(1));
      // True means the version changed, so the next expiry is recomputed; false means a timeout or
      // a stop request.
      if (s.changed.wait_until(lock, stop, wake, changed)) continue;
      if (stop.stop_requested()) break;
      BanTime now = Now();
      // Woken before the expiry has passed by the system clock, so the loop waits again.
      if (now <= *next) continue;
      // Replaces the table directly under the held lock, leaving stale unchanged, and bumps
      // version so the loop recomputes from the pruned table.
      auto pruned = std::make_shared<const BanTable>(s.table->Unexpired(now));
      log::Debug("IP ban sweep: {} ban(s) expired", s.table->size() - pruned->size());
      s.table = std::move(pruned);
      ++s.version;
    }
  });
  // Requests stop, wakes the worker and waits for it; a second call finds it joined and skips the
  // join.
  return [worker] {
    worker->request_stop();
    State().changed.notify_all();
    if (worker->joinable()) worker->join();
  };
}

}  // namespace hx

// --- the ban rows ------------------------------------------------------------

namespace hx {
namespace {

Result<std::vector<BanRule>> LoadRulesFromDb(const Context& ctx) {
  auto rows = hxdb().Query(ctx,
                         "SELECT id, address_lo, address_hi, mask_lo, mask_hi, expire, message FROM ipban "
                         "WHERE enable <> 0 AND (expire IS NULL OR expire >= NOW())");
  if (!rows) return std::unexpected(rows.error());
  std::vector<BanRule> rules;
  rules.reserve(rows->size());
  for (const auto& r : *rows) {
    BanRule b;
    b.id = r.Get<std::int32_t>(0);
    // IP128 takes hi first, so address_hi (column 2) comes before address_lo (column 1).
    b.address = IP128{r.Get<std::uint64_t>(2), r.Get<std::uint64_t>(1)};
    b.mask = IP128{r.Get<std::uint64_t>(4), r.Get<std::uint64_t>(3)};
    b.expire = r.Get<std::optional<mysql::Time>>(5);
    b.message = r.Get<std::string>(6);
    rules.push_back(std::move(b));
  }
  return rules;
}

IPBanEntry EntryFromRow(const mysql::Row& r) {
  IPBanEntry e;
  e.Id = r.Get<std::int32_t>("id");
  e.AddressLow = r.Get<std::uint64_t>("address_lo");
  e.AddressHigh = r.Get<std::uint64_t>("address_hi");
  e.MaskLow = r.Get<std::uint64_t>("mask_lo");
  e.MaskHigh = r.Get<std::uint64_t>("mask_hi");
  e.Enable = r.Get<bool>("enable");
  e.Expire = r.Get<std::optional<mysql::Time>>("expire");
  e.Message = r.Get<std::string>("message");
  e.BlockByUid = r.Get<std::int32_t>("block_by");
  e.BlockOn = r.Get<mysql::Time>("block_on");
  return e;
}

// Renders the bytes in decimal, e.g. [0 0 0 0 0 0 0 0 0 0 255 255 10 0 0 1] for 10.0.0.1.
std::string BytesText(const IPBytes& b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) s += (i ? " " : "") + std::to_string(b[i]);
  return s + "]";
}

}  // namespace

Result<void> HxAddIPBan(const Context& ctx, std::string_view address, std::string_view mask,
                        std::optional<BanTime> expires, std::string_view message, std::int32_t by_uid) {
  auto addr = ParseIPAddress(address);
  auto msk = ParseIPAddress(mask);
  // Logged before the checks so the parse outcome of both values shows even when one fails.
  log::Debug("HxAddIPBan: addr = {} ({}), mask = {}({})", address, addr ? BytesText(*addr) : "<nil>", mask,
             msk ? BytesText(*msk) : "<nil>");
  if (!addr) return std::unexpected(addr.error());
  if (!msk) return std::unexpected(msk.error());
  auto [lo, hi] = HxBreakUpIP(*addr);
  auto [mlo, mhi] = HxBreakUpIP(*msk);
  if (IsUnsetIP(IP128{hi, lo})) return Fail("cannot add IP ban with unspecified address");
  if (IsUnsetIP(IP128{mhi, mlo})) return Fail("cannot add IP ban with unspecified mask");
  if (lo == 0 && hi == 0) return Fail("invalid or incorrectly-parsed address");
  if (mlo == 0 && mhi == 0) return Fail("invalid or incorrectly-parsed mask");
  auto r = hxdb().Exec(ctx,
                     "INSERT INTO ipban (address_lo, address_hi, mask_lo, mask_hi, enable, expire, message, "
                     "block_by, block_on) VALUES (?, ?, ?, ?, 1, ?, ?, ?, NOW())",
                     lo, hi, mlo, mhi, expires, message, by_uid);
  if (!r) return std::unexpected(r.error());
  ReloadAfterChange(ctx);
  return {};
}

Result<std::vector<IPBanEntry>> HxListIPBans(const Context& ctx) {
  // Every row is returned, disabled and expired ones included.
  auto rows = hxdb().Query(ctx, "SELECT * FROM ipban");
  if (!rows) return std::unexpected(rows.error());
  std::vector<IPBanEntry> out;
  for (const auto& r : *rows) out.push_back(EntryFromRow(r));
  return out;
}

Result<IPBanEntry> HxGetIPBan(const Context& ctx, std::int32_t id) {
  auto row = hxdb().QueryRow(ctx, "SELECT * FROM ipban WHERE id = ?", id);
  if (!row) return std::unexpected(row.error());
  return EntryFromRow(*row);
}

Result<void> IPBanEntry::SetEnable(const Context& ctx, bool flag) {
  // No write and no reload happen when the flag already matches.
  if (flag == Enable) return {};
  auto r = hxdb().Exec(ctx, "UPDATE ipban SET enable = ? WHERE id = ?", flag, Id);
  if (!r) return std::unexpected(r.error());
  Enable = flag;
  ReloadAfterChange(ctx);
  return {};
}

Result<void> IPBanEntry::Delete(const Context& ctx) {
  auto r = hxdb().Exec(ctx, "DELETE FROM ipban WHERE id = ?", Id);
  if (!r) return std::unexpected(r.error());
  ReloadAfterChange(ctx);
  return {};
}

}  // namespace hx
