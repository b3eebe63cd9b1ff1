// Values seen by templates: none, booleans, 64-bit integers, doubles, strings
// (plain or marked safe for HTML), lists, maps, host objects and callables.
// Lists and maps are immutable once wrapped in a Value and shared by pointer,
// so copying a Value is cheap and a Value may be read from many threads at
// once. Host objects must be safe to read concurrently if the same object is
// handed to renders running on several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.h"

namespace hx::tmpl {

class Value;
class Object;
class Callable;
struct Args;

using List = std::vector<Value>;

// An insertion-ordered map from text keys to values (keys print in the order
// they were added, as template authors expect).
class Map {
 public:
  Map() = default;
  Map(std::initializer_list<std::pair<std::string, Value>> init);

  // Adds or replaces `key`.
  void Set(std::string key, Value value);
  const Value* Find(std::string_view key) const;
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::vector<std::pair<std::string, Value>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, Value>> items_;
  // Built once the map grows past a few keys; linear search is faster below.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
};

enum class Kind : std::uint8_t {
  kUndefined,  // a name or attribute that does not exist; most uses fail
  kNone,
  kBool,
  kInt,
  kDouble,
  kString,
  kList,
  kMap,
  kObject,
  kCallable,
};

class Value {
 public:
  using ListPtr = std::shared_ptr<const List>;
  using MapPtr = std::shared_ptr<const Map>;
  using ObjectPtr = std::shared_ptr<const Object>;
  using CallablePtr = std::shared_ptr<const Callable>;

