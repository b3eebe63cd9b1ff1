/*
 * Serves the files compiled into the program from hx_builtin_table, a list ended by an entry with
 * a null name. The table is read once into a hash map for exact lookups and a sorted name list for
 * prefix listings; both hold views into the table's own bytes.
 */
#include "platform/builtin.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace {

struct RawEntry {
  const char* name;
  const char* data;
  std::uintptr_t size;
};

}  // namespace

extern "C" const RawEntry hx_builtin_table[];

namespace hx::builtin {
namespace {

struct Index {
  std::unordered_map<std::string_view, std::string_view> by_path;
  std::vector<std::string_view> sorted;
};

// A function-local static: C++ runs its initialiser once, even when the first calls come from
// several threads.
const Index& GetIndex() {
  static const Index index = [] {
    Index ix;
    for (const RawEntry* e = hx_builtin_table; e->name != nullptr; ++e) {
      std::string_view name(e->name);
      ix.by_path.emplace(name, std::string_view(e->data, e->size));
      ix.sorted.push_back(name);
    }
    std::sort(ix.sorted.begin(), ix.sorted.end());
    return ix;
  }();
  return index;
}

}  // namespace

std::optional<std::string_view> Find(std::string_view path) {
  const auto& ix = GetIndex();
  auto it = ix.by_path.find(path);
  if (it == ix.by_path.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string_view> List(std::string_view prefix) {
  const auto& ix = GetIndex();
  std::vector<std::string_view> out;
  // Names sharing a prefix sort next to each other, so the matches start at the first name not
  // below the prefix and end at the first that does not start with it.
  auto it = std::lower_bound(ix.sorted.begin(), ix.sorted.end(), prefix);
  for (; it != ix.sorted.end() && it->starts_with(prefix); ++it) out.push_back(*it);
  return out;
}

}  // namespace hx::builtin
