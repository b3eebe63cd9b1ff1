/*
 * Tests the IP-ban code at three levels. The first is the address helpers that split a 128-bit
 * address into 64-bit low and high halves. The second is the in-memory BanTable, which picks the
 * narrowest unexpired covering rule. The third is the process-wide lookup HxTestIPBan, fed either
 * by a table set directly with a background sweeper or by the ipban table of the test database.
 * IPv4 values use the mapped IPv6 form: a zero high half, with ffff in bits 32–47 of the low half.
 */
#include "database/ipban.h"

#include <gtest/gtest.h>

#include "testing/support.h"

namespace hx {
namespace {

using std::chrono::seconds;

// Time cut down to whole microseconds; the expiry times below are built from it and compared
// exactly.
BanTime Now() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

BanRule Rule(int id, const char* addr, const char* mask, std::string msg,
             std::optional<BanTime> expire = std::nullopt) {
  return BanRule{id, *ParseIP128(addr), *ParseIP128(mask), expire, std::move(msg)};
}

TEST(IPAddressTest, HalvesAndText) {
  auto v4 = *ParseIPAddress("192.168.1.77");
  auto [lo, hi] = HxBreakUpIP(v4);
  EXPECT_EQ(hi, 0u);
  EXPECT_EQ(lo, 0x0000FFFFC0A8014Dull);
  EXPECT_EQ(HxCombineIP(lo, hi), v4);
  EXPECT_EQ(HxIPToString(lo, hi, true), "192.168.1.77");
  EXPECT_EQ(HxIPToString(lo, hi, false), "::ffff:192.168.1.77");

  auto mask = *ParseIP128("255.255.255.0");
  EXPECT_EQ(mask.hi, 0u);
  // Masks get the mapped form too, so the marker stays set and only the last byte is clear.
  EXPECT_EQ(mask.lo, 0x0000FFFFFFFFFF00ull);

  auto v6 = *ParseIP128("2001:db8:1:2::ff");
  EXPECT_EQ(v6.hi, 0x20010DB800010002ull);
  EXPECT_EQ(v6.lo, 0x00000000000000FFull);
  EXPECT_EQ(HxIPToString(v6.lo, v6.hi, false), "2001:db8:1:2::ff");
  EXPECT_FALSE(IsV4Mapped(v6));
  EXPECT_TRUE(IsV4Mapped(*ParseIP128("10.0.0.1")));

  for (const char* bad : {"", "1.2.3", "300.1.1.1", "::g", "localhost", "1.2.3.4 "}) {
    auto r = ParseIPAddress(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("invalid address ") + bad);
  }
}

TEST(BanTableTest, NarrowestCoveringBanWins) {
  BanTable t({
      Rule(1, "192.168.0.0", "255.255.0.0", "wide"),
      Rule(2, "192.168.1.0", "255.255.255.0", "narrow"),
      Rule(3, "2001:db8:1:2::", "ffff:ffff:ffff:ffff::", "v6 net"),
      Rule(4, "10.0.0.0", "0.0.0.0", "zero v4 mask"),
      BanRule{5, IP128{}, IP128{}, std::nullopt, "all zero"},  // as the conversion leaves them
  });
  EXPECT_EQ(t.size(), 3u);
  const struct {
    const char* addr;
    const char* want;  // nullptr: not banned
  } cases[] = {
      {"192.168.1.77", "narrow"},
      {"192.168.2.1", "wide"},
      {"192.169.1.1", nullptr},
      {"2001:db8:1:2:abcd::1", "v6 net"},
      {"2001:db8:1:3::1", nullptr},
      {"10.0.0.1", nullptr},
      {"8.8.8.8", nullptr},
  };
  for (const auto& c : cases) {
    const std::string* m = t.Match(*ParseIP128(c.addr), Now());
    if (c.want) {
      ASSERT_NE(m, nullptr) << c.addr;
      EXPECT_EQ(*m, c.want) << c.addr;
    } else {
      // gtest builds the streamed message only when the expectation fails, so *m is read only when
      // m is non-null.
      EXPECT_EQ(m, nullptr) << c.addr << " -> " << *m;
    }
  }
}

TEST(BanTableTest, ExpiredBansStopMatching) {
  BanTime now = Now();
  BanTable t({
      Rule(1, "1.2.3.4", "255.255.255.255", "gone", now - seconds(1)),
      Rule(2, "1.2.3.0", "255.255.255.0", "later", now + seconds(60)),
  });
  EXPECT_EQ(*t.Match(*ParseIP128("1.2.3.4"), now), "later");  // the expired /32 is skipped
  EXPECT_EQ(*t.Match(*ParseIP128("1.2.3.9"), now + seconds(60)), "later");  // in force at its expiry
  EXPECT_EQ(t.Match(*ParseIP128("1.2.3.9"), now + seconds(61)), nullptr);
  // The earliest expiry is reported even when it is already past.
  EXPECT_EQ(t.NextExpiry(), now - seconds(1));
  EXPECT_EQ(t.Unexpired(now).size(), 1u);
}

TEST(IPBanSweepTest, SweeperDropsBansAtTheirExpiry) {
  // The returned function stops the sweeper and is called at the end of the test.
  auto stop = SetupIPBanSweep();
  BanTime soon = Now() + std::chrono::milliseconds(300);
  SetIPBanTableForTesting({
      Rule(1, "5.6.7.8", "255.255.255.255", "short", soon),
      Rule(2, "5.6.7.9", "255.255.255.255", "for ever"),
  });
  EXPECT_EQ(*HxTestIPBan(Context::Background(), "5.6.7.8"), "short");
  // Polls until the sweeper drops the short ban; the next check shows this happened only after its
  // expiry time.
  EXPECT_TRUE(testing::WaitFor([] { return HxTestIPBan(Context::Background(), "5.6.7.8")->empty(); }));
  EXPECT_TRUE(Now() > soon);
  EXPECT_EQ(*HxTestIPBan(Context::Background(), "5.6.7.9"), "for ever");
  // Unparsable text is an error, whereas "" means the address is not banned.
  auto bad = HxTestIPBan(Context::Background(), "no.such.address");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid address no.such.address");
  stop();
}

}  // namespace
}  // namespace hx

