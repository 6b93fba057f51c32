#include "metamaster/auth_records.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "dravenite/meta/permission_json.h"

namespace metamaster {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

OrderedJson PermissionsJson(const RequestPermissions& perms) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [resource, list] : perms) {
    OrderedJson names = OrderedJson::array();
    for (dravenite::meta::Permission p : list) names.push_back(std::string(dravenite::meta::String(p)));
    out[resource] = std::move(names);
  }
  return out;
}

// The member `key` of `obj`: an exact match first, else the first member
// whose name equals `key` up to ASCII letter case. Null when absent.
const Json* Member(const Json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFoldAscii(it.key(), key)) return &*it;
  }
  return nullptr;
}

base::Error TypeError(std::string_view key, std::string_view want, const Json& got) {
  return base::Error::New(fmt::format("json: cannot read {} \"{}\" from a JSON {}", want, key, got.type_name()));
}

base::Error ReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(key, "string", *v);
  out = v->get<std::string>();
  return {};
}

base::Error ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return TypeError(key, "list", *v);
  out.clear();
  for (const Json& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return TypeError(key, "string", e);
    }
  }
  return {};
}

base::Error ReadPermissions(const Json& obj, std::string_view key, dravenite::meta::ScopedPermissions& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  auto perms = dravenite::meta::DecodeScopedPermissions(*v);
  if (!perms) return base::Error::Wrap(perms.error(), fmt::format("json: \"{}\"", key));
  out = std::move(*perms);
  return {};
}

// The list `key` of the top-level object, each element read by `read_one`.
template <class R, class F>
base::Result<std::vector<R>> ReadTopList(std::string_view body, std::string_view what, std::string_view key,
                                         F&& read_one) {
  Json j = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Fail(fmt::format("decoding {}: invalid JSON", what));
  std::vector<R> out;
  if (j.is_null()) return out;
  if (!j.is_object()) return base::Fail(fmt::format("decoding {}: expected an object, got a JSON {}", what, j.type_name()));
  const Json* list = Member(j, key);
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return base::Fail(base::Error::Wrap(TypeError(key, "list", *list), fmt::format("decoding {}", what)));
  out.reserve(list->size());
  for (const Json& e : *list) {
    R r;
    if (!e.is_null()) {
      if (!e.is_object())
        return base::Fail(fmt::format("decoding {}: expected an object in \"{}\", got a JSON {}", what, key, e.type_name()));
      if (base::Error err = read_one(e, r)) return base::Fail(base::Error::Wrap(err, fmt::format("decoding {}", what)));
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::string MarshalApiRequest(const ApiRequest& req) {
  OrderedJson user = OrderedJson::object();
  user["name"] = req.User.Name;
  if (!req.User.Password.empty()) user["password"] = req.User.Password;
  if (!req.User.Hash.empty()) user["hash"] = req.User.Hash;
  if (req.User.Permissions && !req.User.Permissions->empty()) user["permissions"] = PermissionsJson(*req.User.Permissions);

  OrderedJson role = OrderedJson::object();
  role["name"] = req.Role.Name;
  role["permissions"] = req.Role.Permissions ? PermissionsJson(*req.Role.Permissions) : OrderedJson();
  if (req.Role.Users) {
    OrderedJson users = OrderedJson::array();
    for (const auto& u : *req.Role.Users) users.push_back(u);
    role["Users"] = std::move(users);
  } else {
    role["Users"] = nullptr;
  }

  OrderedJson out = OrderedJson::object();
  out["action"] = req.Action;
  out["user"] = std::move(user);
  out["role"] = std::move(role);
  return out.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::detail::error_handler_t::replace);
}

base::Result<UsersResponse> ParseUsersResponse(std::string_view body) {
  auto users = ReadTopList<MetaUser>(body, "users", "users", [](const Json& e, MetaUser& u) -> base::Error {
    if (base::Error err = ReadString(e, "name", u.Name)) return err;
    return ReadPermissions(e, "permissions", u.Permissions);
  });
  if (!users) return base::Fail(users.error());
  return UsersResponse{std::move(*users)};
}

base::Error Roles::UnmarshalJSON(std::string_view body) {
  auto roles = ReadTopList<Role>(body, "roles", "roles", [](const Json& e, Role& r) -> base::Error {
    if (base::Error err = ReadString(e, "name", r.Name)) return err;
    if (base::Error err = ReadStrings(e, "users", r.Users)) return err;
    return ReadPermissions(e, "permissions", r.Permissions);
  });
  if (!roles) return roles.error();
  for (Role& r : *roles) {
    dravenite::meta::RoleInfo info;
    info.Name = r.Name;
    info.Permissions = std::move(r.Permissions);
    info.Users = std::move(r.Users);
    (*this)[std::move(r.Name)] = std::move(info);
  }
  return {};
}

UserRoleAssignment AssignmentsOf(Roles&& roles) {
  UserRoleAssignment out;
  for (auto& [name, info] : roles) {
    if (info.Users.empty()) continue;
    auto role = std::make_shared<const Role>(Role{name, std::move(info.Users), std::move(info.Permissions)});
    for (const auto& user : role->Users) out[user].push_back(role);
  }
  roles.clear();
  return out;
}

}  // namespace metamaster
