// System-wide settings: the single row of table globals (page sizes, the
// level needed to create a community), the global flags kept as system
// property 0, and the numbered system properties.
//
// HxGlobals hands out one shared Globals object; HxReplaceGlobals swaps in a
// new one, so a reader holding the old object keeps a consistent copy. The
// flags of a Globals are loaded and saved under its own lock. The property
// map is guarded by its own lock. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"
#include "util/option_set.h"

namespace hx {

// Bits of the global flags.
inline constexpr int kGlobalFlagPicInPost = 0;  // "pic_in_post": user photos beside posts by default
inline constexpr int kGlobalFlagNoCats = 1;     // "no_cats": the category system is off

class Globals {
 public:
  std::string Version;  // schema version; never changed here
  std::int32_t PostsPerPage = 0;
  std::int32_t OldPostsAtTop = 0;
  std::int32_t MaxSearchPage = 0;
  std::int32_t MaxCommunityMemberPage = 0;
  std::int32_t MaxConferenceMemberPage = 0;
  std::int32_t FrontPagePosts = 0;
  std::int32_t NumAuditPage = 0;
  std::int32_t CommunityCreateLevel = 0;

  Globals() = default;
  Globals(const Globals&) = delete;
  Globals& operator=(const Globals&) = delete;

  // A copy of every field but the flags (for editing).
  std::shared_ptr<Globals> Clone() const;

  // The flags: read from system property 0 on first use, then kept.
  Result<OptionSet> Flags(const Context& ctx);
  // Stores the flags as system property 0 and keeps them.
  Result<void> SaveFlags(const Context& ctx, const OptionSet& flags);

 private:
  friend Result<void> HxReplaceGlobals(const Context& ctx, std::shared_ptr<Globals> g);
  std::mutex mu_;
  std::optional<OptionSet> flags_;
};

// The shared globals, read from the database on first use.
Result<std::shared_ptr<Globals>> HxGlobals(const Context& ctx);
// Writes the eight settings of `g` (not the version) and makes `g` the
// shared object, with the current version and its flags to be re-read.
Result<void> HxReplaceGlobals(const Context& ctx, std::shared_ptr<Globals> g);

// System property `ndx`; "" when there is no such row.
Result<std::string> HxGetGlobalProperty(const Context& ctx, std::int32_t ndx);
Result<void> HxSetGlobalProperty(const Context& ctx, std::int32_t ndx, std::string_view value);

// Drops the shared globals, the property map and the category store, so
// the next use reads them again (when a new pool is published).
void ForgetGlobals();

}  // namespace hx
