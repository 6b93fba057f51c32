// The built console with the simulated cluster answering as a cluster does:
// database names that need quoting go through creation, the database view
// and dropping; the sample series are answered as the statements ask and
// the figures of a database agree with what its SHOW statements list; a
// creation that conflicts with what exists is refused and changes nothing; a
// query held running is listed and can be killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "kestrodb/kestroql/parser.h"
#include "kestrodb/kestroql/quote.h"
#include "kestrodb/kestroql/walk.h"
#include "kestrodb/services/meta/data.h"

namespace e2e {
namespace {

using nlohmann::json;
using simcluster::Data;

constexpr auto kLimit = base::testing::kTestWaitLimit;

json Parse(const Reply& r) { return json::parse(r.body, nullptr, false); }

class ClusterTruth : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(s.Start());
    node = "http://" + s.cluster->data(0).addr();
  }

  // The statements through the console's data proxy, as the browser client
  // sends them; every statement's result.
  json Statements(Browser& b, const std::string& q, const std::string& method = "POST") {
    Reply r = b.Do(method, "/clusters/" + Id(*s.cluster) + "/proxy?proxy_url=" + Escape(node + "/query?q=" + Escape(q)));
    EXPECT_EQ(r.status, 200) << q << ": " << r.body;
    return Parse(r)["results"];
  }
  json Statement(const std::string& q) { return Statements(*s.b, q)[0]; }
  // One statement on the sample database, as the Data explorer sends it.
  json OnSample(const std::string& q) {
    Reply r = s.b->Do("GET", "/clusters/" + Id(*s.cluster) + "/proxy?proxy_url=" +
                                 Escape(node + "/query?db=telegraf&q=" + Escape(q)));
    EXPECT_EQ(r.status, 200) << q << ": " << r.body;
    return Parse(r)["results"][0];
  }
  // The database named in the console's last reading of a database's
  // figures, as a data node read the statement.
  std::string FiguresAskedFor() const {
    std::string asked;
    for (std::size_t i = 0; i < s.cluster->data_count(); ++i) {
      for (const auto& seen : s.cluster->data(i).seen()) {
        if (seen.q.find("numMeasurements") == std::string::npos) continue;
        kestrodb::kestroql::Parser parser(seen.q);
        auto parsed = parser.ParseStatement();
        if (!parsed) continue;
        kestrodb::kestroql::WalkFunc(parsed->get(), [&](kestrodb::kestroql::Node* n) {
          const auto* b = kestrodb::kestroql::As<kestrodb::kestroql::BinaryExpr>(n);
          const auto* ref = b == nullptr ? nullptr : kestrodb::kestroql::As<kestrodb::kestroql::VarRef>(b->LHS);
          const auto* text = b == nullptr ? nullptr : kestrodb::kestroql::As<kestrodb::kestroql::StringLiteral>(b->RHS);
          if (ref != nullptr && text != nullptr && ref->Val == "database") asked = text->Val;
        });
      }
    }
    return asked;
  }
  const simcluster::Cluster& cluster() const { return *s.cluster; }

  SignedIn s;
  std::string node;
};

TEST_F(ClusterTruth, NamesThatNeedQuotingAreCreatedViewedAndDropped) {
  const std::string names[] = {"bad name\"; DROP", "it's", "semi;colon", "back\\slash\\", "two  spaces",
                               "x'; DROP DATABASE telegraf; --"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string quoted = kestrodb::kestroql::QuoteIdent({name});
    // Made by the console's own form, with its policy.
    Reply made = s.b->PostForm("/api/int/v1/databases", "cluster_id=" + Id(cluster()) + "&name=" + Escape(name) +
                                                            "&retention-policy=week&duration=168h&replication-factor=1");
    ASSERT_EQ(made.status, 201) << made.body;
    ASSERT_TRUE(s.cluster->state().Change([&](Data& d) {
      return d.CreateShardGroup(name, "week", kestrodb::services::meta::Time::Date(2026, 1, 5));
    }));
    // The database view reads its figures with the name quoted; the new
    // database holds no series yet.
    Reply view = s.b->Get("/api/int/v1/" + Id(cluster()) + "/databases/" + Escape(name));
    ASSERT_EQ(view.status, 200) << view.body;
    EXPECT_EQ(FiguresAskedFor(), name);
    EXPECT_EQ(Parse(view)["databaseStats"]["numMeasurements"].get<std::int64_t>(), 0) << view.body;
    EXPECT_EQ(Parse(view)["databaseStats"]["numSeries"].get<std::int64_t>(), 0) << view.body;
    // Listed and dropped by statements.
    const json listed = Statement("SHOW DATABASES")["series"][0]["values"];
    EXPECT_NE(std::find(listed.begin(), listed.end(), json::array({name})), listed.end()) << listed.dump();
    EXPECT_EQ(Statement("SHOW RETENTION POLICIES ON " + quoted)["series"][0]["values"][0][0], "week");
    EXPECT_FALSE(Statement("DROP DATABASE " + quoted).contains("error"));
    EXPECT_EQ(s.cluster->state().Snapshot().Database(name), nullptr);

    // Made by a statement too, and dropped again.
    EXPECT_FALSE(Statement("CREATE DATABASE " + quoted + " WITH DURATION 1d NAME " + quoted).contains("error"));
    ASSERT_NE(s.cluster->state().Snapshot().Database(name), nullptr);
    EXPECT_EQ(s.cluster->state().Snapshot().Database(name)->DefaultRetentionPolicy, name);
    EXPECT_FALSE(Statement("DROP DATABASE " + quoted).contains("error"));
    EXPECT_EQ(s.cluster->state().Snapshot().Database(name), nullptr);
  }
  EXPECT_NE(s.cluster->state().Snapshot().Database("telegraf"), nullptr);
  EXPECT_TRUE(s.console->Running());
}

