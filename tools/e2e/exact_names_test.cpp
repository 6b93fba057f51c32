// Names compared exactly through the built console on each store (SQLite,
// PostgreSQL, MariaDB): a cluster user's links, the links and explorers of a
// cluster ID and the console user shown for a cluster user are found by the
// very same text only, never by one that differs in letter case, trailing
// blanks or accents (which MariaDB's default collation would ignore).
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "e2e/store_console.h"

namespace e2e {
namespace {

using nlohmann::json;

using Store = StoreChoice;

json Parse(const Reply& r) { return json::parse(r.body, nullptr, false); }

// The console on the store, connected to a simulated cluster, with its
// administrator signed in.
class ExactNames : public OnEveryStore {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartConsole());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(*b_, *cluster_));
  }

  // A console user made through the API; its ID.
  std::int64_t Invite(const std::string& first, const std::string& email) {
    Reply r = b_->PostJSON("/api/int/v1/users", json{{"first_name", first}, {"last_name", "Ito"}, {"email", email}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Parse(r).value("id", std::int64_t{0});
  }
  // Links the console users to the cluster user on the cluster.
  Reply LinkAll(const std::string& cluster_id, const std::string& cluster_user, const std::vector<std::int64_t>& ids) {
    json body = json::array();
    for (std::int64_t id : ids) body.push_back(json{{"user_id", id}});
    return b_->PostJSON("/api/int/v1/clusters/" + Escape(cluster_id) + "/user_links/batch/" + Escape(cluster_user),
                        body.dump());
  }
  // The IDs of the console users linked to the cluster user, as the cluster
  // account screen lists them.
  std::set<std::int64_t> UsersOf(const std::string& cluster_id, const std::string& cluster_user) {
    Reply r = b_->Get("/api/int/v1/clusters/" + Escape(cluster_id) + "/user_links/batch/" + Escape(cluster_user));
    EXPECT_EQ(r.status, 200) << r.body;
    std::set<std::int64_t> ids;
    for (const auto& u : Parse(r)) ids.insert(u.value("id", std::int64_t{0}));
    return ids;
  }
  // The stored links of a cluster: "<user id> <cluster user>" each.
  std::set<std::string> LinksOf(const std::string& cluster_id) {
    Reply r = b_->Get("/api/int/v1/clusters/" + Escape(cluster_id) + "/user_links");
    EXPECT_EQ(r.status, 200) << r.body;
    std::set<std::string> links;
    for (const auto& l : Parse(r)) links.insert(l["user_id"].dump() + " " + l.value("cluster_user", ""));
    return links;
  }

};

// The links of the cluster users "reader", "READER" and "réader": each is
// listed and removed under its own name alone, and a name that is none of
// them ("reader " with a trailing blank) lists and removes nothing.
TEST_P(ExactNames, LinksOfAClusterUserGoByItsVeryName) {
  const std::string id = Id(*cluster_);
  const std::int64_t bea = Invite("Bea", "bea@example.com");
  const std::int64_t cy = Invite("Cy", "cy@example.com");
  const std::int64_t di = Invite("Di", "di@example.com");
  ASSERT_EQ(LinkAll(id, "reader", {bea}).status, 201);
  ASSERT_EQ(LinkAll(id, "READER", {cy}).status, 201);
  ASSERT_EQ(LinkAll(id, "r\xC3\xA9" "ader", {di}).status, 201);
  const std::string b = std::to_string(bea), c = std::to_string(cy), d = std::to_string(di);
  const std::string admin = Parse(b_->Get("/api/int/v1/me"))["id"].dump() + " root";
  const std::set<std::string> all = {admin, b + " reader", c + " READER", d + " r\xC3\xA9" "ader"};
  ASSERT_EQ(LinksOf(id), all);

  EXPECT_EQ(UsersOf(id, "reader"), std::set<std::int64_t>{bea});
  EXPECT_EQ(UsersOf(id, "READER"), std::set<std::int64_t>{cy});
  EXPECT_EQ(UsersOf(id, "reader "), std::set<std::int64_t>{});

  // Nobody acts as "reader ": its removal removes nothing.
  Reply none = b_->Do("DELETE", "/api/int/v1/clusters/" + id + "/user_links/batch/" + Escape("reader "));
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(LinksOf(id), all);
  Reply upper = b_->Do("DELETE", "/api/int/v1/clusters/" + id + "/user_links/batch/READER");
  EXPECT_EQ(upper.status, 200) << upper.body;
  EXPECT_EQ(LinksOf(id), (std::set<std::string>{admin, b + " reader", d + " r\xC3\xA9" "ader"}));
  EXPECT_TRUE(console_->Running());
}

// A cluster ID names its own links and explorers only: "<id> " and "ALPHA"
// are not "<id>" and "alpha". A link for another spelling of a cluster ID
// names no registered cluster: it is refused with 400 on every store and
// never changes the link the console user has.
TEST_P(ExactNames, ClusterIDsGoByTheirVeryText) {
  const std::string id = Id(*cluster_);
  const std::int64_t bea = Invite("Bea", "bea@example.com");
  ASSERT_EQ(LinkAll(id, "reader", {bea}).status, 201);
  const std::string b = std::to_string(bea);
  const std::string admin = Parse(b_->Get("/api/int/v1/me"))["id"].dump() + " root";
  EXPECT_EQ(LinksOf(id + " "), std::set<std::string>{});
  EXPECT_EQ(UsersOf(id + " ", "reader"), std::set<std::int64_t>{});

  Reply other = LinkAll(id + " ", "writer", {bea});
  EXPECT_EQ(other.status, 400) << other.body;
  EXPECT_EQ(LinksOf(id + " "), std::set<std::string>{});
  EXPECT_EQ(LinksOf(id), (std::set<std::string>{admin, b + " reader"}));
  Reply single = b_->PostJSON("/api/int/v1/clusters/" + id + "/user_links",
                              json{{"user_id", bea}, {"cluster_id", id + " "}, {"cluster_user", "editor"}}.dump());
  EXPECT_EQ(single.status, 400) << single.body;
  EXPECT_EQ(LinksOf(id), (std::set<std::string>{admin, b + " reader"}));

  // The administrator's explorer of the cluster "alpha".
  Reply saved = b_->PostJSON("/api/int/v1/explorers", json{{"cluster_id", "alpha"}, {"name", "mine"}, {"data", "{}"}}.dump());
  ASSERT_EQ(saved.status, 201) << saved.body;
  for (const std::string& id : {"ALPHA", "alpha ", "\xC3\xA1lpha"}) {
    Reply listed = b_->Get("/api/int/v1/explorers?cluster_id=" + Escape(id));
    EXPECT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.body, "[]") << "cluster ID \"" << id << "\"";
  }
  Reply own = b_->Get("/api/int/v1/explorers?cluster_id=alpha");
  EXPECT_EQ(Parse(own).size(), 1u) << own.body;
  EXPECT_TRUE(console_->Running());
}

