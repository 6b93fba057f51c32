// Lease: a named lease as the meta nodes report it in JSON
// ({"name": ..., "expiration": RFC 3339 time, "owner": node ID}).
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kestrodb/services/meta/time.h"

namespace kestrodb::services::meta {

struct Lease {
  std::string Name;
  Time Expiration;
  std::uint64_t Owner = 0;

  std::string MarshalJSON() const;
  // Reads the JSON object; keys that are missing leave their field as it
  // was. On error the lease is unchanged.
  base::Error UnmarshalJSON(std::string_view json);

  friend bool operator==(const Lease&, const Lease&) = default;
};

}  // namespace kestrodb::services::meta
