// JSON forms of the console records (nlohmann-json; include only where JSON
// is written or read).
//
// A user's JSON form carries "password" and "confirmation" empty and leaves
// out the invitation nonce (the password hash is never written);
// `UserJSONWithSecrets` fills "password" and "confirmation" for the replies
// that echo a created or changed user as its body sent them;
// `UserJSONForInviter` also adds "invite_nonce", for those replies when an
// administrator reads them (an invited user's first password and invitation
// go to the administrator who created it); `UserJSONForAdmin` adds
// "invite_nonce" alone, for the lists and records that administrators read,
// so that an invitation not yet taken up can be handed over later. Both write
// the nonce of the reader's own record (`reader_id`) empty: a link to his own
// account is one the console mailed him (a password reset he asked for), and
// the session, which may be in other hands, must not read it and choose a
// password without the current one.
//
// Thread safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/explorer.h"
#include "models/product.h"
#include "models/role.h"
#include "models/user.h"
#include "models/user_cluster_link.h"

namespace models {

void to_json(nlohmann::ordered_json& j, const User& u);
void to_json(nlohmann::json& j, const User& u);
void from_json(const nlohmann::json& j, User& u);
void UserJSONWithSecrets(nlohmann::ordered_json& j, const User& u);
void UserJSONForInviter(nlohmann::ordered_json& j, const User& u, std::int64_t reader_id);
void UserJSONForAdmin(nlohmann::ordered_json& j, const User& u, std::int64_t reader_id);

void to_json(nlohmann::ordered_json& j, const UserClusterLink& l);
void to_json(nlohmann::json& j, const UserClusterLink& l);
void from_json(const nlohmann::json& j, UserClusterLink& l);

void to_json(nlohmann::ordered_json& j, const Product& p);
void to_json(nlohmann::json& j, const Product& p);
void from_json(const nlohmann::json& j, Product& p);

void to_json(nlohmann::ordered_json& j, const Explorer& e);
void to_json(nlohmann::json& j, const Explorer& e);
void from_json(const nlohmann::json& j, Explorer& e);

void to_json(nlohmann::ordered_json& j, const Role& r);
void to_json(nlohmann::ordered_json& j, const Permission& p);
void to_json(nlohmann::ordered_json& j, const Location& l);

// The bytes of `text` as a JSON string in the console's answers, quotes
// included: escapes counted, and bytes that are not UTF-8 as the U+FFFD
// they are written as.
std::size_t JSONStringBytes(std::string_view text);

}  // namespace models
