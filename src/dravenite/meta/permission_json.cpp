/*
 * Reads permissions from raw JSON text or from parsed JSON values and reports failures as error
 * values. The decoders nest: a scoped map decodes each resource's set, and a set decodes each
 * element, with the first error passed up and the partial result dropped. Raw text for a single
 * permission takes its own path, which parses integers directly from the characters.
 */
#include "dravenite/meta/permission_json.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/go_quote.h"

namespace dravenite::meta {
namespace {

bool IsJSONBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimJSONBlanks(std::string_view s) {
  while (!s.empty() && IsJSONBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJSONBlank(s.back())) s.remove_suffix(1);
  return s;
}

base::Error CannotUnmarshal(std::string_view raw, std::string_view type) {
  return base::Error::New(
      fmt::format("cannot unmarshal {} into {} value", base::GoQuote(raw), type));
}

// Dumps a value for an error message; invalid UTF-8 cannot make it throw.
std::string Dump(const nlohmann::json& j) {
  // The default error handler would throw on invalid UTF-8; `replace` substitutes the bad bytes,
  // so an error message can still be built.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

base::Error UnmarshalJSON(std::string_view raw, Permission* p) {
  std::string_view value = TrimJSONBlanks(raw);
  if (!value.empty() && value.front() == '"') {
    auto j = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
    if (j.is_string()) return UnmarshalText(j.get_ref<const std::string&>(), p);
  } else if (!value.empty()) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n, 10);
    // The number must use up the whole value: "8.0" stops at the dot and fails, and a number past
    // the int64 range sets `ec`.
    if (ec == std::errc() && end == value.data() + value.size()) {
      *p = static_cast<Permission>(n);
      return {};
    }
  }
  // The error quotes the text as received, including any blanks trimmed for parsing.
  return CannotUnmarshal(raw, "Permission");
}

base::Result<Permission> DecodePermission(const nlohmann::json& j) {
  if (j.is_string()) return ParsePermission(j.get_ref<const std::string&>());
  // `is_number_integer` is also true for unsigned values, which are split off here because they
  // need a range check. The parser stores a plain 8 as unsigned and -3 as signed.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    return static_cast<Permission>(j.get<std::int64_t>());
  }
  if (j.is_number_unsigned()) {
    auto n = j.get<std::uint64_t>();
    // 18446744073709551615 is above the int64 maximum; without this check the cast would turn it
    // into -1.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<Permission>(static_cast<std::int64_t>(n));
    }
  }
  return base::Fail(CannotUnmarshal(Dump(j), "Permission"));
}

base::Result<PermissionsSet> DecodePermissionsSet(const nlohmann::json& j) {
  if (j.is_null()) return PermissionsSet();
  if (!j.is_array()) return base::Fail(CannotUnmarshal(Dump(j), "PermissionsSet"));
  // Sorted once, whatever order the list comes in.
  std::vector<Permission> perms;
  perms.reserve(j.size());
  for (const auto& elem : j) {
    auto p = DecodePermission(elem);
    if (!p) return base::Fail(p.error());
    perms.push_back(*p);
  }
  // The constructor sorts and removes repeats in one pass over the whole list, so [9, 8, 9]
  // becomes {8, 9}.
  return PermissionsSet(perms);
}

base::Result<ScopedPermissions> DecodeScopedPermissions(const nlohmann::json& j) {
  ScopedPermissions out;
  if (j.is_null()) return out;
  if (!j.is_object()) return base::Fail(CannotUnmarshal(Dump(j), "ScopedPermissions"));
  for (const auto& [resource, value] : j.items()) {
    auto set = DecodePermissionsSet(value);
    if (!set) return base::Fail(set.error());
    out.Set(resource, std::move(*set));
  }
  return out;
}

base::Result<Permissions> DecodePermissions(const nlohmann::json& j) {
  Permissions out;
  if (j.is_null()) return out;
  if (!j.is_object()) return base::Fail(CannotUnmarshal(Dump(j), "Permissions"));
  for (const auto& [resource, value] : j.items()) {
    std::vector<std::string> names;
    if (!value.is_null()) {
      if (!value.is_array()) return base::Fail(CannotUnmarshal(Dump(value), "permission name list"));
      for (const auto& elem : value) {
        if (!elem.is_string()) return base::Fail(CannotUnmarshal(Dump(elem), "permission name"));
        names.push_back(elem.get<std::string>());
      }
    }
    // Assigned for a null value too, so the resource keeps an entry with an empty list.
    out[resource] = std::move(names);
  }
  return out;
}

std::string ScopedPermissionsJSON(const ScopedPermissions& perms) {
  nlohmann::json j = perms;
  return Dump(j);
}

base::Result<ScopedPermissions> ParseScopedPermissionsJSON(std::string_view json) {
  nlohmann::json j;
  try {
    // This overload throws on malformed or empty text; the catch turns that into an error value
    // before any decoding starts.
    j = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(fmt::format("scoped permissions: {}", e.what()));
  }
  return DecodeScopedPermissions(j);
}

}  // namespace dravenite::meta
