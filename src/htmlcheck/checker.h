// The post text checker: turns user text with optional HTML into safe,
// wrapped HTML under a named configuration. It escapes & < > where they are
// text, keeps only the tags of the configuration's tag set (each with its
// allowed attributes only, written back quoted and escaped, links limited to
// safe schemes), balances tags and closes the ones left open, wraps lines at
// the configured column with CR LF, and hands tokens, words, tag insides and
// parenthesised groups to the configured rewriters.
//
// Parsing is a single forward pass with bounded look-ahead: its time stays
// linear in the input whatever the nesting of brackets.
//
// A checker instance belongs to one thread (the request or task that made
// it); the registries it reads are immutable or lock themselves.
#pragma once

#include <any>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "htmlcheck/rewriter.h"
#include "util/context.h"
#include "util/error.h"

namespace hx {

inline constexpr ErrorTag ErrAlreadyFinished{"the HTML checker has already finished"};
inline constexpr ErrorTag ErrNotYetFinished{"the HTML checker has not yet been finished"};

class HTMLChecker {
 public:
  struct Impl;
  explicit HTMLChecker(std::unique_ptr<Impl> impl);
  ~HTMLChecker();
  HTMLChecker(const HTMLChecker&) = delete;
  HTMLChecker& operator=(const HTMLChecker&) = delete;

  // Adds text; ErrAlreadyFinished after Finish, the context's error when it
  // was cancelled.
  Result<void> Append(std::string_view text);
  // Parses what was appended, closes open tags and counts the last line.
  Result<void> Finish();

  // Results; ErrNotYetFinished before Finish.
  Result<std::string> Value() const;
  Result<std::size_t> Length() const;
  Result<int> Lines() const;
  // The number of results of the rewriter registered under `name` (0 for a
  // name the configuration does not use).
  Result<int> Counter(std::string_view name) const;
  Result<std::vector<std::string>> ExternalRefs() const;
  Result<std::vector<std::string>> InternalRefs() const;

  // Values for the rewriters (e.g. "PostLinkDecoderContext"); kept by Reset.
  const std::any* GetContext(std::string_view name) const;
  void SetContext(std::string name, std::any value);

  // Back to the state after creation, to check another text.
  void Reset();

 private:
  std::unique_ptr<Impl> impl_;
};

// A checker for the named configuration. Errors: "configuration NAME not
// found", "tag set NAME not found".
Result<std::unique_ptr<HTMLChecker>> HxNewHTMLChecker(htmlcheck::CheckerContext ctx,
                                                      std::string_view config_name);
inline Result<std::unique_ptr<HTMLChecker>> HxNewHTMLChecker(const Context& ctx,
                                                             std::string_view config_name) {
  return HxNewHTMLChecker(htmlcheck::CheckerContext{ctx, nullptr}, config_name);
}

// Runs one text through a configuration: the output, or the first error.
Result<std::string> HxCheckText(const Context& ctx, std::string_view config_name,
                                std::string_view text);

}  // namespace hx
