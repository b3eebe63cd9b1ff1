// The plug-in side of the post text checker: rewriters turn a piece of text
// (a whole token, a word, the inside of a tag or of a parenthesised group)
// into markup, and are found by name in a process-wide registry that the
// start-up code fills. Also the small view of the request that the checker
// and its rewriters work with.
//
// Rewriters are shared by every checker and called from many threads at
// once: they keep no state of their own. The registry is filled at start-up
// and read by every new checker; it takes a lock of its own.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"

namespace hx::htmlcheck {

// Name checks that the link-making rewriters need from the storage layer.
// The web layer supplies an implementation backed by its caches.
class LinkResolver {
 public:
  virtual ~LinkResolver() = default;
  virtual bool UserExists(const Context& ctx, std::string_view name) const = 0;
  virtual bool CommunityAliasExists(const Context& ctx, std::string_view alias) const = 0;
  // A conference alias within the community with the given id.
  virtual bool ConferenceAliasExists(const Context& ctx, std::int64_t community_id,
                                     std::string_view alias) const = 0;
};

// What a checker takes from the request or task that makes it: cancellation
// (polled while parsing) and, optionally, the name checks for links.
struct CheckerContext {
  Context ctx = Context::Background();
  std::shared_ptr<const LinkResolver> links;  // null: no user or post links are made
};

// A rewriter's result: markup around a text, or a text to parse again.
struct MarkupData {
  std::string begin_markup;  // written as markup
  std::string text;          // written as text
  std::string end_markup;    // written as markup
  bool rescan = false;       // parse the three parts, joined, as input instead
};

// What a rewriter may ask of the checker that calls it.
class RewriterServices {
 public:
  virtual ~RewriterServices() = default;
  virtual void AddExternalRef(std::string_view address) = 0;
  virtual void AddInternalRef(std::string_view text) = 0;
  // "ANCHORTAIL" gives the configuration's anchor tail; other names give "".
  virtual std::string RewriterAttrValue(std::string_view name) const = 0;
  // The value the caller stored with SetContext, or nullptr.
  virtual const std::any* RewriterContextValue(std::string_view name) const = 0;
};

class Rewriter {
 public:
  virtual ~Rewriter() = default;
  virtual std::string Name() const = 0;
  // A result, or nothing when the piece is not for this rewriter. Never fails.
  virtual std::optional<MarkupData> Rewrite(const CheckerContext& ctx, std::string_view text,
                                            RewriterServices& services) const = 0;
};

// Enters `rewriter` under its Name(), replacing one of the same name.
void RegisterRewriter(std::shared_ptr<const Rewriter> rewriter);
// The rewriter registered under `name`, or null.
std::shared_ptr<const Rewriter> FindRewriter(std::string_view name);
// Removes a registered rewriter (tests and shutdown).
void UnregisterRewriter(std::string_view name);

}  // namespace hx::htmlcheck
