// Community services ("features"): profile, administration, conferencing,
// the member list and the link to system administration. Their definitions
// come from the built-in document database/services.yaml, read once at
// start-up and read-only afterwards; which services a community has is the
// list of feature codes in commftrs, cached per community as an immutable
// list sorted by code. Each service carries four hooks called inside the
// community layer's transactions; the conference layer installs its hooks
// for "Conference" at start-up (SetServiceHooks), the others do nothing.
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mysql/client.h"
#include "util/context.h"
#include "util/error.h"

namespace hx {

class Community;
class User;
class WorkerPool;

// The hooks of a service. Every default does nothing; an error aborts the
// caller's transaction.
class ServiceVTable {
 public:
  virtual ~ServiceVTable() = default;
  virtual Result<void> OnDeleteCommunity(const Context& ctx, mysql::Tx& tx, std::int32_t commid,
                                         WorkerPool* pool);
  virtual Result<void> OnNewCommunity(const Context& ctx, mysql::Tx& tx, Community& comm);
  virtual Result<void> OnUserJoinCommunity(const Context& ctx, mysql::Tx& tx, Community& comm, User& user);
  virtual Result<void> OnUserLeaveCommunity(const Context& ctx, mysql::Tx& tx, Community& comm, User& user);
};

struct ServiceDef {
  std::string ID;
  std::int16_t Index = 0;
  bool Default = false;
  bool Locked = false;
  std::string RequirePermission;
  std::string RequireRole;
  int LinkSequence = 0;
  std::string Link;  // "[CID]" stands for the community's alias
  std::string Title;

  // The service's hooks (never null).
  std::shared_ptr<ServiceVTable> Hooks() const;
};

// A community's services, sorted by feature code. Shared and never changed.
using ServiceList = std::shared_ptr<const std::vector<const ServiceDef*>>;

// Reads the built-in definitions; an error here must stop start-up.
Result<void> SetupServices();
// Creates the per-community services cache (size from configuration).
Result<void> SetupServicesCache(long long size);

// Definitions of the "community" domain.
const ServiceDef* FindServiceByID(std::string_view id);
const ServiceDef* FindServiceByCode(int code);
// All definitions of the domain in document order.
const std::vector<const ServiceDef*>& AllServices();

// Installs the hooks of service `id` (start-up only).
void SetServiceHooks(std::string_view id, std::shared_ptr<ServiceVTable> hooks);

Result<ServiceList> HxGetCommunityServices(const Context& ctx, std::int32_t cid);
Result<ServiceList> HxGetCommunityServicesTx(const Context& ctx, mysql::Tx& tx, std::int32_t cid);
Result<void> HxEstablishCommunityServices(const Context& ctx, mysql::Tx& tx, Community& comm);
Result<void> HxDeleteCommunityServices(const Context& ctx, mysql::Tx& tx, std::int32_t cid, WorkerPool* pool);
Result<void> HxOnUserJoinCommunityServices(const Context& ctx, mysql::Tx& tx, Community& comm, User& user);
Result<void> HxOnUserLeaveCommunityServices(const Context& ctx, mysql::Tx& tx, Community& comm, User& user);
Result<bool> HxTestService(const Context& ctx, const Community& comm, std::string_view id);

// A copy of the list in menu order (by link sequence); the cached list is
// never reordered.
std::vector<const ServiceDef*> SortByLinkSequence(const ServiceList& list);

// Drops a community's cached list (used when a community is deleted).
void ForgetCommunityServices(std::int32_t cid);
void ResetServicesCacheForTesting();

}  // namespace hx
