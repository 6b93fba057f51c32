/*
 * Runs NewRebalancePlan against a canned reply in place of a real node. The fake records the query
 * it was given, so the tests check both what is sent and how the reply is turned into a plan. The
 * client shares the fake with the test, so a reply assigned between two calls is what the next
 * call sees.
 */
#include <gtest/gtest.h>

#include "kestrodb/client/v2/response.h"
#include "metamaster/client.h"
#include "models/rebalance_plan.h"

namespace metamaster {
namespace {

struct FakeQuery : QueryClient {
  base::Result<kestrodb::client::v2::Response> reply;
  // Mutable because Query is const and still has to record its argument.
  mutable ProxyQuery seen;
  base::Result<kestrodb::client::v2::Response> Query(const ProxyQuery& q) const override {
    seen = q;
    return reply;
  }
};

kestrodb::models::Row Series(std::string id, std::string node, std::vector<kestrodb::models::Value> values) {
  kestrodb::models::Row r;
  r.Name = "shard";
  r.Tags = {{"id", std::move(id)}, {"nodeID", std::move(node)}};
  // With no values the row list stays empty, rather than holding one row without cells.
  if (!values.empty()) r.Values.push_back(std::move(values));
  return r;
}

TEST(RebalancePlanTest, ShardSizesBecomeTheBeforePlacement) {
  auto q = std::make_shared<FakeQuery>();
  kestrodb::client::v2::Result res;
  // Shards 1 and 2 share n1, one with a double and one with an integer size, so both number types
  // must come out as doubles (10 becomes 10.0). Only shard 3 is left for n2.
  res.Series = {Series("1", "n1", {"t", "db", "rp", 2048.0}), Series("2", "n1", {"t", "db", "rp", int64_t{10}}),
                Series("3", "n2", {"t", "db", "rp", 5.0}),
                Series("4", "n2", {}),                         // no values: left out
                Series("5", "n2", {"t", "db", "rp", "big"})};  // not a number: left out
  kestrodb::client::v2::Response resp;
  resp.Results = {res};
  q->reply = resp;
  Client c(nullptr, nullptr, q, nullptr);
  models::User u;
  u.Email = "ann@example.com";
  auto plan = c.NewRebalancePlan(u, "http://d1:8086");
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  EXPECT_EQ(q->seen.Database, "_internal");
  EXPECT_EQ(q->seen.Query,
            "select \"database\",retentionPolicy,diskBytes from \"shard\" where time < now() group by id,nodeID "
            "order by time desc limit 1;");
  EXPECT_EQ(q->seen.NodeURL, "http://d1:8086");
  EXPECT_EQ(q->seen.User.Email, "ann@example.com");
  // Checked before the lookups below, since operator[] would add a missing node and change the
  // count.
  ASSERT_EQ(plan->Before.size(), 2u);
  ASSERT_EQ(plan->Before["n1"].size(), 2u);
  EXPECT_EQ(plan->Before["n1"][0].ID, "1");
  EXPECT_EQ(plan->Before["n1"][0].Size, 2048.0);
  EXPECT_EQ(plan->Before["n1"][1].Size, 10.0);
  ASSERT_EQ(plan->Before["n2"].size(), 1u);
  EXPECT_EQ(plan->Before["n2"][0].ID, "3");
  EXPECT_TRUE(plan->After.empty());
  EXPECT_EQ(plan->Client, nullptr);
}

TEST(RebalancePlanTest, FailuresAndEmptyReplies) {
  auto q = std::make_shared<FakeQuery>();
  Client c(nullptr, nullptr, q, nullptr);
  q->reply = base::Fail(base::Error::New("dial tcp: refused"));
  EXPECT_EQ(c.NewRebalancePlan({}, "http://d1:8086").error().Text(), "dial tcp: refused");
  kestrodb::client::v2::Response failed;
  failed.Err = "database not found: _internal";
  q->reply = failed;
  EXPECT_EQ(c.NewRebalancePlan({}, "http://d1:8086").error().Text(), "database not found: _internal");
  // Neither an error nor a result: the plan comes back empty and the call succeeds.
  q->reply = kestrodb::client::v2::Response{};
  auto empty = c.NewRebalancePlan({}, "http://d1:8086");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Before.empty());
  // A default client has been given nothing to query with, and the error it reports is passed on
  // unchanged.
  EXPECT_EQ(Client().NewRebalancePlan({}, "x").error(), ErrNoMember);
}

}  // namespace
}  // namespace metamaster
