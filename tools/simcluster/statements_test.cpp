// Statements a person sends to the simulated data nodes: running queries
// that can be held and killed, creations that a cluster would refuse, and
// names that need quoting.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "http/client/exchange.h"
#include "kestrodb/kestroql/quote.h"
#include "metamaster/signed_request.h"
#include "simcluster/cluster.h"
#include "web/url.h"

namespace simcluster {
namespace {

using nlohmann::json;
namespace kq = kestrodb::kestroql;

constexpr const char* kSecret = "statements secret";

// A cluster of two data nodes and the cluster user "alice", whose
// statements go to either node.
struct Sim {
  std::unique_ptr<Cluster> cluster;
  std::string token;

  Sim() {
    ClusterOptions o;
    o.secret = kSecret;
    o.meta_nodes = 1;
    o.data_nodes = 2;
    auto c = Cluster::Start(o);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return;
    cluster = std::move(*c);
    EXPECT_TRUE(cluster->state().Change([](Data& d) { return d.CreateUser("alice", "$2a$10$x", std::nullopt); }));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    token = metamaster::SignToken("alice", now + 600, kSecret).value_or("");
  }

  // Every statement's result, from data node `node`.
  json Run(const std::string& q, std::size_t node = 0, const std::string& db = "") {
    http::client::Request req;
    req.method = "POST";
    req.url = "http://" + cluster->data(node).addr() + "/query?db=" + web::FormEscape(db) + "&q=" + web::FormEscape(q);
    req.headers.emplace_back("Authorization", "Bearer " + token);
    auto reply = http::client::Send(req);
    EXPECT_TRUE(reply) << q;
    if (!reply) return json();
    EXPECT_EQ(reply->status, 200) << q << ": " << reply->body;
    return json::parse(reply->body, nullptr, false)["results"];
  }
  json First(const std::string& q, std::size_t node = 0) { return Run(q, node, "telegraf")[0]; }
};

TEST(SimStatements, HeldQueriesAreListedOnEveryNodeUntilKilledOrReleased) {
  Sim sim;
  ASSERT_TRUE(sim.cluster);
  State& state = sim.cluster->state();
  // With nothing held, a query answers at once and SHOW QUERIES finds no
  // other running.
  EXPECT_TRUE(sim.First("SELECT * FROM cpu LIMIT 1", 0).contains("series"));
  EXPECT_EQ(sim.First("SHOW QUERIES", 1), json({{"statement_id", 0}}));

  state.set_hold_queries(true);
  auto held = std::async(std::launch::async, [&] { return sim.First("SELECT * FROM cpu LIMIT 1", 0); });
  ASSERT_TRUE(state.WaitHeld(1, std::chrono::minutes(1)));
  // The console's own readings of the monitoring database are never held.
  EXPECT_TRUE(sim.First("select last(numMeasurements) as \"measurements\", last(numSeries) as \"series\" from "
                        "\"database\" where nodeID = 'cluster' and \"database\" = 'telegraf'",
                        1)
                  .contains("series"));
  json running = sim.First("SHOW QUERIES", 1)["series"][0];
  EXPECT_EQ(running["columns"], json({"qid", "query", "database", "duration", "status"}));
  json listed = running["values"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0][1], "SELECT * FROM cpu LIMIT 1");
  EXPECT_EQ(listed[0][2], "telegraf");
  EXPECT_EQ(listed[0][4], "running");
  const std::uint64_t qid = listed[0][0].get<std::uint64_t>();

  EXPECT_EQ(sim.First("KILL QUERY 999999", 1)["error"], "no such query id: 999999");
  EXPECT_EQ(sim.First("KILL QUERY " + std::to_string(qid), 1), json({{"statement_id", 0}}));
  EXPECT_EQ(held.get()["error"], "query interrupted");
  EXPECT_EQ(sim.First("SHOW QUERIES", 0), json({{"statement_id", 0}}));

