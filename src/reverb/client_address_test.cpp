/*
 * Runs two tables of cases, one for choosing the client address and one for parsing the settings.
 * The first builds a request per row, with its header lines and peer, and compares the address
 * found under one of three rules. The second checks that a good configuration is kept whole and
 * that each bad one fails with a message quoting the offending key and text.
 */
#include "reverb/client_address.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace reverb {
namespace {

// Builds a rule that the test expects to be valid; a parse error is reported as a test failure,
// and the default rule stands in so that the caller can go on.
ProxyTrust Trust(const std::vector<std::string>& proxies, std::string_view header = kForwardedFor) {
  auto t = ParseProxyTrust(proxies, header);
  EXPECT_TRUE(t) << t.error().Text();
  return t ? *t : ProxyTrust{};
}

TEST(ClientAddress, OnlyTheNamedHeaderOfTrustedProxiesIsBelieved) {
  const ProxyTrust none = Trust({}), ours = Trust({"127.0.0.0/8", "::1", "192.0.2.7", "10.0.0.0/24"}),
                   real = Trust({"127.0.0.1"}, kRealIP);
  // Rows point at the rules above rather than copying them, so those must outlive the table.
  struct Case {
    const char* name;
    const ProxyTrust* trust;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote, want;
  } cases[] = {
      {"no proxy trusted", &none, {{"X-Real-IP", "9.9.9.9"}, {"X-Forwarded-For", "1.1.1.1"}}, "127.0.0.1:5", "127.0.0.1"},
      {"IPv6 peer", &none, {}, "[::1]:80", "::1"},
      {"peer that cannot be split", &none, {}, "nonsense", ""},
      {"peer not trusted", &ours, {{"X-Forwarded-For", "1.1.1.1"}}, "10.1.2.3:5", "10.1.2.3"},
      {"a trusted network", &ours, {{"X-Forwarded-For", "1.1.1.1"}}, "127.0.0.9:5", "1.1.1.1"},
      {"mapped IPv4 peer", &ours, {{"X-Forwarded-For", "1.1.1.1"}}, "[::ffff:10.0.0.9]:5", "1.1.1.1"},
      {"the right-most untrusted", &ours, {{"X-Forwarded-For", "6.6.6.6, 2.2.2.2, 192.0.2.7"}}, "[::1]:80", "2.2.2.2"},
      // HTTP joins repeated fields with commas: a line sent before the
      // proxy's own is read as the front of one list.
      {"two lines", &ours, {{"X-Forwarded-For", "2.2.2.2"}, {"X-Forwarded-For", "6.6.6.6"}}, "127.0.0.1:5", "6.6.6.6"},
      {"two lines, a trusted hop last", &ours, {{"X-Forwarded-For", "6.6.6.6, 2.2.2.2"}, {"X-Forwarded-For", "10.0.0.3"}},
       "127.0.0.1:5", "2.2.2.2"},
      {"every address trusted", &ours, {{"X-Forwarded-For", "127.0.0.5, 10.0.0.3"}}, "127.0.0.1:5", "127.0.0.5"},
      {"what the client put in front is never read", &ours, {{"X-Forwarded-For", "junk, 2.2.2.2"}}, "127.0.0.1:5",
       "2.2.2.2"},
      {"empty entries", &ours, {{"X-Forwarded-For", " ,2.2.2.2,, "}}, "127.0.0.1:5", "2.2.2.2"},
      {"bracketed IPv6", &ours, {{"X-Forwarded-For", "[2001:db8::1]"}}, "127.0.0.1:5", "2001:db8::1"},
      {"absent", &ours, {}, "127.0.0.1:5", "127.0.0.1"},
      {"a port", &ours, {{"X-Forwarded-For", "2.2.2.2:443"}}, "127.0.0.1:5", "127.0.0.1"},
      {"unknown behind a trusted hop", &ours, {{"X-Forwarded-For", "unknown, 10.0.0.3"}}, "127.0.0.1:5", "127.0.0.1"},
      {"control characters", &ours, {{"X-Forwarded-For", "evil\x1b[31m"}}, "127.0.0.1:5", "127.0.0.1"},
      {"X-Real-IP by default ignored", &ours, {{"X-Real-IP", "9.9.9.9"}, {"X-Forwarded-For", "1.1.1.1"}}, "127.0.0.1:5",
       "1.1.1.1"},
      {"X-Real-IP by default ignored alone", &ours, {{"X-Real-IP", "9.9.9.9"}}, "127.0.0.1:5", "127.0.0.1"},
      {"X-Real-IP named", &real, {{"X-Real-IP", "9.9.9.9"}, {"X-Forwarded-For", "1.1.1.1"}}, "127.0.0.1:5", "9.9.9.9"},
      {"X-Real-IP named, X-Forwarded-For alone", &real, {{"X-Forwarded-For", "1.1.1.1"}}, "127.0.0.1:5", "127.0.0.1"},
      {"X-Real-IP sent twice", &real, {{"X-Real-IP", "6.6.6.6"}, {"X-Real-IP", "9.9.9.9"}}, "127.0.0.1:5", "9.9.9.9"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as every row shares the same assertion.
    SCOPED_TRACE(c.name);
    auto r = web::Request::Make("GET", "/");
    // Add keeps earlier lines of the same name, which the rows with a repeated header depend on to
    // test the joined list.
    for (const auto& [k, v] : c.headers) r->header.Add(k, v);
    r->remote_addr = c.remote;
    // Passing the rule explicitly leaves the process-wide one out of the test, so rows cannot
    // affect each other through it.
    EXPECT_EQ(ClientAddress(*r, *c.trust), c.want);
  }
}

TEST(ClientAddress, TheRuleComesFromTheSettingsOrNamesWhatIsWrong) {
  auto t = ParseProxyTrust({"10.0.0.2", "127.0.0.0/8", "fd00::/8"}, "X-Real-IP");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->proxies.size(), 3u);
  EXPECT_EQ(t->header, "X-Real-IP");
  // Each row has one wrong setting only, because ParseProxyTrust reports a bad network before it
  // looks at the header name.
  struct Bad {
    std::vector<std::string> proxies;
    std::string header, says;
  } bad[] = {
      {{"10.0.0.2", "proxy.example"}, "X-Forwarded-For", "trusted-proxies: \"proxy.example\""},
      {{"10.0.0.0/33"}, "X-Forwarded-For", "trusted-proxies: \"10.0.0.0/33\""},
      {{""}, "X-Forwarded-For", "trusted-proxies: \"\""},
      {{}, "x-forwarded-for", "client-address-header: \"x-forwarded-for\""},
      {{}, "Forwarded", "client-address-header: \"Forwarded\""},
      {{}, "", "client-address-header: \"\""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.says);
    auto r = ParseProxyTrust(b.proxies, b.header);
    // Must stop the test here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(r);
    // Looks for the key and quoted text anywhere in the message, leaving the rest of its wording
    // free to change.
    EXPECT_NE(r.error().Text().find(b.says), std::string::npos) << r.error().Text();
  }
}

}  // namespace
}  // namespace reverb
