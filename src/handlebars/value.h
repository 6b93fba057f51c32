// Template data values.
//
// `Value` is the JSON-like value that templates are rendered against: null,
// bool, 64-bit integer, double, text, safe text (already HTML, inserted
// without escaping), array, ordered object and function. Compound values and
// texts are immutable and shared, so copying a Value costs at most one
// reference-count increment; build arrays and objects with `Array` and
// `Object` first, then wrap them.
//
//   handlebars::Object user{{"email", "a@b.c"}, {"admin", true}};
//   handlebars::Value data = handlebars::Object{{"user", user},
//                                               {"items", handlebars::Array{1, 2}}};
//
// A function value is called whenever a template names it, with the
// arguments the template gives (see HelperOptions in template.h); this is how
// a data table carries helpers such as "yield" or "partial".
//
// Thread safety: a Value is immutable; copies may be read from any thread at
// once. `Array` and `Object` are plain containers owned by one thread until
// they are wrapped.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace handlebars {

class Value;
class Object;
class HelperOptions;

using Array = std::vector<Value>;

// A callable: a helper registered in RenderOptions, or a function stored in
// the data. Its result is inserted like a value (texts escaped unless they
// are safe texts); a block helper's result is inserted as it is. A failure
// stops the render and is returned by Template::Render.
using Helper = std::function<base::Result<Value>(const HelperOptions&)>;

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kString, kSafeString, kArray, kObject, kFunction };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(float d) : v_(static_cast<double>(d)) {}
  Value(const char* s) : Value(std::string(s ? s : "")) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(std::string s);
  Value(Array a);
  Value(Object o);
  Value(Helper f);

  // Text that is already HTML: inserted without escaping.
  static Value Safe(std::string html);
  // A function value (a lambda does not convert implicitly).
  static Value Func(Helper f) { return Value(std::move(f)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsInt() const { return kind() == Kind::kInt; }
  bool IsDouble() const { return kind() == Kind::kDouble; }
  bool IsNumber() const { return IsInt() || IsDouble(); }
  // True for texts and safe texts.
  bool IsString() const { return kind() == Kind::kString || kind() == Kind::kSafeString; }
  bool IsSafeString() const { return kind() == Kind::kSafeString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }
  bool IsFunction() const { return kind() == Kind::kFunction; }

  // Accessors answer the zero value of their type for a value of another
  // kind (AsInt of a double truncates, AsDouble of an int converts).
  bool AsBool() const;
  int64_t AsInt() const;
  double AsDouble() const;
  const std::string& AsString() const;
  const Array& AsArray() const;
  const Object& AsObject() const;
  // The function, or nullptr when this is not a function.
  const Helper* AsFunction() const;

  // Member `key` of an object, element `key` (decimal index) or "length" of
  // an array; nullptr otherwise.
  const Value* Find(std::string_view key) const;
  // Like Find, as a copy; null when absent.
  Value Get(std::string_view key) const;

  // Template truthiness: null, false, 0, NaN, "" and [] are false; every
  // other value (objects included, even empty ones) is true.
  bool Truthy() const;
  // Empty as `each` and `with` see it: null, false, "", [] and {}.
  bool IsEmpty() const;

  // The text a template inserts for this value (before escaping): numbers
  // in shortest form ("2", "1.5"), arrays joined by ",", objects as
  // "[object Object]", null as "", functions as "".
  std::string ToString() const;
  // Appends ToString() to `out`.
  void AppendTo(std::string& out) const;

  // True when both values share their storage (same compound or text
  // object), or are equal scalars.
  bool SameAs(const Value& other) const;

  // Deep equality (functions compare by identity; text and safe text with
  // the same characters are different).
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct SafeText {
    std::shared_ptr<const std::string> s;
  };
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::shared_ptr<const std::string>,
                               SafeText, std::shared_ptr<const Array>, std::shared_ptr<const Object>,
                               std::shared_ptr<const Helper>>;
  Storage v_;
};

// An ordered object under construction: members keep the order in which
// they were first set; setting an existing key replaces its value in place.
class Object {
 public:
  using Entry = std::pair<std::string, Value>;

  Object() = default;
  Object(std::initializer_list<Entry> entries);

  // Sets `key` to `value`, replacing an existing member of that key.
  void Set(std::string key, Value value);
  // Member `key`, or nullptr.
  const Value* Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // Removes `key`; returns whether it was present.
  bool Erase(std::string_view key);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

  // An optional record type name (such as "models.User"), shown only by
  // DebugString.
  const std::string& type_name() const { return type_name_; }
  void set_type_name(std::string name) { type_name_ = std::move(name); }

  friend bool operator==(const Object& a, const Object& b) { return a.entries_ == b.entries_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  void Reindex();

  std::vector<Entry> entries_;
  // Key to position, kept only once the object is large enough that a
  // linear search costs more than hashing.
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
  std::string type_name_;
};

// The value in literal notation, for debugging output: texts in double quotes
// with backslash escapes, numbers and booleans as written, null as "nil",
// arrays as "[a, b]", objects as {"key": value, ...} or, when they carry a
// type name, as TypeName{Key: value, ...}; functions as "func".
std::string DebugString(const Value& v);

}  // namespace handlebars
