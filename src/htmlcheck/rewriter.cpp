/*
 * Keeps the process-wide name-to-rewriter map behind a shared_mutex. Lookups share the lock, while
 * registering and removing take it exclusively. Lookups return a shared_ptr copy, so a rewriter
 * removed while in use lives on until its last holder drops it.
 */
#include "htmlcheck/rewriter.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace hx::htmlcheck {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const Rewriter>, std::less<>> by_name;
};

// A function-local static is built on first use, so registration from other files' start-up code
// cannot run before the map exists.
Registry& TheRegistry() {
  static Registry r;
  return r;
}

}  // namespace

void RegisterRewriter(std::shared_ptr<const Rewriter> rewriter) {
  Registry& r = TheRegistry();
  std::unique_lock lk(r.mu);
  // operator[] overwrites, so a second rewriter with the same Name() replaces the first.
  r.by_name[rewriter->Name()] = std::move(rewriter);
}

std::shared_ptr<const Rewriter> FindRewriter(std::string_view name) {
  Registry& r = TheRegistry();
  std::shared_lock lk(r.mu);
  auto it = r.by_name.find(name);
  return it == r.by_name.end() ? nullptr : it->second;
}

void UnregisterRewriter(std::string_view name) {
  Registry& r = TheRegistry();
  std::unique_lock lk(r.mu);
  auto it = r.by_name.find(name);
  if (it != r.by_name.end()) r.by_name.erase(it);
}

}  // namespace hx::htmlcheck
