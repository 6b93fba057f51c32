// What the internal API's handlers share: the console context, JSON bodies
// and answers, path IDs and the fixed errors. Included by this folder's
// sources only (it brings nlohmann-json along).
//
// Thread safety: stateless helpers; each call works on its request's context.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "actions/ctx/context.h"
#include "actions/ctx/json_binder.h"
#include "base/error.h"
#include "models/tx.h"
#include "models/user.h"
#include "validate/errors.h"

namespace actions::api::int_::v1::support {

// Reads a JSON body onto `T` with its from_json (ctx::JSONBinder): a
// top-level value of the wrong kind, and values of the wrong JSON type,
// answer 400 like a malformed body. Only JSON bodies are accepted.
using ctx::JSONBinder;

template <typename T>
base::Error BindJSON(ctx::Context& c, T& into) {
  JSONBinder<T> binder(into);
  return c.Bind(binder);
}

// Answers `status` with the JSON text of `j` (invalid UTF-8 replaced).
base::Error Answer(ctx::Context& c, int status, const nlohmann::ordered_json& j);

// The path parameter `name` as a record ID. An ID that is not a decimal
// number names no record: the store's not-found error.
base::Result<std::int64_t> PathID(ctx::Context& c, std::string_view name);

// A decimal number as a record ID, or nothing. An ID has one spelling, the
// one the console writes (no sign, no leading zero), from 0 to the largest
// signed 64-bit number, as a body's IDs: "07", "+7" and "-7" are no ID, so
// that every route names a record as every other does.
std::optional<std::int64_t> ParseID(std::string_view text);

// The signed-in user (Context::CurrentUser). The routes lie behind the login
// check, so a missing user is the login check's 401.
base::Result<models::User> SignedIn(ctx::Context& c);

// A console user as a non-administrator sees it on the screens of a cluster
// they are linked to: the name and e-mail address shown there, and only the
// user's link to `cluster_id` ("id", "first_name", "last_name", "email",
// "password" and "confirmation" empty as in every read, "cluster_links",
// "name"); no admin flag, no times, no other cluster.
nlohmann::ordered_json UserForMember(const models::User& u, std::string_view cluster_id);

// A console user as the administrator `reader_id` reads it: with the
// invitation nonce, so that the link of an invitation not yet taken up can be
// handed over again; on his own record it is empty (models::UserJSONForAdmin).
nlohmann::ordered_json UserForAdmin(const models::User& u, std::int64_t reader_id);

// The current cluster's client (the path's cluster, else the first
// registered one).
base::Result<std::shared_ptr<metamaster::Client>> CurrentClient(ctx::Context& c);

}  // namespace actions::api::int_::v1::support
