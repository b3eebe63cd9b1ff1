// The renderer: walks a compiled template with one render's variables and
// writes the output. A Renderer lives for one render on one thread; the
// trees it walks are shared and never changed.
#include <cmath>
#include <deque>

#include "platform/template/engine.h"

namespace hx::tmpl::detail {

namespace {

// Includes, macro calls, imports and blocks nest at most this deep, so a
// template that calls itself fails instead of exhausting the stack.
constexpr int kMaxDepth = 64;
// Executes compiled templates: RenderCompiled makes a Renderer, whose RunTemplate follows the
// extends chain and feeds each body to ExecBody and Exec, while Eval and its helpers compute
// expressions against a chain of Frames. Output goes into one string that is flushed to an
// optional Sink in chunks, except while Capture points it at a scratch buffer for macros, set and
// filter blocks, super() and imports. Errors flow back as Result values and gain the template name
// and line through Located and Locate. This constant bounds how many parents RunTemplate follows.
constexpr int kMaxExtends = 32;
// Flush(false) writes to the sink only once the main buffer holds at least this many bytes (16
// KiB); smaller output waits for the next body or the final Flush(true).
constexpr size_t kFlushAt = 16 * 1024;
// Repetition ("-" * n) and range() are capped to keep a render's memory sane.
constexpr std::int64_t kMaxRepeat = 1 << 24;

// A scope of variables linked to its enclosing scope; lookups walk outward, assignments stay
// local. Names are views, so the strings they point into must outlive the frame.
struct Frame {
  const Frame* parent = nullptr;
  std::vector<std::pair<std::string_view, Value>> vars;

  // Searches this frame first, then each parent in turn. Within one frame it scans from the newest
  // entry backwards, so an entry appended later hides an earlier one of the same name (CallMacro
  // relies on this when a parameter shares a name with varargs or caller). The returned pointer is
  // into the vector and goes stale if that frame's vars grow.
  const Value* Find(std::string_view name) const {
    for (const Frame* f = this; f != nullptr; f = f->parent) {
      for (auto it = f->vars.rbegin(); it != f->vars.rend(); ++it) {
        if (it->first == name) return &it->second;
      }
    }
    return nullptr;
  }
  // Replaces the first entry of that name in this frame only, otherwise appends. A parent's entry
  // is never changed, so setting a name inside an inner frame shadows the outer one.
  void Set(std::string_view name, Value v) {
    for (auto& [k, val] : vars) {
      if (k == name) {
        val = std::move(v);
        return;
      }
    }
    vars.emplace_back(name, std::move(v));
  }
};

// A block body together with the template that defined it, so errors and macros inside the block
// name the defining template rather than the one being rendered.
struct BlockRef {
  const Node* node;
  const Compiled* owner;
};

// One template being executed, together with the templates it extends.
struct Run {
  Frame* top = nullptr;
  const Map* vars = nullptr;  // per-render variables; null for isolated imports
  // Block name to its definitions, most-derived first: RunTemplate registers the child before its
  // parent, so index 0 is the override that renders and index level+1 is what super() reaches.
  std::map<std::string_view, std::vector<BlockRef>> blocks;
  // Reset before each template body; a non-null value after the body means it extended another
  // template, and it also switches on Suppressed for that body's later output.
  std::shared_ptr<const Compiled> parent;  // set by {% extends %}
};

struct Scope {
  Run* run;
  Frame* frame;
  const Compiled* tmpl;
  std::string_view block;  // the block being rendered, for super()
  // Index into Run::blocks[block] of the definition being rendered; EvalSuper renders index
  // level+1.
  size_t level = 0;
  bool top_level = true;  // output of an extending template's body is dropped
};

// A macro value, or the body of a call block passed as caller. It keeps the frame and render
// variables that were current where it was defined, so a call sees those rather than the caller's
// names.
class Macro final : public Callable {
 public:
  Macro(const Node* node, const Compiled* tmpl, const Frame* closure, const Map* vars)
      : node_(node), tmpl_(tmpl), closure_(closure), vars_(vars) {}
  std::string_view Name() const override { return node_->name; }
  const Node* node_;
  const Compiled* tmpl_;
  const Frame* closure_;
  const Map* vars_;
};

class LoopObject final : public Object {
 public:
  // One object is made per loop and reused: ExecFor moves index_ forward before each iteration,
  // and the attributes below are computed from it on each access.
  explicit LoopObject(size_t length) : length_(length) {}
  std::string TypeName() const override { return "LoopContext"; }
  std::optional<Value> GetAttr(std::string_view name) const override {
    auto i = static_cast<std::int64_t>(index_);
    auto n = static_cast<std::int64_t>(length_);
    if (name == "index") return Value(i + 1);
    if (name == "index0") return Value(i);
    // revindex counts down to 1: with length 3, index_ 0 gives 3 and index_ 2 gives 1.
    if (name == "revindex") return Value(n - i);
    if (name == "revindex0") return Value(n - i - 1);
    if (name == "first") return Value(index_ == 0);
    if (name == "last") return Value(index_ + 1 == length_);
    if (name == "length") return Value(n);
    if (name == "depth") return Value(1);
    if (name == "depth0") return Value(0);
    // previtem and nextitem give an undefined value at the ends rather than an error, so a test
    // such as "is defined" can check them.
    if (name == "previtem") {
      if (index_ == 0) return Value::Undefined("there is no previous item");
      return (*items_)[index_ - 1];
    }
    if (name == "nextitem") {
      if (index_ + 1 >= length_) return Value::Undefined("there is no next item");
      return (*items_)[index_ + 1];
    }
    return std::nullopt;
  }
  // cycle picks by position modulo the number of arguments: on the fifth iteration (index_ 4) with
  // three arguments it returns the second one. Any other method name is passed to the base Object.
  Result<Value> CallMethod(std::string_view name, const Args& args) const override {
    if (name == "cycle") {
      if (args.positional.empty()) return Fail("no items for cycling given");
      return args.positional[index_ % args.positional.size()];
    }
    return Object::CallMethod(name, args);
  }
  std::string ToString() const override { return "<LoopContext " + std::to_string(index_ + 1) + "/" + std::to_string(length_) + ">"; }

  size_t index_ = 0;
  size_t length_;
  Value::ListPtr items_;
};

// Type phrase for error messages: objects use their own TypeName, None stays bare, anything else
// gets " object" appended.
std::string KindName(const Value& v) {
  if (v.IsObject()) return v.AsObject().TypeName() + " object";
  if (v.IsNone()) return "None";
  return v.TypeName() + " object";
}

}  // namespace

// Missing attributes yield an undefined value carrying the reason rather than an error, so the
// failure only surfaces if the value is printed, tested or operated on. An undefined input is
// returned as is, keeping its original reason.
Value GetAttribute(const Value& obj, std::string_view name) {
  switch (obj.kind()) {
    case Kind::kMap:
      if (const Value* v = obj.AsMap().Find(name)) return *v;
      break;
    case Kind::kObject:
      if (auto v = obj.AsObject().GetAttr(name)) return std::move(*v);
      break;
    case Kind::kUndefined: return obj;
    case Kind::kNone: return Value::Undefined(fmt::format("'None' has no attribute '{}'", name));
    default: break;
  }
  return Value::Undefined(fmt::format("'{}' has no attribute '{}'", KindName(obj), name));
}

// Counts code points by skipping UTF-8 continuation bytes (those whose top bits are 10), so a
// two-byte character counts once. Bytes are not otherwise checked.
size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Byte offset where the n-th character (from 0) starts, or the string's size when it has n
// characters or fewer. For "aéb", n = 2 gives 3, because "é" takes two bytes.
size_t Utf8Offset(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) return i;
  }
  return s.size();
}

