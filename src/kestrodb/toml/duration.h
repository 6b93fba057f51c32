// Duration: a span of time in the database's configuration text, written and
// read as a duration text such as "10m0s" or "1h30m".
//
// A record field of this type is decoded and encoded by the TOML codec
// through the type's hooks: the value must be a TOML string holding a
// duration text; an empty string leaves the field as it was.
//
// Thread safety: a plain value; distinct values may be used from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "toml/type.h"

namespace kestrodb::toml {

struct Duration {
  base::Duration ns = 0;  // signed count of nanoseconds

  // The duration text: "0s", "1.5µs", "2ms", "1m30s", "1h0m1.5s", "-1.5s".
  std::string String() const;
  // The bytes of String(); never fails.
  base::Result<std::string> MarshalText() const;
  // Parses a duration text ("1h30m", "-2m", "1.5s", "0"). Empty input leaves
  // the value unchanged and succeeds; on failure the value is unchanged and
  // the parser's error is returned as it is.
  base::Error UnmarshalText(std::string_view text);

  // TOML codec hooks: the value's source text, which must be a string, and
  // the quoted duration text.
  base::Error UnmarshalTOML(std::string_view source);
  base::Result<std::string> MarshalTOML() const;
  static const ::toml::Type* TomlType();

  friend bool operator==(const Duration&, const Duration&) = default;
};

}  // namespace kestrodb::toml
