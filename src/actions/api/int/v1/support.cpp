/*
 * Turns request parts into checked values, and users into JSON, for the API's handlers. PathID
 * wraps ParseID with an error, while SignedIn and CurrentClient turn an absent user or client into
 * one, so a caller tests the result once and then has a usable value.
 */
#include "actions/api/int/v1/support.h"

#include <charconv>
#include <string>

#include "actions/api/int/v1/login.h"
#include "actions/ctx/context.h"
#include "base/log_text.h"
#include "models/json.h"
#include "models/mapper.h"

namespace actions::api::int_::v1::support {

base::Error Answer(ctx::Context& c, int status, const nlohmann::ordered_json& j) {
  // The library's default handler throws on invalid UTF-8; replacing keeps one bad byte in stored
  // text from failing the answer.
  return c.JSON(status, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::optional<std::int64_t> ParseID(std::string_view text) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Parsing stops at the first non-digit, so "12x" is caught by the end check, and a number too
  // large for 64 bits by the error code.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // A record has one name: "07" and "-0" are not IDs, nor is any number
  // with a sign ("-2"), as no record has a negative ID.
  if (id < 0 || std::to_string(id) != text) return std::nullopt;
  return id;
}

base::Result<std::int64_t> PathID(ctx::Context& c, std::string_view name) {
  std::string text = c.Param(name);
  if (auto id = ParseID(text)) return *id;
  return base::Fail(base::Error::WithCause("no record with the ID \"" + base::LogValue(text) + "\"", models::kErrNoRows));
}

base::Result<models::User> SignedIn(ctx::Context& c) {
  if (const models::User* u = c.CurrentUser()) return *u;
  return base::Fail(ErrUnauthorizedAccess());
}

base::Result<std::shared_ptr<metamaster::Client>> CurrentClient(ctx::Context& c) {
  auto client = c.MetaClient();
  if (!client) return base::Fail(client.error());
  // The lookup can succeed and still hold a null pointer.
  if (!*client) return base::Fail(metamaster::ErrClusterNotFound);
  return *client;
}

nlohmann::ordered_json UserForMember(const models::User& u, std::string_view cluster_id) {
  // Created as an array so that a user without a matching link gets [] and not null.
  nlohmann::ordered_json links = nlohmann::ordered_json::array();
  for (const auto& l : u.ClusterLinks) {
    if (l.ClusterID == cluster_id) links.push_back(l);
  }
  // Fields are listed one by one, so a field added to the user model stays hidden from members
  // until it is named here.
  return nlohmann::ordered_json{{"id", u.ID},       {"first_name", u.FirstName}, {"last_name", u.LastName},
                                {"email", u.Email}, {"password", ""},            {"confirmation", ""},
                                {"cluster_links", links}, {"name", u.Name}};
}

nlohmann::ordered_json UserForAdmin(const models::User& u, std::int64_t reader_id) {
  nlohmann::ordered_json j;
  models::UserJSONForAdmin(j, u, reader_id);
  return j;
}

}  // namespace actions::api::int_::v1::support
