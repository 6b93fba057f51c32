// The built console while many requests wait on a peer that does not answer:
// the threads that serve other connections are not theirs to hold.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

// The session cookie ("name=value") that a sign-in reply sets.
std::string SessionCookie(const Reply& r) {
  const std::size_t at = r.headers.find("_reverb_session=");
  if (at == std::string::npos) return {};
  return r.headers.substr(at, r.headers.find_first_of(";\r\n", at) - at);
}

// Sixty-four proxied queries held by a data node that does not answer (more
// than the console has serving threads at start): the job list, a page and a
// signed-in JSON read still answer meanwhile, and every held query gets an
// answer once the node answers again.
TEST(EndToEnd, RequestsHeldByASilentPeerLeaveTheConsoleServing) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Console& console = *s.console;
  const std::string id = Id(*s.cluster);

  Browser signer(console.url());
  const Reply in = signer.PostForm("/auth", kSignIn);
  ASSERT_EQ(in.status, 302) << in.body;
  const std::string cookie = "Cookie: " + SessionCookie(in);
  ASSERT_NE(cookie, "Cookie: ");

  simcluster::DataNode& node = s.cluster->data(0);
  const std::string query =
      "/clusters/" + id + "/proxy?proxy_url=" + Escape("http://" + node.addr() + "/query?q=SHOW DATABASES");
  // The console learns the cluster's data nodes with a first query.
  ASSERT_EQ(Browser(console.url()).Do("GET", query, "", "", {cookie}).status, 200);

  node.set_delay(std::chrono::minutes(10));  // released below, never waited out
  constexpr int kHeld = 64;
  std::vector<Reply> held(kHeld);
  std::atomic<int> answered{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < kHeld; i++) {
    askers.emplace_back([&, i] {
      Browser b(console.url(), 300);
      held[i] = b.Do("GET", query, "", "", {cookie});
      answered++;
    });
  }
  // Each query waits at the node, or was turned away by the console (a bound
  // on the calls one cluster may hold is allowed to answer at once).
  const bool all_out = Eventually([&] { return node.waiting() + answered.load() >= kHeld; });
  EXPECT_TRUE(all_out) << node.waiting() << " held, " << answered << " answered";
  EXPECT_GT(node.waiting(), 0);

  Browser fresh(console.url(), 60);
  for (const std::string& path : {std::string("/api/v1/jobs"), "/clusters/" + id + "/overview",
                                  std::string("/api/int/v1/me")}) {
    const Reply r = fresh.Do("GET", path, "", "", {cookie});
    EXPECT_EQ(r.status, 200) << path << " " << r.error << " " << r.body;
  }

  node.set_delay(std::chrono::milliseconds(0));
  for (auto& t : askers) t.join();
  for (const Reply& r : held) {
    EXPECT_TRUE(r.error.empty()) << r.error;
    EXPECT_TRUE(r.status == 200 || r.status >= 500) << r.status << " " << r.body;
  }
  EXPECT_EQ(Browser(console.url()).Do("GET", query, "", "", {cookie}).status, 200);
  EXPECT_TRUE(console.Running());
}

}  // namespace
}  // namespace e2e