TEST_F(ClusterTruth, TheSampleIsAnsweredAsTheStatementsAskAndTheFiguresAgree) {
  // The figures of the sample database are what its SHOW statements list.
  Reply view = s.b->Get("/api/int/v1/" + Id(cluster()) + "/databases/telegraf");
  ASSERT_EQ(view.status, 200) << view.body;
  const json stats = Parse(view)["databaseStats"];
  EXPECT_EQ(stats["numMeasurements"], 2) << view.body;
  EXPECT_EQ(stats["numSeries"], 4) << view.body;
  EXPECT_EQ(OnSample("SHOW MEASUREMENTS")["series"][0]["values"], json({{"cpu"}, {"mem"}}));
  EXPECT_EQ(OnSample("SHOW SERIES")["series"][0]["values"].size(), 4u);

  // WHERE and GROUP BY time are evaluated; what is not evaluated says so.
  EXPECT_EQ(OnSample("SELECT usage_idle FROM cpu WHERE host = 'server02' AND time < '2026-01-05T00:00:10Z'")["series"],
            json::parse(R"([{"name":"cpu","columns":["time","usage_idle"],)"
                        R"("values":[["2026-01-05T00:00:00.123456789Z",88.5]]}])"));
  EXPECT_EQ(OnSample("SELECT count(usage_idle) FROM cpu WHERE time >= '2026-01-05T00:00:00Z' AND "
                     "time < '2026-01-05T00:01:00Z' GROUP BY time(30s)")["series"][0]["values"],
            json::parse(R"([["2026-01-05T00:00:00Z",6],["2026-01-05T00:00:30Z",6]])"));
  EXPECT_EQ(OnSample("SELECT derivative(usage_idle) FROM cpu")["error"],
            "the simulated cluster does not evaluate derivative(usage_idle)");
}

TEST_F(ClusterTruth, ConflictingCreationsAreRefusedAndChangeNothing) {
  const std::string form = "cluster_id=" + Id(cluster()) + "&name=metrics&replication-factor=1";
  Reply made = s.b->PostForm("/api/int/v1/databases", form + "&retention-policy=week&duration=168h");
  ASSERT_EQ(made.status, 201) << made.body;
  const Data before = s.cluster->state().Snapshot();
  const std::string conflict = "retention policy conflicts with an existing policy";

  // The console's form: the same again is no change; another policy for
  // the existing database is refused by the cluster.
  EXPECT_EQ(s.b->PostForm("/api/int/v1/databases", form + "&retention-policy=week&duration=168h").status, 201);
  Reply other = s.b->PostForm("/api/int/v1/databases", form + "&retention-policy=other&duration=24h");
  EXPECT_EQ(other.status, 409) << other.body;
  EXPECT_NE(other.body.find(conflict), std::string::npos) << other.body;
  // Statements through the data proxy.
  EXPECT_EQ(Statement("CREATE DATABASE metrics WITH DURATION 1h NAME other")["error"], conflict);
  EXPECT_EQ(Statement("CREATE RETENTION POLICY week ON metrics DURATION 2d REPLICATION 1")["error"],
            "retention policy already exists");
  EXPECT_FALSE(Statement("CREATE DATABASE metrics WITH DURATION 7d REPLICATION 1 NAME week").contains("error"));
  EXPECT_EQ(s.cluster->state().Snapshot().Databases, before.Databases);

  // A role that exists already, through the meta proxy to the role API.
  const std::string role = "/api/int/v1/clusters/" + Id(cluster()) + "/meta/role";
  const std::string create = R"({"action":"create","role":{"name":"readers"}})";
  EXPECT_EQ(s.b->PostJSON(role, create).status, 200);
  Reply again = s.b->PostJSON(role, create);
  EXPECT_EQ(again.status, 500) << again.body;
  EXPECT_EQ(Parse(again)["error"], "role already exists") << again.body;
}

TEST_F(ClusterTruth, AHeldQueryIsListedUntilKilled) {
  s.cluster->state().set_hold_queries(true);
  Browser other(s.console->url());
  ASSERT_EQ(other.PostForm("/auth", kSignIn).status, 302);
  auto held = std::async(std::launch::async, [&] { return Statements(other, "SELECT * FROM cpu", "GET"); });
  ASSERT_TRUE(s.cluster->state().WaitHeld(1, kLimit));

  json running = Statement("SHOW QUERIES")["series"][0];
  ASSERT_EQ(running["values"].size(), 1u) << running.dump();
  EXPECT_EQ(running["values"][0][1], "SELECT * FROM cpu");
  const std::string qid = running["values"][0][0].dump();
  EXPECT_FALSE(Statement("KILL QUERY " + qid).contains("error"));
  EXPECT_EQ(held.get()[0]["error"], "query interrupted");
  EXPECT_FALSE(Statement("SHOW QUERIES").contains("series"));
}

}  // namespace
}  // namespace e2e
