// RFC 5322 mailbox parsing, the one parser used by forms, mail and links:
// "Name <user@example.org>", "user@example.org", quoted local parts and
// display names, comments, and domain literals. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace hx::email {

struct Address {
  std::string Name;     // display name, unquoted ("" when none)
  std::string Address;  // the bare address, e.g. "user@example.org"
};

// One mailbox. Errors read "mail: ..." with what is wrong.
Result<Address> ParseAddress(std::string_view text);
// A comma-separated list of mailboxes.
Result<std::vector<Address>> ParseAddressList(std::string_view text);
// True for a bare address whose local part and domain are dot-atoms
// ("a.b+c@example.org"), the only form written into links and envelopes.
bool IsPlainAddress(std::string_view addr);

}  // namespace hx::email
