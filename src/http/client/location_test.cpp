/*
 * Runs ParseLocation over a table of absolute, scheme-relative, relative, empty and malformed
 * targets, and compares host and request URI where parsing succeeds.
 */
#include "http/client/location.h"

#include <gtest/gtest.h>

namespace http::client {
namespace {

TEST(Location, HostAndRequestURIOfARedirect) {
  struct Case {
    std::string loc;
    bool ok;
    std::string host, uri;
  } cases[] = {
      {"https://m2:8091/show-cluster?x=1#frag", true, "m2:8091", "/show-cluster?x=1"},
      {"http://u:p@m2:8091", true, "m2:8091", "/"},
      {"//m3:1/p", true, "m3:1", "/p"},
      {"/only/path?q", true, "", "/only/path?q"},
      {"?index=0", true, "", "/?index=0"},
      {"", true, "", "/"},
      {"http://m2/a b", true, "m2", "/a%20b"},
      {"http://bad\x01host/", false, "", ""},
      {"mailto:someone", false, "", ""},
  };
  for (const auto& k : cases) {
    auto l = ParseLocation(k.loc);
    // Asserted rather than expected, because the lines below dereference the result; a mismatch
    // ends the test at that case.
    ASSERT_EQ(l.has_value(), k.ok) << k.loc;
    if (!k.ok) continue;
    EXPECT_EQ(l->host, k.host) << k.loc;
    EXPECT_EQ(l->request_uri, k.uri) << k.loc;
  }
}

}  // namespace
}  // namespace http::client
