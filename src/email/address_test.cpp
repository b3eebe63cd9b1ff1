/*
 * Checks ParseAddress on each accepted mailbox form, giving the display name and bare address it
 * must return, and on malformed inputs it must refuse; it also checks a two-entry list and
 * IsPlainAddress.
 */
#include "email/address.h"

#include <gtest/gtest.h>

namespace hx::email {
namespace {

TEST(Address, ParsesTheCommonForms) {
  struct Case {
    const char* in;
    const char* name;
    const char* addr;
  } cases[] = {
      {"user@example.org", "", "user@example.org"},
      {"  user@example.org  ", "", "user@example.org"},
      {"Jane Doe <jane.doe@example.org>", "Jane Doe", "jane.doe@example.org"},
      {"\"Doe, Jane\" <jane@example.org>", "Doe, Jane", "jane@example.org"},
      {"<bare@example.org>", "", "bare@example.org"},
      {"user+tag@sub.example.org (a comment)", "", "user+tag@sub.example.org"},
      {"\"odd local\"@example.org", "", "\"odd local\"@example.org"},
      {"x@[192.0.2.1]", "", "x@[192.0.2.1]"},
      {"Jörg <jörg@exämple.org>", "Jörg", "jörg@exämple.org"},
  };
  for (const auto& c : cases) {
    auto r = ParseAddress(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().What();
    EXPECT_EQ(r->Name, c.name) << c.in;
    EXPECT_EQ(r->Address, c.addr) << c.in;
  }
}

TEST(Address, RefusesBrokenAddresses) {
  // A second address, an unclosed angle bracket or quote, and a line break followed by more header
  // text all make the single-address parse fail.
  for (const char* bad : {"", "user", "user@", "@example.org", "a..b@example.org", "user@example..org",
                          "Jane <jane@example.org", "a@b.org, c@d.org", "\"unclosed@example.org",
                          "a@b.org\r\nBcc: x@y.org"}) {
    EXPECT_FALSE(ParseAddress(bad).has_value()) << bad;
  }
  auto list = ParseAddressList("a@b.org, Jane <c@d.org>");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Address, "c@d.org");
}

TEST(Address, PlainAddresses) {
  EXPECT_TRUE(IsPlainAddress("a.b+c@example.org"));
  EXPECT_FALSE(IsPlainAddress("\"x y\"@example.org"));
  EXPECT_FALSE(IsPlainAddress("a@b@c"));
  EXPECT_FALSE(IsPlainAddress("a@exa_mple.org"));
  // ':' and '(' are not atext, so this local part fails even though the domain is valid.
  EXPECT_FALSE(IsPlainAddress("javascript:alert(1)//@x.org"));
}

}  // namespace
}  // namespace hx::email
