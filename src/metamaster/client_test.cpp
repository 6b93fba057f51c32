#include "metamaster/client.h"

#include <gtest/gtest.h>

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
  EXPECT_FALSE(SplitMetaAddresses({"ftp://m1:8091"}, false));
  EXPECT_FALSE(NewDefaultClient({"ftp://m1:8091"}, false));
}

// A configured "http://host:port" reaches the meta node, never
// "http://http://host:port".
TEST(NewDefaultClient, AddressWithSchemeReachesTheNode) {
  fakemeta::FakeMeta node;
  node.Answer(200, R"({"data":[],"meta":[{"addr":"m1:8091"}]})");
  auto client = NewDefaultClient({node.url()}, true);
  ASSERT_TRUE(client) << client.error().Text();
  auto cluster = (*client)->ShowCluster();
  ASSERT_TRUE(cluster) << cluster.error().Text();
  ASSERT_EQ(cluster->MetaNodes.size(), 1u);
  ASSERT_FALSE(node.seen().empty());
  EXPECT_EQ(node.seen().front().path, "/show-cluster");
}

}  // namespace
}  // namespace metamaster
