// Run-time type description of the values the TOML codec reads and writes.
//
// C++ has no reflection, so every type the decoder fills or the encoder
// writes has a `Type` that tells its kind, its name for messages and the
// operations the codec needs on a value of it (reached through void*).
// `TypeOf<T>()` returns the description of T:
//
//   bool, int8_t..int64_t, uint8_t..uint64_t, float, double, std::string,
//   base::Timestamp (the time type), toml::Any (any-value), and
//   `long long` / `unsigned long long` as the platform-width integers;
//   std::vector<T> (list), std::array<T, N> (fixed-size array),
//   std::map<std::string, T> (key/value table), std::unique_ptr<T> and
//   std::shared_ptr<T> (references); records that declare themselves.
//
// A record declares its fields once, in declaration order, with the declared
// name, the `toml` tag and the `doc` tag:
//
//   struct SMTPConfig {
//     std::string Host;
//     static const toml::Type* TomlType() {
//       static const toml::Type* t = toml::RecordBuilder<SMTPConfig>("config.SMTPConfig")
//           .Field<&SMTPConfig::Host>("Host", "host")
//           .Build();
//       return t;
//     }
//   };
//
// A field is exported when its declared name begins with an upper-case
// letter. A record that provides `base::Error UnmarshalTOML(std::string_view)`
// or `base::Result<std::string> MarshalTOML() const` decodes or encodes itself.
//
// Descriptions are built once, on first use, and are immutable afterwards;
// they may be read from any thread.
#pragma once

#include <array>
#include <complex>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/timestamp.h"
#include "toml/any.h"

namespace toml {

enum class Kind : uint8_t {
  Invalid,
  Bool,
  Int,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  Complex128,
  Array,
  Func,
  Interface,
  Map,
  Ptr,
  Slice,
  String,
  Struct,
};

// The lower-case kind name used in messages ("struct", "slice", "uint8").
std::string_view KindName(Kind k);

struct Type;
using TypeFn = const Type* (*)();

struct FieldInfo {
  std::string name;  // declared name
  std::string tag;   // the `toml` tag: a name, optionally ",options"
  std::string doc;   // the `doc` tag
  bool exported = false;
  bool embedded = false;
  TypeFn type = nullptr;
  void* (*get)(void* record) = nullptr;
  const void* (*cget)(const void* record) = nullptr;
};

struct Type {
  Kind kind = Kind::Invalid;
  bool is_time = false;  // base::Timestamp (kind Struct)
  std::string name;      // fixed name; composite types derive theirs
  TypeFn elem = nullptr; // element of lists, arrays, key/value tables, references
  size_t array_len = 0;
  std::vector<FieldInfo> fields;  // records

  // Every type.
  void* (*make)() = nullptr;  // a new zero value
  void (*destroy)(void*) = nullptr;
  void (*move_assign)(void* dst, void* src) = nullptr;
  bool (*is_zero)(const void*) = nullptr;  // null: never counts as zero

  // Lists and fixed-size arrays.
  size_t (*len)(const void*) = nullptr;
  const void* (*at)(const void*, size_t) = nullptr;
  void* (*append)(void*) = nullptr;  // lists: a new zero element at the end
  void (*reserve)(void*, size_t) = nullptr;

  // Key/value tables.
  void (*map_store)(void* map, const std::string& key, void* elem) = nullptr;  // moves elem in
  void (*map_each)(const void* map, void* ctx, void (*fn)(void* ctx, const std::string& key, const void* elem)) =
      nullptr;

  // References.
  void* (*ptr_fresh)(void*) = nullptr;              // refers to a new zero value, returns it
  const void* (*ptr_get)(const void*) = nullptr;    // null when referring to nothing

  // Hooks.
  base::Error (*unmarshal_toml)(void*, std::string_view) = nullptr;
  base::Result<std::string> (*marshal_toml)(const void*) = nullptr;

  const Type* Elem() const { return elem ? elem() : nullptr; }
  // The name for messages: package-qualified for declared types ("config.Configuration"),
  // the built-in name otherwise ("string", "[]string", "*config.MetaConfig").
  std::string Name() const;
};

// A value owned through its type description.
class OwnedValue {
 public:
  explicit OwnedValue(const Type* t) : type_(t), ptr_(t->make()) {}
  ~OwnedValue() {
    if (ptr_) type_->destroy(ptr_);
  }
  OwnedValue(const OwnedValue&) = delete;
  OwnedValue& operator=(const OwnedValue&) = delete;
  void* get() const { return ptr_; }

