// The first-run setup API of the built console against the simulated
// cluster, as someone who reaches the port before the administrator exists
// sees it: the first administrator is the console's own and no cluster is
// sent his account; the cluster-user step takes a user of exactly the name
// given (an empty one is the cluster's to refuse); and its wrong passwords
// for an existing cluster user count as failed sign-ins, with nothing told
// of that user's permissions until the password is right.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;

constexpr auto kLimit = base::testing::kTestWaitLimit;

// The cluster-user step's body.
std::string Step(const std::string& cluster_id, const std::string& user, const std::string& password) {
  return json{{"cluster_id", cluster_id}, {"username", user}, {"password", password}}.dump();
}

// The step sent until the console has read an existing user from the
// cluster's meta data (503 "try again in a moment" before).
Reply SendStep(Browser& b, const std::string& body) {
  Reply r;
  EXPECT_TRUE(Eventually([&] {
    r = b.PostJSON("/api/v1/setup/cluster_user", body);
    return r.status != 503;
  })) << r.body;
  return r;
}

// A cluster that someone registered before the set-up: the whole set-up,
// and the administrator's first steps after it, send his account and
// password hash to no cluster.
TEST(SetupTrust, TheFirstAdministratorIsSentToNoCluster) {
  auto cluster = StartCluster(1);
  ASSERT_TRUE(cluster);
  Console console(Console::Options{});
  ASSERT_TRUE(console.Start());
  ASSERT_FALSE(cluster->Register(console.url(), kLimit)) << console.Log();
  Browser b(console.url());
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(b, *cluster));

  // The administrator's own screens, which read the cluster's users from
  // its meta node.
  Reply list = b.Get("/api/int/v1/clusters", "application/json");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("\"root\""), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("ada@example.com"), std::string::npos) << list.body;
  EXPECT_EQ(cluster->state().Snapshot().User("ada@example.com"), nullptr);
  EXPECT_EQ(console.Log().find("Adding user"), std::string::npos) << console.Log();
  EXPECT_TRUE(console.Running());
}

// The step for an empty user name is refused by the console's rule of names
// before the cluster is asked (not "try again in a moment"), even when the
// cluster has users, and a name that differs from an existing one only in
// letter case or a trailing blank is a user of its own.
TEST(SetupTrust, TheClusterUserStepTakesOnlyAUserOfExactlyThatName) {
  auto cluster = StartCluster(1);
  ASSERT_TRUE(cluster);
  Console console(WithCluster(*cluster));
  ASSERT_TRUE(console.Start());
  Browser b(console.url());
  const std::string id = Id(*cluster);
  ASSERT_NO_FATAL_FAILURE(SetupClusterUser(b, id));  // root, "root pass"

  Reply empty = SendStep(b, Step(id, "", "root pass"));
  EXPECT_EQ(empty.status, 400) << empty.body;
  EXPECT_EQ(empty.body, R"({"errors":{"username":["Username can not be blank."]}})");
  EXPECT_EQ(cluster->state().Snapshot().User(""), nullptr);

  for (const std::string& name : {"Root", "root "}) {
    Reply other = SendStep(b, Step(id, name, "other pass 1"));
    EXPECT_EQ(other.status, 201) << "\"" << name << "\": " << other.body;
    EXPECT_NE(cluster->state().Snapshot().User(name), nullptr) << name;
  }
  EXPECT_TRUE(console.Running());
}

// Small limits: 3 failures per client address, 5 per cluster user over all
// addresses.
class SetupGuesses : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = StartCluster(1);
    ASSERT_TRUE(cluster_);
    Console::Options o = WithCluster(*cluster_);
    o.extra_toml = "[sign-in]\nfailures-per-account = 1000\nfailures-per-address = 3\n"
                   "failures-per-account-overall = 5\n";
    console_ = std::make_unique<Console>(o);
    ASSERT_TRUE(console_->Start());
    id_ = Id(*cluster_);
    Browser first(console_->url());
    ASSERT_NO_FATAL_FAILURE(SetupClusterUser(first, id_));  // root, "root pass"
  }

  // A browser stand-in that sends from the loopback address 127.0.0.<n>.
  std::unique_ptr<Browser> From(int n) {
    auto b = std::make_unique<Browser>(console_->url());
    b->set_source("127.0.0." + std::to_string(n));
    return b;
  }

  std::unique_ptr<simcluster::Cluster> cluster_;
  std::unique_ptr<Console> console_;
  std::string id_;
};

