/*
 * Tests how a cluster bundle is built from configured addresses and how its calls are limited in
 * time. The address tests check which scheme decides TLS, then send a real request from a default
 * bundle to a fake meta node. The deadline test puts two recording fakes behind a bundle: a call
 * that gets a place reaches its fake, which notes the time left on the calling thread, while a
 * call that gets none leaves no entry. The counts of entries therefore show which calls got
 * through.
 */
#include "metamaster/client.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "dravenite/meta/control/errors.h"
#include "http/client/call_deadline.h"
#include "http/client/exchange.h"
#include "metamaster/fake_meta_test_util.h"

namespace metamaster {
namespace {

TEST(SplitMetaAddresses, ConfiguredSchemesAreUsedAsWritten) {
  struct Case {
    std::vector<std::string> addresses;
    bool tls;
    std::vector<std::string> hosts;
    bool want_tls;
    bool scheme_given;
  } cases[] = {
      {{"m1:8091", "m2:8091"}, false, {"m1:8091", "m2:8091"}, false, false},
      {{"m1:8091"}, true, {"m1:8091"}, true, false},
      {{"https://m1:8091", "m2:8091"}, false, {"m1:8091", "m2:8091"}, true, true},
      {{"HTTP://m1:8091/"}, true, {"m1:8091"}, false, true},
      {{"m1:8091", "https://m2:8091", "http://m3:8091"}, false, {"m1:8091", "m2:8091", "m3:8091"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addresses.front());
    auto got = SplitMetaAddresses(c.addresses, c.tls);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->hosts, c.hosts);
    EXPECT_EQ(got->tls, c.want_tls);
    EXPECT_EQ(got->scheme_given, c.scheme_given);
  }
  // A scheme other than http or https is an error, and the factory passes it on instead of
  // building a bundle.
  EXPECT_FALSE(SplitMetaAddresses({"ftp://m1:8091"}, false));
  EXPECT_FALSE(NewDefaultClient({"ftp://m1:8091"}, false));
}

// A configured "http://host:port" reaches the meta node, never
// "http://http://host:port".
TEST(NewDefaultClient, AddressWithSchemeReachesTheNode) {
  fakemeta::FakeMeta node;
  node.Answer(200, R"({"data":[],"meta":[{"addr":"m1:8091"}]})");
  // `tls` is true on purpose: the scheme in the node's URL has to win over it for the request to
  // arrive.
  auto client = NewDefaultClient({node.url()}, true);
  ASSERT_TRUE(client) << client.error().Text();
  auto cluster = (*client)->ShowCluster();
  ASSERT_TRUE(cluster) << cluster.error().Text();
  ASSERT_EQ(cluster->MetaNodes.size(), 1u);
  // front() on an empty list is undefined, so the test stops here if no request came in.
  ASSERT_FALSE(node.seen().empty());
  EXPECT_EQ(node.seen().front().path, "/show-cluster");
}

}  // namespace
}  // namespace metamaster

namespace metamaster {
namespace {

// A user API and a control API that record, per call, how much of the
// calling thread's call deadline is left.
class DeadlineAuth : public AuthClient {
 public:
  // One entry per recorded call, in call order; an empty optional means the call ran without a
  // deadline.
  std::vector<std::optional<base::Duration>> left;

  base::Result<std::vector<MetaUser>> Users() override {
    left.push_back(http::client::CallDeadline::Left());
    return std::vector<MetaUser>{};
  }
  base::Error CreateRole(std::string_view) override {
    left.push_back(http::client::CallDeadline::Left());
    return {};
  }
  // The operations from here on are not recorded; they fail, so a test that came to depend on one
  // would notice.
  base::Error AddGlobalAdmin(std::string_view, std::string_view) override { return ErrNoMember; }
  base::Error AddUserWithHash(std::string_view, std::string_view) override { return ErrNoMember; }
  base::Error AddUserWithPassword(std::string_view, std::string_view) override { return ErrNoMember; }
  base::Error AssignPermissionToRole(std::string_view, std::string_view, dravenite::meta::Permission) override {
    return ErrNoMember;
  }
  base::Error AssignPermissionToUser(std::string_view, std::string_view, dravenite::meta::Permission) override {
    return ErrNoMember;
  }
  base::Error AssignRole(std::string_view, std::string_view) override { return ErrNoMember; }
  base::Result<bool> Authorized(std::string_view, std::string_view, dravenite::meta::Permission) override {
    return base::Fail(ErrNoMember);
  }
  base::Error ChangePassword(std::string_view, std::string_view) override { return ErrNoMember; }
  base::Error DropRole(std::string_view) override { return ErrNoMember; }
  NodeURL Leader() const override { return {}; }
  base::Error RemoveUserFromRole(std::string_view, std::string_view) override { return ErrNoMember; }
  base::Result<metamaster::Roles> Roles() override { return base::Fail(ErrNoMember); }
  base::Result<MetaUser> User(std::string_view) override { return base::Fail(ErrNoMember); }
  base::Result<UserRoleAssignment> UserRoleAssignments() override { return base::Fail(ErrNoMember); }
};

class DeadlineControl : public ControlClient {
 public:
  std::vector<std::optional<base::Duration>> left;