 private:
  const Type* type_;
  void* ptr_;
};

template <class T>
struct TypeTraits;

template <class T>
const Type* TypeOf() {
  return TypeTraits<std::remove_cv_t<T>>::Get();
}

namespace detail {

template <class T, bool kComparable = std::equality_comparable<T>>
void FillCommon(Type& t) {
  t.make = []() -> void* { return new T(); };
  t.destroy = [](void* p) { delete static_cast<T*>(p); };
  t.move_assign = [](void* d, void* s) { *static_cast<T*>(d) = std::move(*static_cast<T*>(s)); };
  if constexpr (kComparable) {
    t.is_zero = [](const void* p) { return *static_cast<const T*>(p) == T(); };
  }
}

template <class T>
const Type* Scalar(Kind k, const char* name, bool is_time = false) {
  static const Type* t = [&] {
    auto* ty = new Type();
    ty->kind = k;
    ty->name = name;
    ty->is_time = is_time;
    FillCommon<T>(*ty);
    return ty;
  }();
  return t;
}

template <class T>
concept Record = requires {
  { T::TomlType() } -> std::same_as<const Type*>;
};

template <class T>
concept HasUnmarshalHook = requires(T& v, std::string_view s) {
  { v.UnmarshalTOML(s) } -> std::same_as<base::Error>;
};

template <class T>
concept HasMarshalHook = requires(const T& v) {
  { v.MarshalTOML() } -> std::same_as<base::Result<std::string>>;
};

template <class M>
struct MemberTraits;
template <class C, class F>
struct MemberTraits<F C::*> {
  using Class = C;
  using Field = F;
};

}  // namespace detail

#define KQ_TOML_SCALAR(T, KIND, NAME)                                                \
  template <>                                                                        \
  struct TypeTraits<T> {                                                             \
    static const Type* Get() { return detail::Scalar<T>(Kind::KIND, NAME); }        \
  };
KQ_TOML_SCALAR(bool, Bool, "bool")
KQ_TOML_SCALAR(int8_t, Int8, "int8")
KQ_TOML_SCALAR(int16_t, Int16, "int16")
KQ_TOML_SCALAR(int32_t, Int32, "int32")
KQ_TOML_SCALAR(int64_t, Int64, "int64")
KQ_TOML_SCALAR(long long, Int, "int")
KQ_TOML_SCALAR(uint8_t, Uint8, "uint8")
KQ_TOML_SCALAR(uint16_t, Uint16, "uint16")
KQ_TOML_SCALAR(uint32_t, Uint32, "uint32")
KQ_TOML_SCALAR(uint64_t, Uint64, "uint64")
KQ_TOML_SCALAR(unsigned long long, Uint, "uint")
KQ_TOML_SCALAR(float, Float32, "float32")
KQ_TOML_SCALAR(double, Float64, "float64")
KQ_TOML_SCALAR(std::string, String, "string")
KQ_TOML_SCALAR(std::complex<double>, Complex128, "complex128")
KQ_TOML_SCALAR(Any, Interface, "interface {}")
#undef KQ_TOML_SCALAR

template <>
struct TypeTraits<base::Timestamp> {
  static const Type* Get() { return detail::Scalar<base::Timestamp>(Kind::Struct, "time.Time", true); }
};

template <class F>
struct TypeTraits<std::function<F>> {
  static const Type* Get() {
    static const Type* t = [] {
      auto* ty = new Type();
      ty->kind = Kind::Func;
      ty->name = "func()";
      ty->make = []() -> void* { return new std::function<F>(); };
      ty->destroy = [](void* p) { delete static_cast<std::function<F>*>(p); };
      ty->move_assign = [](void* d, void* s) {
        *static_cast<std::function<F>*>(d) = std::move(*static_cast<std::function<F>*>(s));
      };
      return ty;
    }();
    return t;
  }
};

template <class T>
struct TypeTraits<std::vector<T>> {
  using V = std::vector<T>;
  static const Type* Get() {
    static const Type* t = [] {
      auto* ty = new Type();
      ty->kind = Kind::Slice;
      ty->elem = &TypeOf<T>;
      detail::FillCommon<V, false>(*ty);
      ty->is_zero = [](const void* p) { return static_cast<const V*>(p)->empty(); };
      ty->len = [](const void* p) { return static_cast<const V*>(p)->size(); };
      ty->at = [](const void* p, size_t i) -> const void* { return &(*static_cast<const V*>(p))[i]; };
      ty->append = [](void* p) -> void* { return &static_cast<V*>(p)->emplace_back(); };
      ty->reserve = [](void* p, size_t n) { static_cast<V*>(p)->reserve(n); };
      return ty;
    }();
    return t;
  }
};

template <class T, size_t N>
struct TypeTraits<std::array<T, N>> {
  using V = std::array<T, N>;
  static const Type* Get() {
    static const Type* t = [] {
      auto* ty = new Type();
      ty->kind = Kind::Array;
      ty->elem = &TypeOf<T>;
      ty->array_len = N;
      detail::FillCommon<V, false>(*ty);
      ty->len = [](const void*) { return N; };
      ty->at = [](const void* p, size_t i) -> const void* { return &(*static_cast<const V*>(p))[i]; };
      return ty;
    }();
    return t;
  }
};

template <class T>
struct TypeTraits<std::map<std::string, T>> {
  using V = std::map<std::string, T>;
  static const Type* Get() {
    static const Type* t = [] {
      auto* ty = new Type();
      ty->kind = Kind::Map;
      ty->elem = &TypeOf<T>;
      detail::FillCommon<V, false>(*ty);
      ty->is_zero = [](const void* p) { return static_cast<const V*>(p)->empty(); };
      ty->map_store = [](void* m, const std::string& k, void* e) {
        (*static_cast<V*>(m))[k] = std::move(*static_cast<T*>(e));
      };
      ty->map_each = [](const void* m, void* ctx, void (*fn)(void*, const std::string&, const void*)) {
        for (const auto& [k, v] : *static_cast<const V*>(m)) fn(ctx, k, &v);
      };
      return ty;
    }();
    return t;
  }
};

template <class P, class T>
const Type* PointerType() {
  static const Type* t = [] {
    auto* ty = new Type();
    ty->kind = Kind::Ptr;
    ty->elem = &TypeOf<T>;
    detail::FillCommon<P, false>(*ty);
    ty->is_zero = [](const void* p) { return *static_cast<const P*>(p) == nullptr; };
    ty->ptr_fresh = [](void* p) -> void* {
      auto& ref = *static_cast<P*>(p);
      ref = P(new T());
      return ref.get();
    };
    ty->ptr_get = [](const void* p) -> const void* { return static_cast<const P*>(p)->get(); };
    return ty;
  }();
  return t;
}

template <class T>
struct TypeTraits<std::unique_ptr<T>> {
  static const Type* Get() { return PointerType<std::unique_ptr<T>, T>(); }
};
template <class T>
struct TypeTraits<std::shared_ptr<T>> {
  static const Type* Get() { return PointerType<std::shared_ptr<T>, T>(); }
};

template <detail::Record T>
struct TypeTraits<T> {
  static const Type* Get() { return T::TomlType(); }
};

// Declares a record's fields; see the file comment.
template <class T>
class RecordBuilder {
 public:
  explicit RecordBuilder(std::string name) : type_(new Type()) {
    type_->kind = Kind::Struct;
    type_->name = std::move(name);
    detail::FillCommon<T>(*type_);
    if constexpr (detail::HasUnmarshalHook<T>) {
      type_->unmarshal_toml = [](void* p, std::string_view s) { return static_cast<T*>(p)->UnmarshalTOML(s); };
    }
    if constexpr (detail::HasMarshalHook<T>) {
      type_->marshal_toml = [](const void* p) { return static_cast<const T*>(p)->MarshalTOML(); };
    }
  }

