/*
 * Keeps the category tree in memory. The first call that passes the feature check reads table
 * refcategory into a Store under g_cat_mu. Every later call shares that snapshot read-only through
 * a shared_ptr until ForgetCategories drops it. Each public call first checks the global flags
 * through Ready and then works on the snapshot: Resolve follows cross-references by id, the
 * hierarchy walks parents upward, and the sub-category list filters the ordered list.
 */
#include "database/category.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "database/base.h"
#include "database/globals.h"

namespace hx {

namespace {

// One immutable snapshot: list keeps the query's parent-then-name order for callers that want the
// whole tree, while by_id holds copies of the same records for lookups by id.
struct Store {
  std::shared_ptr<const std::vector<Category>> list;
  std::unordered_map<std::int32_t, Category> by_id;
};

std::mutex g_cat_mu;
// Null until the first successful Load and again after ForgetCategories; a caller that took a
// shared_ptr keeps its snapshot alive across a reset.
std::shared_ptr<const Store> g_store;

// Fails with kErrCategoriesOff when the flag is set; errors from reading the globals or their
// flags pass through unchanged.
Result<void> CheckSwitch(const Context& ctx) {
  auto g = HxGlobals(ctx);
  if (!g) return std::unexpected(g.error());
  auto flags = (*g)->Flags(ctx);
  if (!flags) return std::unexpected(flags.error());
  if (flags->Get(kGlobalFlagNoCats)) return std::unexpected(Error(kErrCategoriesOff, "category feature not supported"));
  return {};
}

Result<std::shared_ptr<const Store>> Load(const Context& ctx) {
  std::lock_guard lk(g_cat_mu);
  // Holding the lock across the queries makes concurrent first callers wait and then share one
  // snapshot, instead of each reading the table.
  if (g_store) return g_store;
  auto count = hxdb().QueryRow(ctx, "SELECT COUNT(*) FROM refcategory");
  if (!count) return std::unexpected(count.error());
  auto rows = hxdb().Query(ctx, "SELECT * FROM refcategory ORDER BY parent, name");
  if (!rows) return std::unexpected(rows.error());
  auto store = std::make_shared<Store>();
  auto list = std::make_shared<std::vector<Category>>();
  // The count only sizes the vector; if rows change between the two queries, push_back still grows
  // it.
  list->reserve(count->Get<std::size_t>(0));
  for (const auto& r : *rows) {
    Category c;
    c.CatId = r.Get<std::int32_t>("catid");
    c.Parent = r.Get<std::int32_t>("parent");
    c.SymLink = r.Get<std::int32_t>("symlink");
    // A NULL hide column reads as not hidden.
    c.HideDirectory = r.Get<std::optional<int>>("hide_dir").value_or(0) != 0;
    c.HideSearch = r.Get<std::optional<int>>("hide_search").value_or(0) != 0;
    c.Name = r.Get<std::string>("name");
    store->by_id.emplace(c.CatId, c);
    list->push_back(std::move(c));
  }
  store->list = std::move(list);
  g_store = store;
  return g_store;
}

Result<std::shared_ptr<const Store>> Ready(const Context& ctx) {
  if (auto r = CheckSwitch(ctx); !r) return std::unexpected(r.error());
  return Load(ctx);
}

// Allows at most four cross-reference moves: for A->B->C the loop stops at C after two moves,
// while a chain that needs a fifth move, or any cycle, fails. A link to an id that isn't loaded
// fails with kErrNoCategory naming the link's target, not the id asked for.
Result<Category> Resolve(const Store& s, std::int32_t catid) {
  auto it = s.by_id.find(catid);
  if (it == s.by_id.end()) return std::unexpected(Error(kErrNoCategory, fmt::format("no such category: {}", catid)));
  const Category* c = &it->second;
  for (int moves = 0; c->SymLink != -1; ++moves) {
    if (moves == 4) return Fail("symlink resolution error");
    auto next = s.by_id.find(c->SymLink);
    if (next == s.by_id.end())
      return std::unexpected(Error(kErrNoCategory, fmt::format("no such category: {}", c->SymLink)));
    c = &next->second;
  }
  return *c;
}

}  // namespace

Result<Category> HxGetCategory(const Context& ctx, std::int32_t catid) {
  auto s = Ready(ctx);
  if (!s) return std::unexpected(s.error());
  return Resolve(**s, catid);
}

// Collects the path leaf first, resolving each id and stepping to its parent, then reverses it:
// catid 12 under top-level 3 collects [12, 3] and returns [3, 12]. Each step resolves, so a
// cross-reference yields its target and the walk continues from the target's parent.
Result<std::vector<Category>> HxGetCategoryHierarchy(const Context& ctx, std::int32_t catid) {
  auto s = Ready(ctx);
  if (!s) return std::unexpected(s.error());
  std::vector<Category> path;
  std::int32_t id = catid;
  // A two-level tree; the bound only guards against a cycle in bad data.
  for (int depth = 0; depth < 16; ++depth) {
    auto c = Resolve(**s, id);
    if (!c) return std::unexpected(c.error());
    path.push_back(*c);
    if (c->Parent == -1) {
      std::reverse(path.begin(), path.end());
      return path;
    }
    id = c->Parent;
  }
  return Fail("category {}: parent chain too long", catid);
}

// An unknown catid gives an empty vector, not an error.
Result<std::vector<Category>> HxGetSubCategories(const Context& ctx, std::int32_t catid) {
  auto s = Ready(ctx);
  if (!s) return std::unexpected(s.error());
  std::vector<Category> out;
  for (const auto& c : *(*s)->list)
    if (c.Parent == catid) out.push_back(c);
  std::sort(out.begin(), out.end(), [](const Category& a, const Category& b) { return a.Name < b.Name; });
  return out;
}

Result<std::shared_ptr<const std::vector<Category>>> HxAllCategories(const Context& ctx) {
  auto s = Ready(ctx);
  if (!s) return std::unexpected(s.error());
  return (*s)->list;
}

// The next call after this reloads the tree from the table.
void ForgetCategories() {
  std::lock_guard lk(g_cat_mu);
  g_store.reset();
}

}  // namespace hx
