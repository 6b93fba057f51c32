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
    o.max_windows = 100;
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
  json Run(const std::string& q, std::size_t node = 0, const std::string& db = "", const std::string& epoch = "") {
    http::client::Request req;
    req.method = "POST";
    req.url = "http://" + cluster->data(node).addr() + "/query?db=" + web::FormEscape(db) + "&q=" + web::FormEscape(q);
    if (!epoch.empty()) req.url += "&epoch=" + epoch;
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
  EXPECT_TRUE(sim.Run("select last(numMeasurements) as \"measurements\", last(numSeries) as \"series\" from "
                      "\"database\" where nodeID = 'cluster' and \"database\" = 'telegraf'",
                      1, "_internal")[0]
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

// The sample (times with epoch=s, from 1767571200 = 2026-01-05T00:00:00Z,
// ten seconds apart, server01 before server02 at each time):
//   cpu usage_idle: server01 89.5 88.5 ... 84.5, server02 88.5 ... 83.5
//   cpu usage_user: server01 7.25 ... 12.25, server02 8.25 ... 13.25
//   mem used_percent: server01 41 43 ... 51, server02 42 44 ... 52
TEST(SimStatements, SelectsAnswerWhatTheStatementAsksOfTheSample) {
  Sim sim;
  ASSERT_TRUE(sim.cluster);
  const std::string from = "time >= '2026-01-05T00:00:00Z' AND time < ";
  struct Case {
    std::string statement;
    std::string series;  // the result's series as JSON text; "" for none (numbers compare by value)
  };
  for (const Case& c : {
           // WHERE on time, absolute and now()-relative.
           Case{"SELECT usage_idle FROM cpu WHERE time >= '2026-01-05T00:00:40Z'",
                R"([{"name":"cpu","columns":["time","usage_idle"],"values":[[1767571240,85.5],[1767571240,84.5],)"
                R"([1767571250,84.5],[1767571250,83.5]]}])"},
           Case{"SELECT usage_idle FROM cpu WHERE time < '2026-01-05T00:00:10Z'",
                R"([{"name":"cpu","columns":["time","usage_idle"],"values":[[1767571200,89.5],[1767571200,88.5]]}])"},
           Case{"SELECT usage_idle FROM cpu WHERE time > 1767571249000000000",
                R"([{"name":"cpu","columns":["time","usage_idle"],"values":[[1767571250,84.5],[1767571250,83.5]]}])"},
           Case{"SELECT usage_idle FROM cpu WHERE time > now() - 1h", ""},
           Case{"SELECT usage_idle FROM cpu WHERE time > now() - 3650d AND time < now() AND host = 'server02' LIMIT 2",
                R"([{"name":"cpu","columns":["time","usage_idle"],"values":[[1767571200,88.5],[1767571210,87.5]]}])"},
           // Tags: =, !=, =~, !~, AND and OR; a tag no point has.
           Case{"SELECT usage_idle FROM cpu WHERE host = 'server01' LIMIT 2",
                R"([{"name":"cpu","columns":["time","usage_idle"],"values":[[1767571200,89.5],[1767571210,88.5]]}])"},
           Case{"SELECT used_percent FROM mem WHERE host != 'server01' AND time < '2026-01-05T00:00:20Z'",
                R"([{"name":"mem","columns":["time","used_percent"],"values":[[1767571200,42.0],[1767571210,44.0]]}])"},
           Case{"SELECT used_percent FROM mem WHERE host =~ /02$/ LIMIT 1",
                R"([{"name":"mem","columns":["time","used_percent"],"values":[[1767571200,42.0]]}])"},
           Case{"SELECT used_percent FROM mem WHERE host !~ /02$/ LIMIT 1",
                R"([{"name":"mem","columns":["time","used_percent"],"values":[[1767571200,41.0]]}])"},
           Case{"SELECT usage_idle FROM cpu WHERE (host = 'server01' AND usage_idle < 86) OR "
                "(host = 'server02' AND time < '2026-01-05T00:00:05Z')",
                R"([{"name":"cpu","columns":["time","usage_idle"],"values":[[1767571200,88.5],[1767571240,85.5],)"
                R"([1767571250,84.5]]}])"},
           Case{"SELECT usage_idle FROM cpu WHERE region = 'eu'", ""},
           Case{"SELECT mean(nothing) FROM cpu", ""},
           // Fields compared with numbers.
           Case{"SELECT used_percent FROM mem WHERE used_percent >= 50",
                R"([{"name":"mem","columns":["time","used_percent"],"values":[[1767571240,50.0],[1767571250,51.0],)"
                R"([1767571250,52.0]]}])"},
           // Aggregates without GROUP BY time: stamped with the start of the
           // range, a lone selector with its point's time.
           Case{"SELECT mean(used_percent) FROM mem",
                R"([{"name":"mem","columns":["time","mean"],"values":[[0,46.5]]}])"},
           Case{"SELECT count(used_percent), sum(used_percent), min(used_percent), max(used_percent), "
                "first(used_percent), last(used_percent) FROM mem WHERE time >= '2026-01-05T00:00:30Z'",
                R"([{"name":"mem","columns":["time","count","sum","min","max","first","last"],)"
                R"("values":[[1767571230,6,297.0,47.0,52.0,47.0,52.0]]}])"},
           Case{"SELECT max(usage_idle) FROM cpu",
                R"([{"name":"cpu","columns":["time","max"],"values":[[1767571200,89.5]]}])"},
           Case{"SELECT min(usage_idle), host FROM cpu",
                R"([{"name":"cpu","columns":["time","min","host"],"values":[[1767571250,83.5,"server02"]]}])"},
           Case{"SELECT count(*) FROM cpu WHERE host = 'server01'",
                R"([{"name":"cpu","columns":["time","count_usage_idle","count_usage_user"],"values":[[0,6,6]]}])"},
           // GROUP BY time, tags and fill.
           Case{"SELECT mean(used_percent) FROM mem WHERE " + from + "'2026-01-05T00:01:00Z' GROUP BY time(20s)",
                R"([{"name":"mem","columns":["time","mean"],"values":[[1767571200,42.5],[1767571220,46.5],)"
                R"([1767571240,50.5]]}])"},
           Case{"SELECT count(used_percent) FROM mem WHERE " + from + "'2026-01-05T00:01:30Z' GROUP BY time(30s)",
                R"([{"name":"mem","columns":["time","count"],"values":[[1767571200,6],[1767571230,6],[1767571260,0]]}])"},
           Case{"SELECT mean(used_percent) FROM mem WHERE " + from + "'2026-01-05T00:01:30Z' GROUP BY time(30s)",
                R"([{"name":"mem","columns":["time","mean"],"values":[[1767571200,43.5],[1767571230,49.5],)"
                R"([1767571260,null]]}])"},
           Case{"SELECT mean(used_percent) FROM mem WHERE " + from +
                    "'2026-01-05T00:01:30Z' GROUP BY time(30s) fill(none)",
                R"([{"name":"mem","columns":["time","mean"],"values":[[1767571200,43.5],[1767571230,49.5]]}])"},
           Case{"SELECT mean(used_percent) FROM mem WHERE " + from + "'2026-01-05T00:01:30Z' GROUP BY time(30s) fill(1)",
                R"([{"name":"mem","columns":["time","mean"],"values":[[1767571200,43.5],[1767571230,49.5],)"
                R"([1767571260,1]]}])"},
           Case{"SELECT mean(used_percent) FROM mem WHERE " + from +
                    "'2026-01-05T00:01:30Z' GROUP BY time(30s) fill(previous)",
                R"([{"name":"mem","columns":["time","mean"],"values":[[1767571200,43.5],[1767571230,49.5],)"
                R"([1767571260,49.5]]}])"},
           Case{"SELECT count(used_percent) FROM mem WHERE time < '2026-01-05T00:01:00Z' GROUP BY time(30s)",
                R"([{"name":"mem","columns":["time","count"],"values":[[1767571200,6],[1767571230,6]]}])"},
           Case{"SELECT last(used_percent) FROM mem GROUP BY host",
                R"([{"name":"mem","tags":{"host":"server01"},"columns":["time","last"],"values":[[1767571250,51.0]]},)"
                R"({"name":"mem","tags":{"host":"server02"},"columns":["time","last"],"values":[[1767571250,52.0]]}])"},
           Case{"SELECT max(usage_user) FROM cpu WHERE " + from + "'2026-01-05T00:01:00Z' GROUP BY time(30s), host",
                R"([{"name":"cpu","tags":{"host":"server01"},"columns":["time","max"],"values":[[1767571200,9.25],)"
                R"([1767571230,12.25]]},{"name":"cpu","tags":{"host":"server02"},"columns":["time","max"],)"
                R"("values":[[1767571200,10.25],[1767571230,13.25]]}])"},
           Case{"SELECT sum(used_percent) FROM mem WHERE " + from + "'2026-01-05T00:01:00Z' GROUP BY time(30s) "
                    "ORDER BY time DESC LIMIT 1",
                R"([{"name":"mem","columns":["time","sum"],"values":[[1767571230,297.0]]}])"},
       }) {
    const json got = sim.Run(c.statement, 0, "telegraf", "s")[0];
    EXPECT_FALSE(got.contains("error")) << c.statement << ": " << got.dump();
    EXPECT_EQ(got.value("series", json()), c.series.empty() ? json() : json::parse(c.series)) << c.statement;
  }
}

TEST(SimStatements, WhatTheNodesDoNotEvaluateIsRefusedByName) {
  Sim sim;
  ASSERT_TRUE(sim.cluster);
  const std::string no = "the simulated cluster does not evaluate ";
  struct Case {
    std::string statement, db, error;
  };
  for (const Case& c : {
           Case{"SELECT derivative(usage_idle) FROM cpu", "telegraf", no + "derivative(usage_idle)"},
           Case{"SELECT median(usage_idle) FROM cpu", "telegraf", no + "median(usage_idle)"},
           Case{"SELECT usage_idle * 2 FROM cpu", "telegraf", no + "usage_idle * 2"},
           Case{"SELECT usage_idle FROM cpu WHERE usage_idle > usage_user", "telegraf",
                no + "the condition usage_idle > usage_user"},
           Case{"SELECT usage_idle FROM cpu WHERE host < 'server02'", "telegraf", no + "the condition host < 'server02'"},
           Case{"SELECT host FROM cpu", "telegraf", no + "a SELECT of tags alone"},
           Case{"SELECT count(host) FROM cpu", "telegraf", no + "count() of the tag host"},
           Case{"SELECT usage_idle INTO copy FROM cpu", "telegraf", no + "SELECT INTO"},
           Case{"SELECT mean(usage_idle) FROM cpu WHERE time >= '2026-01-05T00:00:00Z' GROUP BY time(1h)", "telegraf",
                ""},  // the windows reach to now: more than the 100 allowed
           Case{"DROP MEASUREMENT cpu", "telegraf", no + "DROP MEASUREMENT cpu"},
           Case{"CREATE USER bob WITH PASSWORD 'secret'", "", no + "CREATE USER bob WITH PASSWORD [REDACTED]"},
           Case{"SELECT * FROM \"runtime\"", "_internal", no + "readings of _internal other than the console's own"},
           Case{"SELECT * FROM cpu", "nowhere", "database not found: nowhere"},
           Case{"SELECT * FROM telegraf.week.cpu", "", "retention policy not found: week"},
           Case{"SHOW SERIES", "", "database name required"},
       }) {
    const json got = sim.Run(c.statement, 0, c.db)[0];
    if (c.error.empty()) {
      EXPECT_TRUE(got.value("error", "").starts_with(no + "more than 100 GROUP BY time windows")) << got.dump();
    } else {
      EXPECT_EQ(got.value("error", ""), c.error) << c.statement;
    }
    EXPECT_FALSE(got.contains("series")) << c.statement;
  }
  // Nothing was changed on the way.
  EXPECT_EQ(sim.First("SHOW MEASUREMENTS")["series"][0]["values"], json({{"cpu"}, {"mem"}}));
  EXPECT_EQ(sim.cluster->state().Snapshot().Users.size(), 1u);
}

TEST(SimStatements, TheShowStatementsAndTheFiguresOfADatabaseAgree) {
  Sim sim;
  ASSERT_TRUE(sim.cluster);
  struct Case {
    std::string statement, series;
  };
  for (const Case& c : {
           Case{"SHOW MEASUREMENTS", R"([{"name":"measurements","columns":["name"],"values":[["cpu"],["mem"]]}])"},
           Case{"SHOW MEASUREMENTS WITH MEASUREMENT =~ /^c/",
                R"([{"name":"measurements","columns":["name"],"values":[["cpu"]]}])"},
           Case{"SHOW MEASUREMENTS WHERE used_percent > 51",
                R"([{"name":"measurements","columns":["name"],"values":[["mem"]]}])"},
           Case{"SHOW SERIES", R"([{"columns":["key"],"values":[["cpu,host=server01"],["cpu,host=server02"],)"
                               R"(["mem,host=server01"],["mem,host=server02"]]}])"},
           Case{"SHOW SERIES FROM mem WHERE host = 'server02'", R"([{"columns":["key"],"values":[["mem,host=server02"]]}])"},
           Case{"SHOW SERIES WHERE host = 'server03'", ""},
           Case{"SHOW TAG KEYS FROM cpu", R"([{"name":"cpu","columns":["tagKey"],"values":[["host"]]}])"},
           Case{"SHOW TAG VALUES FROM mem WITH KEY = host",
                R"([{"name":"mem","columns":["key","value"],"values":[["host","server01"],["host","server02"]]}])"},
           Case{"SHOW FIELD KEYS",
                R"([{"name":"cpu","columns":["fieldKey","fieldType"],"values":[["usage_idle","float"],)"
                R"(["usage_user","float"]]},{"name":"mem","columns":["fieldKey","fieldType"],)"
                R"("values":[["used_percent","float"]]}])"},
       }) {
    const json got = sim.First(c.statement);
    EXPECT_FALSE(got.contains("error")) << c.statement << ": " << got.dump();
    EXPECT_EQ(got.value("series", json()), c.series.empty() ? json() : json::parse(c.series)) << c.statement;
  }

  // The figures the console reads for a database, beside what the
  // statements list there: the sample database, a database without data,
  // and the sample database made again after a drop took its data.
  auto figures = [&](const std::string& db) {
    const json read = sim.Run("select last(numMeasurements) as \"measurements\", last(numSeries) as \"series\" from "
                              "\"database\" where nodeID = 'cluster' and \"database\" = " + kq::QuoteString(db),
                              1, "_internal")[0]["series"][0]["values"][0];
    return std::make_pair(read[1].get<int>(), read[2].get<int>());
  };
  auto listed = [&](const std::string& what, const std::string& db) {
    const json got = sim.Run(what, 0, db)[0];
    EXPECT_FALSE(got.contains("error")) << what << " on " << db << ": " << got.dump();
    return got.contains("series") ? static_cast<int>(got["series"][0]["values"].size()) : 0;
  };
  EXPECT_EQ(figures("telegraf"), std::make_pair(2, 4));
  EXPECT_EQ(figures("telegraf"), std::make_pair(listed("SHOW MEASUREMENTS", "telegraf"), listed("SHOW SERIES", "telegraf")));
  ASSERT_FALSE(sim.First("CREATE DATABASE metrics").contains("error"));
  EXPECT_EQ(figures("metrics"), std::make_pair(0, 0));
  EXPECT_EQ(listed("SHOW MEASUREMENTS", "metrics") + listed("SHOW SERIES", "metrics"), 0);
  ASSERT_FALSE(sim.First("DROP DATABASE telegraf; CREATE DATABASE telegraf").contains("error"));
  EXPECT_EQ(figures("telegraf"), std::make_pair(0, 0));
  EXPECT_EQ(listed("SHOW MEASUREMENTS", "telegraf") + listed("SHOW SERIES", "telegraf"), 0);
  EXPECT_FALSE(sim.First("SELECT * FROM cpu").contains("series"));
}

}  // namespace
}  // namespace simcluster
