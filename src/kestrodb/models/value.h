// Value: a value of any of the types that field sets and query results hold.
//
// Field sets (`Fields`) hold integers of every width, floats, booleans, bytes,
// texts or no value at all; query-result rows (`Row`) hold what the JSON
// reply carried: nothing (null), booleans, numbers (as double), texts, lists
// and objects. An object keeps its members in document order, duplicates
// included; `Find` answers the last member of a name, as a JSON reader that
// lets later members win would.
//
// `ValueText` gives the default text form used in messages and for values
// that have no text form of their own in the point text: "<nil>", "true",
// "7", "1.5", "1e+21", "[1 2]", "map[a:1 b:x]".
//
// Thread safety: a plain value; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestrodb::models {

// Raw bytes, written into the point text exactly as they are.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

class Value {
 public:
  using List = std::vector<Value>;
  using Object = std::vector<std::pair<std::string, Value>>;
  using Variant = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, long long, uint8_t, uint16_t,
                               uint32_t, uint64_t, unsigned long long, float, double, Bytes, std::string, List, Object>;

  // No value (JSON null).
  Value() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Value>)
  Value(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit on purpose, as for std::variant
  Value(int v) : v_(int64_t{v}) {}
  Value(const char* s) : v_(std::string(s)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  const T* get() const { return std::get_if<T>(&v_); }
  template <class T>
  T* get() { return std::get_if<T>(&v_); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  const Variant& variant() const { return v_; }

  // The last member named `key` of an object; null when absent or when this
  // is not an object.
  const Value* Find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant v_;
};

// The default text form of a value, as described above.
std::string ValueText(const Value& v);

// The shortest decimal text that reads back as `f` (as a float when
// `single`), in the form the default text uses: plain digits for exponents
// from -4 to 20, else "1.5e+21". NaN and infinities read "NaN", "+Inf", "-Inf".
std::string FormatFloatG(double f, bool single);
// The same digits never with an exponent: 1e21 -> "1000000000000000000000",
// 1e-7 -> "0.0000001".
std::string FormatFloatF(double f, bool single);

}  // namespace kestrodb::models
