/*
 * Checks key derivation against a table of labels, then the messages and JSON text of single
 * collections, then adds from several threads to a shared one.
 */
#include "validate/errors.h"

#include <gtest/gtest.h>

#include <thread>

namespace validate {
namespace {

TEST(GenerateKey, LabelsOfTheSystem) {
  // Hyphens and blanks vanish before words are split, so "Re-Type" splits between e and T, and
  // "Admin URL" between n and U.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"First Name", "first_name"},   {"Last Name", "last_name"},
      {"Email", "email"},             {"Password", "password"},
      {"Password Confirmation", "password_confirmation"},
      {"Cluster User", "cluster_user"}, {"ClusterID", "cluster_id"},
      {"UserID", "user_id"},          {"NodeID", "node_id"},
      {"Host", "host"},               {"Name", "name"},
      {"Version", "version"},         {"Retention Policy", "retention_policy"},
      {"Admin URL", "admin_url"},     {"HTTPServer", "http_server"},
      {"Re-Type", "re_type"},         {"", ""},
  };
  for (const auto& [label, key] : cases) EXPECT_EQ(GenerateKey(label), key) << label;
}

TEST(Errors, AddAppendGetCountAndJSON) {
  Errors e;
  EXPECT_FALSE(e.HasAny());
  EXPECT_EQ(e.String(), R"({"errors":{}})");
  EXPECT_TRUE(e.Get("x").empty());
  e.Add("zeta", "z1");
  e.Add("alpha", "a1");
  e.Add("alpha", "a2");
  Errors other;
  other.Add("alpha", "a3");
  other.Add("beta", "b1");
  e.Append(other);
  // Counts the three keys, not the five messages.
  EXPECT_EQ(e.Count(), 3u);
  EXPECT_TRUE(e.HasAny());
  EXPECT_EQ(e.Get("alpha"), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(e.String(), R"({"errors":{"alpha":["a1","a2","a3"],"beta":["b1"],"zeta":["z1"]}})");
  // Messages are written as JSON text, whatever they hold.
  Errors q;
  // The byte FF can't occur in UTF-8 and comes out as EF BF BD, while < and > stay as they are.
  q.Add("k", "say \"hi\" <b>\xff");
  EXPECT_EQ(q.String(), "{\"errors\":{\"k\":[\"say \\\"hi\\\" <b>\xef\xbf\xbd\"]}}");
}

TEST(Errors, ConcurrentAddsAreAllKept) {
  Errors e;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 500; ++j) e.Add("k", "m");
    });
  for (auto& t : ts) t.join();
  // 8 threads times 500 adds; a lost update would leave fewer than 4000.
  EXPECT_EQ(e.Get("k").size(), 4000u);
}

}  // namespace
}  // namespace validate
