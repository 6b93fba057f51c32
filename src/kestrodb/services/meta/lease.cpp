/*
 * Converts a Lease to JSON text and back. Reading checks the fields one after another on a working
 * copy and assigns it to the lease at the end.
 */
#include "kestrodb/services/meta/lease.h"

#include <nlohmann/json.hpp>

namespace kestrodb::services::meta {

std::string Lease::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["name"] = Name;
  j["expiration"] = Expiration.Format();
  j["owner"] = Owner;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Error Lease::UnmarshalJSON(std::string_view json) {
  // With exceptions off, a syntax error yields a discarded value, tested on the next line.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return base::Error::New("lease: invalid JSON object");
  // Starting from the current lease keeps fields whose key is missing or null.
  Lease out = *this;
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Error::New("lease: \"name\" is not a string");
    out.Name = it->get<std::string>();
  }
  if (auto it = j.find("expiration"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Error::New("lease: \"expiration\" is not a string");
    auto t = Time::ParseRFC3339(it->get<std::string>());
    if (!t) return base::Error::Wrap(t.error(), "lease");
    out.Expiration = *t;
  }
  if (auto it = j.find("owner"); it != j.end() && !it->is_null()) {
    // The parser stores non-negative integers as unsigned, so -1 and 1.5 both fail here.
    if (!it->is_number_unsigned()) return base::Error::New("lease: \"owner\" is not a node ID");
    out.Owner = it->get<std::uint64_t>();
  }
  *this = std::move(out);
  return {};
}

}  // namespace kestrodb::services::meta
