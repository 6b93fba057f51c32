/*
 * Writes the console's records as nlohmann JSON and reads them back. Where a record can be written
 * to both ordered_json and json, the two to_json overloads share one template, so that both forms
 * have the same keys. Reading fills an existing record: a key that is missing leaves its field as
 * it was, which lets a body with a few keys change just those fields. Values of a wrong type
 * mostly end in the library's exceptions, which a caller that reads a request body has to expect;
 * times are the exception and are skipped when they cannot be read.
 */
#include "models/json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <string>

namespace models {

namespace {

// J is ordered_json or json. The first keeps keys in the order of the assignments below, so moving
// a line changes the output; the second sorts them.
template <class J>
void LinkTo(J& j, const UserClusterLink& l) {
  j = J::object();
  j["id"] = l.ID;
  j["user_id"] = l.UserID;
  j["cluster_id"] = l.ClusterID;
  j["cluster_user"] = l.ClusterUser;
  j["created_at"] = FormatRFC3339(l.CreatedAt);
  j["updated_at"] = FormatRFC3339(l.UpdatedAt);
}

// `nonce_reader`: the ID of the administrator who reads the nonce, or
// nullptr for an answer without it.
template <class J>
void UserTo(J& j, const User& u, bool secrets, const std::int64_t* nonce_reader = nullptr) {
  j = J::object();
  j["id"] = u.ID;
  j["first_name"] = u.FirstName;
  j["last_name"] = u.LastName;
  j["email"] = u.Email;
  // Both keys always, as the record has them: empty unless a reply echoes
  // what its body sent. The hash has no key.
  j["password"] = secrets ? u.Password : std::string();
  j["confirmation"] = secrets ? u.PasswordConfirmation : std::string();
  j["admin"] = u.Admin;
  // The key is left out altogether without a reader. With reader 7, the record of user 7 gets an
  // empty nonce and that of user 8 its real one.
  if (nonce_reader != nullptr) j["invite_nonce"] = u.ID == *nonce_reader ? std::string() : u.InviteNonce;
  j["created_at"] = FormatRFC3339(u.CreatedAt);
  j["updated_at"] = FormatRFC3339(u.UpdatedAt);
  J links = J::array();
  for (const auto& l : u.ClusterLinks) {
    J one;
    LinkTo(one, l);
    links.push_back(std::move(one));
  }
  j["cluster_links"] = std::move(links);
  j["name"] = u.Name;
}

template <class J>
void ProductTo(J& j, const Product& p) {
  j = J::object();
  j["id"] = p.ID;
  j["cluster_id"] = p.ClusterID;
  j["node_id"] = p.NodeID;
  j["host"] = p.Host;
  // The key is written even when there is no address, as null, which from_json turns back into an
  // unset value.
  if (p.AdminURL)
    j["admin_url"] = *p.AdminURL;
  else
    j["admin_url"] = nullptr;
  j["name"] = p.Name;
  j["display_name"] = p.DisplayName;
  j["version"] = p.Version;
  j["created_at"] = FormatRFC3339(p.CreatedAt);
  j["updated_at"] = FormatRFC3339(p.UpdatedAt);
}

template <class J>
void ExplorerTo(J& j, const Explorer& e) {
  j = J::object();
  j["id"] = e.ID;
  j["user_id"] = e.UserID;
  j["cluster_id"] = e.ClusterID;
  j["data"] = e.Data;
  j["name"] = e.Name;
  j["created_at"] = FormatRFC3339(e.CreatedAt);
  j["updated_at"] = FormatRFC3339(e.UpdatedAt);
}

// Leaves `into` alone when the key is missing or null, so null cannot be used to clear a field. A
// value that does not convert to T throws.
template <class T>
void Get(const nlohmann::json& j, const char* key, T& into) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(into);
}

// A record ID that a body names (a link's console user): a whole number
// from 0 to the largest signed 64-bit one. 4.5 is not read as 4, nor 2^64 as
// a negative number; 4.0 is 4. The JSON library's own exceptions carry the
// refusal, as for any other value of the wrong type or range.
void GetRecordID(const nlohmann::json& j, const char* key, std::int64_t& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  const std::string what = std::string(key) + " must be a whole number from 0 to 9223372036854775807";
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // This comes before the range check, so 4.5 is a type error while 1e300, which is whole, goes
    // on and is refused as out of range.
    if (std::trunc(v) != v) throw nlohmann::json::type_error::create(302, what, &*it);
    // 2^63 is the first double beyond the range.
    if (v < 0 || v >= 9223372036854775808.0) throw nlohmann::json::out_of_range::create(406, what, &*it);
    into = static_cast<std::int64_t>(v);
    return;
  }
  // The parser stores whole numbers without a minus sign as unsigned, so 9223372036854775808, one
  // too many, is caught here. is_number_integer() is true for unsigned values too; testing them
  // first leaves only signed ones to the next branch.
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      throw nlohmann::json::out_of_range::create(406, what, &*it);
  } else if (it->is_number_integer() && it->get<std::int64_t>() < 0) {
    throw nlohmann::json::out_of_range::create(406, what, &*it);
  }
  // Checked integers are stored here, and a string or another type makes the library throw.
  it->get_to(into);
}

// Unlike Get, this does not throw: a value that is no string, or a string that ParseRFC3339
// refuses, keeps the time already in the record.
void GetTime(const nlohmann::json& j, const char* key, Time& into) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return;
  if (auto t = ParseRFC3339(it->get<std::string>())) into = *t;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const User& u) { UserTo(j, u, false); }