#include "database/fixture_test.h"

namespace hx {
namespace {

using testing::StorageTest;

TEST_F(StorageTest, IPBansFromTheDatabase) {
  // Drops any cached table so that this test's rows are the ones loaded.
  InvalidateIPBans();
  const auto& c = ctx_;
  ASSERT_TRUE(HxAddIPBan(c, "192.168.0.0", "255.255.0.0", std::nullopt, "sixteen", 2));
  ASSERT_TRUE(HxAddIPBan(c, "192.168.1.0", "255.255.255.0", std::nullopt, "twenty-four", 2));
  ASSERT_TRUE(HxAddIPBan(c, "2001:db8:0:1::", "ffff:ffff:ffff:ffff::", std::nullopt, "v6", 2));
  EXPECT_EQ(*HxTestIPBan(c, "192.168.1.77"), "twenty-four");
  EXPECT_EQ(*HxTestIPBan(c, "192.168.2.1"), "sixteen");
  EXPECT_EQ(*HxTestIPBan(c, "2001:db8:0:1:ffff::1"), "v6");
  EXPECT_EQ(*HxTestIPBan(c, "2001:db8:0:2::1"), "");

  // Answered from memory: many tests, no further loads.
  auto loads = IPBanLoadCount();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(*HxTestIPBan(c, "8.8.8.8"), "");
  EXPECT_EQ(IPBanLoadCount(), loads);

  // A new ban applies at once to an address seen as good.
  ASSERT_TRUE(HxAddIPBan(c, "8.8.8.8", "255.255.255.255", std::nullopt, "dns", 2));
  EXPECT_EQ(*HxTestIPBan(c, "8.8.8.8"), "dns");

  auto bans = HxListIPBans(c);
  ASSERT_TRUE(bans);
  ASSERT_EQ(bans->size(), 4u);
  // Index 1 is the /24, so the list is expected in the order the bans were added.
  IPBanEntry narrow = *HxGetIPBan(c, (*bans)[1].Id);
  EXPECT_TRUE(narrow.IsV4());
  EXPECT_EQ(HxIPToString(narrow.AddressLow, narrow.AddressHigh, true), "192.168.1.0");
  EXPECT_EQ(narrow.BlockByUid, 2);
  EXPECT_FALSE((*bans)[2].IsV4());

  // With the /24 disabled, the /16 becomes the narrowest match; each change reaches lookups at
  // once.
  ASSERT_TRUE(narrow.SetEnable(c, false));
  EXPECT_EQ(*HxTestIPBan(c, "192.168.1.77"), "sixteen");
  ASSERT_TRUE(narrow.SetEnable(c, true));
  EXPECT_EQ(*HxTestIPBan(c, "192.168.1.77"), "twenty-four");
  ASSERT_TRUE(narrow.Delete(c));
  EXPECT_EQ(*HxTestIPBan(c, "192.168.1.77"), "sixteen");

  // Conversion leftovers: zero masks and expired bans ban nobody.
  pool_->Exec(c, "INSERT INTO ipban (address_lo, address_hi, mask_lo, mask_hi, message, block_by, block_on) "
                 "VALUES (0, 0, 0, 0, 'zero', 2, NOW())");
  pool_->Exec(c, "INSERT INTO ipban (address_lo, address_hi, mask_lo, mask_hi, expire, message, block_by, block_on) "
                 "VALUES (?, 0, 18446744073709551615, 18446744073709551615, NOW() - INTERVAL 1 MINUTE, 'old', 2, NOW())",
              HxBreakUpIP(*ParseIPAddress("9.9.9.9")).first);
  // Raw inserts leave the cached table stale, so it is dropped to force a reload.
  InvalidateIPBans();
  EXPECT_EQ(*HxTestIPBan(c, "9.9.9.9"), "");
  EXPECT_EQ(*HxTestIPBan(c, "10.0.0.1"), "");
}

TEST_F(StorageTest, IPBanAddRefusesZeroValues) {
  const struct {
    const char *addr, *mask, *want;
  } cases[] = {
      {"0.0.0.0", "255.255.255.0", "cannot add IP ban with unspecified address"},
      {"::", "ffff::", "cannot add IP ban with unspecified address"},
      {"1.2.3.4", "0.0.0.0", "cannot add IP ban with unspecified mask"},
      {"1.2.3.4", "::", "cannot add IP ban with unspecified mask"},
      {"1.2.3.x", "255.0.0.0", "invalid address 1.2.3.x"},
  };
  for (const auto& k : cases) {
    // Each zero value, in either family, and each unparsable text gets its own message.
    auto r = HxAddIPBan(ctx_, k.addr, k.mask, std::nullopt, "m", 2);
    ASSERT_FALSE(r) << k.addr;
    EXPECT_EQ(r.error().message(), k.want);
  }
  // No refused call may leave a row behind.
  EXPECT_EQ(One<std::int64_t>("SELECT COUNT(*) FROM ipban"), 0);
}

}  // namespace
}  // namespace hx