TEST_F(SetupGuesses, WrongPasswordsCountAsFailedSignIns) {
  auto a = From(2);
  for (int i = 0; i < 3; ++i) {
    Reply wrong = SendStep(*a, Step(id_, "root", "guess pass " + std::to_string(i)));
    EXPECT_EQ(wrong.status, 409) << i << ": " << wrong.body;
    EXPECT_NE(wrong.body.find("another password"), std::string::npos) << wrong.body;
  }
  // Beyond the address's limit, right or wrong, before anything is checked.
  for (const std::string& password : {"guess pass 3", "root pass"}) {
    Reply held = a->PostJSON("/api/v1/setup/cluster_user", Step(id_, "root", password));
    EXPECT_EQ(held.status, 429) << held.body;
    EXPECT_NE(held.body.find("Too many failed sign-in attempts"), std::string::npos) << held.body;
    EXPECT_NE(held.headers.find("Retry-After: "), std::string::npos) << held.headers;
  }
  // Another spelling of the cluster's ID is refused before anything is
  // checked, so it counts nothing; the fourth failure comes from elsewhere.
  auto b = From(3);
  Reply right = b->PostJSON("/api/v1/setup/cluster_user", Step(id_, "root", "root pass"));
  EXPECT_EQ(right.status, 201) << right.body;  // counts nothing
  EXPECT_EQ(b->PostJSON("/api/v1/setup/cluster_user", Step("0" + id_, "root", "guess pass 4")).status, 400);
  EXPECT_EQ(b->PostJSON("/api/v1/setup/cluster_user", Step(id_, "root", "guess pass 4")).status, 409);
  // The fifth failure for root over all addresses; then he is held off
  // from everywhere.
  auto c = From(4);
  EXPECT_EQ(c->PostJSON("/api/v1/setup/cluster_user", Step(id_, "root", "guess pass 5")).status, 409);
  EXPECT_EQ(c->PostJSON("/api/v1/setup/cluster_user", Step(id_, "root", "root pass")).status, 429);
  // Another cluster user from there is no guess at root.
  Reply made = c->PostJSON("/api/v1/setup/cluster_user", Step(id_, "ops", "ops pass 1"));
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_TRUE(console_->Running());
}

// A cluster user that the cluster's own tools made without permissions: a
// wrong password is answered as for any user; only the right one hears that
// the user lacks permissions.
TEST_F(SetupGuesses, PermissionsAreToldOnlyForTheRightPassword) {
  Reply reader = Browser(cluster_->meta(0).url())
                     .PostJSON("/user", R"({"action":"create","user":{"name":"reader","password":"reader pass"}})");
  ASSERT_EQ(reader.status, 200) << reader.body;
  auto a = From(5);
  Reply wrong = SendStep(*a, Step(id_, "reader", "guess pass 1"));
  EXPECT_EQ(wrong.status, 409) << wrong.body;
  EXPECT_NE(wrong.body.find("another password"), std::string::npos) << wrong.body;
  EXPECT_EQ(wrong.body.find("permission"), std::string::npos) << wrong.body;
  Reply right = SendStep(*a, Step(id_, "reader", "reader pass"));
  EXPECT_EQ(right.status, 409) << right.body;
  EXPECT_NE(right.body.find("without every permission"), std::string::npos) << right.body;
  EXPECT_TRUE(cluster_->state().Snapshot().User("reader")->Permissions.empty());
  EXPECT_TRUE(console_->Running());
}

}  // namespace
}  // namespace e2e
