// A Jinja-syntax template engine for pages and mail. A TemplateSet finds
// templates by name through a Loader (an override directory first, then the
// built-in files), parses each once into an immutable tree and renders from
// it; HTML escaping is on by default and `|safe` (or Value::Safe) marks
// trusted text. Host programs add filters, tests, global functions and values
// before the first render, and pass per-render variables, including host
// objects such as the request context, to each render.
//
// Thread safety: configure a TemplateSet (Add* calls) from one thread before
// rendering; afterwards every const member may be called from any number of
// threads at once. Compiled templates are shared and never change.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/template/value.h"
#include "util/context.h"
#include "util/error.h"

namespace hx::tmpl {

// Every render or load failure carries this tag (Error::Is), and its text
// names the template and line: `template "frame", line 12: ...`.
inline constexpr ErrorTag kTemplateError{"template error"};
// A template name that no loader knows.
inline constexpr ErrorTag kTemplateNotFound{"template not found"};

namespace detail {
struct Compiled;
struct Registry;
class Renderer;
}  // namespace detail

// The text of a template as a loader found it.
struct Source {
  std::string text;
  std::string origin;  // file path or "builtin:<path>", for messages
  // Modification time of a file, so changed files can be re-read.
  std::optional<std::filesystem::file_time_type> mtime;
};

// Finds template text by name ("frame", "mail/welcome"); names have no
// extension, the loader adds its own. Implementations are immutable and
// safe to call from any thread.
class Loader {
 public:
  virtual ~Loader() = default;
  // The template's text; nothing (without error) when this loader has no
  // template by that name.
  virtual Result<std::optional<Source>> Load(std::string_view name) const = 0;
  // True when the source at `name` differs from `loaded` (a changed file).
  virtual bool Changed(std::string_view name, const Source& loaded) const;
};

// Template files under a directory: name + extension (".jinja" by default).
// Names with "..", absolute paths, backslashes or NUL are refused, so a name
// cannot reach outside the directory.
class DirectoryLoader final : public Loader {
 public:
  explicit DirectoryLoader(std::filesystem::path dir, std::string extension = ".jinja");
  Result<std::optional<Source>> Load(std::string_view name) const override;
  bool Changed(std::string_view name, const Source& loaded) const override;

 private:
  std::filesystem::path dir_;
  std::string ext_;
};

// Templates built into the program (hx::builtin) under `prefix`, e.g.
// prefix "ui/views/" finds "frame" at "ui/views/frame.jinja".
class BuiltinLoader final : public Loader {
 public:
  explicit BuiltinLoader(std::string prefix, std::string extension = ".jinja");
  Result<std::optional<Source>> Load(std::string_view name) const override;

 private:
  std::string prefix_;
  std::string ext_;
};

// Templates held in memory by name (tests, tools).
class MapLoader final : public Loader {
 public:
  explicit MapLoader(std::map<std::string, std::string, std::less<>> templates);
  Result<std::optional<Source>> Load(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> templates_;
};

// Asks each loader in turn; the first that has the name wins.
class ChainLoader final : public Loader {
 public:
  explicit ChainLoader(std::vector<std::shared_ptr<const Loader>> loaders);
  Result<std::optional<Source>> Load(std::string_view name) const override;
  bool Changed(std::string_view name, const Source& loaded) const override;

 private:
  std::vector<std::shared_ptr<const Loader>> loaders_;
};

// Where rendered text goes when not into a string. Write is called with
// chunks of a few KiB; an error stops the render.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Result<void> Write(std::string_view chunk) = 0;
};

struct Options {
  std::shared_ptr<const Loader> loader;
  // HTML-escape {{ }} output (pages). Off for plain-text mail.
  bool autoescape = true;
  // Re-read templates whose files changed (debug mode); otherwise each
  // template is read and parsed once.
  bool auto_reload = false;
};

struct RenderOptions {
  // When set, a render stops with the context's error once it is done
  // (deadline passed or cancelled); checked in loops and calls.
  const Context* ctx = nullptr;
  // When non-zero, a render whose output (or any captured part of it, such
  // as a macro's result) grows past this many bytes fails.
  size_t max_output = 0;
};

class TemplateSet;

// One parsed template, bound to the set that parsed it (for includes and the
// registered functions). Immutable and shareable.
class Template {
 public:
  const std::string& name() const;
  Result<void> Render(const Map& vars, std::string& out, const RenderOptions& opts = {}) const;
  Result<void> Render(const Map& vars, Sink& out, const RenderOptions& opts = {}) const;
  Result<std::string> RenderToString(const Map& vars, const RenderOptions& opts = {}) const;

 private:
  friend class TemplateSet;
  friend class detail::Renderer;
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

class TemplateSet {
 public:
  explicit TemplateSet(Options options);
  ~TemplateSet();
  TemplateSet(const TemplateSet&) = delete;
  TemplateSet& operator=(const TemplateSet&) = delete;

  // Registration (before the first render). A filter gets its input as
  // args.positional[0]; a test returns a value whose truth is the answer.
  // `accepts_undefined` lets a filter see undefined input instead of the
  // render failing (as `default` does).
  void AddFilter(std::string name, Function fn, bool accepts_undefined = false);
  void AddTest(std::string name, Function fn);
  // A global function callable by name from every template.
  void AddFunction(std::string name, Function fn);
  // A global value visible to every template (below per-render variables).
  void AddGlobal(std::string name, Value value);

  bool autoescape() const;

  // The parsed template `name` (cached; re-read when changed if
  // auto_reload). Fails with kTemplateNotFound or a syntax error.
  Result<Template> Get(std::string_view name) const;
  // Parses `source` as a template called `name`, outside the cache.
  Result<Template> FromString(std::string name, std::string_view source) const;

  // Renders `name` with the per-render variables `vars`, appending to `out`.
  Result<void> Render(std::string_view name, const Map& vars, std::string& out,
                      const RenderOptions& opts = {}) const;
  Result<void> Render(std::string_view name, const Map& vars, Sink& out,
                      const RenderOptions& opts = {}) const;
  Result<std::string> RenderToString(std::string_view name, const Map& vars,
                                     const RenderOptions& opts = {}) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A range of integers for templates: from, from+step, ... while below `to`
// (above it for a negative step); `to` is not included. A step of 0 fails
// rather than looping forever. Register it as a host function, e.g.
// set.AddFunction("MakeIntRange", hx::tmpl::MakeIntRange).
Result<Value> MakeIntRange(const Args& args);

}  // namespace hx::tmpl