  Value() : v_(nullptr) {}  // none
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(unsigned i) : v_(std::int64_t{i}) {}
  Value(long i) : v_(std::int64_t{i}) {}
  Value(long long i) : v_(std::int64_t{i}) {}
  Value(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(StoreString(std::move(s))) {}
  Value(std::string_view s) : v_(StoreString(std::string(s))) {}
  Value(const char* s) : v_(StoreString(std::string(s))) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
  Value(ListPtr l) : v_(std::move(l)) {}
  Value(MapPtr m) : v_(std::move(m)) {}
  Value(ObjectPtr o) : v_(std::move(o)) {}
  Value(CallablePtr c) : v_(std::move(c)) {}
  template <class T>
    requires std::is_base_of_v<Object, T>
  Value(std::shared_ptr<T> o) : v_(ObjectPtr(std::move(o))) {}
  template <class T>
    requires std::is_base_of_v<Callable, T>
  Value(std::shared_ptr<T> c) : v_(CallablePtr(std::move(c))) {}

  // Text trusted as HTML: written out without escaping.
  static Value Safe(std::string s) {
    Value v(std::move(s));
    v.safe_ = true;
    return v;
  }
  // This string value marked safe, sharing its text.
  Value MarkedSafe() const {
    Value v(*this);
    v.safe_ = true;
    return v;
  }
  // A tuple literal: a list that prints as (a, b).
  static Value Tuple(List l) {
    Value v(std::move(l));
    v.tuple_ = true;
    return v;
  }
  // A missing value; `why` is the message shown when it is used
  // ("'user' is undefined").
  static Value Undefined(std::string why) {
    Value v;
    v.v_ = UndefinedTag{std::move(why)};
    return v;
  }

  Kind kind() const {
    auto i = v_.index();
    return i == kSharedStringIndex ? Kind::kString : static_cast<Kind>(i);
  }
  bool IsUndefined() const { return kind() == Kind::kUndefined; }
  bool IsNone() const { return kind() == Kind::kNone; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsInt() const { return kind() == Kind::kInt; }
  bool IsDouble() const { return kind() == Kind::kDouble; }
  bool IsNumber() const { return IsInt() || IsDouble() || IsBool(); }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsSafe() const { return safe_ && IsString(); }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsTuple() const { return tuple_ && IsList(); }
  bool IsMap() const { return kind() == Kind::kMap; }
  bool IsObject() const { return kind() == Kind::kObject; }
  bool IsCallable() const { return kind() == Kind::kCallable; }

  bool AsBool() const { return std::get<bool>(v_); }
  std::int64_t AsInt() const { return IsBool() ? AsBool() : std::get<std::int64_t>(v_); }
  double AsDouble() const {
    return IsDouble() ? std::get<double>(v_) : static_cast<double>(AsInt());
  }
  const std::string& AsString() const {
    if (v_.index() == kSharedStringIndex) return *std::get<kSharedStringIndex>(v_);
    return std::get<std::string>(v_);
  }
  const List& AsList() const { return *std::get<ListPtr>(v_); }
  const ListPtr& AsListPtr() const { return std::get<ListPtr>(v_); }
  const Map& AsMap() const { return *std::get<MapPtr>(v_); }
  const Object& AsObject() const { return *std::get<ObjectPtr>(v_); }
  const ObjectPtr& AsObjectPtr() const { return std::get<ObjectPtr>(v_); }
  const Callable& AsCallable() const { return *std::get<CallablePtr>(v_); }
  // The message of an undefined value.
  const std::string& UndefinedWhy() const { return std::get<UndefinedTag>(v_).why; }

  // Truth as templates see it: none, false, 0, 0.0, "" and empty lists and
  // maps are false. (Undefined is false too; the engine reports it first.)
  bool Truthy() const;
  // The text form written by {{ }} (before escaping): "None", "True", "1.5",
  // "['a', 1]" and so on.
  std::string ToString() const;
  void AppendTo(std::string& out) const;
  // The quoted form used inside lists and maps ("'a'").
  std::string Repr() const;
  // The kind's name in messages ("str", "int", "list", the object's type).
  std::string TypeName() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct UndefinedTag {
    std::string why;
  };
  // Text longer than the string's inline buffer is shared rather than
  // copied: values are copied often (filter arguments, lookups, defaults)
  // and posts and titles are long.
  using SharedString = std::shared_ptr<const std::string>;
  using Storage = std::variant<UndefinedTag, std::nullptr_t, bool, std::int64_t, double,
                               std::string, ListPtr, MapPtr, ObjectPtr, CallablePtr, SharedString>;
  static constexpr size_t kSharedStringIndex = 10;
  static constexpr size_t kInlineText = 15;
  static Storage StoreString(std::string s) {
    if (s.size() <= kInlineText) return Storage(std::in_place_index<5>, std::move(s));
    return Storage(std::in_place_index<kSharedStringIndex>, std::make_shared<const std::string>(std::move(s)));
  }
  Storage v_;
  bool safe_ = false;
  bool tuple_ = false;
};

// Arguments of a call of a host function, filter, test or method. Filters and
// tests get their input as the first positional argument.
struct Args {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keyword;
  // True while rendering with HTML escaping on (so a function building markup
  // knows whether to return Value::Safe).
  bool autoescape = false;

  size_t size() const { return positional.size(); }
  // The argument at `pos` or, when given by name, `name`; nullptr if neither.
  const Value* Get(size_t pos, std::string_view name = {}) const;
  // Typed fetches that fail with a message naming `fn` and the argument.
  Result<std::int64_t> Int(size_t pos, std::string_view name, std::string_view fn) const;
  Result<std::int64_t> IntOr(size_t pos, std::string_view name, std::int64_t fallback,
                             std::string_view fn) const;
  Result<std::string> String(size_t pos, std::string_view name, std::string_view fn) const;
  // Fails unless there are at most `n` positional arguments.
  Result<void> AtMost(size_t n, std::string_view fn) const;
};

// A host function, filter or test. It may fail with a message; the engine
// adds the template name and line and stops the render.
using Function = std::function<Result<Value>(const Args&)>;

// Something a template can call: host functions and template macros.
class Callable {
 public:
  virtual ~Callable() = default;
  virtual std::string_view Name() const = 0;
};

// A host function wrapped as a value (so it can be stored in a map or passed
// to a template as data).
class HostFunction final : public Callable {
 public:
  HostFunction(std::string name, Function fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string_view Name() const override { return name_; }
  Result<Value> Call(const Args& args) const { return fn_(args); }

 private:
  std::string name_;
  Function fn_;
};

// A record of the host program exposed to templates by attribute and method
// name, without copying it into a map. All members are const and may be
// called from several renders at once.
class Object {
 public:
  virtual ~Object() = default;
  // Type name used in messages ("'User object' has no attribute 'x'").
  virtual std::string TypeName() const { return "object"; }
  // The attribute `name`, or nothing when there is no such attribute.
  virtual std::optional<Value> GetAttr(std::string_view name) const;
  // Calls the method `name`. The default treats a callable attribute as a
  // method and fails for anything else.
  virtual Result<Value> CallMethod(std::string_view name, const Args& args) const;
  // Items for `for` loops, `length`, `in`; nothing when not iterable.
  virtual std::optional<List> Items() const { return std::nullopt; }
  virtual std::string ToString() const { return "<" + TypeName() + " object>"; }
  virtual bool Truthy() const { return true; }
};

// Escapes & < > " ' for HTML.
void AppendEscaped(std::string& out, std::string_view s);
std::string Escape(std::string_view s);
// Python's text form of a double ("2.0", "0.1", "1e+16").
std::string FormatDouble(double d);

}  // namespace hx::tmpl
