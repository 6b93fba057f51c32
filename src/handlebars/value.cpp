/*
 * Implements the dynamically typed value that templates read, together with its insertion-ordered
 * object type. A value is a tagged variant: scalars sit inline, while strings, arrays, objects and
 * functions are held through shared pointers to const data. The accessors never fail on a kind
 * mismatch but return a neutral default, and rendering, truthiness and comparison switch on the
 * kind and then rely on them. Objects keep their entries in a sequence and, once large enough, a
 * hash index of positions that must stay in step with it.
 */
#include "handlebars/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "base/go_quote.h"

namespace handlebars {
namespace {

// Static fallbacks, because AsString, AsArray and AsObject return references that must stay valid
// when the kind does not match.
const std::string kEmptyString;
const Array kEmptyArray;
const Object kEmptyObject;

// Objects at least this large keep a hash index of their keys.
constexpr size_t kIndexThreshold = 16;

// Accepts plain decimal digits only, so "-1" and "1.5" fail while "007" gives 7. The 18-character
// cap keeps the sum below 10^18, which cannot overflow 64 bits. On failure out is left untouched.
bool ParseIndex(std::string_view s, size_t& out) {
  if (s.empty() || s.size() > 18) return false;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  out = v;
  return true;
}

void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    // Whole numbers print without a fraction, so 3.0 gives "3" and -0.0 gives "0". The 1e15 bound
    // also keeps the cast to int64_t in range.
    out += d < 0 ? "-Infinity" : "Infinity";
  } else if (d == std::trunc(d) && std::fabs(d) < 1e15) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(d));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", d);
  }
}


// Writes nested values recursively. Strings are quoted here, unlike in AppendTo, so [1, "a"] keeps
// its quotes. An object with a type name prints as T{k: 1}, one without as {"k": 1}.
void AppendDebug(std::string& out, const Value& v, int depth) {
  // Bounds the recursion: the outermost value is depth 0, and anything nested below level 64
  // becomes "...".
  if (depth > 64) {
    out += "...";
    return;
  }
  switch (v.kind()) {
    case Value::Kind::kNull: out += "nil"; break;
    case Value::Kind::kBool: out += v.AsBool() ? "true" : "false"; break;
    case Value::Kind::kInt:
    case Value::Kind::kDouble: v.AppendTo(out); break;
    case Value::Kind::kString:
    case Value::Kind::kSafeString: out += base::GoQuote(v.AsString()); break;
    case Value::Kind::kFunction: out += "func"; break;
    case Value::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.AsArray()) {
        if (!first) out += ", ";
        first = false;
        AppendDebug(out, e, depth + 1);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::kObject: {
      const Object& o = v.AsObject();
      bool typed = !o.type_name().empty();
      out += o.type_name();
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : o) {
        if (!first) out += ", ";
        first = false;
        if (typed) {
          out += k;
        } else {
          out += base::GoQuote(k);
        }
        out += ": ";
        AppendDebug(out, e, depth + 1);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

Value::Value(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}
Value::Value(Array a) : v_(std::make_shared<const Array>(std::move(a))) {}
Value::Value(Object o) : v_(std::make_shared<const Object>(std::move(o))) {}
Value::Value(Helper f) {
  // An empty callable leaves v_ in its default state, so this constructor never stores a Helper
  // that cannot be called.
  if (f) v_ = std::make_shared<const Helper>(std::move(f));
}

Value Value::Safe(std::string html) {
  Value v;
  // The SafeText wrapper gives the text its own variant alternative, which keeps it distinct from
  // a plain string even though AsString reads both.
  v.v_ = SafeText{std::make_shared<const std::string>(std::move(html))};
  return v;
}

bool Value::AsBool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return false;
}

// Doubles truncate toward zero, so -2.9 gives -2. Strings are not parsed and give 0.
int64_t Value::AsInt() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) {
    if (std::isnan(*d)) return 0;
    // Casting an out-of-range double is undefined, so values are clamped slightly inside the
    // int64_t limit of about 9.223e18.
    if (*d >= 9.2e18) return INT64_MAX;
    if (*d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(*d);
  }
  return 0;
}

double Value::AsDouble() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  return 0;
}

const std::string& Value::AsString() const {
  if (auto* s = std::get_if<std::shared_ptr<const std::string>>(&v_)) return **s;
  if (auto* s = std::get_if<SafeText>(&v_)) return *s->s;
  return kEmptyString;
}

const Array& Value::AsArray() const {
  if (auto* a = std::get_if<std::shared_ptr<const Array>>(&v_)) return **a;
  return kEmptyArray;
}

const Object& Value::AsObject() const {
  if (auto* o = std::get_if<std::shared_ptr<const Object>>(&v_)) return **o;
  return kEmptyObject;
}

const Helper* Value::AsFunction() const {
  if (auto* f = std::get_if<std::shared_ptr<const Helper>>(&v_)) return f->get();
  return nullptr;
}

// Returns a pointer into the shared payload, valid only while some value still holds that payload.
// Arrays take decimal keys, so "2" finds the third element.
const Value* Value::Find(std::string_view key) const {
  if (auto* o = std::get_if<std::shared_ptr<const Object>>(&v_)) return (*o)->Find(key);
  if (auto* a = std::get_if<std::shared_ptr<const Array>>(&v_)) {
    size_t i;
    if (ParseIndex(key, i) && i < (*a)->size()) return &(**a)[i];
  }
  return nullptr;
}

Value Value::Get(std::string_view key) const {
  if (const Value* v = Find(key)) return *v;
  // The length is computed rather than stored, so Find has nothing to point at and only Get can
  // supply it.
  if (IsArray() && key == "length") return Value(static_cast<int64_t>(AsArray().size()));
  return Value();
}

