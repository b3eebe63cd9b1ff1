// The category tree that communities are filed under: a fixed two-level
// tree read once from table refcategory and kept in memory for the life of
// the process (built under a lock on first use, read-only afterwards). A
// cross-reference category (SymLink != -1) stands in one branch and leads
// to another category. When the global flag "no_cats" is set every call
// fails with "category feature not supported". Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace hx {

inline constexpr ErrorTag kErrCategoriesOff{"category feature not supported"};
inline constexpr ErrorTag kErrNoCategory{"no such category"};

struct Category {
  std::int32_t CatId = 0;
  std::int32_t Parent = -1;   // -1 for a top-level category
  std::int32_t SymLink = -1;  // -1, or the category this one leads to
  bool HideDirectory = false;
  bool HideSearch = false;
  std::string Name;
};

// The category `catid` with cross-references followed (at most four moves;
// a longer chain fails with "symlink resolution error").
Result<Category> HxGetCategory(const Context& ctx, std::int32_t catid);
// The path from the top-level category down to `catid` (cross-references
// resolved at each step).
Result<std::vector<Category>> HxGetCategoryHierarchy(const Context& ctx, std::int32_t catid);
// Every category whose parent is `catid`, cross-references as themselves,
// sorted by name byte-wise.
Result<std::vector<Category>> HxGetSubCategories(const Context& ctx, std::int32_t catid);
// All categories, ordered by parent and name (for the category search).
Result<std::shared_ptr<const std::vector<Category>>> HxAllCategories(const Context& ctx);

// Drops the in-memory tree (when a new pool is published).
void ForgetCategories();

}  // namespace hx
