// Contact records of users and communities (name, address, telephone
// numbers, e-mail, home page, photo and the privacy marks), one row of the
// contacts table each, shared through a two-queue cache by identifier.
//
// Cached records are shared by all requests and never changed in place:
// an editor takes a Clone(), changes it and saves it; the saved clone then
// replaces the cached record. Save() holds the record's own lock for its
// whole run. Functions here are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mysql/types.h"
#include "util/context.h"
#include "util/error.h"

namespace hx {

struct ContactFields {
  std::int32_t ContactId = 0;  // 0 or less: not stored yet
  std::optional<std::string> GivenName, FamilyName, MiddleInit, Prefix, Suffix, Company, Addr1, Addr2,
      Locality, Region, PostalCode, Country, Phone, Fax, Mobile, Email;
  bool PrivateAddr = false, PrivatePhone = false, PrivateFax = false, PrivateEmail = false;
  std::int32_t OwnerUid = 0;
  std::int32_t OwnerCommId = -1;  // -1 for a user's record
  std::optional<std::string> PhotoURL, URL;
  std::optional<mysql::Time> LastUpdate;
};

class ContactInfo : public ContactFields {
 public:
  ContactInfo() = default;
  explicit ContactInfo(const ContactFields& f) : ContactFields(f) {}

  // A new record with every field copied, for editing.
  std::shared_ptr<ContactInfo> Clone() const;
  // Inserts or updates the record and caches it; true when the e-mail
  // address changed (an insertion always counts as a change). `changer` is
  // the acting user, `ip` their address, for the audit record.
  Result<bool> Save(const Context& ctx, std::int32_t changer, std::string_view ip);
  // "Dr. John Q. Public Jr." (with prefix and suffix) or "John Q. Public".
  std::string FullName(bool with_prefix_suffix) const;

 private:
  mutable std::mutex mu_;
};

// The cached record, else read and cached; a missing row is the database's
// "no rows" error.
Result<std::shared_ptr<ContactInfo>> HxGetContactInfo(const Context& ctx, std::int32_t contactid);
// The record of a user; "contact not found" when there is none.
Result<std::shared_ptr<ContactInfo>> HxGetContactInfoForUser(const Context& ctx, std::int32_t uid);

// Cache management (start-up and tests).
Result<void> SetupContactCache(long long size);
void ResetContactCacheForTesting();

}  // namespace hx