  // A field: its member, declared name, `toml` tag and `doc` tag.
  template <auto M>
  RecordBuilder& Field(std::string declared, std::string tag = "", std::string doc = "") {
    Add<M>(std::move(declared), std::move(tag), std::move(doc), false);
    return *this;
  }

  // An embedded record: its fields are found by name as if they were this
  // record's own.
  template <auto M>
  RecordBuilder& Embed(std::string declared, std::string tag = "") {
    Add<M>(std::move(declared), std::move(tag), "", true);
    return *this;
  }

  const Type* Build() { return type_; }

 private:
  template <auto M>
  void Add(std::string declared, std::string tag, std::string doc, bool embedded) {
    using MT = detail::MemberTraits<decltype(M)>;
    static_assert(std::is_same_v<typename MT::Class, T>, "member of another record");
    using F = typename MT::Field;
    FieldInfo f;
    f.exported = !declared.empty() && declared[0] >= 'A' && declared[0] <= 'Z';
    f.name = std::move(declared);
    f.tag = std::move(tag);
    f.doc = std::move(doc);
    f.embedded = embedded;
    f.type = &TypeOf<F>;
    f.get = [](void* r) -> void* { return &(static_cast<T*>(r)->*M); };
    f.cget = [](const void* r) -> const void* { return &(static_cast<const T*>(r)->*M); };
    type_->fields.push_back(std::move(f));
  }

  Type* type_;
};

// The description of a declared type that reads and writes its own TOML text
// (it provides both `UnmarshalTOML` and `MarshalTOML`), such as a duration
// written as "1m30s". `kind` is the kind it stands for in messages and in the
// encoder's ordering (plain keys before sections); the codec never reads or
// writes such a value other than through its hooks. Call once per type, for
// instance from the type's own `static const toml::Type* TomlType()`.
template <class T>
const Type* NewHookType(std::string name, Kind kind) {
  static_assert(detail::HasUnmarshalHook<T> && detail::HasMarshalHook<T>, "the type must provide both hooks");
  auto* ty = new Type();
  ty->kind = kind;
  ty->name = std::move(name);
  detail::FillCommon<T>(*ty);
  ty->unmarshal_toml = [](void* p, std::string_view s) { return static_cast<T*>(p)->UnmarshalTOML(s); };
  ty->marshal_toml = [](const void* p) { return static_cast<const T*>(p)->MarshalTOML(); };
  return ty;
}

// The name and the options of a `toml` tag: the text before the first comma
// and the text after it, both with surrounding blanks removed.
struct Tag {
  std::string name;
  std::string options;
};
Tag ExtractTag(std::string_view tag);

}  // namespace toml
