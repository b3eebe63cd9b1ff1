/*
 * Builds the single template set shared by all page rendering and keeps it in a function-local
 * static that SetupTemplatesWith replaces. RegisterAll gives each new set its globals: the
 * version, a password-blanked tree of the configuration, and the scope names. It also registers
 * the helper functions, then any functions queued earlier through AddTemplateFunction. Render
 * looks a template up in that set and binds the request's HxContext as "ctx" in the context's own
 * variable map. Templates then reach the context through ContextObject, which wraps a raw pointer
 * and so must not outlive that context. Templates() throws until one of the setup functions has
 * run.
 */
#include "ui/templates.h"

#include <re2/re2.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "config/config.h"
#include "database/security.h"
#include "logging.h"
#include "ui/hxcontext.h"
#include "ui/menus.h"
#include "util/choices.h"
#include "util/localizer.h"
#include "util/text.h"

namespace hx::ui {

namespace {

// Empty until SetupTemplatesWith stores a set; Templates() checks for that.
std::unique_ptr<tmpl::TemplateSet>& Set() {
  static std::unique_ptr<tmpl::TemplateSet> set;
  return set;
}

// Functions queued here are copied into a set only when RegisterAll runs, so an addition after
// setup reaches no existing set.
std::vector<std::pair<std::string, tmpl::Function>>& Extra() {
  static std::vector<std::pair<std::string, tmpl::Function>> extra;
  return extra;
}

// Letters, digits and -_~*'$ always continue a link name; '.' and '!' continue it only for post
// links.
bool IsPostLinkChar(char c, bool post) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '~': case '*': case '\'': case '$': return true;
    case '.': case '!': return post;
    default: return false;
  }
}

// Scans for marker and extends over following link characters. If at least one such character
// follows, the marker is replaced by repl; a bare marker is copied unchanged. For example, with
// post true, "see x-postlink:a.b!" becomes "see /go/a.b!". With post false, "x-userlink:bob."
// becomes "/user/bob." and the dot stays as plain text.
std::string RewriteMarker(std::string_view text, std::string_view marker, std::string_view repl, bool post) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t p = text.find(marker, i);
    if (p == std::string_view::npos) break;
    size_t e = p + marker.size();
    while (e < text.size() && IsPostLinkChar(text[e], post)) ++e;
    out.append(text.substr(i, p - i));
    if (e > p + marker.size()) {
      out.append(repl);
      out.append(text.substr(p + marker.size(), e - p - marker.size()));
    } else {
      out.append(marker);
    }
    // Resuming at e also skips a bare marker, so the same position is never searched twice.
    i = e;
  }
  out.append(text.substr(i));
  return out;
}

