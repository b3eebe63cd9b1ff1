/*
 * Sets up the storage layer at start-up: security, audit texts and services first, then the record
 * caches sized from the configured tuning values, then the audit writer and IP-ban sweep workers.
 * The combined closer stops those workers, and ResetStorageForTesting clears the caches and IP
 * bans between tests.
 */
#include "database/caches.h"

#include "config/config.h"
#include "database/audit.h"
#include "database/community.h"
#include "database/contactinfo.h"
#include "database/ipban.h"
#include "database/security.h"
#include "database/services.h"
#include "database/user.h"

namespace hx {

RecordCacheSizes ConfiguredCacheSizes() {
  const auto& c = GlobalConfig().tuning.caches;
  RecordCacheSizes s;
  s.users = c.users;
  s.user_props = c.user_props;
  s.contact_info = c.contact_info;
  s.communities = c.communities;
  s.members = c.members;
  s.community_props = c.community_props;
  s.services = c.services;
  return s;
}

Result<void> SetupRecordCaches(const RecordCacheSizes& s) {
  // Every size must be positive; the first zero or negative one fails setup before any cache is
  // built.
  for (long long n : {s.users, s.user_props, s.contact_info, s.communities, s.members, s.community_props, s.services})
    if (n <= 0) return Fail("invalid cache size {}", n);
  if (auto r = SetupUserCaches(s.users, s.user_props); !r) return r;
  if (auto r = SetupContactCache(s.contact_info); !r) return r;
  if (auto r = SetupCommunityCaches(s.communities, s.members, s.community_props); !r) return r;
  return SetupServicesCache(s.services);
}

void ResetStorageForTesting() {
  InvalidateIPBans();
  ResetUserCachesForTesting();
  ResetContactCacheForTesting();
  ResetCommunityCachesForTesting();
  ResetServicesCacheForTesting();
}

}  // namespace hx

namespace hx {

// Stops at the first step that fails and returns its error; the two workers start only after every
// earlier step has succeeded.
Result<std::function<void()>> SetupStorageLayer() {
  if (auto r = SetupSecurity(); !r) return std::unexpected(r.error());
  if (auto r = SetupAuditTexts(); !r) return std::unexpected(r.error());
  if (auto r = SetupServices(); !r) return std::unexpected(r.error());
  if (auto r = SetupRecordCaches(ConfiguredCacheSizes()); !r) return std::unexpected(r.error());
  auto stop_audit = SetupAuditWriter();
  auto stop_sweep = SetupIPBanSweep();
  // Stops the workers in the reverse of their start order: the sweep first, then the audit writer.
  return std::function<void()>([stop_audit, stop_sweep] {
    stop_sweep();
    stop_audit();
  });
}

}  // namespace hx
