/*
 * Maintains the cluster record's nodes, roles and users, and turns the whole record into a
 * snapshot message and back. Mutations look up their target first and then edit the lists in
 * place, with meta and data nodes drawing their IDs from one counter. Roles and users are found by
 * binary search, so an insertion or renaming must leave those lists sorted, while nodes are
 * scanned. Permission queries join what a user holds itself with what the roles naming it hold;
 * that link is the name alone.
 */
#include "dravenite/meta/data.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "dravenite/meta/errors.h"
#include "dravenite/meta/internal/meta.pb.h"
#include "kestrodb/services/meta/codec.h"

namespace dravenite::meta {

namespace km = kestrodb::services::meta;
using kestrodb::kestroql::Privilege;

// ---- Snapshot encoding ----

base::Error Data::marshal(dinternal::ClusterData* out) const {
  // The database meta data travels as one byte field in its own encoding. It is encoded before
  // anything is set, so a failure here leaves the message untouched.
  auto embedded = Embedded().MarshalBinary();
  if (!embedded) return base::Error::WithCause("unable to marshal data", embedded.error());
  out->set_data(std::move(*embedded));
  // Stored separately because the lists cannot replace it: once the node with the highest ID is
  // deleted, they would suggest that ID as free.
  out->set_maxnodeid(MaxNodeID);
  for (const NodeInfo& n : DataNodes) n.marshal(out->add_datanodes());
  for (const NodeInfo& n : MetaNodes) n.marshal(out->add_metanodes());
  for (const RoleInfo& r : Roles) r.marshal(out->add_roles());
  for (const UserInfo& u : Users) u.marshal(out->add_users());
  return {};
}

base::Result<std::string> Data::MarshalBinary() const {
  dinternal::ClusterData msg;
  if (base::Error err = marshal(&msg)) return std::unexpected(err);
  return km::SerializeMessage(msg);
}

namespace {

// The entries a scoped permission list holds, for the stop check: each
// resource and each number.
template <class RepeatedMessages>
std::uint64_t Entries(const RepeatedMessages& scopes) {
  std::uint64_t n = 0;
  // A resource counts even with no permissions: two resources with 3 and 0 permissions give (1 +
  // 3) + (1 + 0) = 5.
  for (const auto& scope : scopes) n += 1 + static_cast<std::uint64_t>(scope.permissions_size());
  return n;
}

}  // namespace

base::Error Data::unmarshal(const dinternal::ClusterData& in, base::StopCheck* stop) {
  // Everything is decoded into locals and moved into the record after the last step that can fail,
  // so an error or a stop leaves the record as it was.
  Embedded_t embedded;
  if (base::Error err = embedded.UnmarshalBinary(in.data(), stop)) {
    // A stop is passed on without the wrapping text, so callers can tell an abandoned decoding
    // from bad bytes.
    if (err == base::kErrStopped) return err;
    return base::Error::WithCause("unable to unmarshal data", err);
  }
  // Each list is taken in message order; the permission sets are sorted
  // whole (ScopedPermissions::unmarshalFrom).
  NodeInfos meta_nodes(static_cast<std::size_t>(in.metanodes_size()));
  for (int i = 0; i < in.metanodes_size(); ++i) {
    meta_nodes[i].unmarshal(in.metanodes(i));
    // The work reported grows with the entry: a node with 5000 pending shards counts 5001, so a
    // few huge nodes bring on a stop check as soon as many small ones do.
    if (base::Tick(stop, 1 + meta_nodes[i].PendingShardOwners.size())) return base::kErrStopped;
  }
  NodeInfos data_nodes(static_cast<std::size_t>(in.datanodes_size()));
  for (int i = 0; i < in.datanodes_size(); ++i) {
    data_nodes[i].unmarshal(in.datanodes(i));
    if (base::Tick(stop, 1 + data_nodes[i].PendingShardOwners.size())) return base::kErrStopped;
  }
  RoleInfos roles(static_cast<std::size_t>(in.roles_size()));
  for (int i = 0; i < in.roles_size(); ++i) {
    roles[i].unmarshal(in.roles(i));
    // Permissions are counted in the message and not in the decoded role, since repeated entries
    // cost decoding work too.
    if (base::Tick(stop, 1 + roles[i].Users.size() + Entries(in.roles(i).permissions()))) return base::kErrStopped;
  }
  std::vector<UserInfo> users(static_cast<std::size_t>(in.users_size()));
  for (int i = 0; i < in.users_size(); ++i) {
    users[i].unmarshal(in.users(i));
    if (base::Tick(stop, 1 + Entries(in.users(i).permissions()))) return base::kErrStopped;
  }

  // Assigns the base part alone; the cluster's own lists and counter follow one by one. Nothing
  // from here on returns an error.
  Embedded() = std::move(embedded);
  MaxNodeID = in.maxnodeid();
  MetaNodes = std::move(meta_nodes);
  DataNodes = std::move(data_nodes);
  // Roles and users keep the order of the message, so the name lookups depend on the snapshot
  // having been written in name order.
  Roles = std::move(roles);
  Users = std::move(users);
  return {};
}

base::Error Data::UnmarshalBinary(std::string_view bytes, base::StopCheck* stop) {
  if (base::Stopped(stop)) return base::kErrStopped;
  dinternal::ClusterData msg;
  if (base::Error err = km::ParseMessage(bytes, &msg)) return err;
  // The parser is not given the stop check, so a stop requested during parsing is noticed only
  // here, before the lists are built.
  if (base::Stopped(stop)) return base::kErrStopped;
  return unmarshal(msg, stop);
}

// ---- Nodes ----

namespace {

// One template serves const and non-const lists, the return type following the element type. The
// nodes[0] in decltype is never evaluated, so an empty list is fine and gives nullptr.
template <class Nodes>
auto FindNode(Nodes& nodes, std::uint64_t id) -> decltype(&nodes[0]) {
  for (auto& n : nodes) {
    if (n.ID == id) return &n;
  }
  return nullptr;
}

bool AnyTCPHost(const NodeInfos& nodes, std::string_view tcp_addr) {
  return std::any_of(nodes.begin(), nodes.end(),
                     [&](const NodeInfo& n) { return n.TCPHost == tcp_addr; });
}

}  // namespace

NodeInfo* Data::MetaNode(std::uint64_t id) { return FindNode(MetaNodes, id); }
const NodeInfo* Data::MetaNode(std::uint64_t id) const { return FindNode(MetaNodes, id); }
NodeInfo* Data::DataNode(std::uint64_t id) { return FindNode(DataNodes, id); }
const NodeInfo* Data::DataNode(std::uint64_t id) const { return FindNode(DataNodes, id); }

base::Error Data::CreateMetaNode(std::string_view http_addr, std::string_view tcp_addr) {
  for (const NodeInfo& n : MetaNodes) {
    // The HTTP address alone decides whether the node exists. A repeated call succeeds without
    // using an ID, and the stored TCP address stays even when tcp_addr differs.
    if (n.Host == http_addr) return {};
  }
  if (AnyTCPHost(DataNodes, tcp_addr)) return ErrDataNodeExists;
  // Raised only after the checks, so a refused call uses no ID. The first node gets 1, which
  // leaves 0 free to mean a missing ID in DeleteMetaNode.
  ++MaxNodeID;
  MetaNodes.push_back(NodeInfo{MaxNodeID, std::string(http_addr), std::string(tcp_addr), {}});
  SortNodeInfos(MetaNodes);
  return {};
}

base::Error Data::SetMetaNode(std::string_view http_addr, std::string_view tcp_addr) {
  if (MetaNodes.size() > 1) {
    return base::Error::New("can't set meta node when there are more than 1 in the metastore");
  }
  if (MetaNodes.empty()) return CreateMetaNode(http_addr, tcp_addr);
  // The node keeps its ID and the counter does not move; only the addresses change.
  MetaNodes[0].Host = http_addr;
  MetaNodes[0].TCPHost = tcp_addr;
  return {};
}

base::Error Data::DeleteMetaNode(std::uint64_t id) {
  if (id == 0) return ErrNodeIDRequired;
  // Erasing keeps the order of the remaining nodes, so no sort is needed. MaxNodeID is not
  // lowered, so the ID is not handed out again.
  auto removed = std::erase_if(MetaNodes, [&](const NodeInfo& n) { return n.ID == id; });
  if (removed == 0) return ErrNodeNotFound;
  return {};
}

base::Error Data::CreateDataNode(std::string_view tcp_addr) {
  if (AnyTCPHost(DataNodes, tcp_addr)) return {};
  if (AnyTCPHost(MetaNodes, tcp_addr)) return ErrMetaNodeExists;
  // The counter is shared with the meta nodes: after three of them have taken 1 to 3, the first
  // data node gets 4.
  ++MaxNodeID;
  DataNodes.push_back(NodeInfo{MaxNodeID, "", std::string(tcp_addr), {}});
  SortNodeInfos(DataNodes);
  return {};
}

base::Error Data::UpdateDataNode(std::uint64_t id, std::string_view tcp_addr) {
  NodeInfo* n = DataNode(id);
  if (n == nullptr) return ErrNodeNotFound;
  n->TCPHost = tcp_addr;
  return {};
}

// ---- Roles ----

namespace {

// First position whose name is not less than `name`, and the element there
// when it is equal.
template <class List>
auto Search(List& list, std::string_view name) -> std::pair<std::size_t, decltype(&list[0])> {
  // Needs a list sorted by name. With "a" and "c" stored, "b" gives position 1 and nullptr, "c"
  // gives position 1 and its element, and "d" gives position 2, the end, and nullptr.
  auto it = std::lower_bound(list.begin(), list.end(), name,
                             [](const auto& e, std::string_view n) { return e.Name < n; });
  std::size_t pos = static_cast<std::size_t>(it - list.begin());
  if (it != list.end() && it->Name == name) return {pos, &*it};
  return {pos, nullptr};
}

void AddAll(ScopedPermissions& to, const ScopedPermissions& from) {
  for (const auto& [resource, set] : from) to.Add(resource, set);
}

void DeleteAll(ScopedPermissions& to, const ScopedPermissions& from) {
  // Resources that `from` does not name keep their permissions.
  for (const auto& [resource, set] : from) to.Delete(resource, set);
}

}  // namespace

std::pair<std::size_t, RoleInfo*> Data::role(std::string_view name) { return Search(Roles, name); }
std::pair<std::size_t, const RoleInfo*> Data::role(std::string_view name) const {
  return Search(Roles, name);
}

base::Error Data::CreateRole(std::string_view name) {
  if (name.empty()) return ErrRoleNameRequired;
  // An existing role counts as success and keeps its users and permissions, unlike CreateUser,
  // which refuses a name already taken.
  if (Role(name) != nullptr) return {};
  RoleInfo r;
  r.Name = name;
  Roles.push_back(std::move(r));
  SortRoleInfos(Roles);
  return {};
}

void Data::DropRole(std::string_view name) {
  auto [pos, r] = role(name);
  // The position may be used only when a role was found; for a missing name it can be the end of
  // the list, which must not be erased, or another role.
  if (r != nullptr) Roles.erase(Roles.begin() + static_cast<std::ptrdiff_t>(pos));
}

base::Error Data::AddRoleUsers(std::string_view role_name, std::span<const std::string> users) {
  RoleInfo* r = Role(role_name);
  if (r == nullptr) return ErrRoleNotFound;
  r->AddUsers(users);
  return {};
}

base::Error Data::RemoveRoleUsers(std::string_view role_name,
                                  std::span<const std::string> users) {
  RoleInfo* r = Role(role_name);
  if (r == nullptr) return ErrRoleNotFound;
  r->RemoveUsers(users);
  return {};
}

base::Error Data::AddRolePermissions(std::string_view role_name, const ScopedPermissions& perms) {
  RoleInfo* r = Role(role_name);
  if (r == nullptr) return ErrRoleNotFound;
  AddAll(r->Permissions, perms);
  return {};
}

base::Error Data::RemoveRolePermissions(std::string_view role_name,
                                        const ScopedPermissions& perms) {
  RoleInfo* r = Role(role_name);
  if (r == nullptr) return ErrRoleNotFound;
  DeleteAll(r->Permissions, perms);
  return {};
}

base::Error Data::ChangeRoleName(std::string_view old_name, std::string_view new_name) {
  RoleInfo* r = Role(old_name);
  if (r == nullptr) return ErrRoleNotFound;
  r->Name = new_name;
  // A new name can move the role: renaming "a" to "c" beside "b" must give "b", "c", or the binary
  // search would miss entries. After the sort, r may point to a different role.
  SortRoleInfos(Roles);
  return {};
}

// ---- Users ----

std::pair<std::size_t, UserInfo*> Data::user(std::string_view name) { return Search(Users, name); }
std::pair<std::size_t, const UserInfo*> Data::user(std::string_view name) const {
  return Search(Users, name);
}

base::Error Data::CreateUser(std::string_view name, std::string_view hash,
                             std::optional<ScopedPermissions> perms) {
  if (name.empty()) return ErrUsernameRequired;
  if (hash.empty()) return ErrPasswordHashRequired;
  auto [pos, u] = user(name);
  if (u != nullptr) return ErrUserExists;
  UserInfo nu;
  nu.Name = name;
  nu.Hash = hash;
  if (perms) nu.Permissions = std::move(*perms);
  // For a name not found, pos is where it belongs: "bob" goes to position 1 between "ann" and
  // "cat". Inserting there keeps the order without a sort, as long as Users has not changed since
  // the search.
  Users.insert(Users.begin() + static_cast<std::ptrdiff_t>(pos), std::move(nu));
  return {};
}

void Data::DropUser(std::string_view name) {
  auto [pos, u] = user(name);
  if (u == nullptr) return;
  Users.erase(Users.begin() + static_cast<std::ptrdiff_t>(pos));
  const std::string names[] = {std::string(name)};
  // Roles know their users by name only. A name left behind would give the role's permissions to a
  // later user created under the same name.
  for (RoleInfo& r : Roles) r.RemoveUsers(names);
}

base::Error Data::SetUserPassword(std::string_view name, std::string_view hash) {
  UserInfo* u = User(name);
  if (u == nullptr) return ErrUserNotFound;
  u->Hash = hash;
  return {};
}

base::Error Data::AddUserPermissions(std::string_view name, const ScopedPermissions& perms) {
  UserInfo* u = User(name);
  if (u == nullptr) return ErrUserNotFound;
  AddAll(u->Permissions, perms);
  return {};
}

base::Error Data::RemoveUserPermissions(std::string_view name, const ScopedPermissions& perms) {
  UserInfo* u = User(name);
  if (u == nullptr) return ErrUserNotFound;
  DeleteAll(u->Permissions, perms);
  return {};
}

// ---- Permission queries ----

namespace {

// Only ReadData and WriteData count. A set holding just Monitor, for example, gives no value at
// all, which callers must keep apart from a privilege.
std::optional<Privilege> PrivilegeOf(const PermissionsSet& set) {
  const bool read = set.Contains(Permission::ReadData);
  const bool write = set.Contains(Permission::WriteData);
  if (read && write) return kestrodb::kestroql::PrivilegeAll;
  if (read) return kestrodb::kestroql::PrivilegeRead;
  if (write) return kestrodb::kestroql::PrivilegeWrite;
  return std::nullopt;
}

}  // namespace

base::Result<ScopedPermissions> Data::UserPermissions(std::string_view name) const {
  const UserInfo* u = User(name);
  if (u == nullptr) return std::unexpected(ErrUserNotFound);
  // The roles' permissions are added to a clone, so a query does not write them into the stored
  // user.
  ScopedPermissions out = u->Permissions.Clone();
  for (const RoleInfo& r : Roles) {
    // Sets for the same resource are merged: ReadData on "db0" from the user and WriteData on
    // "db0" from a role become one set, which PrivilegeOf then turns into PrivilegeAll.
    if (r.HasUser(name)) AddAll(out, r.Permissions);
  }
  return out;
}

base::Result<std::map<std::string, Privilege>> Data::UserPrivileges(std::string_view name) const {
  auto perms = UserPermissions(name);
  if (!perms) return std::unexpected(perms.error());
  std::map<std::string, Privilege> out;
  for (const auto& [resource, set] : *perms) {
    // Resources without read or write permission are left out of the map instead of being listed
    // with an empty privilege.
    if (auto p = PrivilegeOf(set)) out.emplace(resource, *p);
  }
  return out;
}

base::Result<std::optional<Privilege>> Data::UserPrivilege(std::string_view name,
                                                           std::string_view database) const {
  auto perms = UserPermissions(name);
  if (!perms) return std::unexpected(perms.error());
  const PermissionsSet* set = perms->Find(database);
  // Three outcomes are kept apart: an unknown user is an error, a user without read or write here
  // is a success holding no value, and otherwise the value is the privilege.
  if (set == nullptr) return std::optional<Privilege>();
  return PrivilegeOf(*set);
}

bool Data::hasPermission(const UserInfo& u, std::string_view resource, Permission perm) const {
  // Roles are consulted only when the user's own permissions do not suffice. The meta:: prefix is
  // needed because the member Authorized would otherwise hide the free function.
  return u.Permissions.Contains(resource, perm) ||
         meta::Authorized(Roles, u.Name, resource, perm);
}

bool Data::Authorized(std::string_view name, const ScopedPermissions& perms) const {
  const UserInfo* u = User(name);
  if (u == nullptr) return false;
  // The first permission not held ends the check. Each one may come from the user or from a
  // different role, and an empty request is granted to any existing user.
  for (const auto& [resource, set] : perms) {
    for (Permission p : set) {
      if (!hasPermission(*u, resource, p)) return false;
    }
  }
  return true;
}

}  // namespace dravenite::meta