// The configuration as templates see it, passwords blanked.
tmpl::Value ConfigValueTree() {
  // A node keeps its children sorted in a map for lookup, but order records first-seen names so
  // the output keeps the configuration's field order.
  struct Node {
    std::map<std::string, Node> kids;
    std::vector<std::string> order;
    std::optional<tmpl::Value> leaf;
  };
  Node root;
  ForEachConfigField(GlobalConfig(), [&](std::string_view yaml_path, std::string_view tname, const ConfigValue& v) {
    Node* n = &root;
    size_t start = 0;
    while (true) {
      size_t dot = tname.find('.', start);
      std::string part(tname.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      // Each dot-separated part of the template name descends one level, creating the node on
      // first use; "a.b.c" ends at the leaf c under b under a.
      if (!n->kids.contains(part)) n->order.push_back(part);
      n = &n->kids[part];
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    // Only string values are blanked, so these two paths appear as "" while every other field
    // keeps its value.
    const bool secret = yaml_path == "database.password" || yaml_path == "email.password";
    n->leaf = std::visit(
        [&](const auto& x) -> tmpl::Value {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            tmpl::List l;
            for (const auto& s : x) l.emplace_back(s);
            return tmpl::Value(std::move(l));
          } else if constexpr (std::is_same_v<T, std::string>) {
            return tmpl::Value(secret ? std::string() : x);
          } else {
            return tmpl::Value(x);
          }
        },
        v);
  });
  // A node that received a value is emitted as that value; otherwise it becomes a map of its
  // children, built recursively in recorded order.
  std::function<tmpl::Value(const Node&)> build = [&](const Node& n) -> tmpl::Value {
    if (n.leaf) return *n.leaf;
    tmpl::Map m;
    for (const auto& k : n.order) m.Set(k, build(n.kids.at(k)));
    return tmpl::Value(std::move(m));
  };
  return build(root);
}

// ---- the context as templates see it ----------------------------------------

class UserObject final : public tmpl::Object {
 public:
  explicit UserObject(WebUserPtr u) : u_(std::move(u)) {}
  std::string TypeName() const override { return "User"; }
  // "Username" and "Name" both give the user's name; an unknown attribute yields nullopt, leaving
  // the lookup to the caller.
  std::optional<tmpl::Value> GetAttr(std::string_view n) const override {
    if (n == "Uid") return tmpl::Value(u_->uid);
    if (n == "Username" || n == "Name") return tmpl::Value(u_->name);
    if (n == "IsAnon") return tmpl::Value(u_->anon);
    if (n == "VerifyEMail") return tmpl::Value(u_->verified);
    if (n == "BaseLevel") return tmpl::Value(static_cast<int>(u_->base_level));
    return std::nullopt;
  }
  // Any attribute also answers as a zero-argument call, so a template can write either form; other
  // names go to the base class.
  Result<tmpl::Value> CallMethod(std::string_view n, const tmpl::Args& args) const override {
    if (auto v = GetAttr(n)) return *v;
    return Object::CallMethod(n, args);
  }

 private:
  WebUserPtr u_;
};

class CommunityObject final : public tmpl::Object {
 public:
  explicit CommunityObject(WebCommunityPtr c) : c_(std::move(c)) {}
  std::string TypeName() const override { return "Community"; }
  std::optional<tmpl::Value> GetAttr(std::string_view n) const override {
    if (n == "ID" || n == "Id") return tmpl::Value(c_->cid);
    if (n == "Alias") return tmpl::Value(c_->alias);
    if (n == "Name") return tmpl::Value(c_->name);
    return std::nullopt;
  }
  Result<tmpl::Value> CallMethod(std::string_view n, const tmpl::Args& args) const override {
    if (auto v = GetAttr(n)) return *v;
    return Object::CallMethod(n, args);
  }

 private:
  WebCommunityPtr c_;
};

class ContextObject final : public tmpl::Object {
 public:
  // The pointer is not owned: the object is valid only while the HxContext it was made from lives.
  explicit ContextObject(HxContext* c) : c_(c) {}
  HxContext* context() const { return c_; }
  std::string TypeName() const override { return "HxContext"; }
  Result<tmpl::Value> CallMethod(std::string_view n, const tmpl::Args& args) const override {
    HxContext& c = *c_;
    if (n == "FrameTitle") return tmpl::Value(c.FrameTitle());
    // Each call wraps the current user afresh, so attribute reads always see the user at call
    // time.
    if (n == "CurrentUser") return tmpl::Value(std::make_shared<UserObject>(c.CurrentUser()));
    if (n == "CurrentUserId") return tmpl::Value(c.CurrentUserId());
    if (n == "CsrfToken") return tmpl::Value(c.CsrfToken());
    if (n == "LeftMenu") return tmpl::Value(c.LeftMenu());
    if (n == "URLPath") return tmpl::Value(c.URLPath());
    if (n == "Locator") return tmpl::Value(c.Locator());
    if (n == "EffectiveLevel") return tmpl::Value(static_cast<int>(c.EffectiveLevel()));
    if (n == "IsMember") return tmpl::Value(c.IsMember());
    if (n == "IsMemberLocked") return tmpl::Value(c.IsMemberLocked());
    // No current community yields an empty Value rather than an error, so templates can test it
    // directly.
    if (n == "CurrentCommunity") {
      auto comm = c.CurrentCommunity();
      if (!comm) return tmpl::Value();
      return tmpl::Value(std::make_shared<CommunityObject>(comm));
    }
    if (n == "TestPermission") {
      auto name = args.String(0, "name", "TestPermission");
      // A missing or non-string argument becomes the call's error and aborts that template call.
      if (!name) return std::unexpected(name.error());
      return tmpl::Value(c.TestPermission(*name));
    }
    if (n == "FrameMetadata") {
      auto sel = args.Int(0, "selector", "FrameMetadata");
      if (!sel) return std::unexpected(sel.error());
      tmpl::Map m;
      for (auto& [k, v] : c.FrameMetadata(static_cast<int>(*sel))) m.Set(k, tmpl::Value(v));
      return tmpl::Value(std::move(m));
    }
    if (n == "GetSession") {
      auto name = args.String(0, "name", "GetSession");
      if (!name) return std::unexpected(name.error());
      auto v = c.GetSessionString(*name);
      // A session key that is not set yields an empty Value.
      return v ? tmpl::Value(*v) : tmpl::Value();
    }
    return Object::CallMethod(n, args);
  }

 private:
  HxContext* c_;
};

tmpl::Value CountryListValue() {
  tmpl::List l;
  // The configured priority setting decides the list's order; if the list cannot be loaded,
  // templates get an empty list.
  auto list = HxCountryList(GlobalConfig().rendering.country_list.prioritize);
  if (list) {
    for (const auto& c : *list)
      l.emplace_back(tmpl::Map{{"Code", tmpl::Value(c.Code)}, {"Name", tmpl::Value(c.Name)},
                               {"Flag", tmpl::Value(c.Flag)}});
  }
  return tmpl::Value(std::move(l));
}

void RegisterAll(tmpl::TemplateSet& set) {
  set.AddGlobal("HexmoorVersion", tmpl::Value(std::string(kVersion)));
  set.AddGlobal("GlobalConfig", ConfigValueTree());
  set.AddGlobal("PLSCOPE_COMMUNITY", tmpl::Value("community"));
  set.AddGlobal("PLSCOPE_CONFERENCE", tmpl::Value("conference"));
  set.AddGlobal("PLSCOPE_TOPIC", tmpl::Value("topic"));

  // The condition's truthiness picks between the other two arguments; any other argument count is
  // an error.
  set.AddFunction("iif", [](const tmpl::Args& a) -> Result<tmpl::Value> {
    if (a.size() != 3) return Fail("iif takes three arguments");
    return a.positional[0].Truthy() ? a.positional[1] : a.positional[2];
  });
  set.AddFunction("postRewrite", [](const tmpl::Args& a) -> Result<tmpl::Value> {
    auto s = a.String(0, "text", "postRewrite");
    if (!s) return std::unexpected(s.error());
    std::string out = PostRewrite(*s);
    // Post text reaches templates already made safe by the checker.
    if (a.size() && a.positional[0].IsSafe()) return tmpl::Value::Safe(std::move(out));
    return tmpl::Value(std::move(out));
  });
  set.AddFunction("MakeIntRange", tmpl::MakeIntRange);
  // The current year comes from the default localizer's civil calendar, so it is taken at each
  // call, not at setup.
  set.AddFunction("MakeYearRange", [](const tmpl::Args& a) -> Result<tmpl::Value> {
    auto s = a.String(0, "param", "MakeYearRange");
    if (!s) return std::unexpected(s.error());
    const auto now = std::chrono::system_clock::now();
    const int year = Localizer::Default().ToCivil(now).year;
    return MakeYearRange(*s, year);
  });
  set.AddFunction("CapitalizeString", [](const tmpl::Args& a) -> Result<tmpl::Value> {
    auto s = a.String(0, "text", "CapitalizeString");
    if (!s) return std::unexpected(s.error());
    return tmpl::Value(CapitalizeString(*s));
  });
  set.AddFunction("HxMenu", [](const tmpl::Args& a) -> Result<tmpl::Value> {
    auto s = a.String(0, "id", "HxMenu");
    if (!s) return std::unexpected(s.error());
    return MenuValue(HxMenu(*s));
  });
  set.AddFunction("HxRoleList", [](const tmpl::Args& a) -> Result<tmpl::Value> {
    auto s = a.String(0, "name", "HxRoleList");
    if (!s) return std::unexpected(s.error());
    const RoleList* rl = ::hx::HxRoleList(*s);
    // An unknown role list name yields an empty Value, not an error.
    if (!rl) return tmpl::Value();
    tmpl::List roles;
    for (const Role* r : rl->Roles())
      roles.emplace_back(tmpl::Map{{"ID", tmpl::Value(r->ID())},
                                   {"Name", tmpl::Value(r->Name())},
                                   {"Level", tmpl::Value(static_cast<int>(r->Level()))},
                                   {"LevelStr", tmpl::Value(r->LevelStr())}});
    return tmpl::Value(std::move(roles));
  });
  set.AddFunction("ExtractCommunityLogo", [](const tmpl::Args&) -> Result<tmpl::Value> {
    return tmpl::Value(GlobalConfig().site.default_community_logo);
  });
  set.AddFunction("GetCountryList", [](const tmpl::Args&) -> Result<tmpl::Value> { return CountryListValue(); });
  set.AddFunction("GetLanguageList", [](const tmpl::Args&) -> Result<tmpl::Value> {
    tmpl::List l;
    if (auto list = HxLanguageList())
      for (const auto& x : *list) l.emplace_back(tmpl::Map{{"Tag", tmpl::Value(x.Tag)}, {"Name", tmpl::Value(x.Name)}});
    return tmpl::Value(std::move(l));
  });
  set.AddFunction("GetTimeZoneList", [](const tmpl::Args&) -> Result<tmpl::Value> {
    tmpl::List l;
    if (auto list = HxTimeZoneList())
      for (const auto& x : *list) l.emplace_back(x);
    return tmpl::Value(std::move(l));
  });
  set.AddFunction("GetMonthList", [](const tmpl::Args&) -> Result<tmpl::Value> {
    tmpl::List l;
    for (const auto& x : HxMonthList()) l.emplace_back(x);
    return tmpl::Value(std::move(l));
  });
  // Queued functions are registered after the built-ins, each time a set is built.
  for (auto& [name, fn] : Extra()) set.AddFunction(name, fn);
}

}  // namespace

