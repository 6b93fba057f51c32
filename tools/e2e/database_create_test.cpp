// End-to-end tests of database creation through the internal API of the
// built console, with two simulated clusters registered: what the form must
// hold before anything reaches a cluster, which cluster the database lands
// on, and who may ask for it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;
using simcluster::Data;

constexpr auto kLimit = base::testing::kTestWaitLimit;
// Nanoseconds in an hour, 3,600,000,000,000. The LL on the first factor makes the whole product
// 64-bit; in plain int it would overflow.
constexpr std::int64_t kHour = 3600LL * 1000 * 1000 * 1000;

// Parses with exceptions off, so an answer that is not JSON gives a discarded value. That equals
// no expected body, and the comparison fails with the raw text shown instead of a parse exception
// ending the test.
json Parse(const Reply& r) { return json::parse(r.body, nullptr, false); }

// The first cluster is configured and set up with the administrator linked
// to its "root"; the second registers afterwards through the products API,
// so the first stays the first registered.
class DatabaseCreate : public ::testing::Test {
 protected:
  // The order matters: the console starts knowing the first cluster alone, and the second
  // registers only once the administrator is signed in. The checks of the default cluster rest on
  // this. The fatal-failure wrapper is needed because a failed ASSERT inside a helper leaves only
  // the helper, not SetUp.
  void SetUp() override {
    first = StartCluster(1);
    second = StartCluster(1);
    ASSERT_TRUE(first && second);
    console = std::make_unique<Console>(WithCluster(*first));
    ASSERT_TRUE(console->Start());
    admin = std::make_unique<Browser>(console->url());
    ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(*admin, *first));
    base::Error err = second->Register(console->url(), kLimit);
    ASSERT_FALSE(err) << err.Text() << console->Log();
  }

  Reply Create(Browser& b, const std::string& form) { return b.PostForm("/api/int/v1/databases", form); }
  // A running total of the calls to "/execute" on the first meta node. Take a reading beforehand
  // and compare against it; the bare number means little.
  static int Commands(simcluster::Cluster& c) { return c.meta(0).hits("/execute"); }

  // Members are destroyed in reverse order: the browser, then the console, then the clusters, so
  // the console never outlives the clusters it talks to.
  std::unique_ptr<simcluster::Cluster> first, second;
  std::unique_ptr<Console> console;
  std::unique_ptr<Browser> admin;
};

TEST_F(DatabaseCreate, FormsAreWholeBeforeTheClusterIsAsked) {
  const json bad_duration = {{"errors", {{"Duration", {"is not valid"}}}}};
  const json bad_factor = {{"errors", {{"Replication Factor", {"is not an integer"}}}}};
  struct Case {
    std::string name, policy, duration, factor;
    long status;
    // Compared for refusals only; rows with 201 hold nullptr here and are checked by name,
    // duration and copies instead.
    json body;           // the whole answer of a refusal
    // Tells who refused. "d30m" and "r0" both answer 422, but the first is stopped in the console
    // with no command sent, while the second reaches the meta node and is refused there.
    bool sent;           // a command reached the meta node
    // In nanoseconds: "1h30m" is 90 * kHour / 60, or 5,400,000,000,000. Refused rows put 0 here,
    // which is not read.
    std::int64_t kept;   // the created policy's duration
    std::int64_t copies;
  };
  // The rows share one cluster and run in order. The last one reuses the name "d72h" with 168h and
  // gets its 409 only because an earlier row created that database with 72h.
  const std::vector<Case> cases = {
      {"d30d", "rp", "30d", "1", 400, bad_duration, false, 0, 0},
      {"d7d", "rp", "7d", "1", 400, bad_duration, false, 0, 0},
      {"dforever", "rp", "forever", "1", 400, bad_duration, false, 0, 0},
      {"dempty", "rp", "", "1", 400, bad_duration, false, 0, 0},
      {"d0", "rp", "0", "1", 201, nullptr, true, 0, 1},
      {"d72h", "rp", "72h", "1", 201, nullptr, true, 72 * kHour, 1},
      {"d1h30m", "rp", "1h30m", "1", 201, nullptr, true, 90 * kHour / 60, 1},
      {"d30m", "rp", "30m", "1", 422, {{"error", "retention policy duration must be at least 1h0m0s"}}, false, 0, 0},
      {"rempty", "rp", "72h", "", 400, bad_factor, false, 0, 0},
      {"rx", "rp", "72h", "x", 400, bad_factor, false, 0, 0},
      {"r2", "rp", "72h", "2", 201, nullptr, true, 72 * kHour, 2},
      {"r0", "rp", "72h", "0", 422, {{"error", "replication factor must be greater than 0"}}, true, 0, 0},
      {"", "rp", "72h", "1", 400, {{"errors", {{"name", {"Name can not be blank."}}}}}, false, 0, 0},
      {"nopolicy", "", "72h", "1", 400,
       {{"errors", {{"retention_policy", {"Retention Policy can not be blank."}}}}}, false, 0, 0},
      {"d72h", "rp", "168h", "1", 409, {{"error", "retention policy conflicts with an existing policy"}}, false, 0, 0},
  };
  const int first_before = Commands(*first);
  for (const auto& c : cases) {
    SCOPED_TRACE("name=" + c.name + " policy=" + c.policy + " duration=" + c.duration + " factor=" + c.factor);
    const int before = Commands(*second);
    // Values go into the form unescaped, which works while the table holds only letters and
    // digits. An empty duration or factor is still sent, as an empty field.
    std::string form = "cluster_id=" + Id(*second) + "&duration=" + c.duration + "&replication-factor=" + c.factor;
    // An empty name or policy leaves the field out altogether, so those two rows test a missing
    // field, not a blank one.
    if (!c.name.empty()) form += "&name=" + c.name;
    if (!c.policy.empty()) form += "&retention-policy=" + c.policy;
    Reply r = Create(*admin, form);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Commands(*second) - before, c.sent ? 1 : 0);
    const Data d = second->state().Snapshot();
    if (c.status != 201) {
      EXPECT_EQ(Parse(r), c.body) << r.body;
      // After the 409 the database does exist, made by the earlier row, and a blank name leaves
      // nothing to look up.
      if (c.status != 409 && !c.name.empty()) {
        EXPECT_EQ(d.Database(c.name), nullptr);
      }
      continue;
    }
    EXPECT_EQ(Parse(r)["Name"], c.name) << r.body;
    const auto* db = d.Database(c.name);
    // Fatal, since the next lines dereference the pointer; a failure here ends the whole table,
    // not just this row.
    ASSERT_NE(db, nullptr);
    const auto* rp = db->RetentionPolicy(c.policy);
    ASSERT_NE(rp, nullptr);
    EXPECT_EQ(rp->Duration, c.kept);
    EXPECT_EQ(rp->ReplicaN, c.copies);
  }
  EXPECT_EQ(Commands(*first), first_before);
  EXPECT_TRUE(console->Running());
}

