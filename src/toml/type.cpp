/*
 * Holds the parts of the type descriptions that need no templates. It names kinds and types for
 * messages, splits field tags into name and options, and renders an Any value as text. Name and
 * AnyText both recurse, through element types and nested lists.
 */
#include "toml/type.h"

#include <fmt/format.h>

#include "toml/ast/value.h"

namespace toml {

// The switch has no default, so a compiler can warn when a new kind lacks a name; the final return
// covers values outside the enumeration.
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Invalid: return "invalid";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::Complex128: return "complex128";
    case Kind::Array: return "array";
    case Kind::Func: return "func";
    case Kind::Interface: return "interface";
    case Kind::Map: return "map";
    case Kind::Ptr: return "ptr";
    case Kind::Slice: return "slice";
    case Kind::String: return "string";
    case Kind::Struct: return "struct";
  }
  return "invalid";
}

// A fixed name wins; otherwise the name is built from the element's, so a list of lists of strings
// gives "[][]string". The four composite kinds need elem to be set, since Elem() returns null
// without it.
std::string Type::Name() const {
  if (!name.empty()) return name;
  switch (kind) {
    case Kind::Slice: return "[]" + Elem()->Name();
    case Kind::Array: return fmt::format("[{}]{}", array_len, Elem()->Name());
    case Kind::Map: return "map[string]" + Elem()->Name();
    case Kind::Ptr: return "*" + Elem()->Name();
    default: return std::string(KindName(kind));
  }
}

namespace {
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}
}  // namespace

// Only the first comma splits: " host , a,b" gives the name "host" and the options "a,b". Without
// a comma the options are empty.
Tag ExtractTag(std::string_view tag) {
  size_t comma = tag.find(',');
  if (comma == std::string_view::npos) return Tag{std::string(Trim(tag)), ""};
  return Tag{std::string(Trim(tag.substr(0, comma))), std::string(Trim(tag.substr(comma + 1)))};
}

std::string AnyText(const Any& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, base::Timestamp>) {
          base::CivilTime c = v.Local();
          std::string s = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                      c.minute, c.second);
          // The check for zero also keeps the trimming loop from emptying the string: 500000000
          // becomes ".5", but nine zeros would all be removed.
          if (c.nanosecond != 0) {
            std::string frac = fmt::format("{:09d}", c.nanosecond);
            while (frac.back() == '0') frac.pop_back();
            s += "." + frac;
          }
          int32_t off = v.offset_seconds;
          char sign = off < 0 ? '-' : '+';
          // The sign is taken off before dividing, so both parts come out positive: -19800 seconds
          // gives 5 and 30, printed as -0530.
          if (off < 0) off = -off;
          s += fmt::format(" {}{:02d}{:02d}", sign, off / 3600, off / 60 % 60);
          // A zero offset reads "+0000 UTC"; other offsets have no zone name.
          if (v.offset_seconds == 0) s += " UTC";
          return s;
        } else if constexpr (std::is_same_v<V, std::vector<Any>>) {
          std::string s = "[";
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) s += " ";
            s += AnyText(v[i]);
          }
          return s + "]";
        } else if constexpr (std::is_same_v<V, int8_t> || std::is_same_v<V, uint8_t>) {
          return fmt::format("{}", static_cast<int>(v));
        } else {
          return fmt::format("{}", v);
        }
      },
      a.value);
}

}  // namespace toml
