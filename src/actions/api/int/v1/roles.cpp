/*
 * The code turns a cluster's roles into console roles, and computes the size of their JSON without
 * building them. Building and measuring are two separate walks over the same catalogue, both
 * finding databases through the same index, and they must leave out the same permissions and count
 * the same commas; a change to one needs the matching change in the other. For a request the size
 * is measured and claimed first, and the roles are built only if that succeeds. The lookup by name
 * skips the measuring by building over no databases at all.
 */
#include "actions/api/int/v1/roles.h"

#include <algorithm>
#include <map>
#include <memory>

#include "actions/api/int/v1/support.h"
#include "actions/ctx/answer_room.h"
#include "actions/ctx/context.h"
#include "base/ascii.h"
#include "dravenite/meta/permission.h"
#include "models/json.h"

namespace actions::api::int_::v1 {

namespace {

// The code is the text that ParsePermission reads to match an entry with a role's permissions; the
// name and description are only copied into the answer.
struct CatalogueEntry {
  const char* code;
  const char* name;
  const char* description;
};

// The order matters: it gives the catalogue IDs and the order of the permissions within each role.
constexpr CatalogueEntry kCatalogue[] = {
    {"ViewAdmin", "View Admin", "Can view or edit admin screens"},
    {"ViewTavisketch", "View Tavisketch", "Can use Tavisketch tools"},
    {"CreateDatabase", "Create Database", "Can create databases."},
    {"CreateUserAndRole", "Create Users & Roles", "Can create users and roles"},
    {"AddRemoveNode", "Add/Remove Nodes", "Can add/remove nodes from a cluster"},
    {"ManageShard", "Manage Shards", "Can copy and delete shards or rebalance cluster"},
    {"ReadData", "Read", "Can read data"},
    {"WriteData", "Write", "Can write data"},
    {"DropDatabase", "Drop Database", "Can drop databases"},
    {"DropData", "Drop Data", "Can drop measurement and series queries"},
    {"ManageContinuousQuery", "Manage Continuous Queries", "Can create, show, and drop continuous queries"},
    {"ManageQuery", "Manage Queries", "Can show and kill queries"},
    {"ManageSubscription", "Manage Subscriptions", "Can show, add, and drop subscriptions"},
    {"Monitor", "Monitor", "Can show stats and diagnostics"},
    {"CopyShard", "Copy Shard", "Can copy shards"},
    {"Rebalance", "Rebalance", "Can rebalance a cluster"},
};

// These appear only in the catalogue itself; buildRoles replaces them with the databases where a
// role holds the permission.
constexpr const char* kSampleLocations[] = {"Cluster01/marketingdb", "Cluster01/sales", "Cluster01/production",
                                            "Cluster02/sales", "Cluster02/marketingdb"};

}  // namespace

// Every permission and location is newly allocated, so a caller may change the result without
// affecting the next call.
models::Permissions permissions() {
  models::Permissions out;
  std::int64_t id = 0;
  for (const auto& e : kCatalogue) {
    auto p = std::make_shared<models::Permission>();
    p->ID = ++id;
    p->Name = e.name;
    p->Code = e.code;
    p->Description = e.description;
    for (const char* loc : kSampleLocations)
      p->Locations.push_back(std::make_shared<models::Location>(models::Location{0, loc}));
    out.push_back(std::move(p));
  }
  return out;
}

// Only the space character becomes a dash, and a run of them is kept: "Ops  Team" gives
// "ops--team". Lower-casing touches ASCII letters only, so the bytes of other UTF-8 letters pass
// unchanged.
std::string nameToSlug(std::string_view name) {
  std::string slug;
  for (char ch : name) {
    if (ch == ' ')
      slug.push_back('-');
    else
      slug.push_back(base::AsciiLower(ch));
  }
  std::size_t first = slug.find_first_not_of('-');
  // A name that is empty or made only of blanks and dashes has no slug. Without this return,
  // substr would be called with npos and throw.
  if (first == std::string::npos) return "";
  std::size_t last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

namespace {

using kestrodb::services::meta::DatabaseInfo;

// Where each database name stands in the list, so that a role's locations
// are found from the resources it names rather than by asking it about
// every database for every permission.
struct DatabasePlaces {
  // The keys are views of the names in the given list, so the list must outlive this object and
  // stay unchanged. A name that occurs twice keeps both positions.
  explicit DatabasePlaces(const std::vector<DatabaseInfo>& dbs) {
    for (std::size_t i = 0; i < dbs.size(); ++i) at[dbs[i].Name].push_back(i);
  }
  std::map<std::string_view, std::vector<std::size_t>, std::less<>> at;
};

// The positions, in list order, of the databases on which `perms` holds `p`
// (a permission on the empty resource counts for every database): what
// ScopedPermissions::Contains tells of each database, found in the time of
// the role's own resources.
std::vector<std::size_t> Holding(const dravenite::meta::ScopedPermissions& perms, dravenite::meta::Permission p,
                                 std::size_t count, const DatabasePlaces& places) {
  std::vector<std::size_t> out;
  // Returning at once also keeps a database from being listed twice when the role names it
  // separately as well.
  if (perms.contains("", p)) {
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = i;
    return out;
  }
  for (const auto& [resource, set] : perms) {
    // The empty resource stands for every database, handled above, and must not match a database
    // whose name is empty.
    if (resource.empty() || !set.Contains(p)) continue;
    auto it = places.at.find(resource);
    // A resource naming a database that is not in the list adds nothing.
    if (it != places.at.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  // Positions were gathered resource by resource; sorting restores list order. With the list zeta,
  // b, visiting b before zeta gives 1, 0, which becomes 0, 1.
  std::sort(out.begin(), out.end());
  return out;
}

// The bytes of `j` as the answers write it.
std::size_t DumpBytes(const nlohmann::ordered_json& j) {
  // Invalid UTF-8 is replaced instead of making dump throw, as names come from the cluster
  // unchecked. The replacement changes the length, so the same handler is needed for the sizes to
  // agree.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).size();
}

}  // namespace

models::Roles buildRoles(const metamaster::Roles& roles, const std::vector<DatabaseInfo>& dbs) {
  const models::Permissions catalogue = permissions();
  const DatabasePlaces places(dbs);
  models::Roles out;
  for (const auto& [name, role] : roles) {
    auto r = std::make_shared<models::Role>();
    r->Name = name;
    r->Slug = nameToSlug(name);
    r->Users = role.Users;
    for (const auto& entry : catalogue) {
      auto perm = dravenite::meta::ParsePermission(entry->Code);
      if (!perm) continue;
      const std::vector<std::size_t> held = Holding(role.Permissions, *perm, dbs.size(), places);
      // A permission held on none of the listed databases is left out, so an empty list gives
      // roles without permissions.
      if (held.empty()) continue;
      // A fresh record, not the catalogue's: its ID stays unset and it starts without the sample
      // locations.
      auto p = std::make_shared<models::Permission>();
      p->Name = entry->Name;
      p->Code = entry->Code;
      p->Description = entry->Description;
      p->Locations.reserve(held.size());
      for (std::size_t i : held) p->Locations.push_back(std::make_shared<models::Location>(models::Location{0, dbs[i].Name}));
      r->Permissions.push_back(std::move(p));
    }
    out.push_back(std::move(r));
  }
  // The ID is just the position in this result, not a lasting key of the role.
  for (std::size_t i = 0; i < out.size(); ++i) out[i]->ID = static_cast<std::int64_t>(i + 1);
  return out;
}

std::size_t rolesAnswerBytes(const metamaster::Roles& roles, const std::vector<DatabaseInfo>& dbs) {
  const models::Permissions catalogue = permissions();
  const DatabasePlaces places(dbs);
  // A location is {"ID":0,"Name":<name>}.
  constexpr std::size_t kLocation = 16;
  // The 16 bytes are the 15 before the name and the closing brace; the name is counted with its
  // quotes and escapes. A database b takes 16 + 3 = 19 bytes, and a and b together 19 + 19 + 1 =
  // 39.
  std::vector<std::size_t> location(dbs.size());
  std::size_t every = 0;  // every database's location, with the commas between them
  for (std::size_t i = 0; i < dbs.size(); ++i) {
    location[i] = kLocation + models::JSONStringBytes(dbs[i].Name);
    every += location[i] + (i > 0 ? 1 : 0);
  }
  // Each catalogue permission without locations.
  std::vector<std::size_t> bare;
  // Filled in step with the sizes above, so one index serves both; an entry whose code does not
  // parse is in neither.
  std::vector<dravenite::meta::Permission> codes;
  for (const auto& entry : catalogue) {
    auto perm = dravenite::meta::ParsePermission(entry->Code);
    if (!perm) continue;
    models::Permission p{0, entry->Name, entry->Code, entry->Description, {}};
    // The size already includes the brackets of the empty location list, so only the locations and
    // their commas are added later.
    bare.push_back(DumpBytes(p));
    codes.push_back(*perm);
  }
  std::size_t total = 2;  // [ ]
  std::size_t id = 0;
  for (const auto& [name, role] : roles) {
    // The number is part of the measured text: role 10 takes one byte more than role 9.
    ++id;
    // The role without permissions, then each permission it keeps.
    models::Role r{static_cast<std::int64_t>(id), name, nameToSlug(name), {}, role.Users};
    total += DumpBytes(r) + (id > 1 ? 1 : 0);
    std::size_t kept = 0;
    for (std::size_t k = 0; k < codes.size(); ++k) {
      std::size_t bytes = 0;
      // A permission on all databases uses the sum made once above. With no databases it is
      // skipped, as buildRoles leaves it out too.
      if (role.Permissions.contains("", codes[k])) {
        if (dbs.empty()) continue;
        bytes = every;
      } else {
        const std::vector<std::size_t> held = Holding(role.Permissions, codes[k], dbs.size(), places);
        if (held.empty()) continue;
        for (std::size_t n = 0; n < held.size(); ++n) bytes += location[held[n]] + (n > 0 ? 1 : 0);
      }
      // The comma depends on the permissions kept so far, not on the catalogue index, since
      // skipped ones write nothing.
      total += bare[k] + bytes + (kept > 0 ? 1 : 0);
      ++kept;
    }
  }
  return total;
}

// A client lookup that succeeds but yields null means there is no current cluster, and is answered
// as cluster not found. A missing database list counts as an empty one.
base::Result<models::Roles> rolesFromCTX(ctx::Context& c) {
  auto client = c.MetaClient();
  if (!client) return base::Fail(client.error());
  if (!*client) return base::Fail(metamaster::ErrClusterNotFound);
  auto roles = (*client)->Roles();
  if (!roles) return base::Fail(roles.error());
  static const std::vector<DatabaseInfo> kNone;
  const auto* dbs = c.Databases();
  // The answer grows with roles × permissions × databases: measured, and
  // bounded, before it is built.
  auto room = ctx::AnswerRoom::For(c, "The cluster's roles, each permission with the databases it is held on,");
  if (base::Error err = room->Take(rolesAnswerBytes(*roles, dbs ? *dbs : kNone))) return base::Fail(err);
  return buildRoles(*roles, dbs ? *dbs : kNone);
}

// With no databases, no permission finds a location and all are dropped, so the result does not
// grow with the databases and is not measured.
base::Result<models::Roles> roleNamesFromCTX(ctx::Context& c) {
  auto client = c.MetaClient();
  if (!client) return base::Fail(client.error());
  if (!*client) return base::Fail(metamaster::ErrClusterNotFound);
  auto roles = (*client)->Roles();
  if (!roles) return base::Fail(roles.error());
  return buildRoles(*roles, {});
}

}  // namespace actions::api::int_::v1
