// End-to-end tests of requests that another site's page makes a signed-in
// browser send, through the built console and the simulated cluster: a GET
// to the data proxy carries statements and one to the meta proxy a call of
// the meta nodes' API, so a request that says it comes from another site is
// refused there before anything reaches a node, while the console's own
// pages are served. Signing out, which a GET does too, likewise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

TEST(CrossSite, ProxiesRefuseOtherSitesAndServeTheConsolesOwnPages) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  simcluster::Cluster& cluster = *s.cluster;
  Browser& b = *s.b;
  const std::string id = Id(cluster);
  const std::string node = "http://" + cluster.data(0).addr();
  const std::string create = "/clusters/" + id + "/proxy?proxy_url=" + Escape(node + "/query?q=CREATE DATABASE x");
  const std::string meta = "/api/int/v1/clusters/" + id + "/meta/user";

  const std::size_t queries = cluster.data(0).seen().size();
  const int calls = cluster.meta(0).hits("/user");
  const std::vector<std::vector<std::string>> foreign = {
      {"Sec-Fetch-Site: cross-site"},
      {"Origin: https://evil.example"},
      {"Referer: https://evil.example/page"},
      {"Sec-Fetch-Site: same-site", "Referer: https://other.example.com/"},
  };
  for (const auto& headers : foreign) {
    for (const std::string& target : {create, meta}) {
      for (const char* method : {"GET", "POST"}) {
        SCOPED_TRACE(std::string(method) + " " + target + " " + headers.back());
        Reply r = b.Do(method, target, "", "", headers);
        EXPECT_EQ(r.status, 403) << r.body;
      }
    }
  }
  EXPECT_EQ(cluster.data(0).seen().size(), queries);
  EXPECT_EQ(cluster.meta(0).hits("/user"), calls);

  // The console's own pages: same origin, the page's address as Referer.
  const std::vector<std::string> own = {"Sec-Fetch-Site: same-origin",
                                        "Referer: " + s.console->url() + "/clusters/" + id + "/overview"};
  Reply q = b.Do("GET", create, "", "", own);
  EXPECT_EQ(q.status, 200) << q.body << s.console->Log();
  auto seen = cluster.data(0).seen();
  ASSERT_EQ(seen.size(), queries + 1);
  EXPECT_EQ(seen.back().q, "CREATE DATABASE x");
  Reply m = b.Do("GET", meta, "", "application/json", own);
  EXPECT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(cluster.meta(0).hits("/user"), calls + 1);

  // Signing out is the other route that acts on a GET: another site's link
  // leaves the session as it is; the console's own link ends it.
  EXPECT_EQ(b.Do("GET", "/logout", "", "", {"Sec-Fetch-Site: cross-site"}).status, 403);
  EXPECT_EQ(b.Get("/api/int/v1/me", "application/json").status, 200);
  EXPECT_EQ(b.Do("GET", "/logout", "", "", own).status, 302);
  EXPECT_EQ(b.Get("/api/int/v1/me", "application/json").status, 401);
  EXPECT_TRUE(s.console->Running());
}

}  // namespace
}  // namespace e2e
