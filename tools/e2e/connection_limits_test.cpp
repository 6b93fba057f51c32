// The built console's connection table and body room under clients that
// hold them without using them: bodies announced and not sent, or sent a
// byte at a time, connections idle after one request from several
// addresses, and a header sent byte by byte.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "web/server_test_util.h"
#include "web/testing.h"

namespace e2e {
namespace {

using web::testing::DialFrom;
using web::testing::SendAll;

// Closes every descriptor of `fds` when it goes.
struct Held {
  std::vector<int> fds;
  ~Held() {
    for (int fd : fds) ::close(fd);
  }
};

// The status of the answer that arrives on `fd`; 0 when the server closes
// first.
int StatusOn(int fd) {
  std::string out;
  web::testing::ReadUntil(fd, out, 12, base::testing::kTestWaitLimit);
  return out.starts_with("HTTP/1.1 ") && out.size() >= 12 ? std::stoi(out.substr(9, 3)) : 0;
}

// Makes the console's first administrator, Ada, through `admin`, whose
// session she is then.
void MakeAda(Browser& admin) {
  auto made = admin.PostJSON("/api/v1/setup/admin",
                             R"({"first_name":"Ada","last_name":"Admin","email":"ada@example.com",)"
                             R"("password":"ada-pass-1","confirmation":"ada-pass-1"})");
  ASSERT_EQ(made.status, 201) << made.body;
}

TEST(ConnectionLimits, TheBuiltConsoleServesOthersWhileTableAndBodyRoomAreHeld) {
  Console::Options o;
  o.extra_toml = "[http]\nmax-connections = 16\nheader-timeout = \"1s\"\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  const int port = console.port();
  Browser admin(console.url());
  ASSERT_NO_FATAL_FAILURE(MakeAda(admin));
  const std::string me = R"({"first_name":"Ada","last_name":"Admin","email":"ada@example.com"})";
  ASSERT_EQ(admin.Do("PUT", "/api/int/v1/me", me, "application/json").status, 200);

  {
    // The body shape, from 127.0.0.2: five writes to the data proxy
    // announcing 25 MiB and three registrations announcing 1 MiB, no
    // cookie, one byte each, then nothing. They hold a byte each, not the
    // 128 MiB they announce: a signed-in write and a sign-in from another
    // address are answered.
    Held shape;
    auto announce = [&](const std::string& target, std::size_t length) {
      int fd = DialFrom("127.0.0.2", port);
      ASSERT_GE(fd, 0);
      shape.fds.push_back(fd);
      ASSERT_TRUE(SendAll(fd, "POST " + target + " HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n" +
                                  "Content-Length: " + std::to_string(length) + "\r\n\r\nx"));
    };
    for (int i = 0; i < 5; i++) announce("/clusters/1/proxy?proxy_url=http%3A%2F%2F127.0.0.1%3A9%2Fwrite", 25 << 20);
    for (int i = 0; i < 3; i++) announce("/api/v1/products", 1 << 20);
    EXPECT_EQ(admin.Do("PUT", "/api/int/v1/me", me, "application/json").status, 200);
    Browser other(console.url());
    auto in = other.PostForm("/auth", "email=ada%40example.com&password=ada-pass-1");
    EXPECT_EQ(in.status, 302) << in.body;
  }

  {
    // The idle shape: 16 connections (the table's size) from four
    // addresses, each idle after one request. A new client from another
    // address is answered, and so is the signed-in read.
    Held idle;
    const char* from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    for (int i = 0; i < 16; i++) {
      int fd = DialFrom(from[i % 4], port);
      ASSERT_GE(fd, 0);
      idle.fds.push_back(fd);
      ASSERT_EQ(web::testing::AnswerKeptAlive(fd, "/api/v1/jobs"), 200) << i;
    }
    int fresh = DialFrom("127.0.0.9", port);
    ASSERT_GE(fresh, 0);
    idle.fds.push_back(fresh);
    ASSERT_TRUE(SendAll(fresh, "GET /api/v1/jobs HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(StatusOn(fresh), 200);
    EXPECT_EQ(admin.Get("/api/int/v1/me").status, 200);
  }

  {
    // A header sent byte by byte, every byte news, is cut off unanswered at
    // its deadline (header-timeout, 1s).
    int fd = DialFrom("127.0.0.6", port);
    ASSERT_GE(fd, 0);
    Held drip{{fd}};
    std::string answer;
    EXPECT_TRUE(web::testing::DripUntilClosed(fd, "GET /api/v1/jobs HTTP/1.1\r\nHost: a\r\nX-Slow: ", answer));
    EXPECT_EQ(answer, "");
  }
  EXPECT_TRUE(console.Running()) << console.Log();
}

TEST(ConnectionLimits, PipelinedBacklogsNobodyReadsLeaveTheBuiltConsoleServing) {
  // Forty connections from four addresses each send 300 requests for the
  // start page at once, with a small receive buffer, and read nothing:
  // each address runs two requests at a time, one a turn per connection,
  // while a signed-in read from another address is answered. A header that
  // passes the body room as it arrives is refused in its request's form.
  Console::Options o;
  o.extra_toml =
      "[http]\nmax-handlers-per-address = 2\nfree-header-bytes = 4096\nmax-buffered-body-bytes = 65536\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  const int port = console.port();
  Browser admin(console.url());
  ASSERT_NO_FATAL_FAILURE(MakeAda(admin));
  ASSERT_EQ(admin.Get("/api/int/v1/me").status, 200);

  std::string backlog;
  for (int i = 0; i < 300; i++) backlog += "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const char* from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  Held piped;
  for (int i = 0; i < 40; i++) {
    int fd = DialFrom(from[i % 4], port, 4096);
    ASSERT_GE(fd, 0);
    piped.fds.push_back(fd);
    ASSERT_TRUE(SendAll(fd, backlog));
  }
  // Every backlog is being served: each connection has answers waiting.
  EXPECT_TRUE(base::testing::Eventually([&] {
    for (int fd : piped.fds) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return false;
    }
    return true;
  }));
  EXPECT_EQ(admin.Get("/api/int/v1/me").status, 200);
  Browser other(console.url());
  other.set_source("127.0.0.9");
  EXPECT_EQ(other.Get("/api/v1/jobs").status, 200);

  // The header refusal, from another address.
  int fd = DialFrom("127.0.0.6", port);
  ASSERT_GE(fd, 0);
  Held refused{{fd}};
  std::string pad;
  for (int i = 0; i < 110; i++) pad += "X-Pad-" + std::to_string(i) + ": " + std::string(900, 'a') + "\r\n";
  (void)SendAll(fd, "GET /nope HTTP/1.1\r\nContent-Type: application/json\r\nHost: a\r\n" + pad);
  std::string out;
  EXPECT_TRUE(web::testing::ReadToClose(fd, out));
  const web::testing::Reply r = web::testing::Parse(out);
  EXPECT_EQ(r.status, 503) << out;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header.Get("Retry-After"), "1");
  EXPECT_EQ(r.body, R"({"error":"Service Unavailable"})");
  EXPECT_TRUE(console.Running()) << console.Log();
}

// With every place taken by `held`, a new client is answered (200), and
// those of `held` that the console closes meanwhile were sent nothing.
void ExpectANewClientAnsweredInTheirPlace(int port, const Held& held) {
  int fresh = DialFrom("127.0.0.9", port);
  ASSERT_GE(fresh, 0);
  Held mine{{fresh}};
  ASSERT_TRUE(SendAll(fresh, "GET /api/v1/jobs HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(StatusOn(fresh), 200);
  std::vector<pollfd> polls;
  for (int fd : held.fds) polls.push_back({fd, POLLIN, 0});
  ASSERT_GT(::poll(polls.data(), polls.size(), static_cast<int>(base::testing::kTestWaitLimit.count() * 1000)), 0);
  for (std::size_t i = 0; i < polls.size(); i++) {
    if (polls[i].revents == 0) continue;
    std::string out;
    EXPECT_TRUE(web::testing::ReadToClose(polls[i].fd, out));
    EXPECT_TRUE(out.empty()) << i << ": " << out;
  }
}

TEST(ConnectionLimits, StalledBodiesOfTheBuiltConsoleMakeRoomForNewClients) {
  // Every place is taken by sign-ins from six addresses whose announced
  // 16,000-byte body stops after 7 bytes, minutes from their deadline.
  Console::Options o;
  o.extra_toml =
      "[http]\nmax-connections = 12\nheader-timeout = \"10m\"\nread-timeout = \"10m\"\n"
      "slow-header-grace = \"10m\"\nslow-body-grace = \"50ms\"\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  const int port = console.port();
  const char* from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"};
  Held stalled;
  for (int i = 0; i < 12; i++) {
    int fd = DialFrom(from[i % 6], port);
    ASSERT_GE(fd, 0);
    stalled.fds.push_back(fd);
    ASSERT_TRUE(SendAll(fd, "POST /auth HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: 16000\r\n\r\nemail=a"));
  }
  // A new client is answered in the place of a stalled body, which is
  // closed unanswered.
  ExpectANewClientAnsweredInTheirPlace(port, stalled);
  EXPECT_TRUE(console.Running()) << console.Log();
}

TEST(ConnectionLimits, TricklingBodiesOfTheBuiltConsoleMakeRoomOnceTheyArriveTooSlowly) {
  // Every place is taken by sign-ins from six addresses whose announced
  // body comes one byte at a time, far more often than the grace, minutes
  // from their deadline: with its length stated, in one long chunk, and
  // after "100 Continue".
  Console::Options o;
  o.extra_toml =
      "[http]\nmax-connections = 12\nheader-timeout = \"10m\"\nread-timeout = \"10m\"\n"
      "slow-header-grace = \"10m\"\nslow-body-grace = \"1s\"\nmin-body-rate = 1000\n";
  Console console(o);
  ASSERT_TRUE(console.Start());
  const int port = console.port();
  const char* from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"};
  const std::string head = "POST /auth HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  const std::string kinds[] = {
      head + "Content-Length: 16000\r\n\r\n",
      head + "Transfer-Encoding: chunked\r\n\r\n3e80\r\n",
      head + "Content-Length: 16000\r\nExpect: 100-continue\r\n\r\n",
  };
  Held trickling;
  for (int i = 0; i < 12; i++) {
    int fd = DialFrom(from[i % 6], port);
    ASSERT_GE(fd, 0);
    trickling.fds.push_back(fd);
    ASSERT_TRUE(SendAll(fd, kinds[i % 3]));
    if (i % 3 == 2) {
      std::string cont;
      ASSERT_TRUE(web::testing::ReadExactly(fd, 25, cont));
      ASSERT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
    }
  }
  // A byte on each every 20 ms, 50 bytes a second: never stopped for the
  // grace, but slower than the rate.
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop.load()) {
      for (int fd : trickling.fds) (void)::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  struct Stop {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Stop() {
      stop = true;
      t.join();
    }
  } stopper{stop, drip};
  // A new client is answered in the place of a trickling body, which is
  // closed unanswered (after the "100 Continue" read above).
  ExpectANewClientAnsweredInTheirPlace(port, trickling);
  EXPECT_TRUE(console.Running()) << console.Log();
}

}  // namespace
}  // namespace e2e
