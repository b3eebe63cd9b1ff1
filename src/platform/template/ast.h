// The compiled form of a template: a tree of statements and expressions built
// once by the parser and never changed afterwards, so any number of renders
// may walk it at the same time. Internal to the template engine.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/template/value.h"

namespace hx::tmpl::detail {

struct Registry;

// A filter, test or function of the registry, with whether it accepts
// undefined input (default, defined...) instead of failing on it.
struct Builtin {
  Function fn;
  bool accepts_undefined = false;
};

enum class ExprKind : std::uint8_t {
  kLiteral,   // literal
  kName,      // name
  kList,      // items
  kTuple,     // items (a tuple is a list to us)
  kDict,      // items: key, value, key, value...
  kAttr,      // a.name
  kItem,      // a[b]
  kSlice,     // a[items0:items1:items2] (null items left out)
  kCall,      // a(items, kwargs)
  kFilter,    // a|name(items, kwargs)
  kTest,      // a is [not] name(items)
  kNeg,       // -a
  kPos,       // +a
  kNot,       // not a
  kBinary,    // a op b
  kCompare,   // a ops[0] items[0] ops[1] items[1]...
  kAnd,       // a and b
  kOr,        // a or b
  kCond,      // b if a else c
  kConcat,    // items joined with ~
  kSuper,     // super()
};

enum class Op : std::uint8_t {
  kAdd, kSub, kMul, kDiv, kFloorDiv, kMod, kPow,
  kEq, kNe, kLt, kLe, kGt, kGe, kIn, kNotIn,
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  ExprKind kind;
  int line = 0;
  Op op = Op::kAdd;
  bool negated = false;  // `is not`
  Value literal;
  std::string name;
  ExprPtr a, b, c;
  std::vector<ExprPtr> items;
  std::vector<std::pair<std::string, ExprPtr>> kwargs;
  std::vector<Op> ops;
  const Builtin* builtin = nullptr;  // resolved filter or test
};

enum class NodeKind : std::uint8_t {
  kText,       // text
  kOutput,     // {{ expr }}
  kIf,         // branches, else_body
  kFor,        // targets in expr [if cond], body, else_body
  kSet,        // targets = expr
  kSetBlock,   // targets[0] = rendered body
  kInclude,    // expr, ignore_missing, with_context
  kExtends,    // expr
  kBlock,      // name, body, scoped
  kMacro,      // name, params, body
  kImport,     // expr as name, with_context
  kFromImport, // expr, imports, with_context
  kWith,       // targets[i] = values[i], body
  kFilterBlock,  // expr (filters over the unnamed input), body
  kCallBlock,  // expr (a macro call); params and body make the macro `caller`
};

struct Node;
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

struct Param {
  std::string name;
  ExprPtr fallback;  // may be null
};

struct Node {
  NodeKind kind;
  int line = 0;
  std::string text;
  std::string name;
  ExprPtr expr;
  ExprPtr cond;
  Body body;
  Body else_body;
  std::vector<std::pair<ExprPtr, Body>> branches;
  std::vector<std::string> targets;
  std::vector<ExprPtr> values;
  std::vector<Param> params;
  std::vector<std::pair<std::string, std::string>> imports;  // name, alias
  bool ignore_missing = false;
  bool with_context = false;
  bool scoped = false;
  // Macros: whether the body names varargs, kwargs or caller (so surplus
  // arguments are collected instead of refused).
  bool uses_varargs = false;
  bool uses_kwargs = false;
  bool uses_caller = false;
};

// A parsed template. Immutable after Parse.
struct Compiled {
  std::string name;
  Body body;
  std::map<std::string, const Node*, std::less<>> blocks;  // every block, at any depth
  bool has_extends = false;
};

// The filters, tests and global functions and values known to a template
// set. Filled before the first template is parsed, read-only afterwards.
struct Registry {
  std::map<std::string, Builtin, std::less<>> filters;
  std::map<std::string, Builtin, std::less<>> tests;
  Map globals;
};

// Parses `source` (the text of the template `name`). Errors carry the
// template name and line.
Result<std::shared_ptr<const Compiled>> Parse(std::string name, std::string_view source,
                                              const Registry& registry);

void RegisterBuiltins(Registry& r);

}  // namespace hx::tmpl::detail