// Post links are rewritten before user links; each pass uses its own rule for '.' and '!'.
std::string PostRewrite(std::string_view text) {
  std::string s = RewriteMarker(text, "x-postlink:", "/go/", true);
  return RewriteMarker(s, "x-userlink:", "/user/", false);
}

Result<tmpl::Value> MakeYearRange(std::string_view param, int current_year) {
  // The value after "year:" runs up to the first whitespace, and anything after it is ignored. It
  // must then parse completely as an int, so "year:-2x" fails.
  static const RE2 re(R"(year:(\S+)(\s+.+)?$)");
  std::string n_text;
  if (!RE2::PartialMatch(param, re, &n_text)) return Fail("cannot locate year: marker in param {}", param);
  int n = 0;
  auto [p, ec] = std::from_chars(n_text.data(), n_text.data() + n_text.size(), n);
  if (ec != std::errc() || p != n_text.data() + n_text.size())
    return Fail("bad string in yearRange: {} - strconv.Atoi: parsing \"{}\": invalid syntax", n_text, n_text);
  tmpl::List years;
  // Counts down from the current year to current_year + n. With "year:-2" and current year Y, the
  // list is Y, Y-1, Y-2; a positive n gives an empty list.
  for (int y = current_year; y >= current_year + n; --y) years.emplace_back(y);
  return tmpl::Value(std::move(years));
}