// The database view names a cluster user by the console user whose e-mail
// address is that very name: "Bea@example.com" is not the console user
// bea@example.com.
TEST_P(ExactNames, TheDatabaseViewMatchesConsoleUsersExactly) {
  const std::int64_t bea = Invite("Bea", "bea@example.com");
  const std::vector<std::string> members = {"bea@example.com", "Bea@example.com", "bea@example.com "};
  ASSERT_TRUE(cluster_->state().Change([&](dravenite::meta::Data& d) -> base::Error {
    if (base::Error err = d.CreateRole("readers")) return err;
    dravenite::meta::ScopedPermissions read;
    read.Add("telegraf", {dravenite::meta::Permission::ReadData});
    if (base::Error err = d.AddRolePermissions("readers", read)) return err;
    return d.AddRoleUsers("readers", members);
  }));
  Reply view;
  json rows;
  // The console reads the role assignments from the meta nodes on each view.
  ASSERT_TRUE(Eventually([&] {
    view = b_->Get("/api/int/v1/" + Id(*cluster_) + "/databases/telegraf");
    rows = json::array();
    for (const auto& r : Parse(view).value("users", json::array()))
      if (r.value("roles", "") == "readers") rows.push_back(r);
    return view.status == 200 && rows.size() == members.size();
  })) << view.status << view.body;
  std::set<std::string> seen;
  for (const auto& r : rows) seen.insert(r["id"].dump() + " " + r.value("name", ""));
  EXPECT_EQ(seen, (std::set<std::string>{std::to_string(bea) + " Bea Ito", "0 Bea@example.com", "0 bea@example.com "}));
  EXPECT_TRUE(console_->Running());
}

