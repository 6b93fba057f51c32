// End-to-end tests of requests that another site's page makes a signed-in
// browser send, through the built console and the simulated cluster: a GET
// to the data proxy carries statements and one to the meta proxy a call of
// the meta nodes' API, so a request that says it comes from another site is
// refused there before anything reaches a node. Only requests that show
// that they come from the console's own pages are served: by the header
// the console's client sends, or by a browser's "same-origin" fetch
// metadata. Signing out, which a GET does too, refuses other sites.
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
  // Another site's link, image or form: the session cookie goes with it,
  // the console client's header cannot. Over plain http by a host name
  // other than localhost browsers send no fetch metadata, and a link with
  // rel=noreferrer no Referer, so some carry nothing to tell them apart.
  b.set_console_client(false);
  const std::vector<std::vector<std::string>> foreign = {
      {},
      {"Sec-Fetch-Site: same-site"},
      {"Sec-Fetch-Site: none"},
      {"Sec-Fetch-Site: cross-site"},
      {"Origin: https://evil.example"},
      {"Referer: https://evil.example/page"},
      {"Sec-Fetch-Site: same-site", "Referer: https://other.example.com/"},
  };
  for (const auto& headers : foreign) {
    for (const std::string& target : {create, meta}) {
      for (const char* method : {"GET", "POST"}) {
        SCOPED_TRACE(std::string(method) + " " + target + " " + (headers.empty() ? "no header" : headers.back()));
        Reply r = b.Do(method, target, "", "", headers);
        EXPECT_EQ(r.status, 403) << r.body;
      }
    }
  }
  // A page of another site that sends the console client's header must ask
  // first; the console grants no such preflight.
  b.set_console_client(true);
  for (const std::string& target : {create, meta}) {
    Reply r = b.Do("OPTIONS", target, "", "",
                   {"Origin: https://evil.example", "Access-Control-Request-Method: GET",
                    "Access-Control-Request-Headers: x-console-client"});
    EXPECT_EQ(r.status, 403) << target << r.body;
    EXPECT_EQ(r.headers.find("Access-Control-Allow"), std::string::npos) << r.headers;
  }
  EXPECT_EQ(cluster.data(0).seen().size(), queries);
  EXPECT_EQ(cluster.meta(0).hits("/user"), calls);

  // The console's own pages: the client's header, and in browsers that send
  // fetch metadata "same-origin" with the page's address as Referer; either
  // alone will do.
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
  // Plain http by another host name: the header alone.
  EXPECT_EQ(b.Do("GET", create).status, 200);
  EXPECT_EQ(b.Do("GET", meta, "", "application/json").status, 200);
  EXPECT_EQ(cluster.data(0).seen().size(), queries + 2);
  EXPECT_EQ(cluster.meta(0).hits("/user"), calls + 2);
  // A browser's fetch metadata alone, without the header.
  b.set_console_client(false);
  EXPECT_EQ(b.Do("GET", create, "", "", own).status, 200);
  EXPECT_EQ(cluster.data(0).seen().size(), queries + 3);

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
