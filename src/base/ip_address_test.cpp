/*
 * Checks address parsing, network matching and the rejection of malformed networks through tables
 * of literal texts. Each row is traced with SCOPED_TRACE, so a failure names its input.
 */
#include "base/ip_address.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(IPAddress, ParsesLiteralAddressesOnly) {
  struct Case {
    std::string in;
    std::string want;  // empty: not an address
  } cases[] = {
      {"127.0.1.1", "127.0.1.1"},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},  // a dual-stack listener's IPv4 peer
      {"[::FFFF:10.0.0.1]", "10.0.0.1"},
      {"fd00::1", "fd00::1"},
      {"localhost", ""},
      {"127.0.0.1:8091", ""},
      {" 127.0.0.1", ""},
      {"fe80::1%lo", ""},
      {"256.0.0.1", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseIPAddress(c.in);
    // One check covers both directions: rows with an empty want must fail to parse, and others
    // must succeed.
    ASSERT_EQ(a.has_value(), !c.want.empty());
    if (a) {
      EXPECT_EQ(a->String(), c.want);
    }
  }
  // Compares the parsed values, not their text, so leftover bytes from the mapped form would show
  // up here.
  EXPECT_EQ(ParseIPAddress("::ffff:10.0.0.1"), ParseIPAddress("10.0.0.1"));
}

TEST(IPNetwork, ContainsTheAddressesOfItsPrefix) {
  struct Case {
    std::string network, address;
    bool in;
  } cases[] = {
      {"127.1.2.0/24", "127.1.2.1", true},       {"127.1.2.0/24", "127.1.3.1", false},
      {"127.1.2.9/24", "127.1.2.200", true},     {"10.0.0.0/8", "::ffff:10.9.9.9", true},
      {"0.0.0.0/0", "192.0.2.1", true},          {"0.0.0.0/0", "::1", false},
      {"::/0", "::1", true},                     {"fd00::/8", "fd12::3", true},
      {"fd00::/8", "fe00::1", false},            {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},         {"10.1.0.0/15", "10.0.255.255", true},
      {"10.1.0.0/15", "10.2.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto n = ParseIPNetwork(c.network);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(n->Contains(*ParseIPAddress(c.address)), c.in);
  }
  // Host bits given in the text are gone when the network is printed.
  EXPECT_EQ(ParseIPNetwork("127.1.2.9/24")->String(), "127.1.2.0/24");
  // Covers lengths beyond each family's limit, empty, negative and trailing-text lengths, and
  // missing or non-numeric addresses.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x", "ten/8", "", "/8"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseIPNetwork(bad));
  }
}

}  // namespace
}  // namespace base