  base::Result<dravenite::meta::control::Cluster> ShowCluster() override {
    left.push_back(http::client::CallDeadline::Left());
    return dravenite::meta::control::Cluster{};
  }
  base::Error RemoveShard(const std::string&, std::uint64_t) override {
    left.push_back(http::client::CallDeadline::Left());
    return {};
  }
  base::Error CopyShard(const std::string&, const std::string&, std::uint64_t) override { return ErrNoMember; }
  base::Result<std::vector<dravenite::meta::control::CopyShardStatus>> CopyShardStatus() override {
    return base::Fail(ErrNoMember);
  }
  base::Error KillCopyShard(const std::string&, const std::string&, std::uint64_t) override { return ErrNoMember; }
  base::Result<std::vector<dravenite::meta::control::Shard>> ShowShards() override { return base::Fail(ErrNoMember); }
};

// Each call of the bundle runs under a deadline of its own limit, counted
// from when it asked for its place; one that waits its limit out in the
// line fails as that call's time-out would (an exchange time-out for the
// user API, a TimeoutError for the control API) without reaching the
// cluster.
TEST(ClientCalls, TheWaitForAPlaceCountsTowardTheCallsLimit) {
  auto auth = std::make_shared<DeadlineAuth>();
  auto control = std::make_shared<DeadlineControl>();
  Client c(nullptr, auth, nullptr, control);
  // With a single place, one held pass is enough to make every later call wait. The gate is
  // replaced before the first call.
  c.gate = std::make_shared<CallGate>(1, 4);
  EXPECT_EQ(c.call_limits.auth, 5 * base::kSecond);
  EXPECT_EQ(c.call_limits.query, 5 * base::kSecond);
  EXPECT_EQ(c.call_limits.control, 10 * base::kSecond);
  // The defaults are checked first, then shortened, because four calls below wait their limit out:
  // 2 x 20 ms and 2 x 30 ms, about 100 ms in all instead of 30 s.
  c.call_limits.auth = 20 * base::kMillisecond;
  c.call_limits.control = 30 * base::kMillisecond;

  ASSERT_TRUE(c.Users());
  // A base::Error is true when it holds an error, so success is false here, whereas a base::Result
  // is true on success.
  ASSERT_FALSE(c.CreateRole("r"));
  ASSERT_TRUE(c.ShowCluster());
  ASSERT_FALSE(c.RemoveShard("d:8088", 1));
  ASSERT_EQ(auth->left.size(), 2u);
  ASSERT_EQ(control->left.size(), 2u);
  for (const auto& l : auth->left) {
    ASSERT_TRUE(l.has_value());
    // Only an upper bound can be checked, since time spent before the fake is reached has already
    // been taken off the limit.
    EXPECT_LE(*l, 20 * base::kMillisecond);
  }
  for (const auto& l : control->left) {
    ASSERT_TRUE(l.has_value());
    EXPECT_LE(*l, 30 * base::kMillisecond);
  }
  EXPECT_FALSE(http::client::CallDeadline::Left().has_value()) << "the deadline ends with the call";

  // `held` keeps the only place until the test ends, so none of the calls below can get one.
  auto held = c.Enter();
  ASSERT_TRUE(held);
  auto users = c.Users();
  ASSERT_FALSE(users);
  EXPECT_EQ(users.error(), ErrCallQueueTimeout());
  EXPECT_TRUE(http::client::IsTimeout(users.error()));
  EXPECT_EQ(c.CreateRole("r"), ErrCallQueueTimeout());

  auto shown = c.ShowCluster();
  ASSERT_FALSE(shown);
  // As gives null for an error of another type, so this checks the control API's own time-out
  // type; the user API calls above return the queue error itself.
  EXPECT_NE(shown.error().As<dravenite::meta::control::TimeoutError>(), nullptr) << shown.error().Text();
  EXPECT_TRUE(http::client::IsTimeout(shown.error()));
  base::Error removed = c.RemoveShard("d:8088", 1);
  EXPECT_NE(removed.As<dravenite::meta::control::TimeoutError>(), nullptr) << removed.Text();

  // Still the two entries from the first round: the four timed-out calls added none.
  EXPECT_EQ(auth->left.size(), 2u) << "nothing reached the cluster";
  EXPECT_EQ(control->left.size(), 2u) << "nothing reached the cluster";
  // A caller that gives up must also leave the line, even though the place is still taken.
  EXPECT_EQ(c.gate->waiting(), 0u);
}

}  // namespace
}  // namespace metamaster
