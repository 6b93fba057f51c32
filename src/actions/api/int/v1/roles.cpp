#include "actions/api/int/v1/roles.h"

#include <memory>

#include "actions/api/int/v1/support.h"
#include "actions/ctx/context.h"
#include "base/ascii.h"
#include "dravenite/meta/permission.h"

namespace actions::api::int_::v1 {

namespace {

struct CatalogueEntry {
  const char* code;
  const char* name;
  const char* description;
};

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

constexpr const char* kSampleLocations[] = {"Cluster01/marketingdb", "Cluster01/sales", "Cluster01/production",
                                            "Cluster02/sales", "Cluster02/marketingdb"};

}  // namespace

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

std::string nameToSlug(std::string_view name) {
  std::string slug;
  for (char ch : name) {
    if (ch == ' ')
      slug.push_back('-');
    else
      slug.push_back(base::AsciiLower(ch));
  }
  std::size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "";
  std::size_t last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

models::Roles buildRoles(const metamaster::Roles& roles, const std::vector<kestrodb::services::meta::DatabaseInfo>& dbs) {
  const models::Permissions catalogue = permissions();
  models::Roles out;
  for (const auto& [name, role] : roles) {
    auto r = std::make_shared<models::Role>();
    r->Name = name;
    r->Slug = nameToSlug(name);
    r->Users = role.Users;
    for (const auto& entry : catalogue) {
      auto perm = dravenite::meta::ParsePermission(entry->Code);
      if (!perm) continue;
      auto p = std::make_shared<models::Permission>();
      p->Name = entry->Name;
      p->Code = entry->Code;
      p->Description = entry->Description;
      for (const auto& db : dbs) {
        if (role.Permissions.Contains(db.Name, *perm))
          p->Locations.push_back(std::make_shared<models::Location>(models::Location{0, db.Name}));
      }
      if (!p->Locations.empty()) r->Permissions.push_back(std::move(p));
    }
    out.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i]->ID = static_cast<std::int64_t>(i + 1);
  return out;
}

base::Result<models::Roles> rolesFromCTX(ctx::Context& c) {
  auto client = c.MetaClient();
  if (!client) return base::Fail(client.error());
  if (!*client) return base::Fail(metamaster::ErrClusterNotFound);
  auto roles = (*client)->Roles();
  if (!roles) return base::Fail(roles.error());
  static const std::vector<kestrodb::services::meta::DatabaseInfo> kNone;
  const auto* dbs = c.Databases();
  return buildRoles(*roles, dbs ? *dbs : kNone);
}

}  // namespace actions::api::int_::v1
