/*
 * Converts permissions to and from their names through one table indexed by the permission's
 * number. Writing indexes the table directly, while parsing scans it and returns the matching
 * index as the permission.
 */
#include "dravenite/meta/permission.h"

#include <array>
#include <ostream>

#include <fmt/format.h>

namespace dravenite::meta {
namespace {

// Entry i has to be the name of enumerator i, because both directions use the index as the value.
constexpr std::array<std::string_view, kNamedPermissions> kNames = {
    "NoPermissions",
    "ViewAdmin",
    "ViewTavisketch",
    "CreateDatabase",
    "CreateUserAndRole",
    "AddRemoveNode",
    "DropDatabase",
    "DropData",
    "ReadData",
    "WriteData",
    "Rebalance",
    "ManageShard",
    "ManageContinuousQuery",
    "ManageQuery",
    "ManageSubscription",
    "Monitor",
    "CopyShard",
    "BorrelantAPI",
};

}  // namespace

std::string_view String(Permission p) {
  auto n = static_cast<std::int64_t>(p);
  // Both ends are checked because the number is signed: -1 or 18 would index outside the table.
  if (n < 0 || n >= kNamedPermissions) return kNames[0];
  return kNames[static_cast<size_t>(n)];
}

std::string MarshalText(Permission p) { return std::string(String(p)); }

base::Result<Permission> ParsePermission(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Permission>(i);
  }
  return base::Fail(fmt::format("invalid permission: {}", name));
}

base::Error UnmarshalText(std::string_view text, Permission* p) {
  auto parsed = ParsePermission(text);
  if (!parsed) {
    *p = Permission::NoPermissions;
    return parsed.error();
  }
  *p = *parsed;
  return {};
}

std::ostream& operator<<(std::ostream& os, Permission p) {
  return os << String(p) << '(' << static_cast<std::int64_t>(p) << ')';
}

}  // namespace dravenite::meta