// An e-mail address is taken by the very same text only (after the ASCII
// letters are lower-cased, as every address is stored): with
// ada@example.com stored, "ADA@example.com" is ada's, on creation and on a
// change alike. An address with an accented letter (small or capital),
// which MariaDB's default collation would take for ada's, never gets in:
// it is refused where it is entered, as the console's mail could not reach
// it, and nothing is stored.
TEST_P(ExactNames, EmailAddressesAreTakenByTheVerySameTextOnly) {
  const std::string taken = "Email has already been taken.";
  const std::string ascii_only = "Email must be written with ASCII characters only";
  const std::string grave = "\xC3\xA0" "da@example.com", capital_grave = "\xC3\x80" "da@example.com";
  Reply upper = b_->PostJSON("/api/int/v1/users",
                             json{{"first_name", "A"}, {"last_name", "B"}, {"email", "ADA@example.com"}}.dump());
  EXPECT_EQ(upper.status, 400) << upper.body;
  EXPECT_NE(upper.body.find(taken), std::string::npos) << upper.body;

  for (const std::string& accented : {grave, capital_grave}) {
    Reply r = b_->PostJSON("/api/int/v1/users",
                           json{{"first_name", "A"}, {"last_name", "B"}, {"email", accented}}.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(ascii_only), std::string::npos) << r.body;
  }

  // A change of address: "ada" with an accented last letter is refused as
  // such, "ADA" as taken.
  const std::int64_t bea = Invite("Bea", "bea@example.com");
  const std::string bea_path = "/api/int/v1/users/" + std::to_string(bea);
  Reply moved = b_->Do("PUT", bea_path, json{{"email", "ad\xC3\xA1@example.com"}}.dump(), "application/json");
  EXPECT_EQ(moved.status, 400) << moved.body;
  EXPECT_NE(moved.body.find(ascii_only), std::string::npos) << moved.body;
  Reply onto = b_->Do("PUT", bea_path, json{{"email", "ADA@example.com"}}.dump(), "application/json");
  EXPECT_EQ(onto.status, 400) << onto.body;
  EXPECT_NE(onto.body.find(taken), std::string::npos) << onto.body;

  std::set<std::string> emails;
  for (const auto& u : Parse(b_->Get("/api/int/v1/users"))) emails.insert(u.value("email", ""));
  EXPECT_EQ(emails, (std::set<std::string>{"ada@example.com", "bea@example.com"}));
  EXPECT_TRUE(console_->Running());
}

// On MariaDB, whose default collation would take "<id>" and "<id> " for
// one cluster, a first administrator sent with a link to each is refused
// with 400 ("<id> " names no registered cluster) and nothing is made, so the
// set-up can be done again.
TEST(ExactNamesSetup, TwoSpellingsOfOneClusterInTheFirstAdministratorsLinksAreRefused) {
  const StoreKind& maria = kStoreKinds[1];
  if (!fs::exists(maria.installed)) GTEST_SKIP() << maria.name << " is not installed";
  StoreServer server = maria.start();
  ASSERT_FALSE(server.url.empty()) << maria.name << " did not start: " << server.why;
  auto cluster = StartCluster(1);
  ASSERT_TRUE(cluster);
  Console::Options o = WithCluster(*cluster);
  o.db_url = server.url;
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser b(console.url());
  const std::string id = Id(*cluster);
  ASSERT_NO_FATAL_FAILURE(SetupClusterUser(b, id));

  json twice = AdminBody(id);
  twice["cluster_links"].push_back(json{{"cluster_id", id + " "}, {"cluster_user", "root"}});
  Reply refused = b.PostJSON("/api/v1/setup/admin", twice.dump());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_TRUE(Parse(refused)["errors"].contains("cluster_id")) << refused.body;

  Reply made = b.PostJSON("/api/v1/setup/admin", AdminBody(id).dump());
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_TRUE(console.Running());
}

INSTANTIATE_TEST_SUITE_P(Stores, ExactNames, ::testing::ValuesIn(kEveryStore),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
