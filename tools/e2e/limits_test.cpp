// The built console's limits on what one client may take: body sizes per
// route, the body bytes all requests hold at once, connections per address,
// and requests that do not name their host.
#include <poll.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "web/testing.h"

namespace e2e {
namespace {

using web::testing::DialFrom;
using web::testing::SendAll;


// The status of the answer that arrives on `fd` (0 when none does before the
// server closes or the test wait limit passes).
int AnswerOn(int fd) {
  std::string out;
  char buf[4096];
  const auto end = std::chrono::steady_clock::now() + base::testing::kTestWaitLimit;
  while (out.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out.starts_with("HTTP/1.1 ") ? std::stoi(out.substr(9, 3)) : 0;
}

TEST(Limits, TheBuiltConsoleBoundsWhatOneClientTakes) {
  Console::Options o;
  o.extra_toml =
      "[http]\nform-body-limit = 1024\njson-body-limit = 4096\nmax-buffered-body-bytes = 10000\n"
      "max-connections-per-address = 6\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  const int port = console.port();
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  auto head = [](const std::string& target, const std::string& fields, std::size_t length) {
    return "POST " + target + " HTTP/1.1\r\nHost: a\r\n" + fields + "Content-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
  };

  // Bodies past their route's limit are refused before they are sent: a
  // 32 MiB sign-in, a 5,000-byte JSON body; the same sizes where they fit go
  // on to the handler.
  struct Case {
    std::string name, raw;
    int status;
  } cases[] = {
      {"sign-in of 32 MiB", head("/auth", form, 32 << 20), 413},
      {"reset form past its limit", head("/auth/reset", form, 1025), 413},
      {"JSON past its limit", head("/api/v1/products", json, 5000), 413},
      {"no Host", "GET /api/v1/jobs HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
      {"two Hosts", "GET /api/v1/jobs HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = web::testing::Dial(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.raw));
    EXPECT_EQ(AnswerOn(fd), c.status);
    ::close(fd);
  }
  // Within its limit the sign-in is read and answered by its handler.
  const std::string sign_in = "email=a%40b.c&password=wrong-pass";
  auto in = web::testing::Do(port, "POST", "/auth", {{"Content-Type", "application/x-www-form-urlencoded"}}, sign_in);
  EXPECT_NE(in.status, 413);
  EXPECT_NE(in.status, 0);

  // Two registrations on their way, 4,000 of their 4,096 bytes sent each,
  // hold 8,000 bytes of the 10,000: another body that does not fit is
  // refused with 503, requests without one go on. (Their header passes: a
  // body whose header is refused, such as a signed-out write to the data
  // proxy, is never read and holds nothing.)
  // A slow body's connection is made again whenever the console has
  // answered it (it may arrive while the connections closed above still
  // count against this address, and be refused).
  // A body counts as it arrives: one sent just now may reach the console
  // after the next request, and be refused in its turn; the next request
  // waits for a look that finds the slow bodies still open.
  // keep_open(fds, raw): whether every connection of `fds` is still open
  // and unanswered; each one that is not is made again and sent `raw`.
  auto keep_open = [&](std::vector<int>& fds, const std::string& raw) {
    bool held = true;
    for (int& fd : fds) {
      if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) continue;
        ::close(fd);
      }
      held = false;
      fd = web::testing::Dial(port);
      if (fd >= 0) SendAll(fd, raw);
    }
    return held;
  };
  std::vector<int> slow(2, -1);
  const std::string slow_raw = head("/api/v1/products", json, 4096) + std::string(4000, ' ');
  ASSERT_TRUE(Eventually([&] {
    if (!keep_open(slow, slow_raw)) return false;
    int fd = web::testing::Dial(port);
    bool refused = SendAll(fd, head("/api/v1/products", json, 3000) + std::string(3000, ' ')) && AnswerOn(fd) == 503;
    ::close(fd);
    return refused;
  }));
  EXPECT_EQ(web::testing::Do(port, "GET", "/api/v1/jobs").status, 200);
  for (int fd : slow) ::close(fd);

  // One address holds its six connections; a seventh is refused, while
  // another address is served. A held connection that was refused (the
  // ones closed above may still count when it arrives) or closed is made
  // again.
  std::vector<int> held(6, -1);
  EXPECT_TRUE(Eventually([&] {
    if (!keep_open(held, "GET /api/v1/jobs HTTP/1.1\r\nHost: a\r\n")) return false;
    int fd = web::testing::Dial(port);
    bool refused = SendAll(fd, "GET /api/v1/jobs HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n") &&
                   AnswerOn(fd) == 503;
    ::close(fd);
    return refused;
  }));
  int other = DialFrom("127.0.0.2", port);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(SendAll(other, "GET /api/v1/jobs HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(AnswerOn(other), 200);
  ::close(other);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(Eventually([&] { return web::testing::Do(port, "GET", "/api/v1/jobs").status == 200; }));
  EXPECT_TRUE(console.Running());
}

}  // namespace
}  // namespace e2e
