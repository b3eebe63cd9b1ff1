/*
 * Checks byte-size parsing with and without a blank before the unit, in any letter case, binary
 * and decimal, refusing empty, unit-only, unknown and signed input; then checks that durations
 * need units and how they format.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

namespace hx {
namespace {

TEST(ByteSize, ParsesUnitsWithAndWithoutBlank) {
  struct Case {
    const char* text;
    std::uint64_t want;
  } cases[] = {
      {"4 KiB", 4096},      {"16 MiB", 16777216}, {"16MiB", 16777216}, {"1 mib", 1048576},
      {"100kB", 100000},    {"2 GB", 2000000000}, {"512", 512},        {"1.5 KiB", 1536},
      {"3 b", 3},
  };
  for (const auto& c : cases) {
    auto r = ParseByteSize(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().What();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  for (const char* bad : {"", "MiB", "12 parsecs", "-"}) EXPECT_FALSE(ParseByteSize(bad).has_value()) << bad;
}

TEST(Duration, ParsesAndFormats) {
  using namespace std::chrono;
  EXPECT_EQ(*ParseDuration("3h"), hours(3));
  EXPECT_EQ(*ParseDuration("1h30m"), minutes(90));
  EXPECT_EQ(*ParseDuration("250ms"), milliseconds(250));
  // A number without a unit is refused, unlike ParseByteSize, which takes a bare count as bytes.
  EXPECT_FALSE(ParseDuration("3").has_value());
  EXPECT_FALSE(ParseDuration("3 days").has_value());
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(minutes(3)), "3m0s");
  EXPECT_EQ(FormatDuration(microseconds(250)), "250µs");
}

}  // namespace
}  // namespace hx
