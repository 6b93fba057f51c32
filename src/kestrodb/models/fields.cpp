#include "kestrodb/models/fields.h"

#include <fmt/format.h>

#include <cstdint>

#include "kestrodb/models/escape.h"
#include "kestrodb/pkg/escape/escape.h"

namespace kestrodb::models {
namespace {

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  out += EscapeStringField(text);
  out += '"';
}

void AppendValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // No value: the entry reads "name=".
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          out += FormatFloatF(x, std::is_same_v<T, float>);
        } else if constexpr (std::is_same_v<T, unsigned long long>) {
          // A machine-word unsigned integer: an integer field while it fits
          // the signed 64-bit range. Above it the value is written as an
          // unsigned integer field ("u"), never wrapped to a negative number
          // or given an "i" that no reader can take.
          out += fmt::format("{}{}", x, x > static_cast<unsigned long long>(INT64_MAX) ? 'u' : 'i');
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          AppendQuoted(out, fmt::format("{}", x));
        } else if constexpr (std::is_integral_v<T>) {
          out += fmt::format("{}i", static_cast<int64_t>(x));
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out += x.data;
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendQuoted(out, x);
        } else {
          AppendQuoted(out, ValueText(v));
        }
      },
      v.variant());
}

}  // namespace

std::string Fields::MarshalBinary() const {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : *this) {
    if (!first) out += ',';
    first = false;
    out += kestrodb::pkg::escape::String(name);
    out += '=';
    AppendValue(out, value);
  }
  return out;
}

}  // namespace kestrodb::models