bool Value::Truthy() const {
  switch (kind()) {
    case Kind::kNull: return false;
    case Kind::kBool: return AsBool();
    case Kind::kInt: return AsInt() != 0;
    case Kind::kDouble: {
      double d = AsDouble();
      return d != 0 && !std::isnan(d);
    }
    case Kind::kString:
    case Kind::kSafeString: return !AsString().empty();
    case Kind::kArray: return !AsArray().empty();
    case Kind::kObject:
    case Kind::kFunction: return true;
  }
  return false;
}

// Differs from the negation of Truthy for zero: 0 is falsy yet not empty.
bool Value::IsEmpty() const {
  switch (kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: return !AsBool();
    case Kind::kInt: return false;
    case Kind::kDouble: return std::isnan(AsDouble());
    case Kind::kString:
    case Kind::kSafeString: return AsString().empty();
    case Kind::kArray: return AsArray().empty();
    case Kind::kObject:
    case Kind::kFunction: return false;
  }
  return true;
}

// Arrays join with commas and no brackets, so [1, [2, 3]] gives "1,2,3". Null and functions add
// nothing, so a null element leaves an empty slot, as in "1,,2".
void Value::AppendTo(std::string& out) const {
  switch (kind()) {
    case Kind::kNull:
    case Kind::kFunction: break;
    case Kind::kBool: out += AsBool() ? "true" : "false"; break;
    case Kind::kInt: {
      // The longest int64_t takes 20 characters with its sign. to_chars adds no terminator, hence
      // the end pointer.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, AsInt());
      out.append(buf, r.ptr);
      break;
    }
    case Kind::kDouble: AppendDouble(out, AsDouble()); break;
    case Kind::kString:
    case Kind::kSafeString: out += AsString(); break;
    case Kind::kArray: {
      bool first = true;
      for (const Value& e : AsArray()) {
        if (!first) out.push_back(',');
        first = false;
        e.AppendTo(out);
      }
      break;
    }
    case Kind::kObject: out += "[object Object]"; break;
  }
}

std::string Value::ToString() const {
  if (IsString()) return AsString();
  std::string s;
  AppendTo(s);
  return s;
}

// Compares heap-held kinds by address: two strings built separately from equal text are not the
// same, while values sharing one payload are.
bool Value::SameAs(const Value& other) const {
  if (v_.index() != other.v_.index()) return false;
  switch (kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: return AsBool() == other.AsBool();
    case Kind::kInt: return AsInt() == other.AsInt();
    case Kind::kDouble: return AsDouble() == other.AsDouble();
    case Kind::kString:
    case Kind::kSafeString: return &AsString() == &other.AsString();
    case Kind::kArray: return &AsArray() == &other.AsArray();
    case Kind::kObject: return &AsObject() == &other.AsObject();
    case Kind::kFunction: return AsFunction() == other.AsFunction();
  }
  return false;
}

bool operator==(const Value& a, const Value& b) {
  // Kinds are never converted, so the integer 1 and the double 1.0 are unequal, as are a plain and
  // a safe string with equal text.
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return a.AsBool() == b.AsBool();
    case Value::Kind::kInt: return a.AsInt() == b.AsInt();
    case Value::Kind::kDouble: return a.AsDouble() == b.AsDouble();
    case Value::Kind::kString:
    case Value::Kind::kSafeString: return a.AsString() == b.AsString();
    // The identity test skips a deep comparison for shared payloads. It also makes an array
    // containing NaN equal to one sharing its payload, although NaN is unequal to itself.
    case Value::Kind::kArray: return a.SameAs(b) || a.AsArray() == b.AsArray();
    case Value::Kind::kObject: return a.SameAs(b) || a.AsObject() == b.AsObject();
    case Value::Kind::kFunction: return a.AsFunction() == b.AsFunction();
  }
  return false;
}

Object::Object(std::initializer_list<Entry> entries) {
  // Going through Set keeps keys unique: for a:1, b:2, a:3 the result is a:3, b:2, with the first
  // position and the last value.
  for (const auto& e : entries) Set(e.first, e.second);
}

void Object::Reindex() {
  index_.clear();
  index_.reserve(entries_.size() * 2);
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

void Object::Set(std::string key, Value value) {
  // Scans only while there is no index; a non-empty index is authoritative and is used instead.
  for (size_t i = 0; i < entries_.size() && index_.empty(); ++i) {
    if (entries_[i].first == key) {
      entries_[i].second = std::move(value);
      return;
    }
  }
  if (!index_.empty()) {
    if (auto it = index_.find(key); it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    // Must run before the append: key is moved from there, and the current size is the position
    // the new entry will take.
    index_.emplace(key, entries_.size());
  }
  entries_.emplace_back(std::move(key), std::move(value));
  // The index is first built when the 16th entry arrives.
  if (index_.empty() && entries_.size() >= kIndexThreshold) Reindex();
}

// The result points into entries_, so do not hold it across Set or Erase.
const Value* Object::Find(std::string_view key) const {
  if (!index_.empty()) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Searches linearly even when an index exists, and keeps the order of the remaining entries.
bool Object::Erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      if (!index_.empty()) {
        if (entries_.size() >= kIndexThreshold) {
          // Every entry after the erased one has moved down a position, so the stored positions
          // are stale.
          Reindex();
        } else {
          // Dropping from 16 entries to 15 returns Set and Find to scanning. A leftover index
          // would still be consulted, with wrong positions.
          index_.clear();
        }
      }
      return true;
    }
  }
  return false;
}

std::string DebugString(const Value& v) {
  std::string out;
  AppendDebug(out, v, 0);
  return out;
}

}  // namespace handlebars
