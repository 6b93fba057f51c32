// End-to-end tests of the built console against a meta node of our own
// that never moves on: a command accepted at an index its meta data never
// reaches is answered 504 by the request's time limit, claimed cluster or
// not; a node that answers every poll at once is polled with growing
// pauses, while a command still sees its change at once; one that answers
// every poll at once with a higher index is polled at most once per
// poll-min-interval; a reply the console cannot decode is answered in the
// console's own words.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "dravenite/meta/fake_meta_node_test_util.h"
#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using dravenite::meta::fakenode::ExpectPacedPolls;
using dravenite::meta::fakenode::ExpectSpacedPolls;
using dravenite::meta::fakenode::FakeMetaNode;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kCluster = 818001;
constexpr const char* kTimedOut =
    "The cluster did not answer in time; it may still carry out the request, so check its state before trying "
    "again.";
constexpr const char* kCreate = "name=metrics&retention-policy=week&duration=168h&replication-factor=1";

// A meta node of cluster kCluster at index 1 that lists itself.
std::unique_ptr<FakeMetaNode> StartNode() {
  auto node = std::make_unique<FakeMetaNode>();
  dravenite::meta::Data d;
  d.Index = 1;
  d.ClusterID = kCluster;
  EXPECT_FALSE(d.CreateMetaNode(node->addr(), node->addr()));
  d.Index = 1;
  node->SetSnapshot(d);
  return node;
}

// The console, configured with the node's cluster when `claimed`, else
// with the node registered on its own; the administrator, linked to no
// cluster, signed in through `b`.
struct EagerNode {
  std::unique_ptr<FakeMetaNode> node = StartNode();
  std::unique_ptr<Console> console;
  std::unique_ptr<Browser> b;

  void Start(bool claimed, const std::string& clusters_toml) {
    Console::Options o;
    if (claimed) o.meta = {{node->addr()}};
    o.extra_toml = "[clusters]\n" + clusters_toml;
    console = std::make_unique<Console>(o);
    ASSERT_TRUE(console->Start());
    b = std::make_unique<Browser>(console->url());
    if (!claimed) {
      const std::string body = json{{"cluster_id", std::to_string(kCluster)},
                                    {"node_id", "1"},
                                    {"host", "http://" + node->addr()},
                                    {"name", "meta"},
                                    {"version", "1.0"}}
                                   .dump();
      Reply reg = b->PostJSON("/api/v1/products", body);
      ASSERT_EQ(reg.status, 201) << reg.body << console->Log();
    }
    ASSERT_EQ(b->PostJSON("/api/v1/setup/admin", AdminBody("").dump()).status, 201);
    ASSERT_EQ(b->PostForm("/auth", kSignIn).status, 302);
    ASSERT_TRUE(Eventually([&] {
      return b->Get("/api/int/v1/clusters").body.find("\"" + std::to_string(kCluster) + "\"") != std::string::npos;
    })) << console->Log();
  }
  Reply Create(const std::string& form = kCreate) {
    return b->PostForm("/api/int/v1/databases", "cluster_id=" + std::to_string(kCluster) + "&" + form);
  }
};

// The node takes the command at index 5 and stays at index 1: the creation
// is answered 504 once request-timeout has passed, for a claimed cluster
// (a long poll of its own) as for one nobody claimed (shared threads).
TEST(MetaWaits, ACommandWhoseIndexNeverComesIsAnsweredAtTheRequestTimeout) {
  for (const bool claimed : {true, false}) {
    SCOPED_TRACE(claimed ? "claimed" : "unclaimed");
    EagerNode s;
    s.node->On("/execute", [](web::Request&, web::ResponseWriter& w) {
      dinternal::Response r;
      r.set_ok(true);
      r.set_index(5);
      w.Write(r.SerializePartialAsString());
    });
    ASSERT_NO_FATAL_FAILURE(s.Start(claimed, "request-timeout = \"2s\"\n"));
    const Reply r = s.Create();
    EXPECT_EQ(r.status, 504) << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"error", kTimedOut}})) << r.body;
    EXPECT_EQ(s.node->hits("/execute"), 1);
    // The log tells what was waited for.
    EXPECT_NE(s.console->Log().find("index 5"), std::string::npos);
    // The administrator's other requests are answered meanwhile and after.
    EXPECT_EQ(s.b->Get("/api/int/v1/me").status, 200);
  }
}

// A reply to a command that does not decode: the client reads the
// console's words, the log the decoder's.
TEST(MetaWaits, AnUndecodableReplyIsAnsweredInTheConsolesWords) {
  EagerNode s;
  s.node->On("/execute", [](web::Request&, web::ResponseWriter& w) { w.Write("{}"); });
  ASSERT_NO_FATAL_FAILURE(s.Start(true, "request-timeout = \"60s\"\n"));
  const Reply r = s.Create();
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(json::parse(r.body, nullptr, false),
            (json{{"error", "the cluster answered with something the console could not read"}}))
      << r.body;
  EXPECT_EQ(r.body.find("protobuf"), std::string::npos);
  EXPECT_NE(s.console->Log().find("decoding dinternal.Response"), std::string::npos) << s.console->Log();
}

// A node that answers every poll at once with nothing new is polled after
// pauses of 100 ms, 200 ms, 400 ms, ...; a database created meanwhile is
// seen at once all the same.
TEST(MetaWaits, ANodeThatAnswersEveryPollAtOnceIsPolledWithGrowingPauses) {
  EagerNode s;
  s.node->hold = 0ms;
  ASSERT_NO_FATAL_FAILURE(s.Start(true, "poll-pause = \"100ms\"\npoll-max-pause = \"1h\"\n"));
  ExpectPacedPolls(*s.node, 100 * base::kMillisecond, base::kHour);
  const Reply made = s.Create();
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(json::parse(made.body, nullptr, false).value("Name", ""), "metrics") << made.body;
}

// A node that answers every poll at once with an index one higher (a
// change each time) is polled at most once per poll-min-interval (250 ms
// by default), not as fast as it answers.
TEST(MetaWaits, ANodeThatAnswersEveryPollAtOnceWithAHigherIndexIsPolledAtMostOncePerMinInterval) {
  std::atomic<std::uint64_t> index{1};
  EagerNode s;
  s.node->On("/", [&](web::Request&, web::ResponseWriter& w) {
    auto d = s.node->snapshot();
    d.Index = ++index;
    w.Write(*d.MarshalBinary());
  });
  ASSERT_NO_FATAL_FAILURE(s.Start(true, ""));
  ASSERT_TRUE(Eventually([&] { return s.node->polls().size() >= 8; })) << s.console->Log();
  auto polls = s.node->polls();
  polls.resize(8);
  ExpectSpacedPolls(polls, 250 * base::kMillisecond);
}

}  // namespace
}  // namespace e2e