  // Released instead of killed, a held query answers as usual.
  auto released = std::async(std::launch::async, [&] { return sim.First("SELECT * FROM cpu LIMIT 1", 1); });
  ASSERT_TRUE(state.WaitHeld(1, std::chrono::minutes(1)));
  state.set_hold_queries(false);
  EXPECT_TRUE(released.get().contains("series"));
}

TEST(SimStatements, ConflictingCreationsAreRefusedAndIdenticalOnesChangeNothing) {
  Sim sim;
  ASSERT_TRUE(sim.cluster);
  // Each case runs on the sample database "telegraf" (default policy
  // "autogen": kept for ever, one copy) and a database "metrics" made with
  // the policy "week" (7d, one copy).
  ASSERT_EQ(sim.First("CREATE DATABASE metrics WITH DURATION 7d REPLICATION 1 NAME week"), json({{"statement_id", 0}}));
  const Data before = sim.cluster->state().Snapshot();
  ASSERT_EQ(before.Database("metrics")->DefaultRetentionPolicy, "week");
  const std::string conflict = "retention policy conflicts with an existing policy";
  struct Case {
    std::string statement, error;  // error "": accepted, changing nothing
  };
  for (const Case& c : {
           Case{"CREATE DATABASE metrics", ""},
           Case{"CREATE DATABASE metrics WITH DURATION 7d REPLICATION 1 NAME week", ""},
           Case{"CREATE DATABASE metrics WITH DURATION 7d REPLICATION 1 NAME other", conflict},
           Case{"CREATE DATABASE metrics WITH DURATION 14d REPLICATION 1 NAME week", conflict},
           Case{"CREATE DATABASE metrics WITH DURATION 7d REPLICATION 2 NAME week", conflict},
           Case{"CREATE DATABASE telegraf WITH DURATION 1h NAME other", conflict},
           Case{"CREATE RETENTION POLICY week ON metrics DURATION 7d REPLICATION 1", ""},
           Case{"CREATE RETENTION POLICY week ON metrics DURATION 7d REPLICATION 1 DEFAULT", ""},
           Case{"CREATE RETENTION POLICY week ON metrics DURATION 2d REPLICATION 1", "retention policy already exists"},
           Case{"CREATE RETENTION POLICY autogen ON telegraf DURATION 0s REPLICATION 1", ""},
           Case{"CREATE DATABASE brief WITH DURATION 30m NAME short", "retention policy duration must be at least 1h0m0s"},
           Case{"CREATE RETENTION POLICY short ON metrics DURATION 59m REPLICATION 1",
                "retention policy duration must be at least 1h0m0s"},
       }) {
    const json got = sim.First(c.statement);
    if (c.error.empty()) {
      EXPECT_FALSE(got.contains("error")) << c.statement << ": " << got.dump();
    } else {
      EXPECT_EQ(got.value("error", ""), c.error) << c.statement;
    }
    const Data after = sim.cluster->state().Snapshot();
    EXPECT_EQ(after.Databases, before.Databases) << c.statement;
  }
  // An existing policy that is not the default may not be made the default
  // by creating it again.
  ASSERT_FALSE(sim.First("CREATE RETENTION POLICY day ON metrics DURATION 1d REPLICATION 1").contains("error"));
  EXPECT_EQ(sim.First("CREATE RETENTION POLICY day ON metrics DURATION 1d REPLICATION 1 DEFAULT").value("error", ""),
            conflict);
  EXPECT_EQ(sim.cluster->state().Snapshot().Database("metrics")->DefaultRetentionPolicy, "week");
}

TEST(SimStatements, QuotedNamesAreCreatedShownAndDropped) {
  Sim sim;
  ASSERT_TRUE(sim.cluster);
  for (const std::string name : {"bad name\"; DROP", "it's", "semi;colon", "back\\slash\\", "two  spaces",
                                 "\"quoted\"", "x'; DROP DATABASE telegraf; --"}) {
    const std::string q = kq::QuoteIdent({name});
    ASSERT_EQ(sim.Run("CREATE DATABASE " + q + "; CREATE RETENTION POLICY " + kq::QuoteIdent({"r;p \"1\""}) + " ON " +
                      q + " DURATION 1d REPLICATION 1 DEFAULT")
                  .dump(),
              json::array({{{"statement_id", 0}}, {{"statement_id", 1}}}).dump())
        << name;
    const Data made = sim.cluster->state().Snapshot();
    ASSERT_NE(made.Database(name), nullptr) << name;
    EXPECT_EQ(made.Database(name)->DefaultRetentionPolicy, "r;p \"1\"") << name;
    EXPECT_NE(made.Database("telegraf"), nullptr) << name;

    const json listed = sim.First("SHOW DATABASES")["series"][0]["values"];
    EXPECT_NE(std::find(listed.begin(), listed.end(), json::array({name})), listed.end()) << name << listed.dump();
    EXPECT_EQ(sim.First("SHOW RETENTION POLICIES ON " + q)["series"][0]["values"][0][0], "r;p \"1\"") << name;

    EXPECT_EQ(sim.First("DROP DATABASE " + q), json({{"statement_id", 0}})) << name;
    EXPECT_EQ(sim.cluster->state().Snapshot().Database(name), nullptr) << name;
  }
  EXPECT_EQ(sim.cluster->state().Snapshot().Databases.size(), 1u);
}

}  // namespace
}  // namespace simcluster
