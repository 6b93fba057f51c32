// A cluster whose nodes check the console's bearer tokens with another
// shared secret than the console signs them with: every request the console
// signs for the cluster (the data and meta proxies, the database figures)
// is answered with the reason, the differing shared secrets, and what to set.
#include <string>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

TEST(SharedSecret, AClusterThatRefusesTheSignatureSaysTheSecretsDiffer) {
  simcluster::ClusterOptions o;
  o.secret = "the cluster's own secret";
  o.meta_nodes = 1;
  auto cluster = simcluster::Cluster::Start(o);
  ASSERT_TRUE(cluster) << cluster.error().Text();
  Console console(WithCluster(**cluster));  // signs with kSecret
  ASSERT_TRUE(console.Start());
  Browser b(console.url());
  const std::string id = Id(**cluster);
  // Set-up and sign-in need no token.
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(b, id));

  const std::string data = (*cluster)->data(0).addr();
  const struct {
    const char* what;
    std::string path;
  } signed_requests[] = {
      {"a query through the data proxy",
       "/clusters/" + id + "/proxy?proxy_url=" + Escape("http://" + data + "/query?q=SHOW DATABASES")},
      {"the meta proxy", "/api/int/v1/clusters/" + id + "/meta/user"},
      {"the database figures", "/api/int/v1/" + id + "/databases/telegraf"},
  };
  for (const auto& r : signed_requests) {
    SCOPED_TRACE(r.what);
    const Reply got = b.Get(r.path, "application/json");
    EXPECT_EQ(got.status, 401) << got.body;
    EXPECT_NE(got.body.find("the shared secrets differ"), std::string::npos) << got.body;
    EXPECT_NE(got.body.find("SHARED_SECRET"), std::string::npos) << got.body;
  }
  // Still signed in: the refusal was the cluster's.
  EXPECT_EQ(b.Get("/api/int/v1/me", "application/json").status, 200);
}

}  // namespace
}  // namespace e2e
