#include "metamaster/registration_sender.h"

#include <gtest/gtest.h>

#include <string>

#include "metamaster/host_lookup.h"
#include "metamaster/service.h"

namespace metamaster {
namespace {

TEST(RegistrationSender, NetworksComeFromTheConfigurationAndBoundTheSenders) {
  config::ClustersConfig c;
  c.RegistrationNetworks = {"127.1.2.0/24", "fd00::/8"};
  auto networks = RegistrationNetworksFromConfig(c);
  ASSERT_TRUE(networks) << networks.error().Text();
  c.RegistrationNetworks = {"127.1.2.0/24", "10.0.0.0/33"};
  auto bad = RegistrationNetworksFromConfig(c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "[clusters] registration-networks: \"10.0.0.0/33\": the prefix length must be 0 to 32");

  EXPECT_FALSE(CheckRegistrationNetwork("192.0.2.1"));  // none set: any address
  SetRegistrationNetworks(*networks);
  EXPECT_FALSE(CheckRegistrationNetwork("127.1.2.200"));
  EXPECT_FALSE(CheckRegistrationNetwork("::ffff:127.1.2.1"));
  EXPECT_FALSE(CheckRegistrationNetwork("fd00::7"));
  for (const char* outside : {"127.1.3.1", "::1", "", "not an address"}) {
    SCOPED_TRACE(outside);
    base::Error err = CheckRegistrationNetwork(outside);
    EXPECT_TRUE(err.Is(ErrOutsideRegistrationNetworks));
    EXPECT_EQ(err.HttpStatus(), 403);
  }
  SetRegistrationNetworks({});
}

TEST(RegistrationSender, AChangeMustComeFromAnAddressOfTheNodesHost) {
  LookUpHost = [](const std::string& host) -> base::Result<std::vector<base::IPAddress>> {
    if (host == "meta.example") return std::vector<base::IPAddress>{*base::ParseIPAddress("192.0.2.1"), *base::ParseIPAddress("2001:db8::1")};
    if (host == "slow.example") return base::Fail(base::Error::WithCause("the address of slow.example could not be looked up in time", ErrHostLookup));
    return base::Fail(base::Error::WithCause(host + " has no address", ErrNoSuchHost));
  };
  struct Case {
    std::string client, host;
    int status;  // 0: accepted
  } cases[] = {
      {"127.0.1.1", "127.0.1.1", 0},    {"::ffff:127.0.1.1", "127.0.1.1", 0}, {"192.0.2.1", "meta.example", 0},
      {"2001:db8::1", "meta.example", 0}, {"::1", "::1", 0},
      {"127.0.0.1", "127.0.1.1", 403},  {"192.0.2.2", "meta.example", 403}, {"192.0.2.1", "nowhere.example", 403},
      {"junk", "127.0.1.1", 403},       {"192.0.2.1", "slow.example", 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client + " " + c.host);
    base::Error err = CheckSentByNode(c.client, c.host);
    EXPECT_EQ(err.HttpStatus(), c.status) << err.Text();
    if (c.status == 403) {
      EXPECT_TRUE(err.Is(ErrNotSentByNode));
      EXPECT_NE(err.Text().find("it came from " + c.client + ", which is not an address of " + c.host), std::string::npos)
          << err.Text();
    }
  }
  LookUpHost = SystemLookUpHost;
}

TEST(RegistrationSender, TheSystemLookupKnowsLiteralsAndLocalhost) {
  auto literal = SystemLookUpHost("127.0.1.1");
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, std::vector<base::IPAddress>{*base::ParseIPAddress("127.0.1.1")});
  auto local = SystemLookUpHost("localhost");
  ASSERT_TRUE(local) << local.error().Text();
  bool loopback = false;
  for (const auto& a : *local) loopback = loopback || a == *base::ParseIPAddress("127.0.0.1") || a == *base::ParseIPAddress("::1");
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace metamaster