void AddTemplateFunction(std::string name, tmpl::Function fn) { Extra().emplace_back(std::move(name), std::move(fn)); }

Result<void> SetupTemplatesWith(std::shared_ptr<const tmpl::Loader> loader, bool auto_reload) {
  tmpl::Options o;
  o.loader = std::move(loader);
  // Autoescaping is on, so plain values are escaped on output and only values marked Safe pass
  // through as they are.
  o.autoescape = true;
  o.auto_reload = auto_reload;
  auto set = std::make_unique<tmpl::TemplateSet>(std::move(o));
  RegisterAll(*set);
  // The new set replaces any earlier one as a whole.
  Set() = std::move(set);
  return {};
}

Result<void> SetupTemplates() {
  std::vector<std::shared_ptr<const tmpl::Loader>> loaders;
  const auto& cfg = GlobalConfig();
  if (!cfg.resources.view_template_dir.empty()) {
    const std::string dir = cfg.ExPath(cfg.resources.view_template_dir);
    std::error_code ec;
    auto st = std::filesystem::status(dir, ec);
    // A configured view directory that is missing, unreadable or not a directory is logged and
    // skipped rather than failing start-up.
    if (ec || !std::filesystem::exists(st)) {
      log::Err("view template directory {} is not valid, ignored ({})", dir,
               ec ? ec.message() : std::string("no such file or directory"));
    } else if (!std::filesystem::is_directory(st)) {
      log::Err("view template directory {} is not a directory, ignored", dir);
    } else {
      loaders.push_back(std::make_shared<tmpl::DirectoryLoader>(dir));
    }
  }
  // The built-in views come last in the chain, so a file in the view directory is found before the
  // built-in view of the same name.
  loaders.push_back(std::make_shared<tmpl::BuiltinLoader>("ui/views/"));
  // (The choice lists are started by the entry point before this.)
  return SetupTemplatesWith(std::make_shared<tmpl::ChainLoader>(std::move(loaders)),
                            GlobalComputedConfig().DebugMode);
}

