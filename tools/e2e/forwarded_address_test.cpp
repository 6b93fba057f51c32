// End-to-end checks of the client address behind trusted proxies with the
// built console: only the header the settings name counts, every line of it
// read as one list whose right-most address that is not a proxy's is the
// client's (for the sign-in limits and the request log alike), proxies are
// named by address or network, and a setting the console cannot read stops
// start-up naming it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "web/testing.h"

namespace e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kWrong = "email=ada%40example.com&password=wrong+guess";

// A failed sign-in of the administrator through the proxy on this host,
// with the forwarding header lines `forwarded`.
long WrongSignIn(const Console& console, Headers forwarded) {
  forwarded.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return web::testing::Do(console.port(), "POST", "/auth", forwarded, kWrong).status;
}

// Behind a proxy on this host (trusted as the network 127.0.0.0/8), a
// client cannot choose the address its failed sign-ins count under, neither
// with a line of its own in front of the proxy's X-Forwarded-For nor with an
// X-Real-IP the proxy does not set: from the sixth failure (the default
// five per account and address) it is refused. The request log names the
// address the proxy added.
TEST(ForwardedAddress, TheAddressTheProxyAddedIsTheOneThatCounts) {
  Console::Options o;
  o.top_toml = "trusted-proxies = [\"127.0.0.0/8\"]\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser b(console.url());
  ASSERT_EQ(b.PostJSON("/api/v1/setup/admin", AdminBody("").dump()).status, 201);

  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE("a changing first line, try " + std::to_string(i));
    const long status = WrongSignIn(
        console, {{"X-Forwarded-For", "10.0.0." + std::to_string(i)}, {"X-Forwarded-For", "198.51.100.7"}});
    EXPECT_EQ(status, i < 5 ? 401 : 429);
  }
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE("a changing X-Real-IP, try " + std::to_string(i));
    const long status =
        WrongSignIn(console, {{"X-Real-IP", "10.1.0." + std::to_string(i)}, {"X-Forwarded-For", "198.51.100.8"}});
    EXPECT_EQ(status, i < 5 ? 401 : 429);
  }
  // The owner, behind the proxy from elsewhere, still signs in.
  auto owner = web::testing::Do(
      console.port(), "POST", "/auth",
      {{"X-Forwarded-For", "203.0.113.5"}, {"Content-Type", "application/x-www-form-urlencoded"}}, kSignIn);
  EXPECT_EQ(owner.status, 302);

  std::string log;
  EXPECT_TRUE(Eventually([&] {
    log = console.Log();
    return log.find("\"/auth\" for 203.0.113.5 ") != std::string::npos;
  })) << Tail(log);
  EXPECT_NE(log.find("\"/auth\" for 198.51.100.7 "), std::string::npos) << Tail(log);
  EXPECT_NE(log.find("\"/auth\" for 198.51.100.8 "), std::string::npos) << Tail(log);
  EXPECT_EQ(log.find("\"/auth\" for 10."), std::string::npos) << Tail(log);
  EXPECT_TRUE(console.Running());
}

// A proxy that names the client in X-Real-IP is believed there, once the
// settings say so, and then X-Forwarded-For is not.
TEST(ForwardedAddress, XRealIPCountsOnlyWhenTheSettingsNameIt) {
  Console::Options o;
  o.top_toml = "trusted-proxies = [\"127.0.0.1\"]\nclient-address-header = \"X-Real-IP\"\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  auto r = web::testing::Do(console.port(), "GET", "/auth/reset",
                            {{"X-Real-IP", "198.51.100.9"}, {"X-Forwarded-For", "10.9.9.9"}});
  EXPECT_EQ(r.status, 200);
  std::string log;
  EXPECT_TRUE(Eventually([&] {
    log = console.Log();
    return log.find("\"/auth/reset\" for 198.51.100.9 ") != std::string::npos;
  })) << Tail(log);
  EXPECT_EQ(log.find("for 10.9.9.9"), std::string::npos) << Tail(log);
}

// A trusted proxy that is neither an address nor a network, and a header
// that is neither of the two, stop start-up with an error naming them.
TEST(ForwardedAddress, StartUpStopsOnSettingsItCannotRead) {
  struct Case {
    std::string toml, says;
  } cases[] = {
      {"trusted-proxies = [\"127.0.0.1\", \"proxy.example\"]\n", "trusted-proxies: \"proxy.example\""},
      {"trusted-proxies = [\"10.0.0.0/40\"]\n", "trusted-proxies: \"10.0.0.0/40\""},
      {"client-address-header = \"Forwarded\"\n", "client-address-header: \"Forwarded\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    Console::Options o;
    o.top_toml = c.toml;
    Console console(o);
    Process server(kConsole, {"server", "-c", "console.toml"}, console.dir(), Env{{"HOME", console.dir().string()}},
                   console.dir(), "server");
    // The console either stops or goes on to listen.
    EXPECT_TRUE(Eventually([&] {
      return server.Exited() || (server.Out() + server.Err()).find("Starting on port") != std::string::npos;
    }));
    if (!server.Exited()) {
      ADD_FAILURE() << "the console started: " << Tail(server.Out() + server.Err());
      continue;
    }
    EXPECT_EQ(server.Wait(), 1);
    const std::string said = server.Out() + server.Err();
    EXPECT_NE(said.find(c.says), std::string::npos) << Tail(said);
    EXPECT_EQ(said.find("Starting on port"), std::string::npos) << Tail(said);
  }
}

}  // namespace
}  // namespace e2e
