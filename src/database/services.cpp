/*
 * Loads the community-domain service definitions from the built-in YAML once, indexes them by ID
 * and by feature code, and keeps which services each community has in a two-queue cache keyed by
 * community ID, filled from commftrs on a miss. Hooks live in a separate mutex-guarded map keyed
 * by service ID, so definitions stay immutable while hooks are installed; a service with none gets
 * a shared do-nothing table. The community lifecycle functions get the community's list and run
 * each service's hook in list order, returning the first error. Loading runs under call_once from
 * SetupServices or the first lookup; SetupServices returns a load error, while later lookups panic
 * on it.
 */
#include "database/services.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <yaml-cpp/yaml.h>

#include "database/base.h"
#include "database/community.h"
#include "logging.h"
#include "platform/builtin.h"
#include "platform/cache/two_queue_cache.h"

namespace hx {

// The default hooks succeed without acting, so a service with no installed hooks never stops a
// community operation.
Result<void> ServiceVTable::OnDeleteCommunity(const Context&, mysql::Tx&, std::int32_t, WorkerPool*) { return {}; }
Result<void> ServiceVTable::OnNewCommunity(const Context&, mysql::Tx&, Community&) { return {}; }
Result<void> ServiceVTable::OnUserJoinCommunity(const Context&, mysql::Tx&, Community&, User&) { return {}; }
Result<void> ServiceVTable::OnUserLeaveCommunity(const Context&, mysql::Tx&, Community&, User&) { return {}; }

namespace {

// defs owns the definitions; order, by_id and by_code point into it. A repeated id or code in the
// document overwrites the earlier map entry while order keeps both.
struct Registry {
  std::vector<std::unique_ptr<ServiceDef>> defs;  // document order
  std::vector<const ServiceDef*> order;
  std::unordered_map<std::string, const ServiceDef*> by_id;
  std::unordered_map<int, const ServiceDef*> by_code;
};

// One flag shared by SetupServices and Reg, so Load runs at most once; g_error records its failure
// for both.
std::once_flag g_once;
Registry g_registry;
std::optional<Error> g_error;

std::mutex g_hooks_mu;
std::unordered_map<std::string, std::shared_ptr<ServiceVTable>> g_hooks;

// Builds into a local registry and moves it into g_registry only after the whole document
// converted, so a half-read document is never visible.
void Load() {
  auto doc = builtin::Find("database/services.yaml");
  if (!doc) {
    g_error = Error("built-in database/services.yaml is missing");
    return;
  }
  Registry reg;
  try {
    YAML::Node root = YAML::Load(std::string(*doc));
    for (const auto& domain : root["domains"]) {
      if (domain["domain"].as<std::string>() != "community") continue;
      for (const auto& s : domain["services"]) {
        auto d = std::make_unique<ServiceDef>();
        d->ID = s["id"].as<std::string>();
        d->Index = s["index"].as<std::int16_t>();
        d->Default = s["default"].as<bool>();
        d->Locked = s["locked"].as<bool>();
        // requirePermission and requireRole may be absent (empty string); every other key is
        // required, and a missing or unconvertible one throws and fails the load.
        d->RequirePermission = s["requirePermission"].as<std::string>("");
        d->RequireRole = s["requireRole"].as<std::string>("");
        d->LinkSequence = s["linkSequence"].as<int>();
        d->Link = s["link"].as<std::string>();
        d->Title = s["title"].as<std::string>();
        reg.by_id[d->ID] = d.get();
        reg.by_code[d->Index] = d.get();
        reg.order.push_back(d.get());
        reg.defs.push_back(std::move(d));
      }
    }
  } catch (const YAML::Exception& e) {
    g_error = Error(fmt::format("service definitions: {}", e.what()));
    return;
  }
  g_registry = std::move(reg);
}

// Every definition lookup passes here, so a failed load panics instead of returning lookups on an
// empty registry.
const Registry& Reg() {
  std::call_once(g_once, Load);
  if (g_error) log::Panic("{}", *g_error);
  return g_registry;
}

using ServicesCache = TwoQueueCache<std::int32_t, ServiceList>;
std::mutex g_cache_mu;
std::unique_ptr<ServicesCache> g_cache;

// Creates a 50-entry cache on first use if SetupServicesCache has not installed one; the mutex
// guards creating and replacing the pointer.
ServicesCache& Cache() {
  std::lock_guard lock(g_cache_mu);
  if (!g_cache) g_cache = std::make_unique<ServicesCache>(50);
  return *g_cache;
}

// Codes without a definition are skipped; the rest are sorted by Index, e.g. rows 5, 1, 3 give 1,
// 3, 5. The executor is a template so the same read runs on the pool or inside a transaction.
template <class Exec>
Result<ServiceList> ReadServices(const Context& ctx, Exec& ex, std::int32_t cid) {
  auto rows = ex.Query(ctx, "SELECT ftr_code FROM commftrs WHERE commid = ?", cid);
  if (!rows) return std::unexpected(rows.error());
  auto list = std::make_shared<std::vector<const ServiceDef*>>();
  for (const auto& r : *rows)
    if (const ServiceDef* d = FindServiceByCode(r.template Get<int>(0))) list->push_back(d);
  std::sort(list->begin(), list->end(), [](auto* a, auto* b) { return a->Index < b->Index; });
  return ServiceList(std::move(list));
}

template <class Exec>
Result<ServiceList> GetServices(const Context& ctx, Exec& ex, std::int32_t cid) {
  // On a miss the loader reads commftrs through the given executor and the result goes into the
  // shared cache.
  return Cache().GetOrLoad(cid, [&] { return ReadServices(ctx, ex, cid); });
}

}  // namespace

// Returns the installed table or the shared do-nothing one, never null; the lock pairs with
// SetServiceHooks.
std::shared_ptr<ServiceVTable> ServiceDef::Hooks() const {
  static const auto kNone = std::make_shared<ServiceVTable>();
  std::lock_guard lock(g_hooks_mu);
  auto it = g_hooks.find(ID);
  return it == g_hooks.end() ? kNone : it->second;
}

// Replaces any earlier hooks for the id; the id is not checked against the definitions.
void SetServiceHooks(std::string_view id, std::shared_ptr<ServiceVTable> hooks) {
  std::lock_guard lock(g_hooks_mu);
  g_hooks[std::string(id)] = std::move(hooks);
}

Result<void> SetupServices() {
  std::call_once(g_once, Load);
  if (g_error) return Fail(*g_error);
  return {};
}

// ServicesCache::New may refuse the size; on success the previous cache and all its entries are
// dropped.
Result<void> SetupServicesCache(long long size) {
  auto c = ServicesCache::New(size);
  if (!c) return std::unexpected(c.error());
  std::lock_guard lock(g_cache_mu);
  g_cache = std::move(*c);
  return {};
}

const ServiceDef* FindServiceByID(std::string_view id) {
  const auto& r = Reg();
  auto it = r.by_id.find(std::string(id));
  return it == r.by_id.end() ? nullptr : it->second;
}

const ServiceDef* FindServiceByCode(int code) {
  const auto& r = Reg();
  auto it = r.by_code.find(code);
  return it == r.by_code.end() ? nullptr : it->second;
}

const std::vector<const ServiceDef*>& AllServices() { return Reg().order; }

Result<ServiceList> HxGetCommunityServices(const Context& ctx, std::int32_t cid) { return GetServices(ctx, hxdb(), cid); }

// Reads through the caller's transaction, so it sees that transaction's rows, yet a miss still
// fills the shared cache.
Result<ServiceList> HxGetCommunityServicesTx(const Context& ctx, mysql::Tx& tx, std::int32_t cid) {
  return GetServices(ctx, tx, cid);
}

// Inserts one commftrs row for each service marked Default, in document order; an insert error
// returns at once with the hooks not yet run.
Result<void> HxEstablishCommunityServices(const Context& ctx, mysql::Tx& tx, Community& comm) {
  auto list = std::make_shared<std::vector<const ServiceDef*>>();
  for (const ServiceDef* d : AllServices()) {
    if (!d->Default) continue;
    auto r = tx.Exec(ctx, "INSERT INTO commftrs (commid, ftr_code) VALUES (?, ?)", comm.Id(), d->Index);
    if (!r) return std::unexpected(r.error());
    list->push_back(d);
  }
  // Not cached here: the transaction may still roll back. The first
  // reader after the commit loads the list.
  Cache().Remove(comm.Id());
  // Hooks run only after every row is inserted, so each sees the community's full set of services
  // in the transaction.
  for (const ServiceDef* d : *list)
    if (auto r = d->Hooks()->OnNewCommunity(ctx, tx, comm); !r) return r;
  return {};
}

Result<void> HxDeleteCommunityServices(const Context& ctx, mysql::Tx& tx, std::int32_t cid, WorkerPool* pool) {
  // The list comes from the cache or from this transaction; the hooks run before the rows are
  // deleted.
  auto list = HxGetCommunityServicesTx(ctx, tx, cid);
  if (!list) return std::unexpected(list.error());
  for (const ServiceDef* d : **list)
    if (auto r = d->Hooks()->OnDeleteCommunity(ctx, tx, cid, pool); !r) return r;
  auto r = tx.Exec(ctx, "DELETE FROM commftrs WHERE commid = ?", cid);
  // The cached list is dropped whether or not the delete succeeded.
  Cache().Remove(cid);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> HxOnUserJoinCommunityServices(const Context& ctx, mysql::Tx& tx, Community& comm, User& user) {
  // Reads commftrs directly, bypassing the cache, so the hooks follow this transaction's view of
  // the services.
  auto list = ReadServices(ctx, tx, comm.Id());
  if (!list) return std::unexpected(list.error());
  for (const ServiceDef* d : **list)
    if (auto r = d->Hooks()->OnUserJoinCommunity(ctx, tx, comm, user); !r) return r;
  return {};
}

Result<void> HxOnUserLeaveCommunityServices(const Context& ctx, mysql::Tx& tx, Community& comm, User& user) {
  auto list = ReadServices(ctx, tx, comm.Id());
  if (!list) return std::unexpected(list.error());
  for (const ServiceDef* d : **list)
    if (auto r = d->Hooks()->OnUserLeaveCommunity(ctx, tx, comm, user); !r) return r;
  return {};
}

// Exact ID match over the cached list; a database error is passed on rather than read as false.
Result<bool> HxTestService(const Context& ctx, const Community& comm, std::string_view id) {
  auto list = HxGetCommunityServices(ctx, comm.Id());
  if (!list) return std::unexpected(list.error());
  for (const ServiceDef* d : **list)
    if (d->ID == id) return true;
  return false;
}

// stable_sort keeps feature-code order among services with equal LinkSequence.
std::vector<const ServiceDef*> SortByLinkSequence(const ServiceList& list) {
  std::vector<const ServiceDef*> out(list->begin(), list->end());
  std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->LinkSequence < b->LinkSequence; });
  return out;
}

void ForgetCommunityServices(std::int32_t cid) { Cache().Remove(cid); }

void ResetServicesCacheForTesting() { Cache().Clear(); }

}  // namespace hx