// Splits into one view per character: a lead byte plus the continuation bytes after it. The views
// point into `s`, which must outlive them.
std::vector<std::string_view> Utf8Chars(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i + 1;
    while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Three-way comparison giving -1, 0 or 1. Numbers compare as doubles if either side is a double,
// otherwise as integers; strings compare byte by byte; lists compare element by element, recursing
// at the first unequal pair and falling back to length, so [1, 2] < [1, 2, 0]. A recursive
// failure, such as a string against a number, fails the whole comparison.
Result<int> CompareValues(const Value& a, const Value& b) {
  if (a.IsNumber() && b.IsNumber()) {
    if (a.IsDouble() || b.IsDouble()) {
      double x = a.AsDouble(), y = b.AsDouble();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    std::int64_t x = a.AsInt(), y = b.AsInt();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.IsString() && b.IsString()) {
    int c = a.AsString().compare(b.AsString());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.IsList() && b.IsList()) {
    const List& x = a.AsList();
    const List& y = b.AsList();
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (x[i] == y[i]) continue;
      return CompareValues(x[i], y[i]);
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  return Fail("comparison not supported between instances of '{}' and '{}'", a.TypeName(),
              b.TypeName());
}

// Turns a value into a shared list of items. A list is returned without copying; a map yields its
// keys in the map's own order; a string yields one value per character, each keeping the string's
// safe flag; an object contributes its Items() if it has any.
Result<Value::ListPtr> Iterate(const Value& v) {
  switch (v.kind()) {
    case Kind::kList: return v.AsListPtr();
    case Kind::kMap: {
      List keys;
      keys.reserve(v.AsMap().size());
      for (const auto& [k, _] : v.AsMap().items()) keys.emplace_back(k);
      return std::make_shared<const List>(std::move(keys));
    }
    case Kind::kString: {
      List chars;
      for (std::string_view c : Utf8Chars(v.AsString())) {
        chars.push_back(v.IsSafe() ? Value::Safe(std::string(c)) : Value(c));
      }
      return std::make_shared<const List>(std::move(chars));
    }
    case Kind::kObject:
      if (auto items = v.AsObject().Items()) return std::make_shared<const List>(std::move(*items));
      break;
    case Kind::kUndefined: return Fail("{}", v.UndefinedWhy());
    default: break;
  }
  return Fail("'{}' object is not iterable", v.TypeName());
}

// Backs the "in" operator. Strings check for a substring; maps check keys, where a non-string item
// is simply false; lists and iterable objects check each element with ==. An undefined item or
// container is an error rather than false.
Result<bool> Contains(const Value& container, const Value& item) {
  if (item.IsUndefined()) return Fail("{}", item.UndefinedWhy());
  switch (container.kind()) {
    case Kind::kString:
      if (!item.IsString()) {
        return Fail("'in <string>' requires string as left operand, not {}", item.TypeName());
      }
      return container.AsString().find(item.AsString()) != std::string::npos;
    case Kind::kMap:
      return item.IsString() && container.AsMap().Find(item.AsString()) != nullptr;
    case Kind::kList:
      for (const Value& v : container.AsList()) {
        if (v == item) return true;
      }
      return false;
    case Kind::kObject:
      if (auto items = container.AsObject().Items()) {
        for (const Value& v : *items) {
          if (v == item) return true;
        }
        return false;
      }
      break;
    case Kind::kUndefined: return Fail("{}", container.UndefinedWhy());
    default: break;
  }
  return Fail("argument of type '{}' is not iterable", container.TypeName());
}

class Renderer {
 public:
  // out_ and main_ both start at the caller's string; out_ is moved to scratch buffers while
  // capturing and main_ never changes.
  Renderer(const TemplateSet::Impl& set, std::string& out, Sink* sink, const RenderOptions& opts)
      : set_(set), out_(&out), main_(&out), sink_(sink), opts_(opts),
        autoescape_(set.opts.autoescape) {}

  // The final Flush(true) hands whatever is still buffered to the sink. Without a sink the whole
  // output stays in the caller's string.
  Result<void> RenderTop(std::shared_ptr<const Compiled> t, const Map& vars) {
    Frame top;
    auto r = RunTemplate(std::move(t), &top, &vars);
    if (!r) return r;
    return Flush(true);
  }

 private:
  using Unexpected = std::unexpected<Error>;

  // Makes a new template error that names the current template and line.
  static Unexpected Located(const Scope& s, int line, std::string msg) {
    return Unexpected(Error(kTemplateError, fmt::format("template \"{}\", line {}: {}",
                                                        s.tmpl->name, line, msg)));
  }
  // Adds the location to an error from a host function, unless it already
  // came out of a template (a macro or include below this one).
  static Unexpected Locate(const Scope& s, int line, Error e) {
    // Errors already tagged as template errors carry the location of the innermost template, so
    // they pass through unchanged instead of being wrapped once per level.
    if (e.tag() == &kTemplateError) return Unexpected(std::move(e));
    return Unexpected(
        Error::Wrap(fmt::format("template \"{}\", line {}", s.tmpl->name, line), std::move(e))
            .WithTag(kTemplateError));
  }

  // Never writes while out_ is a capture buffer, since that text is not final output yet. The
  // buffer is cleared even when the write fails, and the sink's result is returned.
  Result<void> Flush(bool all) {
    if (sink_ == nullptr || out_ != main_) return {};
    if (!all && main_->size() < kFlushAt) return {};
    if (main_->empty()) return {};
    auto r = sink_->Write(*main_);
    main_->clear();
    return r;
  }

  Result<void> CheckCancel(const Scope& s, int line) {
    // Checks the context only on every 256th call (steps_ 256, 512, ...) to keep the cost low;
    // with no context the counter is not advanced at all.
    if (opts_.ctx == nullptr || (++steps_ & 255) != 0) return {};
    if (opts_.ctx->Done()) {
      auto err = opts_.ctx->Err();
      return Locate(s, line, err ? *err : Error("render cancelled"));
    }
    return {};
  }

  // Counts nesting for blocks, includes, imports and macro calls. Callers increment first and then
  // test depth_ > kMaxDepth, so the 65th nested level is the first one refused.
  struct DepthGuard {
    explicit DepthGuard(int& d) : d_(d) { ++d_; }
    ~DepthGuard() { --d_; }
    int& d_;
  };

  Result<std::shared_ptr<const Compiled>> LoadTemplate(const Scope& s, int line,
                                                       const Value& name) {
    // An undefined name fails here with its own reason, before any lookup is attempted.
    if (name.IsUndefined()) return Located(s, line, name.UndefinedWhy());
    auto try_one = [&](const Value& n) -> Result<std::shared_ptr<const Compiled>> {
      if (!n.IsString()) {
        return Located(s, line, fmt::format("template name must be a string, not {}",
                                            n.TypeName()));
      }
      auto t = set_.Load(n.AsString());
      if (!t) return Locate(s, line, t.error());
      // Every loaded template is held in keep_ for the rest of the render, because macros and
      // blocks hold raw pointers into its tree.
      keep_.push_back(*t);
      return t;
    };
    // With a list of names, the first one that loads wins. A not-found error moves on to the next
    // name, while any other error stops at once. If all are missing, the combined error is tagged
    // not-found so that "ignore missing" still works.
    if (name.IsList()) {
      for (const Value& n : name.AsList()) {
        auto t = try_one(n);
        if (t || !t.error().Is(kTemplateNotFound)) return t;
      }
      return Unexpected(
          Error(kTemplateError, fmt::format("template \"{}\", line {}: none of the templates {} "
                                            "was found",
                                            s.tmpl->name, line, name.ToString()))
              .WithTag(kTemplateNotFound));
    }
    return try_one(name);
  }

  // Runs `t` and then each template it extends, sharing `top` and blocks.
  Result<void> RunTemplate(std::shared_ptr<const Compiled> t, Frame* top, const Map* vars) {
    // The Run lives on this stack frame, and every Scope made below points at it.
    Run run;
    run.top = top;
    run.vars = vars;
    std::shared_ptr<const Compiled> current = std::move(t);
    // run.blocks points into every template of the chain: keep them all
    // alive until the render ends (a cache reload may drop them meanwhile).
    std::vector<std::shared_ptr<const Compiled>> chain;
    for (int level = 0;; ++level) {
      chain.push_back(current);
      // Each template adds its blocks behind those of the templates extending it, so for a given
      // name the child's definition always comes first.
      for (const auto& [name, node] : current->blocks) {
        run.blocks[node->name].push_back({node, current.get()});
      }
      // Every template in the chain runs against the same top frame, so a name set in a child's
      // body is visible in its parent's body.
      Scope s{&run, top, current.get(), {}, 0, true};
      run.parent.reset();
      if (auto r = ExecBody(current->body, s); !r) return r;
      if (!run.parent) return {};
      // level counts parents already followed; the chain stops with an error when the template at
      // level 32 extends yet another, so at most 33 templates run.
      if (level >= kMaxExtends) {
        return Unexpected(Error(kTemplateError,
                                fmt::format("template \"{}\": templates extend each other too deeply",
                                            current->name)));
      }
      current = run.parent;
    }
  }

  // The size limit is tested after each node, against whichever buffer is current, so a capture
  // that grows too large fails too. The error reports the line of the node that crossed the limit.
  Result<void> ExecBody(const Body& body, Scope& s) {
    for (const NodePtr& n : body) {
      if (auto r = Exec(*n, s); !r) return r;
      if (opts_.max_output != 0 && out_->size() > opts_.max_output) {
        return Located(s, n->line, "output too large");
      }
    }
    return Flush(false);
  }

  // True for output in the body of a template that has already run its extends tag. Text before
  // the tag is still written, and output inside blocks is unaffected because RenderBlock clears
  // top_level.
  bool Suppressed(const Scope& s) const { return s.top_level && s.run->parent != nullptr; }

  // Strings are escaped under autoescape unless marked safe; integers are written directly as
  // digits; an undefined value is an error instead of printing as empty; any other kind is
  // converted with ToString and escaped under autoescape.
  Result<void> WriteValue(const Scope& s, int line, const Value& v) {
    switch (v.kind()) {
      case Kind::kString:
        if (autoescape_ && !v.IsSafe()) {
          AppendEscaped(*out_, v.AsString());
        } else {
          out_->append(v.AsString());
        }
        return {};
      case Kind::kInt: {
        fmt::format_int digits(v.AsInt());
        out_->append(digits.data(), digits.size());
        return {};
      }
      case Kind::kUndefined: return Located(s, line, v.UndefinedWhy());
      default:
        if (autoescape_) {
          AppendEscaped(*out_, v.ToString());
        } else {
          v.AppendTo(*out_);
        }
        return {};
    }
  }

  // Renders `body` into a string instead of the output.
  Result<std::string> Capture(const Body& body, Scope& s) {
    // While out_ points at buf, Flush does nothing, so none of the captured text leaks to the
    // sink.
    std::string buf;
    std::string* saved = out_;
    out_ = &buf;
    auto r = ExecBody(body, s);
    // out_ is restored before the error check so the renderer keeps writing to the right place
    // after a failure.
    out_ = saved;
    if (!r) return std::unexpected(r.error());
    return buf;
  }

  // Captured output has already been escaped on its way into the buffer; marking it safe under
  // autoescape stops it from being escaped a second time when it is written.
  Value Markup(std::string s) const {
    return autoescape_ ? Value::Safe(std::move(s)) : Value(std::move(s));
  }

  Result<void> Assign(const Scope& s, int line, const std::vector<std::string>& targets,
                      Value v, Frame& into) {
    // A single target takes the value as is, undefined included; only unpacking insists on a
    // defined, iterable value.
    if (targets.size() == 1) {
      into.Set(targets[0], std::move(v));
      return {};
    }
    if (v.IsUndefined()) return Located(s, line, v.UndefinedWhy());
    auto items = Iterate(v);
    if (!items) return Locate(s, line, items.error());
    const List& l = **items;
    // The item count must match exactly: unpacking [1, 2, 3] into two targets reports too many
    // values, and [1] reports "expected 2, got 1".
    if (l.size() != targets.size()) {
      return Located(s, line,
                     l.size() > targets.size()
                         ? fmt::format("too many values to unpack (expected {})", targets.size())
                         : fmt::format("not enough values to unpack (expected {}, got {})",
                                       targets.size(), l.size()));
    }
    for (size_t i = 0; i < l.size(); ++i) into.Set(targets[i], l[i]);
    return {};
  }

  Result<void> Exec(const Node& n, Scope& s) {
    switch (n.kind) {
      case NodeKind::kText:
        if (!Suppressed(s)) out_->append(n.text);
        return {};
      case NodeKind::kOutput: {
        if (Suppressed(s)) return {};
        Value tmp;
        auto v = EvalRef(*n.expr, s, tmp);
        if (!v) return std::unexpected(v.error());
        return WriteValue(s, n.line, **v);
      }
      case NodeKind::kIf:
        // Branches are tried in order and only the first truthy one runs; an undefined condition
        // is an error (see Truth). Bodies run in the same frame, so a set inside an if stays
        // visible after it.
        for (const auto& [cond, body] : n.branches) {
          auto t = Truth(*cond, s);
          if (!t) return std::unexpected(t.error());
          if (*t) return ExecBody(body, s);
        }
        return ExecBody(n.else_body, s);
      case NodeKind::kFor: return ExecFor(n, s);
      case NodeKind::kSet: {
        auto v = Eval(*n.expr, s);
        if (!v) return std::unexpected(v.error());
        // Assignments land in the current frame; inside a loop or with block that is the inner
        // frame, so the value does not outlive it.
        return Assign(s, n.line, n.targets, std::move(*v), *s.frame);
      }
      case NodeKind::kSetBlock: {
        auto text = Capture(n.body, s);
        if (!text) return std::unexpected(text.error());
        // The captured text is stored as markup, so under autoescape it prints without further
        // escaping.
        s.frame->Set(n.targets[0], Markup(std::move(*text)));
        return {};
      }
      case NodeKind::kInclude: return ExecInclude(n, s);
      case NodeKind::kExtends: {
        // A template may name only one parent. The body still continues after the tag, running
        // with output suppressed, and RunTemplate moves on to the parent when it ends.
        if (s.run->parent) return Located(s, n.line, "extended multiple times");
        auto name = Eval(*n.expr, s);
        if (!name) return std::unexpected(name.error());
        auto t = LoadTemplate(s, n.line, *name);
        if (!t) return std::unexpected(t.error());
        s.run->parent = std::move(*t);
        return {};
      }
      case NodeKind::kBlock: {
        // In a template that extends another, blocks do not render where they appear; they render
        // when the parent's body reaches the same name. Otherwise the most-derived definition is
        // used, and only scoped blocks see the enclosing frame; others start from the template's
        // top frame, so loop variables are hidden.
        if (Suppressed(s)) return {};
        auto it = s.run->blocks.find(n.name);
        BlockRef ref{&n, s.tmpl};
        if (it != s.run->blocks.end() && !it->second.empty()) ref = it->second[0];
        return RenderBlock(ref, n.scoped ? s.frame : s.run->top, s, n.name, 0, n.line);
      }
      case NodeKind::kMacro:
        // The macro captures the current frame, so it can see names defined around it, including
        // ones set after its definition in that frame.
        s.frame->Set(n.name, Value(std::make_shared<Macro>(&n, s.tmpl, s.frame, s.run->vars)));
        return {};
      case NodeKind::kImport: {
        auto m = ImportModule(n, s);
        if (!m) return std::unexpected(m.error());
        s.frame->Set(n.name, std::move(*m));
        return {};
      }
      case NodeKind::kFromImport: {
        auto m = ImportModule(n, s);
        if (!m) return std::unexpected(m.error());
        // Each requested name must be among the module's exports, which leave out names starting
        // with an underscore.
        for (const auto& [name, alias] : n.imports) {
          const Value* v = m->AsMap().Find(name);
          if (v == nullptr) {
            return Located(s, n.line,
                           fmt::format("the template does not export the requested name '{}'",
                                       name));
          }
          s.frame->Set(alias, *v);
        }
        return {};
      }
      case NodeKind::kFilterBlock: {
        if (Suppressed(s)) return {};
        auto text = Capture(n.body, s);
        if (!text) return std::unexpected(text.error());
        // The captured text is bound under an empty name in a frame of its own, and n.expr is
        // evaluated in that frame; the result is written like any other output.
        Frame f{s.frame, {}};
        f.vars.emplace_back(std::string_view(), Markup(std::move(*text)));
        Scope inner = s;
        inner.frame = &f;
        Value tmp;
        auto v = EvalRef(*n.expr, inner, tmp);
        if (!v) return std::unexpected(v.error());
        return WriteValue(s, n.line, **v);
      }
      case NodeKind::kCallBlock: {
        if (Suppressed(s)) return {};
        const Expr& call = *n.expr;
        Value tmp;
        auto fn = EvalRef(*call.a, s, tmp);
        if (!fn) return std::unexpected(fn.error());
        const Value& target = **fn;
        if (target.IsUndefined()) return Located(s, n.line, target.UndefinedWhy());
        // Only template macros can receive a caller, so host functions are refused here.
        const Macro* m = target.IsCallable() ? dynamic_cast<const Macro*>(&target.AsCallable()) : nullptr;
        if (m == nullptr) return Located(s, n.line, "a call block can only call a macro");
        ArgsLease args(*this);
        // Arguments may be undefined, as for any macro call; the macro decides what to do with
        // them.
        if (auto a = EvalArgs(call, s, true, *args); !a) return std::unexpected(a.error());
        // The call block's own node becomes a macro bound as `caller` inside the called macro,
        // sharing this frame and these render variables.
        Value body(std::make_shared<Macro>(&n, s.tmpl, s.frame, s.run->vars));
        auto r = CallMacro(*m, *args, s, n.line, &body);
        if (!r) return std::unexpected(r.error());
        return WriteValue(s, n.line, *r);
      }
      case NodeKind::kWith: {
        // Each value is evaluated in the outer scope before the new frame is in use, so a value
        // cannot see another name declared in the same with tag.
        Frame f{s.frame, {}};
        for (size_t i = 0; i < n.targets.size(); ++i) {
          auto v = Eval(*n.values[i], s);
          if (!v) return std::unexpected(v.error());
          f.vars.emplace_back(n.targets[i], std::move(*v));
        }
        Scope inner = s;
        inner.frame = &f;
        return ExecBody(n.body, inner);
      }
    }
    return {};
  }

  Result<void> RenderBlock(const BlockRef& ref, Frame* parent, const Scope& s,
                           std::string_view name, size_t level, int line) {
    DepthGuard g(depth_);
    // Blocks share one depth counter with includes and macros, so deep recursion through any mix
    // of them is stopped.
    if (depth_ > kMaxDepth) return Located(s, line, "blocks, includes or macros nested too deeply");
    Frame f{parent, {}};
    // top_level is false, so nothing inside a block is suppressed, and ref.owner becomes the
    // template that errors and new macros name.
    Scope inner{s.run, &f, ref.owner, name, level, false};
    return ExecBody(ref.node->body, inner);
  }

  Result<void> ExecFor(const Node& n, Scope& s) {
    Value tmp;
    auto seq = EvalRef(*n.expr, s, tmp);
    if (!seq) return std::unexpected(seq.error());
    auto items = Iterate(**seq);
    if (!items) return Locate(s, n.line, items.error());
    Value::ListPtr list = std::move(*items);
    Frame f{s.frame, {}};
    Scope inner = s;
    inner.frame = &f;
    // Items are bound to the loop targets one by one and tested in the loop's frame. The loop
    // variable does not exist yet at that point.
    if (n.cond) {
      // The filter runs before the loop, so loop.length counts what passes.
      List kept;
      for (const Value& item : *list) {
        f.vars.clear();
        if (auto r = Assign(s, n.line, n.targets, item, f); !r) return r;
        auto t = Truth(*n.cond, inner);
        if (!t) return std::unexpected(t.error());
        if (*t) kept.push_back(item);
      }
      list = std::make_shared<const List>(std::move(kept));
      f.vars.clear();
    }
    // The else body runs when nothing is left after filtering, in the outer scope.
    if (list->empty()) return ExecBody(n.else_body, s);
    auto loop = std::make_shared<LoopObject>(list->size());
    loop->items_ = list;
    for (size_t i = 0; i < list->size(); ++i) {
      if (auto r = CheckCancel(s, n.line); !r) return r;
      loop->index_ = i;
      // The frame is cleared before each iteration, so names set in the body do not carry into the
      // next iteration or past the loop.
      f.vars.clear();
      f.vars.emplace_back("loop", Value(loop));
      if (auto r = Assign(s, n.line, n.targets, (*list)[i], f); !r) return r;
      if (auto r = ExecBody(n.body, inner); !r) return r;
    }
    return {};
  }

  Result<void> ExecInclude(const Node& n, Scope& s) {
    // Includes in the suppressed part of an extending template are skipped before the name is even
    // evaluated.
    if (Suppressed(s)) return {};
    auto name = Eval(*n.expr, s);
    if (!name) return std::unexpected(name.error());
    auto t = LoadTemplate(s, n.line, *name);
    if (!t) {
      // Only a not-found error is ignored; a template that exists but fails to load or render
      // still fails the include.
      if (n.ignore_missing && t.error().Is(kTemplateNotFound)) return {};
      return std::unexpected(t.error());
    }
    DepthGuard g(depth_);
    if (depth_ > kMaxDepth) return Located(s, n.line, "blocks, includes or macros nested too deeply");
    if (auto r = CheckCancel(s, n.line); !r) return r;
    // With context, the included template sees the current frame and render variables; without it,
    // only its own names and the registry globals. Its output goes to the current buffer.
    Frame top{n.with_context ? s.frame : nullptr, {}};
    return RunTemplate(std::move(*t), &top, n.with_context ? s.run->vars : nullptr);
  }

  Result<Value> ImportModule(const Node& n, Scope& s) {
    auto name = Eval(*n.expr, s);
    if (!name) return std::unexpected(name.error());
    // Only context-free imports with a string name are cached, keyed by that name, so importing
    // the same module twice in one render runs it only once and returns the same value.
    std::string key = name->IsString() ? name->AsString() : std::string();
    if (!n.with_context && !key.empty()) {
      auto it = modules_.find(key);
      if (it != modules_.end()) return it->second;
    }
    auto t = LoadTemplate(s, n.line, *name);
    if (!t) return std::unexpected(t.error());
    DepthGuard g(depth_);
    if (depth_ > kMaxDepth) return Located(s, n.line, "blocks, includes or macros nested too deeply");
    // Module frames live until the end of the render: their macros may be
    // called from anywhere after the import.
    Frame& top = module_frames_.emplace_back();
    top.parent = n.with_context ? s.frame : nullptr;
    // A module's body runs only for its definitions; anything it prints is thrown away.
    std::string discard;
    std::string* saved = out_;
    out_ = &discard;
    auto r = RunTemplate(std::move(*t), &top, n.with_context ? s.run->vars : nullptr);
    out_ = saved;
    if (!r) return std::unexpected(r.error());
    Map exports;
    for (const auto& [k, v] : top.vars) {
      // Only the module's top-level names are exported, leaving out empty names and names that
      // start with an underscore.
      if (!k.empty() && k[0] != '_') exports.Set(std::string(k), v);
    }
    Value m(std::move(exports));
    if (!n.with_context && !key.empty()) modules_.emplace(key, m);
    return m;
  }

  // ---- expressions ----

  Result<bool> Truth(const Expr& e, Scope& s) {
    Value tmp;
    auto v = EvalRef(e, s, tmp);
    if (!v) return std::unexpected(v.error());
    // Undefined is never just falsy: using a missing name as a condition is an error.
    if ((*v)->IsUndefined()) return Located(s, e.line, (*v)->UndefinedWhy());
    return (*v)->Truthy();
  }

  Result<Value> Need(const Scope& s, int line, Value v) {
    if (v.IsUndefined()) return Located(s, line, v.UndefinedWhy());
    return v;
  }

  // Search order is local frames, then the render's variables, then the registry globals; if the
  // name is found nowhere, the result is an undefined value carrying the reason.
  Value Lookup(const Scope& s, std::string_view name) const {
    if (const Value* v = s.frame->Find(name)) return *v;
    if (s.run->vars != nullptr) {
      if (const Value* v = s.run->vars->Find(name)) return *v;
    }
    if (const Value* v = set_.registry.globals.Find(name)) return *v;
    return Value::Undefined(fmt::format("'{}' is undefined", name));
  }

  // The same order as Lookup, but gives a pointer to the stored value, or null when the name is
  // missing.
  const Value* LookupRef(const Scope& s, std::string_view name) const {
    if (const Value* v = s.frame->Find(name)) return v;
    if (s.run->vars != nullptr) {
      if (const Value* v = s.run->vars->Find(name)) return v;
    }
    return set_.registry.globals.Find(name);
  }

  // Evaluates `e`, returning a pointer to a stored value where it can (names
  // and map entries) to spare copies; otherwise the result is put in `tmp`.
  Result<const Value*> EvalRef(const Expr& e, Scope& s, Value& tmp) {
    if (e.kind == ExprKind::kName) {
      // A missing name falls through to Eval below, which puts an undefined value into tmp.
      if (const Value* v = LookupRef(s, e.name)) return v;
    } else if (e.kind == ExprKind::kLiteral) {
      return &e.literal;
    } else if (e.kind == ExprKind::kAttr) {
      Value base_tmp;
      auto base = EvalRef(*e.a, s, base_tmp);
      if (!base) return base;
      // Reading an attribute of an undefined value is an error here, so for a missing `a`, the
      // expression `a.b` fails at `a`.
      if ((*base)->IsUndefined()) return Located(s, e.line, (*base)->UndefinedWhy());
      // A pointer into a map is handed out only when the map is itself stored somewhere; a map
      // held in base_tmp dies on return, so its entry is copied into tmp instead.
      if ((*base)->IsMap() && *base != &base_tmp) {
        if (const Value* v = (*base)->AsMap().Find(e.name)) return v;
      }
      tmp = GetAttribute(**base, e.name);
      return &tmp;
    }
    auto v = Eval(e, s);
    if (!v) return std::unexpected(v.error());
    tmp = std::move(*v);
    return &tmp;
  }

  Result<Value> Eval(const Expr& e, Scope& s) {
    switch (e.kind) {
      case ExprKind::kLiteral: return e.literal;
      case ExprKind::kName: return Lookup(s, e.name);
      case ExprKind::kList:
      case ExprKind::kTuple: {
        List l;
        l.reserve(e.items.size());
        for (const ExprPtr& i : e.items) {
          auto v = Eval(*i, s);
          if (!v) return v;
          l.push_back(std::move(*v));
        }
        return e.kind == ExprKind::kTuple ? Value::Tuple(std::move(l)) : Value(std::move(l));
      }
      case ExprKind::kDict: {
        Map m;
        // Keys are converted with ToString, so {1: "x"} stores its entry under "1"; EvalItem turns
        // non-string keys into strings the same way before looking them up.
        for (size_t i = 0; i + 1 < e.items.size(); i += 2) {
          auto k = Eval(*e.items[i], s);
          if (!k) return k;
          if (k->IsUndefined()) return Located(s, e.line, k->UndefinedWhy());
          auto v = Eval(*e.items[i + 1], s);
          if (!v) return v;
          m.Set(k->ToString(), std::move(*v));
        }
        return Value(std::move(m));
      }
      case ExprKind::kAttr: {
        Value tmp;
        auto v = EvalRef(e, s, tmp);
        if (!v) return std::unexpected(v.error());
        return *v == &tmp ? std::move(tmp) : **v;
      }
      case ExprKind::kItem: return EvalItem(e, s);
      case ExprKind::kSlice: return EvalSlice(e, s);
      case ExprKind::kCall: return EvalCall(e, s);
      case ExprKind::kFilter: return EvalFilter(e, s);
      case ExprKind::kTest: return EvalTest(e, s);
      case ExprKind::kNeg:
      case ExprKind::kPos: {
        auto v = Eval(*e.a, s);
        if (!v) return v;
        if (v->IsUndefined()) return Located(s, e.line, v->UndefinedWhy());
        // Unary plus turns a bool into an int and returns other numbers unchanged; anything else
        // falls through to the type error below.
        if (e.kind == ExprKind::kPos && v->IsNumber()) return v->IsBool() ? Value(v->AsInt()) : *v;
        if (v->IsDouble()) return Value(-v->AsDouble());
        if (v->IsInt() || v->IsBool()) {
          // Negating the smallest int64 cannot be represented, so it is reported as overflow.
          if (v->AsInt() == INT64_MIN) return Located(s, e.line, "integer overflow");
          return Value(-v->AsInt());
        }
        return Located(s, e.line, fmt::format("bad operand type for unary {}: '{}'",
                                              e.kind == ExprKind::kNeg ? '-' : '+', v->TypeName()));
      }
      case ExprKind::kNot: {
        auto t = Truth(*e.a, s);
        if (!t) return std::unexpected(t.error());
        return Value(!*t);
      }
      case ExprKind::kAnd:
      case ExprKind::kOr: {
        auto a = Eval(*e.a, s);
        if (!a) return a;
        if (a->IsUndefined()) return Located(s, e.line, a->UndefinedWhy());
        // The result is the deciding operand itself, not a bool: `0 or "x"` gives "x" and `"" and
        // f()` gives "" without calling f. Only the left side is checked for undefined here.
        bool t = a->Truthy();
        if (e.kind == ExprKind::kAnd ? !t : t) return a;
        return Eval(*e.b, s);
      }
      case ExprKind::kCond: {
        auto t = Truth(*e.a, s);
        if (!t) return std::unexpected(t.error());
        if (*t) return Eval(*e.b, s);
        if (e.c) return Eval(*e.c, s);
        // Without an else the expression yields nothing, printed as "".
        return Value("");
      }
      case ExprKind::kConcat: {
        std::vector<Value> parts;
        bool any_safe = false;
        for (const ExprPtr& i : e.items) {
          auto v = Eval(*i, s);
          if (!v) return v;
          if (v->IsUndefined()) return Located(s, e.line, v->UndefinedWhy());
          // If any part is safe, every unsafe part is escaped and the result is safe, so joining
          // markup with plain text cannot inject unescaped text.
          any_safe = any_safe || v->IsSafe();
          parts.push_back(std::move(*v));
        }
        std::string out;
        for (const Value& p : parts) {
          if (any_safe && !p.IsSafe()) {
            AppendEscaped(out, p.ToString());
          } else {
            p.AppendTo(out);
          }
        }
        return any_safe ? Value::Safe(std::move(out)) : Value(std::move(out));
      }
      case ExprKind::kBinary: return EvalBinary(e, s);
      case ExprKind::kCompare: return EvalCompare(e, s);
      case ExprKind::kSuper: return EvalSuper(e, s);
    }
    return Value();
  }

  Result<Value> EvalItem(const Expr& e, Scope& s) {
    auto base = Eval(*e.a, s);
    if (!base) return base;
    if (base->IsUndefined()) return Located(s, e.line, base->UndefinedWhy());
    auto key = Eval(*e.b, s);
    if (!key) return key;
    if (key->IsUndefined()) return Located(s, e.line, key->UndefinedWhy());
    // Bool keys index like 0 and 1. Negative indexes count from the end: -1 on a three-item list
    // reads item 2. Out-of-range indexes give an undefined value rather than an error.
    if (base->IsList() && (key->IsInt() || key->IsBool())) {
      const List& l = base->AsList();
      std::int64_t i = key->AsInt();
      auto n = static_cast<std::int64_t>(l.size());
      if (i < 0) i += n;
      if (i < 0 || i >= n) {
        return Value::Undefined(fmt::format("'list object' has no element {}", key->AsInt()));
      }
      return l[static_cast<size_t>(i)];
    }
    if (base->IsString() && (key->IsInt() || key->IsBool())) {
      // Strings are indexed by character, not by byte, which takes a full split on every access.
      auto chars = Utf8Chars(base->AsString());
      std::int64_t i = key->AsInt();
      auto n = static_cast<std::int64_t>(chars.size());
      if (i < 0) i += n;
      if (i < 0 || i >= n) {
        return Value::Undefined(fmt::format("'str object' has no element {}", key->AsInt()));
      }
      std::string c(chars[static_cast<size_t>(i)]);
      return base->IsSafe() ? Value::Safe(std::move(c)) : Value(std::move(c));
    }
    if (base->IsMap() && !key->IsString()) {
      if (const Value* v = base->AsMap().Find(key->ToString())) return *v;
      return Value::Undefined(fmt::format("'dict object' has no attribute {}", key->Repr()));
    }
    // A string key reads an attribute, so x["name"] and x.name find the same entry.
    if (key->IsString()) return GetAttribute(*base, key->AsString());
    return Value::Undefined(
        fmt::format("'{}' has no attribute {}", KindName(*base), key->Repr()));
  }

  Result<Value> EvalSlice(const Expr& e, Scope& s) {
    auto base = Eval(*e.a, s);
    if (!base) return base;
    if (base->IsUndefined()) return Located(s, e.line, base->UndefinedWhy());
    // start, stop and step. A missing or None part stays empty and takes the default below.
    std::optional<std::int64_t> parts[3];
    for (int i = 0; i < 3; ++i) {
      if (!e.items[static_cast<size_t>(i)]) continue;
      auto v = Eval(*e.items[static_cast<size_t>(i)], s);
      if (!v) return v;
      if (v->IsNone()) continue;
      if (!v->IsInt() && !v->IsBool()) {
        return Located(s, e.line, "slice indices must be integers or None");
      }
      parts[i] = v->AsInt();
    }
    std::int64_t step = parts[2].value_or(1);
    if (step == 0) return Located(s, e.line, "slice step cannot be zero");
    std::vector<std::string_view> chars;
    std::int64_t n;
    if (base->IsString()) {
      chars = Utf8Chars(base->AsString());
      n = static_cast<std::int64_t>(chars.size());
    } else if (base->IsList()) {
      n = static_cast<std::int64_t>(base->AsList().size());
    } else {
      return Located(s, e.line, fmt::format("'{}' object is not subscriptable", base->TypeName()));
    }
    // Python's slice.indices().
    auto clamp = [&](std::optional<std::int64_t> v, std::int64_t fallback) {
      if (!v) return fallback;
      std::int64_t x = *v;
      if (x < 0) {
        x += n;
        if (x < 0) x = step < 0 ? -1 : 0;
      } else if (x >= n) {
        x = step < 0 ? n - 1 : n;
      }
      return x;
    };
    // For "hello"[::-2], step -2 makes start 4 and stop -1, so positions 4, 2 and 0 give "hlo".
    // For [1:-1] on five items, stop becomes 4 and positions 1 to 3 are taken.
    std::int64_t start = clamp(parts[0], step < 0 ? n - 1 : 0);
    std::int64_t stop = clamp(parts[1], step < 0 ? -1 : n);
    std::vector<size_t> idx;
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
      idx.push_back(static_cast<size_t>(i));
    }
    if (base->IsString()) {
      std::string out;
      for (size_t i : idx) out += chars[i];
      return base->IsSafe() ? Value::Safe(std::move(out)) : Value(std::move(out));
    }
    List out;
    for (size_t i : idx) out.push_back(base->AsList()[i]);
    return Value(std::move(out));
  }

  // Argument lists are reused from call to call (a call made while another's
  // arguments are alive takes the next one), so a warm render spends no
  // allocation on them.
  class ArgsLease {
   public:
    // Leases work like a stack: args_used_ counts the pool entries in use, and destruction returns
    // them in reverse order. The pool holds unique_ptrs, so an Args already handed out keeps its
    // address when the vector grows.
    explicit ArgsLease(Renderer& r) : r_(r) {
      if (r_.args_used_ == r_.args_pool_.size()) r_.args_pool_.push_back(std::make_unique<Args>());
      a_ = r_.args_pool_[r_.args_used_++].get();
      a_->autoescape = r_.autoescape_;
    }
    // Clearing the lists keeps their capacity for the next lease.
    ~ArgsLease() {
      a_->positional.clear();
      a_->keyword.clear();
      --r_.args_used_;
    }
    ArgsLease(const ArgsLease&) = delete;
    ArgsLease& operator=(const ArgsLease&) = delete;
    Args& operator*() { return *a_; }
    Args* operator->() { return a_; }

   private:
    Renderer& r_;
    Args* a_;
  };

  // allow_undefined is true only for macro calls, whose parameters may be undefined; filters,
  // tests, methods and host functions get an error at the first undefined argument.
  Result<void> EvalArgs(const Expr& e, Scope& s, bool allow_undefined, Args& args) {
    for (const ExprPtr& i : e.items) {
      auto v = Eval(*i, s);
      if (!v) return std::unexpected(v.error());
      if (!allow_undefined && v->IsUndefined()) return Located(s, i->line, v->UndefinedWhy());
      args.positional.push_back(std::move(*v));
    }
    for (const auto& [k, i] : e.kwargs) {
      auto v = Eval(*i, s);
      if (!v) return std::unexpected(v.error());
      if (!allow_undefined && v->IsUndefined()) return Located(s, i->line, v->UndefinedWhy());
      args.keyword.emplace_back(k, std::move(*v));
    }
    return {};
  }

  Result<Value> EvalCall(const Expr& e, Scope& s) {
    if (auto r = CheckCancel(s, e.line); !r) return std::unexpected(r.error());
    // obj.name(...) is handled here, instead of first reading the attribute and then calling it:
    // objects get CallMethod, and strings, lists and maps get BuiltinMethod.
    if (e.a->kind == ExprKind::kAttr) {
      // A method call: obj.name(...)
      Value base_tmp;
      auto base = EvalRef(*e.a->a, s, base_tmp);
      if (!base) return std::unexpected(base.error());
      const Value& obj = **base;
      if (obj.IsUndefined()) return Located(s, e.line, obj.UndefinedWhy());
      const std::string& name = e.a->name;
      if (obj.IsObject()) {
        ArgsLease args(*this);
        if (auto a = EvalArgs(e, s, false, *args); !a) return std::unexpected(a.error());
        auto r = obj.AsObject().CallMethod(name, *args);
        if (!r) return Locate(s, e.line, r.error());
        return r;
      }
      // A stored map entry wins over built-in methods, so a member that is a macro (as in an
      // imported module) is callable this way, and a key named "items" hides items().
      if (obj.IsMap()) {
        const Value* member = obj.AsMap().Find(name);
        if (member != nullptr) return CallValue(*member, e, s);
      }
      if (obj.IsMap() || obj.IsString() || obj.IsList()) {
        ArgsLease args(*this);
        if (auto a = EvalArgs(e, s, false, *args); !a) return std::unexpected(a.error());
        auto r = BuiltinMethod(obj, name, *args);
        if (!r) return Locate(s, e.line, r.error());
        return r;
      }
      return Located(s, e.line, fmt::format("'{}' has no method '{}'", KindName(obj), name));
    }
    Value tmp;
    auto fn = EvalRef(*e.a, s, tmp);
    if (!fn) return std::unexpected(fn.error());
    return CallValue(**fn, e, s);
  }

  Result<Value> CallValue(const Value& fn, const Expr& e, Scope& s) {
    if (fn.IsUndefined()) return Located(s, e.line, fn.UndefinedWhy());
    if (!fn.IsCallable()) {
      return Located(s, e.line, fmt::format("'{}' object is not callable", fn.TypeName()));
    }
    const Callable& c = fn.AsCallable();
    if (const auto* m = dynamic_cast<const Macro*>(&c)) {
      ArgsLease args(*this);
      if (auto a = EvalArgs(e, s, true, *args); !a) return std::unexpected(a.error());
      return CallMacro(*m, *args, s, e.line);
    }
    if (const auto* h = dynamic_cast<const HostFunction*>(&c)) {
      ArgsLease args(*this);
      if (auto a = EvalArgs(e, s, false, *args); !a) return std::unexpected(a.error());
      auto r = h->Call(*args);
      if (!r) return Locate(s, e.line, r.error());
      return r;
    }
    return Located(s, e.line, "object is not callable");
  }

  // `call_body` is the macro `caller` of a call block.
  Result<Value> CallMacro(const Macro& m, const Args& args, const Scope& caller, int line,
                          const Value* call_body = nullptr) {
    DepthGuard g(depth_);
    if (depth_ > kMaxDepth) {
      return Located(caller, line, "blocks, includes or macros nested too deeply");
    }
    const Node& n = *m.node_;
    // Extra positional arguments are allowed only if the body uses varargs; they then become the
    // varargs tuple.
    if (args.positional.size() > n.params.size() && !n.uses_varargs) {
      return Located(caller, line, fmt::format("macro '{}' takes not more than {} argument(s)",
                                               n.name, n.params.size()));
    }
    Map extra_keywords;
    // A keyword that names no parameter goes into kwargs when the body uses it, and is an error
    // otherwise.
    for (const auto& [k, v] : args.keyword) {
      bool known = false;
      for (const Param& p : n.params) known = known || p.name == k;
      if (known) continue;
      if (!n.uses_kwargs) {
        return Located(caller, line,
                       fmt::format("macro '{}' takes no keyword argument '{}'", n.name, k));
      }
      extra_keywords.Set(k, v);
    }
    Frame f{m.closure_, {}};
    if (n.uses_varargs) {
      List rest;
      for (size_t i = n.params.size(); i < args.positional.size(); ++i) rest.push_back(args.positional[i]);
      f.vars.emplace_back("varargs", Value::Tuple(std::move(rest)));
    }
    if (n.uses_kwargs) f.vars.emplace_back("kwargs", Value(std::move(extra_keywords)));
    if (call_body != nullptr) f.vars.emplace_back("caller", *call_body);
    Run run;
    run.top = &f;
    run.vars = m.vars_;
    Scope inner{&run, &f, m.tmpl_, {}, 0, false};
    for (size_t i = 0; i < n.params.size(); ++i) {
      const Param& p = n.params[i];
      // Fills each parameter from its position or its keyword. A default is evaluated in the
      // macro's scope after the earlier parameters are bound, so it can refer to them; with
      // neither, the parameter holds an undefined value naming it.
      if (const Value* v = args.Get(i, p.name)) {
        f.vars.emplace_back(p.name, *v);
      } else if (p.fallback) {
        auto d = Eval(*p.fallback, inner);
        if (!d) return d;
        f.vars.emplace_back(p.name, std::move(*d));
      } else {
        f.vars.emplace_back(p.name,
                            Value::Undefined(fmt::format("parameter '{}' was not provided", p.name)));
      }
    }
    auto text = Capture(n.body, inner);
    if (!text) return std::unexpected(text.error());
    // The captured output is returned as markup, so under autoescape printing the call does not
    // escape it again.
    return Markup(std::move(*text));
  }

  Result<Value> BuiltinMethod(const Value& obj, std::string_view name, const Args& args) {
    if (obj.IsMap()) {
      const Map& m = obj.AsMap();
      // items, keys and values follow the map's own order; each pair from items is a two-element
      // list.
      if (name == "items" || name == "keys" || name == "values") {
        List out;
        out.reserve(m.size());
        for (const auto& [k, v] : m.items()) {
          if (name == "items") out.push_back(Value(List{Value(k), v}));
          else if (name == "keys") out.emplace_back(k);
          else out.push_back(v);
        }
        return Value(std::move(out));
      }
      if (name == "get") {
        auto key = args.String(0, "key", "get");
        if (!key) return std::unexpected(key.error());
        if (const Value* v = m.Find(*key)) return *v;
        const Value* d = args.Get(1, "default");
        // When the key is missing and no default is given, get returns a default-constructed
        // Value.
        return d ? *d : Value();
      }
    }
    if (obj.IsString()) {
      const std::string& str = obj.AsString();
      // String results keep the input's safe flag.
      auto keep = [&](std::string r) { return obj.IsSafe() ? Value::Safe(std::move(r)) : Value(std::move(r)); };
      if (name == "upper" || name == "lower") {
        return keep(CaseMap(str, name == "upper" ? CaseMode::kUpper : CaseMode::kLower));
      }
      if (name == "strip" || name == "lstrip" || name == "rstrip") {
        // The strip set is matched byte by byte, so multi-byte characters in `chars` remove their
        // bytes one by one.
        std::string chars = " \t\n\r\f\v";
        if (const Value* c = args.Get(0, "chars"); c && !c->IsNone()) chars = c->ToString();
        size_t b = 0, en = str.size();
        if (name != "rstrip") {
          while (b < en && chars.find(str[b]) != std::string::npos) ++b;
        }
        if (name != "lstrip") {
          while (en > b && chars.find(str[en - 1]) != std::string::npos) --en;
        }
        return keep(str.substr(b, en - b));
      }
      if (name == "startswith" || name == "endswith") {
        auto p = args.String(0, "prefix", name);
        if (!p) return std::unexpected(p.error());
        bool r = name == "startswith" ? str.starts_with(*p) : str.ends_with(*p);
        return Value(r);
      }
      if (name == "replace") {
        auto a = args.String(0, "old", name);
        auto b = args.String(1, "new", name);
        if (!a) return std::unexpected(a.error());
        if (!b) return std::unexpected(b.error());
        std::string r;
        // An empty `old` returns the string unchanged.
        if (a->empty()) return keep(str);
        size_t pos = 0;
        while (true) {
          size_t f = str.find(*a, pos);
          if (f == std::string::npos) break;
          r.append(str, pos, f - pos);
          r += *b;
          pos = f + a->size();
        }
        r.append(str, pos);
        return keep(std::move(r));
      }
      if (name == "split") {
        List out;
        const Value* sep = args.Get(0, "sep");
        // With no separator, runs of whitespace split and no empty pieces come out: "a  b " gives
        // ["a", "b"]. With a separator every occurrence splits: "a,,b" on "," gives ["a", "",
        // "b"], and an empty input gives [""].
        if (sep == nullptr || sep->IsNone()) {
          size_t i = 0;
          while (i < str.size()) {
            while (i < str.size() && std::isspace(static_cast<unsigned char>(str[i]))) ++i;
            size_t j = i;
            while (j < str.size() && !std::isspace(static_cast<unsigned char>(str[j]))) ++j;
            if (j > i) out.emplace_back(str.substr(i, j - i));
            i = j;
          }
        } else {
          std::string sp = sep->ToString();
          if (sp.empty()) return Fail("empty separator");
          size_t pos = 0;
          while (true) {
            size_t f = str.find(sp, pos);
            if (f == std::string::npos) break;
            out.emplace_back(str.substr(pos, f - pos));
            pos = f + sp.size();
          }
          out.emplace_back(str.substr(pos));
        }
        return Value(std::move(out));
      }
      if (name == "format") {
        // Only positional {} fields are supported.
        std::string r;
        size_t next = 0;
        for (size_t i = 0; i < str.size(); ++i) {
          // A doubled brace writes one literal brace. An empty field takes the next argument in
          // turn; a numbered field picks that argument and leaves the counter alone, so "{} {0}"
          // prints the first argument twice.
          if (str[i] == '{' && i + 1 < str.size() && str[i + 1] == '{') { r += '{'; ++i; continue; }
          if (str[i] == '}' && i + 1 < str.size() && str[i + 1] == '}') { r += '}'; ++i; continue; }
          if (str[i] == '{') {
            size_t close = str.find('}', i);
            if (close == std::string::npos) return Fail("Single '{{' encountered in format string");
            std::string field = str.substr(i + 1, close - i - 1);
            size_t idx = field.empty() ? next++ : static_cast<size_t>(std::atoi(field.c_str()));
            if (idx >= args.positional.size()) return Fail("Replacement index {} out of range", idx);
            const Value& a = args.positional[idx];
            // A safe format string escapes its unsafe arguments, and the result stays safe.
            if (obj.IsSafe() && !a.IsSafe()) AppendEscaped(r, a.ToString());
            else a.AppendTo(r);
            i = close;
            continue;
          }
          r += str[i];
        }
        return keep(std::move(r));
      }
    }
    return Fail("'{}' has no method '{}'", KindName(obj), name);
  }

  Result<Value> EvalFilter(const Expr& e, Scope& s) {
    Value tmp;
    auto in = EvalRef(*e.a, s, tmp);
    if (!in) return std::unexpected(in.error());
    // Most filters reject an undefined input; only those whose builtin says accepts_undefined (for
    // example, ones that supply a default) receive it.
    if ((*in)->IsUndefined() && !e.builtin->accepts_undefined) {
      return Located(s, e.line, (*in)->UndefinedWhy());
    }
    ArgsLease args(*this);
    // A computed input is moved in; a stored one is shared (copying a value
    // never copies long text).
    args->positional.push_back(*in == &tmp ? std::move(tmp) : **in);
    if (auto a = EvalArgs(e, s, false, *args); !a) return std::unexpected(a.error());
    auto r = e.builtin->fn(*args);
    if (!r) return Locate(s, e.line, r.error());
    return r;
  }

  Result<Value> EvalTest(const Expr& e, Scope& s) {
    Value tmp;
    auto in = EvalRef(*e.a, s, tmp);
    if (!in) return std::unexpected(in.error());
    if ((*in)->IsUndefined() && !e.builtin->accepts_undefined) {
      return Located(s, e.line, (*in)->UndefinedWhy());
    }
    ArgsLease args(*this);
    args->positional.push_back(**in);
    if (auto a = EvalArgs(e, s, false, *args); !a) return std::unexpected(a.error());
    auto r = e.builtin->fn(*args);
    if (!r) return Locate(s, e.line, r.error());
    // The builtin's result is reduced to truthiness and flipped for a negated test ("is not").
    return Value(r->Truthy() != e.negated);
  }

  Result<Value> EvalSuper(const Expr& e, Scope& s) {
    if (s.block.empty()) return Located(s, e.line, "super() is only available inside a block");
    auto it = s.run->blocks.find(s.block);
    // level + 1 must name a definition further up the chain; a block defined only once has no
    // parent version.
    if (it == s.run->blocks.end() || s.level + 1 >= it->second.size()) {
      return Located(s, e.line, fmt::format("there is no parent block called '{}'", s.block));
    }
    std::string buf;
    std::string* saved = out_;
    out_ = &buf;
    // The parent's definition renders at level + 1, so a super() call inside it moves one step
    // further up. Its frame starts at the template's top frame, not the caller's.
    auto r = RenderBlock(it->second[s.level + 1], s.run->top, s, s.block, s.level + 1, e.line);
    out_ = saved;
    if (!r) return std::unexpected(r.error());
    return Markup(std::move(buf));
  }

  Result<Value> EvalCompare(const Expr& e, Scope& s) {
    auto left = Eval(*e.a, s);
    if (!left) return left;
    // A chain such as a < b < c compares each pair in turn, carrying the right operand over as the
    // next left one. It stops at the first false link without evaluating the rest.
    for (size_t i = 0; i < e.ops.size(); ++i) {
      auto right = Eval(*e.items[i], s);
      if (!right) return right;
      if (left->IsUndefined()) return Located(s, e.line, left->UndefinedWhy());
      if (right->IsUndefined()) return Located(s, e.line, right->UndefinedWhy());
      bool ok;
      switch (e.ops[i]) {
        case Op::kEq: ok = *left == *right; break;
        case Op::kNe: ok = !(*left == *right); break;
        case Op::kIn:
        case Op::kNotIn: {
          // In "x in y" the container is the right operand.
          auto c = Contains(*right, *left);
          if (!c) return Locate(s, e.line, c.error());
          ok = *c == (e.ops[i] == Op::kIn);
          break;
        }
        default: {
          auto c = CompareValues(*left, *right);
          if (!c) {
            // The table is indexed by the op minus Op::kLt, so it assumes the four ordering ops
            // follow kLt in this order.
            static constexpr std::string_view kSym[] = {"<", "<=", ">", ">="};
            return Located(s, e.line,
                           fmt::format("'{}' not supported between instances of '{}' and '{}'",
                                       kSym[static_cast<int>(e.ops[i]) - static_cast<int>(Op::kLt)],
                                       left->TypeName(), right->TypeName()));
          }
          switch (e.ops[i]) {
            case Op::kLt: ok = *c < 0; break;
            case Op::kLe: ok = *c <= 0; break;
            case Op::kGt: ok = *c > 0; break;
            default: ok = *c >= 0; break;
          }
        }
      }
      if (!ok) return Value(false);
      left = std::move(right);
    }
    return Value(true);
  }

  // Both operands are evaluated and must be defined before Arith runs; errors from Arith get this
  // line's location.
  Result<Value> EvalBinary(const Expr& e, Scope& s) {
    auto a = Eval(*e.a, s);
    if (!a) return a;
    if (a->IsUndefined()) return Located(s, e.line, a->UndefinedWhy());
    auto b = Eval(*e.b, s);
    if (!b) return b;
    if (b->IsUndefined()) return Located(s, e.line, b->UndefinedWhy());
    auto r = Arith(e.op, *a, *b);
    if (!r) return Locate(s, e.line, r.error());
    return r;
  }

  Result<Value> Arith(Op op, const Value& a, const Value& b) {
    // Indexed directly by the op, so kAdd to kPow must be the first seven ops in this order.
    static constexpr std::string_view kSym[] = {"+", "-", "*", "/", "//", "%", "**"};
    auto unsupported = [&]() {
      return Fail("unsupported operand type(s) for {}: '{}' and '{}'",
                  kSym[static_cast<int>(op)], a.TypeName(), b.TypeName());
    };
    if (a.IsNumber() && b.IsNumber()) {
      // Any double makes the operation floating point; ints and bools use checked 64-bit
      // arithmetic, failing on overflow instead of wrapping.
      bool ints = !a.IsDouble() && !b.IsDouble();
      std::int64_t x = ints ? a.AsInt() : 0, y = ints ? b.AsInt() : 0, r = 0;
      double fx = a.AsDouble(), fy = b.AsDouble();
      switch (op) {
        case Op::kAdd:
          if (!ints) return Value(fx + fy);
          if (__builtin_add_overflow(x, y, &r)) return Fail("integer overflow");
          return Value(r);
        case Op::kSub:
          if (!ints) return Value(fx - fy);
          if (__builtin_sub_overflow(x, y, &r)) return Fail("integer overflow");
          return Value(r);
        case Op::kMul:
          if (!ints) return Value(fx * fy);
          if (__builtin_mul_overflow(x, y, &r)) return Fail("integer overflow");
          return Value(r);
        // True division always gives a double: 7 / 2 is 3.5.
        case Op::kDiv:
          if (fy == 0) return Fail("division by zero");
          return Value(fx / fy);
        case Op::kFloorDiv:
        case Op::kMod:
          if (ints) {
            if (y == 0) return Fail("integer division or modulo by zero");
            if (x == INT64_MIN && y == -1) {
              if (op == Op::kMod) return Value(0);
              return Fail("integer overflow");
            }
            // C++ division truncates toward zero; the correction rounds toward negative infinity.
            // For -7 // 2, q = -3 and m = -1, then q = -4 and m = 1, so the remainder takes the
            // divisor's sign.
            std::int64_t q = x / y, m = x % y;
            if (m != 0 && ((m < 0) != (y < 0))) {
              --q;
              m += y;
            }
            return Value(op == Op::kFloorDiv ? q : m);
          } else {
            if (fy == 0) return Fail("float division by zero");
            double m = std::fmod(fx, fy);
            if (m != 0 && ((m < 0) != (fy < 0))) m += fy;
            if (op == Op::kMod) return Value(m);
            return Value(std::floor(fx / fy));
          }
        case Op::kPow:
          // Exponentiation by squaring with overflow checks. For 3 ** 5: acc becomes 3 and base 9,
          // then base 81, then acc 243. A negative integer exponent falls through to std::pow, so
          // 2 ** -1 is 0.5.
          if (ints && y >= 0) {
            std::int64_t base = x, acc = 1, ex = y;
            while (ex > 0) {
              if (ex & 1) {
                if (__builtin_mul_overflow(acc, base, &acc)) return Fail("integer overflow");
              }
              ex >>= 1;
              if (ex > 0 && __builtin_mul_overflow(base, base, &base)) return Fail("integer overflow");
            }
            return Value(acc);
          }
          if (fx == 0 && fy < 0) return Fail("0.0 cannot be raised to a negative power");
          return Value(std::pow(fx, fy));
        default: break;
      }
      return unsupported();
    }
    if (op == Op::kAdd && a.IsString() && b.IsString()) {
      // If either side is safe, the unsafe side is escaped and the result is safe.
      if (a.IsSafe() || b.IsSafe()) {
        std::string r = a.IsSafe() ? a.AsString() : Escape(a.AsString());
        if (b.IsSafe()) r += b.AsString();
        else AppendEscaped(r, b.AsString());
        return Value::Safe(std::move(r));
      }
      return Value(a.AsString() + b.AsString());
    }
    if (op == Op::kAdd && a.IsList() && b.IsList()) {
      List r = a.AsList();
      r.insert(r.end(), b.AsList().begin(), b.AsList().end());
      return Value(std::move(r));
    }
    if (op == Op::kMul && ((a.IsString() || a.IsList()) && (b.IsInt() || b.IsBool()))) {
      // A negative count gives an empty result. The size check keeps length times count at or
      // below kMaxRepeat: "ab" times ten million fails, since the cap allows 8388608 copies of a
      // two-byte string.
      std::int64_t n = std::max<std::int64_t>(0, b.AsInt());
      size_t unit = a.IsString() ? a.AsString().size() : a.AsList().size();
      if (unit != 0 && n > kMaxRepeat / static_cast<std::int64_t>(unit)) {
        return Fail("repetition result too large");
      }
      if (a.IsString()) {
        std::string r;
        r.reserve(unit * static_cast<size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) r += a.AsString();
        return a.IsSafe() ? Value::Safe(std::move(r)) : Value(std::move(r));
      }
      List r;
      for (std::int64_t i = 0; i < n; ++i) r.insert(r.end(), a.AsList().begin(), a.AsList().end());
      return Value(std::move(r));
    }
    if (op == Op::kMul && (b.IsString() || b.IsList()) && (a.IsInt() || a.IsBool())) {
      // int * sequence swaps its operands and reuses the sequence * int case above.
      return Arith(op, b, a);
    }
    if (op == Op::kMod && a.IsString()) {
      std::vector<Value> fargs;
      // A list on the right supplies all the arguments; any other value is the only one.
      if (b.IsList()) fargs = b.AsList();
      else fargs.push_back(b);
      auto r = PercentFormat(a.AsString(), fargs, a.IsSafe());
      if (!r) return std::unexpected(r.error());
      return a.IsSafe() ? Value::Safe(std::move(*r)) : Value(std::move(*r));
    }
    return unsupported();
  }

  const TemplateSet::Impl& set_;
  // Where output currently goes: main_ normally, a scratch buffer while capturing.
  std::string* out_;
  std::string* main_;
  Sink* sink_;
  const RenderOptions& opts_;
  bool autoescape_;
  int depth_ = 0;
  unsigned steps_ = 0;
  // Keeps every template loaded during the render alive until it ends.
  std::vector<std::shared_ptr<const Compiled>> keep_;
  std::deque<Frame> module_frames_;
  // Args objects reused by ArgsLease; args_used_ counts those on loan.
  std::vector<std::unique_ptr<Args>> args_pool_;
  size_t args_used_ = 0;
  // Results of context-free imports, keyed by template name; std::less<> allows lookups by
  // string_view too.
  std::map<std::string, Value, std::less<>> modules_;
};

// Entry point for one render: a new Renderer for each call, so no state carries over between
// renders.
Result<void> RenderCompiled(const TemplateSet::Impl& set, std::shared_ptr<const Compiled> t,
                            const Map& vars, std::string& out, Sink* sink,
                            const RenderOptions& opts) {
  Renderer r(set, out, sink, opts);
  return r.RenderTop(std::move(t), vars);
}

}  // namespace hx::tmpl::detail
