/*
 * Loads, caches and saves contact records, one row of the contacts table each. Reads go through a
 * process-wide two-queue cache keyed by contact id, built on first use with room for 100 entries
 * unless SetupContactCache installed another. Cache misses are filled by FromRow from the full
 * row. Save finds or creates the row, writes the editable fields, re-reads the server timestamp,
 * caches a fresh copy and may write an audit record.
 */
#include "database/contactinfo.h"

#include "database/audit.h"
#include "database/base.h"
#include "platform/cache/two_queue_cache.h"
#include "util/strings.h"

namespace hx {
namespace {

using ContactCache = TwoQueueCache<std::int32_t, std::shared_ptr<ContactInfo>>;

std::mutex g_cache_mu;
std::unique_ptr<ContactCache> g_cache;

ContactCache& Cache() {
  std::lock_guard lock(g_cache_mu);
  if (!g_cache) g_cache = std::make_unique<ContactCache>(100);
  return *g_cache;
}

using OptText = std::optional<std::string>;

// Maps a full contacts row to a new record. NULL privacy marks read as false, and a NULL
// owner_commid reads as -1, the value that marks a user's own record.
std::shared_ptr<ContactInfo> FromRow(const mysql::Row& r) {
  auto c = std::make_shared<ContactInfo>();
  c->ContactId = r.Get<std::int32_t>("contactid");
  c->GivenName = r.Get<OptText>("given_name");
  c->FamilyName = r.Get<OptText>("family_name");
  c->MiddleInit = r.Get<OptText>("middle_init");
  c->Prefix = r.Get<OptText>("prefix");
  c->Suffix = r.Get<OptText>("suffix");
  c->Company = r.Get<OptText>("company");
  c->Addr1 = r.Get<OptText>("addr1");
  c->Addr2 = r.Get<OptText>("addr2");
  c->Locality = r.Get<OptText>("locality");
  c->Region = r.Get<OptText>("region");
  c->PostalCode = r.Get<OptText>("pcode");
  c->Country = r.Get<OptText>("country");
  c->Phone = r.Get<OptText>("phone");
  c->Fax = r.Get<OptText>("fax");
  c->Mobile = r.Get<OptText>("mobile");
  c->Email = r.Get<OptText>("email");
  c->PrivateAddr = r.Get<std::optional<bool>>("pvt_addr").value_or(false);
  c->PrivatePhone = r.Get<std::optional<bool>>("pvt_phone").value_or(false);
  c->PrivateFax = r.Get<std::optional<bool>>("pvt_fax").value_or(false);
  c->PrivateEmail = r.Get<std::optional<bool>>("pvt_email").value_or(false);
  c->OwnerUid = r.Get<std::int32_t>("owner_uid");
  c->OwnerCommId = r.Get<std::optional<std::int32_t>>("owner_commid").value_or(-1);
  c->PhotoURL = r.Get<OptText>("photo_url");
  c->URL = r.Get<OptText>("url");
  c->LastUpdate = r.Get<std::optional<mysql::Time>>("lastupdate");
  return c;
}

// True for a missing value or one holding only whitespace, so FullName skips a stored " " as well
// as an empty or NULL part.
bool Blank(const OptText& s) { return !s || TrimSpace(*s).empty(); }

}  // namespace

// The new cache is built before the lock is taken, so a failed construction returns its error and
// leaves the current cache in place; on success every record cached so far goes with the old
// cache.
Result<void> SetupContactCache(long long size) {
  auto c = ContactCache::New(size);
  if (!c) return std::unexpected(c.error());
  std::lock_guard lock(g_cache_mu);
  g_cache = std::move(*c);
  return {};
}

void ResetContactCacheForTesting() { Cache().Clear(); }

Result<std::shared_ptr<ContactInfo>> HxGetContactInfo(const Context& ctx, std::int32_t contactid) {
  return Cache().GetOrLoad(contactid, [&]() -> Result<std::shared_ptr<ContactInfo>> {
    auto row = hxdb().QueryRow(ctx, "SELECT * from contacts WHERE contactid = ?", contactid);
    if (!row) return std::unexpected(row.error());
    return FromRow(*row);
  });
}

// Only the owner's personal record (owner_commid -1) qualifies, not community records the user
// owns; the id is then fetched through HxGetContactInfo so both functions hand out the same cached
// object.
Result<std::shared_ptr<ContactInfo>> HxGetContactInfoForUser(const Context& ctx, std::int32_t uid) {
  auto row = hxdb().QueryRow(ctx, "SELECT contactid FROM contacts WHERE owner_uid = ? AND owner_commid = -1", uid);
  if (!row) {
    if (row.error().Is(mysql::kErrNoRows)) return Fail("contact not found");
    return std::unexpected(row.error());
  }
  return HxGetContactInfo(ctx, row->Get<std::int32_t>(0));
}

// Copies only the ContactFields part, since the mutex cannot be copied; the clone has its own lock
// and can be edited without touching the cached original.
std::shared_ptr<ContactInfo> ContactInfo::Clone() const {
  std::lock_guard lock(mu_);
  return std::make_shared<ContactInfo>(static_cast<const ContactFields&>(*this));
}

// Joins the non-blank parts with single spaces, and a middle initial gains a period. Example:
// GivenName "John", MiddleInit " ", FamilyName "Public", Suffix "Jr." with true gives "John Public
// Jr.", skipping the blank initial.
std::string ContactInfo::FullName(bool with_prefix_suffix) const {
  std::string out;
  auto add = [&](const std::string& part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  if (with_prefix_suffix && !Blank(Prefix)) add(*Prefix);
  if (!Blank(GivenName)) add(*GivenName);
  if (!Blank(MiddleInit)) add(*MiddleInit + ".");
  if (!Blank(FamilyName)) add(*FamilyName);
  if (with_prefix_suffix && !Blank(Suffix)) add(*Suffix);
  return out;
}

// A record without an id is first matched to an existing row of its owner, a positive OwnerCommId
// choosing the community's record. If one is found, the save updates it instead of inserting a
// second record; a no-rows result leads to the insert path.
Result<bool> ContactInfo::Save(const Context& ctx, std::int32_t changer, std::string_view ip) {
  std::lock_guard lock(mu_);
  auto& db = hxdb();
  if (ContactId <= 0) {
    auto row = OwnerCommId <= 0
                   ? db.QueryRow(ctx, "SELECT contactid FROM contacts WHERE owner_uid = ? AND owner_commid = -1",
                                 OwnerUid)
                   : db.QueryRow(ctx, "SELECT contactid FROM contacts WHERE owner_commid = ?", OwnerCommId);
    if (row) {
      ContactId = row->Get<std::int32_t>(0);
    } else if (!row.error().Is(mysql::kErrNoRows)) {
      return std::unexpected(row.error());
    }
  }

  bool email_changed = true;
  if (ContactId > 0) {
    // The database does the comparison, and the test expects a change of letter case alone to
    // count as unchanged. Because = never matches NULL, a NULL Email always counts as changed.
    auto same = db.Query(ctx, "SELECT contactid FROM contacts WHERE contactid = ? AND email = ?", ContactId, Email);
    if (!same) return std::unexpected(same.error());
    email_changed = same->empty();
    // The owner columns are not in the SET list, so an update never moves a record to another user
    // or community.
    auto r = db.Exec(ctx,
                     "UPDATE contacts SET given_name = ?, family_name = ?, middle_init = ?, prefix = ?, "
                     "suffix = ?, company = ?, addr1 = ?, addr2 = ?, locality = ?, region = ?, pcode = ?, "
                     "country = ?, phone = ?, fax = ?, mobile = ?, email = ?, pvt_addr = ?, pvt_phone = ?, "
                     "pvt_fax = ?, pvt_email = ?, photo_url = ?, url = ?, lastupdate = NOW() "
                     "WHERE contactid = ?",
                     GivenName, FamilyName, MiddleInit, Prefix, Suffix, Company, Addr1, Addr2, Locality, Region,
                     PostalCode, Country, Phone, Fax, Mobile, Email, PrivateAddr, PrivatePhone, PrivateFax,
                     PrivateEmail, PhotoURL, URL, ContactId);
    if (!r) return std::unexpected(r.error());
  } else {
    auto r = db.Exec(ctx,
                     "INSERT INTO contacts (given_name, family_name, middle_init, prefix, suffix, company, "
                     "addr1, addr2, locality, region, pcode, country, phone, fax, mobile, email, pvt_addr, "
                     "pvt_phone, pvt_fax, pvt_email, owner_uid, owner_commid, photo_url, url, lastupdate) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NOW())",
                     GivenName, FamilyName, MiddleInit, Prefix, Suffix, Company, Addr1, Addr2, Locality, Region,
                     PostalCode, Country, Phone, Fax, Mobile, Email, PrivateAddr, PrivatePhone, PrivateFax,
                     PrivateEmail, OwnerUid, OwnerCommId, PhotoURL, URL);
    if (!r) return std::unexpected(r.error());
    ContactId = static_cast<std::int32_t>(r->last_insert_id);
  }

  // Read back because lastupdate was set by the server's NOW(), not by this process.
  auto when = db.QueryRow(ctx, "SELECT lastupdate FROM contacts WHERE contactid = ?", ContactId);
  if (!when) return std::unexpected(when.error());
  LastUpdate = when->Get<std::optional<mysql::Time>>(0);

  // The saved record replaces the cached one: readers holding the old one
  // keep a consistent (older) copy.
  Cache().Put(ContactId, std::make_shared<ContactInfo>(static_cast<const ContactFields&>(*this)));

  // A community record is audited on every save with its community id. A user's record is audited
  // only when someone other than its owner saves it, so an owner editing their own record leaves
  // no audit row.
  if (OwnerCommId > 0) {
    Audit(audit::kSetCommunityContactInfo, changer, OwnerCommId, ip, {fmt::format("contactid={}", ContactId)});
  } else if (changer != OwnerUid) {
    Audit(audit::kAdminSetUserContactInfo, changer, 0, ip,
          {fmt::format("uid={}", OwnerUid), fmt::format("contactid={}", ContactId)});
  }
  return email_changed;
}

}  // namespace hx
