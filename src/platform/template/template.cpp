/*
 * Finds template text by name through loaders, and parses and caches it for a TemplateSet that
 * renders it. DirectoryLoader reads files and records their modification time, BuiltinLoader looks
 * up hx::builtin data, MapLoader serves an in-memory map, and ChainLoader asks each of these in
 * order. TemplateSet::Impl::Load first checks a cache guarded by a shared mutex; on a miss, or a
 * reported change under auto_reload, it loads the text, parses it against the shared registry and
 * stores the result. A Template holds the set's Impl and one compiled tree, and every render ends
 * in detail::RenderCompiled.
 */
#include "platform/template/template.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/builtin.h"
#include "platform/template/engine.h"

namespace hx::tmpl {

namespace {

// A name may not climb out of the template directory or name a file by an
// absolute path: only plain relative segments are allowed.
bool SafeName(std::string_view name) {
  // Rejecting a leading or trailing slash here means the segment loop below never sees an empty
  // first or last segment from those cases.
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  // Splits on '/' and refuses empty, "." and ".." segments: "mail//welcome" yields an empty
  // segment, and "mail/../frame" yields "..".
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view seg = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

Error NotFound(std::string_view name) {
  return Error(kTemplateNotFound, fmt::format("template \"{}\" not found", name));
}

}  // namespace

// Loaders without files keep this default, so their cached entries are never re-read, even with
// auto_reload.
bool Loader::Changed(std::string_view, const Source&) const { return false; }

DirectoryLoader::DirectoryLoader(std::filesystem::path dir, std::string extension)
    : dir_(std::move(dir)), ext_(std::move(extension)) {}

Result<std::optional<Source>> DirectoryLoader::Load(std::string_view name) const {
  // An unsafe name counts as "not here" rather than an error, so a chain moves on and the caller
  // ends with kTemplateNotFound.
  if (!SafeName(name)) return std::optional<Source>();
  std::filesystem::path p = dir_ / (std::string(name) + ext_);
  std::error_code ec;
  // A missing file shows up as an error from last_write_time and is treated as absent, not as a
  // failure.
  auto mtime = std::filesystem::last_write_time(p, ec);
  if (ec) return std::optional<Source>();
  // Directories and other non-regular entries are treated as absent.
  if (!std::filesystem::is_regular_file(p, ec)) return std::optional<Source>();
  std::ifstream in(p, std::ios::binary);
  // An open or read failure is an error, not an absence, so a ChainLoader stops here and does not
  // fall back to later loaders.
  if (!in) return Fail("cannot read template file {}", p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail("cannot read template file {}", p.string());
  return std::optional<Source>(Source{ss.str(), p.string(), mtime});
}

bool DirectoryLoader::Changed(std::string_view name, const Source& loaded) const {
  if (!SafeName(name)) return false;
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(dir_ / (std::string(name) + ext_), ec);
  // The file is gone: this is a change only if the cached source had a time, that is, if it came
  // from a file.
  if (ec) return loaded.mtime.has_value();  // the file went away
  // A cached source without a time came from elsewhere, so a file that is now present counts as a
  // change.
  return !loaded.mtime || *loaded.mtime != mtime;
}

BuiltinLoader::BuiltinLoader(std::string prefix, std::string extension)
    : prefix_(std::move(prefix)), ext_(std::move(extension)) {}

Result<std::optional<Source>> BuiltinLoader::Load(std::string_view name) const {
  if (!SafeName(name)) return std::optional<Source>();
  std::string path = prefix_ + std::string(name) + ext_;
  auto data = builtin::Find(path);
  if (!data) return std::optional<Source>();
  return std::optional<Source>(Source{std::string(*data), "builtin:" + path, std::nullopt});
}

MapLoader::MapLoader(std::map<std::string, std::string, std::less<>> templates)
    : templates_(std::move(templates)) {}

Result<std::optional<Source>> MapLoader::Load(std::string_view name) const {
  // The transparent comparator lets the string_view key be looked up without building a
  // std::string.
  auto it = templates_.find(name);
  if (it == templates_.end()) return std::optional<Source>();
  return std::optional<Source>(Source{it->second, std::string(name), std::nullopt});
}

ChainLoader::ChainLoader(std::vector<std::shared_ptr<const Loader>> loaders)
    : loaders_(std::move(loaders)) {}

Result<std::optional<Source>> ChainLoader::Load(std::string_view name) const {
  for (const auto& l : loaders_) {
    auto r = l->Load(name);
    // Both an error and a found source end the search; only an empty result moves on to the next
    // loader.
    if (!r || *r) return r;
  }
  return std::optional<Source>();
}

bool ChainLoader::Changed(std::string_view name, const Source& loaded) const {
  // A file that appears in an earlier loader also counts as a change.
  for (const auto& l : loaders_) {
    // Re-runs the full Load, so each check reads the template text again from whichever loader has
    // it.
    auto r = l->Load(name);
    // A load error counts as a change, so the following reload reports that error.
    if (!r) return true;
    // Compares origins because the same name may now come from a different loader, for example a
    // new override file that hides a builtin.
    if (*r) return (*r)->origin != loaded.origin || l->Changed(name, loaded);
  }
  // No loader has the name any more, so a reload follows and reports kTemplateNotFound.
  return true;
}

Result<std::shared_ptr<const detail::Compiled>> TemplateSet::Impl::Load(
    std::string_view name) const {
  if (!opts.loader) return std::unexpected(NotFound(name));
  {
    // A shared lock lets many renders read the cache at once; with auto_reload, Changed is also
    // called while it is held.
    std::shared_lock lock(mu);
    auto it = cache.find(std::string(name));
    if (it != cache.end()) {
      if (!opts.auto_reload || !opts.loader->Changed(name, it->second.source)) {
        return it->second.compiled;
      }
    }
  }
  // Loading and parsing run without the lock, so two threads may load the same name at once; the
  // later insert simply replaces the earlier one.
  auto src = opts.loader->Load(name);
  if (!src) {
    return std::unexpected(
        Error::Wrap(fmt::format("loading template \"{}\"", name), src.error()).WithTag(kTemplateError));
  }
  if (!*src) return std::unexpected(NotFound(name));
  // Parsing uses the registry, so filters and tests must be registered before a template that
  // names them is first loaded.
  auto compiled = detail::Parse(std::string(name), (*src)->text, registry);
  if (!compiled) return std::unexpected(std::move(compiled.error()).WithTag(kTemplateError));
  std::unique_lock lock(mu);
  // The Source is kept next to the tree for later Changed checks. A failed parse returns before
  // this line, so the previous entry stays in the cache.
  cache[std::string(name)] = Entry{*compiled, std::move(**src)};
  return *compiled;
}

TemplateSet::TemplateSet(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(options);
  // Built-ins go in first, so a later AddFilter or AddTest with the same name replaces them by map
  // assignment.
  detail::RegisterBuiltins(impl_->registry);
}

TemplateSet::~TemplateSet() = default;

void TemplateSet::AddFilter(std::string name, Function fn, bool accepts_undefined) {
  impl_->registry.filters[std::move(name)] = detail::Builtin{std::move(fn), accepts_undefined};
}

void TemplateSet::AddTest(std::string name, Function fn) {
  impl_->registry.tests[std::move(name)] = detail::Builtin{std::move(fn), false};
}

void TemplateSet::AddFunction(std::string name, Function fn) {
  // `name` is read here before it is moved into globals on the next line, so these two steps must
  // stay in this order.
  auto f = std::make_shared<HostFunction>(name, std::move(fn));
  impl_->registry.globals.Set(std::move(name), Value(std::move(f)));
}

void TemplateSet::AddGlobal(std::string name, Value value) {
  impl_->registry.globals.Set(std::move(name), std::move(value));
}

bool TemplateSet::autoescape() const { return impl_->opts.autoescape; }

Result<Template> TemplateSet::Get(std::string_view name) const {
  auto c = impl_->Load(name);
  if (!c) return std::unexpected(c.error());
  Template t;
  // The Template holds a shared pointer to the set's Impl, so includes and registered functions
  // stay usable as long as the Template exists.
  t.impl_ = std::make_shared<const Template::Impl>(Template::Impl{impl_, std::move(*c)});
  return t;
}

Result<Template> TemplateSet::FromString(std::string name, std::string_view source) const {
  // The result is not cached; templates it includes or extends are still loaded through the set's
  // cache.
  auto c = detail::Parse(std::move(name), source, impl_->registry);
  if (!c) return std::unexpected(std::move(c.error()).WithTag(kTemplateError));
  Template t;
  t.impl_ = std::make_shared<const Template::Impl>(Template::Impl{impl_, std::move(*c)});
  return t;
}

Result<void> TemplateSet::Render(std::string_view name, const Map& vars, std::string& out,
                                 const RenderOptions& opts) const {
  auto c = impl_->Load(name);
  if (!c) return std::unexpected(c.error());
  return detail::RenderCompiled(*impl_, std::move(*c), vars, out, nullptr, opts);
}

Result<void> TemplateSet::Render(std::string_view name, const Map& vars, Sink& out,
                                 const RenderOptions& opts) const {
  auto c = impl_->Load(name);
  if (!c) return std::unexpected(c.error());
  std::string buf;
  // `buf` is handed over together with the sink; RenderCompiled receives both.
  return detail::RenderCompiled(*impl_, std::move(*c), vars, buf, &out, opts);
}

Result<std::string> TemplateSet::RenderToString(std::string_view name, const Map& vars,
                                                const RenderOptions& opts) const {
  std::string out;
  auto r = Render(name, vars, out, opts);
  if (!r) return std::unexpected(r.error());
  return out;
}

const std::string& Template::name() const { return impl_->compiled->name; }

Result<void> Template::Render(const Map& vars, std::string& out, const RenderOptions& opts) const {
  return detail::RenderCompiled(*impl_->set, impl_->compiled, vars, out, nullptr, opts);
}

Result<void> Template::Render(const Map& vars, Sink& out, const RenderOptions& opts) const {
  std::string buf;
  return detail::RenderCompiled(*impl_->set, impl_->compiled, vars, buf, &out, opts);
}

Result<std::string> Template::RenderToString(const Map& vars, const RenderOptions& opts) const {
  std::string out;
  auto r = Render(vars, out, opts);
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace hx::tmpl
