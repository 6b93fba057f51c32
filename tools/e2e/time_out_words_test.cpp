// What the built console says of a cluster that stopped answering, through
// the simulated cluster whose meta nodes hold every request: a request that
// sent the cluster nothing that may change it (a read, one passed on by the
// data or meta proxy included, or a change whose own check ran out of time
// before it was sent) is said to have had no answer in time; only a change
// that went out is said to be one the cluster may still carry out.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;

const std::string kChangeTimedOut =
    "The cluster did not answer in time; it may still carry out the request, so check its state before trying again.";
const std::string kReadTimedOut = "The cluster did not answer in time; it may be down or too busy, so try again in a moment.";

TEST(TimeOutWords, OnlyAChangeThatWentOutMayStillBeCarriedOut) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  simcluster::Cluster& cluster = *s.cluster;
  const std::string id = Id(cluster);
  const std::string meta = "/api/int/v1/clusters/" + id + "/meta/";
  const std::string query = "http://" + cluster.data(0).addr() + "/query?q=SHOW DATABASES";
  ASSERT_EQ(s.b->Get(meta + "user", "application/json").status, 200);

  for (std::size_t i = 0; i < cluster.meta_count(); ++i) cluster.meta(i).Hang();
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    std::string type;
    std::string said;
  } cases[] = {
      // Its permission check reads; the jobs it plans run on the console.
      {"rebalance, its permission check", "POST", "/clusters/" + id + "/rebalance", "", "application/json",
       kReadTimedOut},
      {"meta proxy, GET passed on", "GET", meta + "user", "", "application/json", kReadTimedOut},
      // The Cluster accounts screen reads the users so.
      {"meta proxy, GET passed on, page", "GET", meta + "user", "", "", kReadTimedOut},
      // The data proxy asks the meta nodes which data nodes it may reach
      // before it passes anything on.
      {"data proxy, its node check", "POST", "/clusters/" + id + "/proxy?proxy_url=" + Escape(query), "",
       "application/json", kReadTimedOut},
      {"meta proxy, POST passed on", "POST", meta + "user",
       json{{"action", "create"}, {"user", {{"name", "late"}, {"password", "late pass"}}}}.dump(), "application/json",
       kChangeTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = s.b->Do(c.method, c.path, c.body, c.type);
    std::cout << "[ figure   ] " << c.name << ": " << r.status << " "
              << (r.body.find("may still carry out") != std::string::npos ? "\"may still carry out\""
                  : r.body.find("may be down or too busy") != std::string::npos ? "\"may be down or too busy\""
                                                                                 : r.body.substr(0, 200))
              << "\n";
    EXPECT_EQ(r.status, 504) << r.body;
    if (c.type == "application/json") {
      EXPECT_EQ(r.body, json({{"error", c.said}}).dump());
    } else {
      EXPECT_NE(r.body.find(c.said), std::string::npos) << r.body;
    }
    if (c.said != kChangeTimedOut) EXPECT_EQ(r.body.find("may still carry out"), std::string::npos) << r.body;
  }
  for (std::size_t i = 0; i < cluster.meta_count(); ++i) cluster.meta(i).Resume();
  EXPECT_EQ(s.b->Get(meta + "user", "application/json").status, 200);
}

}  // namespace
}  // namespace e2e