const tmpl::TemplateSet& Templates() {
  // Rendering before setup is a programming error, so this throws rather than returning a Result.
  if (!Set()) throw std::logic_error("templates are not set up");
  return *Set();
}

tmpl::Value ContextValue(HxContext& ctx) { return tmpl::Value(std::make_shared<ContextObject>(&ctx)); }

HxContext* ContextFromValue(const tmpl::Value& v) {
  if (!v.IsObject()) return nullptr;
  // Any Value that is not an object, or holds a different object type, maps to nullptr.
  const auto* o = dynamic_cast<const ContextObject*>(&v.AsObject());
  return o ? o->context() : nullptr;
}

Result<void> Render(HxContext& ctx, std::string_view name, std::string& out) {
  auto done = log::MeasureTime(fmt::format("ui.Render({})", name));
  const auto& set = Templates();
  auto t = set.Get(name);
  if (!t) {
    log::Err("Unable to load template \"{}\": {}", name, t.error());
    return std::unexpected(t.error());
  }
  // Set on every render, so "ctx" always names the context being rendered.
  ctx.VarMap().Set("ctx", ContextValue(ctx));
  tmpl::RenderOptions opts;
  opts.ctx = &ctx.Ctx();
  auto r = t->Render(ctx.VarMap(), out, opts);
  // The timing is closed before the result is checked, so failed renders are measured too.
  done();
  if (!r) {
    log::Err("Template \"{}\" failed exec: {}", name, r.error());
    return r;
  }
  return {};
}

}  // namespace hx::ui