void to_json(nlohmann::json& j, const User& u) { UserTo(j, u, false); }
void UserJSONWithSecrets(nlohmann::ordered_json& j, const User& u) { UserTo(j, u, true); }
void UserJSONForInviter(nlohmann::ordered_json& j, const User& u, std::int64_t reader_id) {
  UserTo(j, u, true, &reader_id);
}
void UserJSONForAdmin(nlohmann::ordered_json& j, const User& u, std::int64_t reader_id) {
  UserTo(j, u, false, &reader_id);
}

// The invitation nonce is not read, so a body that names "invite_nonce" has no effect on the
// record.
void from_json(const nlohmann::json& j, User& u) {
  Get(j, "id", u.ID);
  Get(j, "first_name", u.FirstName);
  Get(j, "last_name", u.LastName);
  Get(j, "email", u.Email);
  Get(j, "password", u.Password);
  Get(j, "confirmation", u.PasswordConfirmation);
  Get(j, "admin", u.Admin);
  GetTime(j, "created_at", u.CreatedAt);
  GetTime(j, "updated_at", u.UpdatedAt);
  // An array replaces the whole list, and an empty one removes every link. A missing key or a
  // value that is no array keeps the present links.
  if (auto it = j.find("cluster_links"); it != j.end() && it->is_array()) {
    u.ClusterLinks.clear();
    for (const auto& l : *it) u.ClusterLinks.push_back(l.get<UserClusterLink>());
  }
  Get(j, "name", u.Name);
}

void to_json(nlohmann::ordered_json& j, const UserClusterLink& l) { LinkTo(j, l); }
void to_json(nlohmann::json& j, const UserClusterLink& l) { LinkTo(j, l); }
void from_json(const nlohmann::json& j, UserClusterLink& l) {
  Get(j, "id", l.ID);
  GetRecordID(j, "user_id", l.UserID);
  Get(j, "cluster_id", l.ClusterID);
  Get(j, "cluster_user", l.ClusterUser);
  GetTime(j, "created_at", l.CreatedAt);
  GetTime(j, "updated_at", l.UpdatedAt);
}

void to_json(nlohmann::ordered_json& j, const Product& p) { ProductTo(j, p); }
void to_json(nlohmann::json& j, const Product& p) { ProductTo(j, p); }
void from_json(const nlohmann::json& j, Product& p) {
  Get(j, "id", p.ID);
  Get(j, "cluster_id", p.ClusterID);
  Get(j, "node_id", p.NodeID);
  Get(j, "host", p.Host);
  // Null has a meaning here, so Get will not do: it clears the address, while a missing key keeps
  // it.
  if (auto it = j.find("admin_url"); it != j.end())
    p.AdminURL = it->is_null() ? std::nullopt : std::optional<std::string>(it->get<std::string>());
  Get(j, "name", p.Name);
  Get(j, "display_name", p.DisplayName);
  Get(j, "version", p.Version);
  GetTime(j, "created_at", p.CreatedAt);
  GetTime(j, "updated_at", p.UpdatedAt);
}

void to_json(nlohmann::ordered_json& j, const Explorer& e) { ExplorerTo(j, e); }
void to_json(nlohmann::json& j, const Explorer& e) { ExplorerTo(j, e); }
void from_json(const nlohmann::json& j, Explorer& e) {
  Get(j, "id", e.ID);
  Get(j, "user_id", e.UserID);
  Get(j, "cluster_id", e.ClusterID);
  Get(j, "data", e.Data);
  Get(j, "name", e.Name);
  GetTime(j, "created_at", e.CreatedAt);
  GetTime(j, "updated_at", e.UpdatedAt);
}

// The keys of locations and permissions start with capitals, unlike those of the other records.
// Readers of the JSON depend on the exact spelling.
void to_json(nlohmann::ordered_json& j, const Location& l) {
  j = nlohmann::ordered_json::object();
  j["ID"] = l.ID;
  j["Name"] = l.Name;
}

void to_json(nlohmann::ordered_json& j, const Permission& p) {
  j = nlohmann::ordered_json::object();
  j["ID"] = p.ID;
  j["Name"] = p.Name;
  j["Code"] = p.Code;
  j["Description"] = p.Description;
  nlohmann::ordered_json locs = nlohmann::ordered_json::array();
  for (const auto& l : p.Locations) {
    // An unset entry becomes null instead of being skipped, so the array keeps the length and
    // positions of the list.
    if (!l) {
      locs.push_back(nullptr);
      continue;
    }
    nlohmann::ordered_json one;
    to_json(one, *l);
    locs.push_back(std::move(one));
  }
  j["Locations"] = std::move(locs);
}

// Nests the permissions, each with its locations, through the overload above; unset entries become
// null here too.
void to_json(nlohmann::ordered_json& j, const Role& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["slug"] = r.Slug;
  nlohmann::ordered_json perms = nlohmann::ordered_json::array();
  for (const auto& p : r.Permissions) {
    if (!p) {
      perms.push_back(nullptr);
      continue;
    }
    nlohmann::ordered_json one;
    to_json(one, *p);
    perms.push_back(std::move(one));
  }
  j["permissions"] = std::move(perms);
  j["users"] = r.Users;
}

std::size_t JSONStringBytes(std::string_view text) {
  // Serialises the text and measures the result. a"b gives 6: two outer quotes, two letters and
  // two bytes for the escaped quote. Since non-ASCII text is not escaped, é stays two bytes and
  // gives 4. Without the replace handler, dump would throw on bytes that are not UTF-8.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

}  // namespace models