TEST_F(DatabaseCreate, OnTheClusterNamedForThoseItAllows) {
  const std::string form = "retention-policy=week&duration=168h&replication-factor=1";
  Reply made = Create(*admin, "name=metrics&" + form + "&cluster_id=" + Id(*second));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_NE(second->state().Snapshot().Database("metrics"), nullptr);
  EXPECT_EQ(first->state().Snapshot().Database("metrics"), nullptr);

  // Without a cluster: the first registered.
  ASSERT_EQ(Create(*admin, "name=logs&" + form).status, 201);
  EXPECT_NE(first->state().Snapshot().Database("logs"), nullptr);
  EXPECT_EQ(second->state().Snapshot().Database("logs"), nullptr);

  // A cluster the console does not know: 404, nothing anywhere.
  const int before1 = Commands(*first), before2 = Commands(*second);
  Reply unknown = Create(*admin, "name=ghost&" + form + "&cluster_id=12345");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(Parse(unknown)["error"], "no cluster with the ID \"12345\" is registered") << unknown.body;
  EXPECT_EQ(Commands(*first), before1);
  EXPECT_EQ(Commands(*second), before2);

  // A console user linked to the second cluster's "dev", who may read there
  // but not create databases.
  ASSERT_TRUE(second->state().Change([](Data& d) {
    dravenite::meta::ScopedPermissions read;
    read.Add("", {dravenite::meta::Permission::ReadData});
    return d.CreateUser("dev", "not a login", read);
  }));
  Reply user = admin->PostJSON("/api/int/v1/users", json{{"first_name", "Dee"},
                                                         {"last_name", "Vee"},
                                                         {"email", "dev@example.com"},
                                                         {"password", "dev pass 1234"}}
                                                        .dump());
  ASSERT_EQ(user.status, 201) << user.body;
  // The link joins the new console user's ID, taken from the creation answer, to the cluster user
  // "dev", whose permissions then decide what this user may create.
  const json link = {{"user_id", Parse(user)["id"]}, {"cluster_id", Id(*second)}, {"cluster_user", "dev"}};
  Reply linked = admin->PostJSON("/api/int/v1/clusters/" + Id(*second) + "/user_links", link.dump());
  ASSERT_EQ(linked.status, 201) << linked.body;
  Browser dev(console->url());
  // The form encoding of the e-mail address and password given above: %40 stands for "@" and each
  // "+" for a space.
  ASSERT_EQ(dev.PostForm("/auth", "email=dev%40example.com&password=dev+pass+1234").status, 302);

  // Sent twice unchanged, before and after the grant, so the permission alone accounts for the
  // different answers.
  const std::string mine = "name=devdb&" + form + "&cluster_id=" + Id(*second);
  Reply refused = Create(dev, mine);
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(refused.body, R"({"error":"Unauthorized"})");
  // The unchanged count shows that the console itself refused, without passing the command on to
  // the meta node.
  EXPECT_EQ(Commands(*second), before2);
  EXPECT_EQ(second->state().Snapshot().Database("devdb"), nullptr);
  // Nor on the first cluster, where there is no link at all.
  EXPECT_EQ(Create(dev, "name=devdb&" + form + "&cluster_id=" + Id(*first)).status, 401);
  EXPECT_EQ(Commands(*first), before1);

  // Granted CreateDatabase on the second cluster: made there.
  ASSERT_TRUE(second->state().Change([](Data& d) {
    dravenite::meta::ScopedPermissions create;
    create.Add("", {dravenite::meta::Permission::CreateDatabase});
    return d.AddUserPermissions("dev", create);
  }));
  // The same browser session as before: the grant counts without signing in again.
  Reply granted = Create(dev, mine);
  EXPECT_EQ(granted.status, 201) << granted.body;
  EXPECT_NE(second->state().Snapshot().Database("devdb"), nullptr);
  EXPECT_EQ(first->state().Snapshot().Database("devdb"), nullptr);
  EXPECT_TRUE(console->Running());
}

}  // namespace
}  // namespace e2e
