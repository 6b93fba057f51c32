/*
 * Checks URL parsing, origin checking and Location resolution with tables of input text and
 * expected outcome. Each test loops over its table, calls one function and compares either the
 * value or the refusal. SCOPED_TRACE adds the input to a failure message, so a failing row can be
 * found without a debugger.
 */
#include "metamaster/node_url.h"

#include <gtest/gtest.h>

namespace metamaster {
namespace {

TEST(NodeURL, ParsesHttpAndHttpsOnly) {
  struct Case {
    std::string in;
    bool ok;
    // Left empty in the refused rows, where it is not compared.
    NodeURL want;
  } cases[] = {
      {"http://m1:8091", true, {"http", "", "m1:8091", "", ""}},
      {"HTTPS://u:p@m1:8091/a/b?x=1#frag", true, {"https", "u:p", "m1:8091", "/a/b", "x=1"}},
      {"http://[::1]:8091/", true, {"http", "", "[::1]:8091", "/", ""}},
      {"http://", false, {}},
      {"http://u@/x", false, {}},
      {"ftp://m1", false, {}},
      {"file:///etc/passwd", false, {}},
      {"m1:8091", false, {}},
      {"http://m1 :8091", false, {}},
      {"http://m1\r\nX: y", false, {}},
      {"http://a@b@c/", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseNodeURL(c.in);
    // Must be an ASSERT: the comparison below dereferences the result, which holds a value only
    // when the row was accepted as expected.
    ASSERT_EQ(u.has_value(), c.ok) << (u ? u->String() : u.error().Text());
    if (c.ok) {
      // The defaulted operator== compares every field, so text that lands in the wrong field fails
      // even if String() would read the same.
      EXPECT_EQ(*u, c.want);
    }
  }
  // The password goes together with the user name, while host, path and query stay readable.
  EXPECT_EQ(ParseNodeURL("http://admin:secret@m1:8091/user?x=1")->Redacted(), "http://xxxxx@m1:8091/user?x=1");
  EXPECT_EQ(ParseNodeURL("https://m1:8091/user?x=1")->Origin().String(), "https://m1:8091");
}

// A registration's host is an origin, with at most the path "/".
TEST(NodeURL, OriginsTakeNoPathQueryFragmentOrUserInformation) {
  struct Case {
    std::string in;
    // Matched as a part of the error text, so the "ftp" row can name the message that comes from
    // ParseNodeURL instead of the "has ..." wording.
    std::string refused;  // what the error names; empty: accepted
    std::string hostname;
  } cases[] = {
      {"http://127.0.1.1:8091", "", "127.0.1.1"},
      {"https://m1:8091/", "", "m1"},
      {"http://localhost", "", "localhost"},
      {"http://[::1]:8091", "", "::1"},
      {"http://m1:8091/evilpath?x=", "a path", ""},
      {"http://m1:8091/evilpath", "a path", ""},
      {"http://m1:8091//", "a path", ""},
      {"http://m1:8091?", "a query", ""},
      {"http://m1:8091/?x=1", "a query", ""},
      {"http://m1:8091#", "a fragment", ""},
      {"http://m1:8091/#x", "a fragment", ""},
      {"http://u:p@m1:8091", "user information", ""},
      {"http://@m1:8091", "user information", ""},
      {"ftp://m1", "unsupported protocol scheme", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseNodeOrigin(c.in);
    if (c.refused.empty()) {
      ASSERT_TRUE(u) << u.error().Text();
      // Checked for accepted rows only; it covers a port, no port, and an IPv6 address in
      // brackets.
      EXPECT_EQ(u->Hostname(), c.hostname);
    } else {
      ASSERT_FALSE(u) << u->String();
      EXPECT_NE(u.error().Text().find(c.refused), std::string::npos) << u.error().Text();
    }
  }
}

TEST(NodeURL, ResolvesLocationsAgainstTheAnsweringURL) {
  // User information, a two-segment path and a query are all set, so each row shows which of them
  // the reference keeps. "c" keeps the user and "/a/" but drops "q=1"; "?r=2" keeps the whole
  // path; "//m3:1/z" keeps the scheme alone.
  const NodeURL base{"http", "u:p", "m1:8091", "/a/b", "q=1"};
  struct Case {
    std::string location;
    std::string want;  // empty: an error
  } cases[] = {
      {"http://m2:8091/user", "http://m2:8091/user"},
      {"https://m2/x?y=2#f", "https://m2/x?y=2"},
      {"//m3:1/z", "http://m3:1/z"},
      {"/user?name=a", "http://u:p@m1:8091/user?name=a"},
      {"c", "http://u:p@m1:8091/a/c"},
      {"../c/./d", "http://u:p@m1:8091/c/d"},
      {"?r=2", "http://u:p@m1:8091/a/b?r=2"},
      {"gopher://m2/", ""},
      {"http://", ""},
      {"/bad\npath", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto u = ResolveLocation(base, c.location);
    // An empty expectation stands for a refusal: an unsupported scheme, a missing host, or a
    // control character in the reference.
    if (c.want.empty()) {
      EXPECT_FALSE(u) << u->String();
    } else {
      ASSERT_TRUE(u) << u.error().Text();
      EXPECT_EQ(u->String(), c.want);
    }
  }
}

}  // namespace
}  // namespace metamaster
