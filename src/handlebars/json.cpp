/*
 * Converts JSON values into template values by walking them recursively. Both FromJson overloads
 * share one template, so members come out in the order the given JSON type iterates them.
 * ParseJson scans the raw text for its nesting depth first, then parses it as ordered_json and
 * converts the result.
 */
#include "handlebars/json.h"

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace handlebars {
namespace {

template <class J>
Value Convert(const J& j, int depth) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = j.template get<uint64_t>();
      // nlohmann's parser stores non-negative integers as unsigned, so a plain 5 comes through
      // here too. 9223372036854775807 stays an integer; 9223372036854775808 becomes a double.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(static_cast<double>(u));
      return Value(static_cast<int64_t>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.template get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::binary:
      return Value();
    case nlohmann::json::value_t::array: {
      Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(Convert(e, depth + 1));
      return Value(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      Object o;
      for (auto it = j.begin(); it != j.end(); ++it) o.Set(it.key(), Convert(it.value(), depth + 1));
      return Value(std::move(o));
    }
  }
  return Value();
}

}  // namespace

Value FromJson(const nlohmann::json& j) { return Convert(j, 0); }
Value FromJson(const nlohmann::ordered_json& j) { return Convert(j, 0); }

base::Result<Value> ParseJson(std::string_view text) {
  // nlohmann's parser recurses per nesting level; refuse absurd depths
  // before handing it the text.
  int depth = 0, max_depth = 0;
  // Brackets inside strings must not count. After a backslash one character is skipped, so the
  // quote in "a\"[" does not end the string and the bracket stays ignored.
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '[' || c == '{') max_depth = std::max(max_depth, ++depth);
    if (c == ']' || c == '}') --depth;
  }
  // "[[1]]" has depth 2; 512 levels pass and 513 fail.
  if (max_depth > 512) return base::Fail("JSON nested deeper than 512 levels");
  // nlohmann's parse throws on malformed text, so it runs inside Capture.
  return base::Capture([&]() -> base::Result<Value> {
    return FromJson(nlohmann::ordered_json::parse(text.begin(), text.end()));
  });
}

}  // namespace handlebars
