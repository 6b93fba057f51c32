#include "web/server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "web/server_test_util.h"
#include "web/testing.h"

namespace web {
namespace {

using testing::Echo;
using testing::HalfSent;
using testing::LiveServer;
using testing::ReadToClose;
using testing::DialFrom;
using testing::SendAll;

// A server in a child process whose descriptor limit is `limit`; its log
// comes back through a pipe.
class ChildServer {
 public:
  ChildServer(rlim_t limit, std::size_t max_connections) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(p[1], 2);
      rlimit rl{limit, limit};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(3);
      ServerOptions o;
      o.max_connections = max_connections;
      o.header_timeout = o.read_timeout = 10 * base::kMinute;
      o.threads = 2;
      Server server(Echo(), o);
      if (server.Listen("127.0.0.1:0")) ::_exit(2);
      std::string line = "port " + std::to_string(server.port()) + "\n";
      (void)!::write(2, line.data(), line.size());
      (void)server.Serve();
      ::_exit(0);
    }
    ::close(p[1]);
    out_ = p[0];
    if (WaitFor("port ")) port_ = std::atoi(log_.substr(log_.find("port ") + 5).c_str());
  }
  ~ChildServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  int port() const { return port_; }
  // Reads the child's log until it holds `text` (false: the child ended
  // first, or the test wait limit passed).
  bool WaitFor(std::string_view text) {
    auto end = std::chrono::steady_clock::now() + base::testing::kTestWaitLimit;
    while (log_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      log_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool Alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  const std::string& log() const { return log_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string log_;
};

TEST(Server, OutlivesMoreHalfSentConnectionsThanItsDescriptorLimit) {
  struct Case {
    std::string name;
    std::size_t max_connections;
    std::string sign;  // the log line that shows the limit was met
  } cases[] = {
      {"the cap from the limit", 0, "the most allowed"},
      {"a cap above the limit", 10000, "http: accept: Too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildServer child(64, c.max_connections);
    ASSERT_GT(child.port(), 0) << child.log();
    {
      HalfSent held(child.port(), 150);
      ASSERT_EQ(held.fds().size(), 150u);
      EXPECT_TRUE(child.WaitFor(c.sign)) << child.log();
      EXPECT_TRUE(child.Alive());
    }
    // Once they are gone, the server answers again.
    int status = 0;
    for (int attempt = 0; attempt < 10 && status != 200; attempt++) {
      status = testing::Do(child.port(), "GET", "/again").status;
    }
    EXPECT_EQ(status, 200) << child.log();
    EXPECT_TRUE(child.Alive());
  }
}

TEST(Server, HoldsFiveThousandHalfSentConnectionsAndAnswersAFreshOne) {
  constexpr int kHeld = 5000;
  // The clients' descriptors and the server's, in one process.
  constexpr rlim_t kNeeded = 2 * kHeld + 300;
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < kNeeded) {
    GTEST_SKIP() << "the hard limit on open descriptors (" << rl.rlim_max << ") is below the " << kNeeded
                 << " this test needs";
  }
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? kNeeded : rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);

  ServerOptions o;
  o.header_timeout = o.read_timeout = 10 * base::kMinute;
  LiveServer s(Echo(), o);
  HalfSent held(s.port(), kHeld);
  ASSERT_EQ(held.fds().size(), static_cast<size_t>(kHeld));
  auto fresh = testing::Do(s.port(), "GET", "/fresh");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, "GET /fresh q= body=");
  // Every held connection is still served.
  int answered = 0;
  for (int fd : held.fds()) {
    std::string out;
    if (SendAll(fd, "Connection: close\r\n\r\n") && ReadToClose(fd, out) &&
        testing::Parse(out).body == "GET /held q= body=") {
      answered++;
    }
  }
  EXPECT_EQ(answered, kHeld);
}

TEST(Server, BlockedHandlersHoldOnlyTheirOwnThreads) {
  // Three of four threads stuck in a handler (a slow store, say): the
  // fourth still serves other connections, and the stuck ones finish once
  // released.
  base::testing::Gate release;
  std::atomic<int> entered{0};
  ServerOptions o;
  o.threads = 4;
  LiveServer s([&](Request& r, ResponseWriter& w) {
    if (r.path == "/block") {
      entered++;
      release.Wait();
    }
    w.Write("done " + r.path);
  }, o);
  std::vector<std::thread> blocked;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; i++) {
    blocked.emplace_back([&] {
      if (testing::Do(s.port(), "GET", "/block").body == "done /block") answered++;
    });
  }
  EXPECT_TRUE(base::testing::Eventually([&] { return entered == 3; }));
  EXPECT_EQ(testing::Do(s.port(), "GET", "/fast").body, "done /fast");
  EXPECT_EQ(answered, 0);
  release.Open();
  for (auto& t : blocked) t.join();
  EXPECT_EQ(answered, 3);
}

// The serving threads of this process.
int ProcessThreads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

TEST(Server, ThreadsGrowWhileHandlersWaitAndEndWhenSpare) {
  // Far more waiting handlers than the threads it starts with: each gets a
  // thread, other requests are still answered, and the added threads end
  // once they are spare.
  base::testing::Gate release;
  std::atomic<int> entered{0};
  ServerOptions o;
  o.threads = 4;
  o.spare_thread_idle = 10 * base::kMillisecond;
  LiveServer s([&](Request& r, ResponseWriter& w) {
    if (r.path == "/block") {
      entered++;
      release.Wait();
    }
    w.Write("done " + r.path);
  }, o);
  ASSERT_EQ(testing::Do(s.port(), "GET", "/warm").status, 200);
  const int before = ProcessThreads();
  constexpr int kBlocked = 24;
  std::vector<std::thread> blocked;
  std::atomic<int> answered{0};
  for (int i = 0; i < kBlocked; i++) {
    blocked.emplace_back([&] {
      if (testing::Do(s.port(), "GET", "/block").body == "done /block") answered++;
    });
  }
  EXPECT_TRUE(base::testing::Eventually([&] { return entered == kBlocked; })) << entered;
  EXPECT_EQ(testing::Do(s.port(), "GET", "/fast").body, "done /fast");
  release.Open();
  for (auto& t : blocked) t.join();
  EXPECT_EQ(answered, kBlocked);
  EXPECT_TRUE(base::testing::Eventually([&] { return ProcessThreads() <= before; }))
      << ProcessThreads() << " threads, " << before << " before";
  EXPECT_EQ(testing::Do(s.port(), "GET", "/after").body, "done /after");
}

TEST(Server, SpareThreadsEndOnlyWhileAnotherIsOutOfAHandler) {
  // Handlers that block arrive one at a time, each after the last has
  // started, with spare threads quick to end: every one is still taken in,
  // so a thread that ends never leaves its set with every thread in a
  // handler.
  base::testing::Gate release;
  std::atomic<int> entered{0};
  ServerOptions o;
  o.threads = 1;
  o.spare_thread_idle = base::kMillisecond;
  LiveServer s([&](Request&, ResponseWriter& w) {
    entered++;
    release.Wait();
    w.Write("done");
  }, o);
  constexpr int kBlocked = 16;
  std::vector<std::thread> blocked;
  std::atomic<int> answered{0};
  for (int i = 1; i <= kBlocked; i++) {
    blocked.emplace_back([&] {
      if (testing::Do(s.port(), "GET", "/").body == "done") answered++;
    });
    if (!base::testing::Eventually([&] { return entered == i; })) {
      ADD_FAILURE() << "request " << i << " was not taken in";
      break;
    }
  }
  release.Open();
  for (auto& t : blocked) t.join();
  EXPECT_EQ(answered, static_cast<int>(blocked.size()));
}

TEST(Server, QuickHandlersStartNoThread) {
  // With one thread, every request finds all threads of its set in a
  // handler; handlers that return at once still never get a thread more
  // (it would only add wake-ups). The wait before one is started is far
  // longer than the test, so any thread more is one started too soon.
  ServerOptions o;
  o.threads = 1;
  o.thread_start_wait = base::kHour;
  o.spare_thread_idle = base::kHour;
  const int before = ProcessThreads();
  LiveServer s(Echo(), o);
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(testing::Do(s.port(), "GET", "/quick").body, "GET /quick q= body=") << "request " << i;
  }
  // The thread that runs Serve and its one serving thread (which has
  // started, since it answered).
  EXPECT_EQ(ProcessThreads(), before + 2);
}

// Once a handler has built a large answer (and freed what it took to build
// it), the server says so, before the answer is written; answers below the
// size, a static file's shared bytes as well as written ones, say nothing.
TEST(Server, LargeAnswersAreTold) {
  ServerOptions o;
  o.large_answer_bytes = 1000;
  std::atomic<int> told{0};
  o.after_large_answer = [&] { told.fetch_add(1); };
  static const std::string kShared(1000, 's');
  LiveServer s(
      [](Request& r, ResponseWriter& w) {
        w.Header().Set("Content-Type", "text/plain");
        if (r.path == "/shared") return w.WriteShared(kShared, nullptr);
        w.Write(std::string(std::stoul(r.path.substr(1)), 'x'));
      },
      o);
  struct Case {
    std::string target;
    int told;  // in all, once answered
  } cases[] = {{"/999", 0}, {"/1000", 1}, {"/10", 1}, {"/shared", 2}, {"/200000", 3}};
  for (const Case& c : cases) {
    auto r = testing::Do(s.port(), "GET", c.target);
    ASSERT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(told.load(), c.told) << c.target;
  }
}

TEST(Server, ThreadsStopGrowingAtTheMost) {
  // At the most threads, further requests wait for a handler to finish, as
  // with a fixed pool, and are served then.
  base::testing::Gate release;
  std::atomic<int> entered{0};
  ServerOptions o;
  o.threads = 2;
  o.max_threads = 5;
  LiveServer s([&](Request&, ResponseWriter& w) {
    entered++;
    release.Wait();
    w.Write("done");
  }, o);
  constexpr int kAsked = 8;
  std::vector<std::thread> askers;
  std::atomic<int> answered{0};
  for (int i = 0; i < kAsked; i++) {
    askers.emplace_back([&] {
      if (testing::Do(s.port(), "GET", "/").body == "done") answered++;
    });
  }
  EXPECT_TRUE(base::testing::Eventually([&] { return entered >= 5; }));
  EXPECT_EQ(entered, 5);
  release.Open();
  for (auto& t : askers) t.join();
  EXPECT_EQ(answered, kAsked);
  EXPECT_EQ(entered, kAsked);
}

// One request on `fd` with "Connection: close"; the answer's status.
int StatusOn(int fd, const std::string& target = "/") {
  std::string out;
  if (!SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")) return 0;
  ReadToClose(fd, out);
  return testing::Parse(out).status;
}

TEST(Server, APipelinedBacklogIsServedInTurnWithOtherClients) {
  // One serving thread and no more: a client that sends fifty requests at
  // once has them answered one a turn, so another client's request, there
  // while the first of them is served, is answered after one or two of them
  // rather than after all fifty; the fifty are answered in order.
  base::testing::Gate release;
  std::atomic<int> entered{0}, backlog_served{0}, served_before_other{-1};
  ServerOptions o;
  o.threads = 1;
  o.max_threads = 1;
  LiveServer s([&](Request& r, ResponseWriter& w) {
    if (r.path == "/backlog") {
      if (entered++ == 0) release.Wait();
      backlog_served++;
    } else {
      served_before_other = backlog_served.load();
    }
    w.Write("[" + r.raw_query + "]");
  }, o);
  constexpr int kBacklog = 50;
  std::string backlog;
  for (int i = 0; i < kBacklog; i++) backlog += fmt::format("GET /backlog?{} HTTP/1.1\r\nHost: a\r\n\r\n", i);
  const int piped = testing::Dial(s.port());
  ASSERT_GE(piped, 0);
  ASSERT_TRUE(SendAll(piped, backlog));
  ASSERT_TRUE(base::testing::Eventually([&] { return entered == 1; }));
  // The other client's request reaches the server while the thread is in
  // the backlog's first handler.
  const int other = testing::Dial(s.port());
  ASSERT_GE(other, 0);
  ASSERT_TRUE(SendAll(other, "GET /other HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  release.Open();
  std::string out;
  ASSERT_TRUE(ReadToClose(other, out));
  ::close(other);
  EXPECT_EQ(testing::Parse(out).body, "[]");
  EXPECT_GE(served_before_other, 1);
  EXPECT_LE(served_before_other, 3);
  // Honest pipelining: every answer, in the order asked.
  std::string answers;
  const std::string last = fmt::format("[{}]", kBacklog - 1);
  while (answers.find(last) == std::string::npos) {
    ASSERT_TRUE(testing::ReadExactly(piped, answers.size() + 1, answers)) << answers;
  }
  ::close(piped);
  EXPECT_EQ(testing::Responses(answers), kBacklog);
  std::size_t at = 0;
  for (int i = 0; i < kBacklog; i++) {
    const std::size_t found = answers.find(fmt::format("[{}]", i), at);
    ASSERT_NE(found, std::string::npos) << i;
    EXPECT_EQ(answers.rfind("HTTP/1.1 200", found), answers.find("HTTP/1.1 200", at)) << i;
    at = found;
  }
}

TEST(Server, APipelinedRequestWaitingForAThreadIsAnsweredHoweverLongItWaits) {
  // Two readiness sets of four threads, connections joining them in turn.
  // A client pipelines /a and /b; /a is answered while every thread of its
  // set is in a handler, so /b, read already, waits for one of them. That
  // wait is the server's: the client's idle time does not run out meanwhile
  // (a connection of the other set, answered later, is closed idle first),
  // and /b is answered once a thread is free.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: a single readiness set";
  base::testing::Gate a_done, release;
  std::atomic<int> in_a{0}, blocked{0};
  ServerOptions o;
  o.threads = o.max_threads = 8;
  o.idle_timeout = 50 * base::kMillisecond;
  LiveServer s([&](Request& r, ResponseWriter& w) {
    if (r.path == "/a") {
      in_a++;
      a_done.Wait();
    } else if (r.path == "/block") {
      blocked++;
      release.Wait();
    }
    w.Write("[" + r.path + "]");
  }, o);
  // Even ones join the first set, odd ones the second.
  std::vector<int> fds;
  for (int i = 0; i < 10; i++) {
    fds.push_back(testing::Dial(s.port()));
    ASSERT_GE(fds.back(), 0);
  }
  const int piped = fds[1], idle = fds[0];
  ASSERT_TRUE(SendAll(piped, "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(base::testing::Eventually([&] { return in_a == 1; }));
  for (int fd : {fds[3], fds[5], fds[7]}) ASSERT_TRUE(SendAll(fd, "GET /block HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(base::testing::Eventually([&] { return blocked == 3; }));
  // Ready before /b is handed back to the set, so served before it: the
  // set's last thread blocks too.
  ASSERT_TRUE(SendAll(fds[9], "GET /block HTTP/1.1\r\nHost: a\r\n\r\n"));
  a_done.Open();
  ASSERT_TRUE(base::testing::Eventually([&] { return blocked == 4; }));
  std::string out;
  while (testing::Responses(out) < 1 || out.find("[/a]") == std::string::npos) {
    ASSERT_TRUE(testing::ReadExactly(piped, out.size() + 1, out)) << out;
  }
  // Answered after /b went to wait, idle from then, and closed for it.
  EXPECT_EQ(testing::AnswerKeptAlive(idle, "/idle"), 200);
  std::string rest;
  EXPECT_TRUE(ReadToClose(idle, rest));
  release.Open();
  while (out.find("[/b]") == std::string::npos) {
    ASSERT_TRUE(testing::ReadExactly(piped, out.size() + 1, out)) << out;
  }
  EXPECT_EQ(testing::Responses(out), 2);
  for (int fd : fds) ::close(fd);
}

TEST(Server, OneAddressRunsAtMostItsShareOfHandlers) {
  // Two handlers at once from an address: its other requests, pipelined or
  // on connections of their own, wait holding no thread, and another
  // address is served meanwhile; they all run once places free up, never
  // more than two at once.
  base::testing::Gate release;
  std::mutex mu;
  std::map<std::string, int> running, most;
  std::atomic<int> entered{0};
  ServerOptions o;
  o.threads = 4;
  o.max_handlers_per_address = 2;
  LiveServer s([&](Request& r, ResponseWriter& w) {
    const std::string host = r.remote_addr.substr(0, r.remote_addr.rfind(':'));
    {
      std::lock_guard<std::mutex> l(mu);
      most[host] = std::max(most[host], ++running[host]);
    }
    if (r.path == "/block") {
      entered++;
      release.Wait();
    }
    {
      std::lock_guard<std::mutex> l(mu);
      running[host]--;
    }
    w.Write("done " + r.path);
  }, o);
  constexpr int kConnections = 4, kPipelined = 3;
  std::vector<int> fds;
  for (int i = 0; i < kConnections; i++) {
    fds.push_back(DialFrom("127.0.0.2", s.port()));
    ASSERT_GE(fds.back(), 0);
    std::string requests;
    for (int j = 0; j < kPipelined; j++) requests += "GET /block HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_TRUE(testing::SendAll(fds.back(), requests));
  }
  ASSERT_TRUE(base::testing::Eventually([&] { return entered == 2; }));
  // Another address has places of its own.
  const int other = DialFrom("127.0.0.3", s.port());
  ASSERT_GE(other, 0);
  EXPECT_EQ(testing::AnswerKeptAlive(other, "/fast"), 200);
  ::close(other);
  EXPECT_EQ(entered, 2);
  release.Open();
  for (int fd : fds) {
    std::string out;
    while (testing::Responses(out) < kPipelined) {
      ASSERT_TRUE(testing::ReadExactly(fd, out.size() + 1, out)) << out;
    }
    ::close(fd);
  }
  EXPECT_EQ(entered, kConnections * kPipelined);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(most["127.0.0.2"], 2);
}

TEST(Server, AnswersNobodyTakesHoldRoomOfTheirAddress) {
  // Answers of 1 MiB to clients that pipeline requests and read nothing:
  // once the sockets are full (a few MiB on loopback), each connection's
  // next answer waits holding its bytes in the address's room (2.5 MiB), so
  // two wait at once and connections past them are closed. Then a client of
  // that address whose answers do not all go out at once is closed too,
  // while one of another address gets them whole; closed, the silent
  // clients give the room back.
  ServerOptions o;
  o.max_body_bytes_per_address = 5 << 19;
  const std::string big(1 << 20, 'x');
  LiveServer s([&](Request&, ResponseWriter& w) { w.Write(big); }, o);
  const std::string ask = "GET /big HTTP/1.1\r\nHost: a\r\n\r\n";
  // Whether a client from `source` that reads as they come gets four
  // answers whole.
  auto whole = [&](const char* source) {
    const int fd = DialFrom(source, s.port(), 4096);
    if (fd < 0) return false;
    std::string out;
    (void)SendAll(fd, ask + ask + ask + "GET /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    ReadToClose(fd, out);
    ::close(fd);
    const std::size_t last = out.rfind("\r\n\r\n");
    return testing::Responses(out) == 4 && last != std::string::npos && out.size() - last - 4 == big.size();
  };
  std::vector<int> silent;
  // One more silent client, once the server has begun to answer it.
  auto add_silent = [&] {
    const int fd = DialFrom("127.0.0.2", s.port(), 4096);
    if (fd < 0) return false;
    silent.push_back(fd);
    return SendAll(fd, ask + ask + ask + ask + ask + ask) && base::testing::Eventually([&] {
             pollfd p{fd, POLLIN, 0};
             return ::poll(&p, 1, 0) == 1;
           });
  };
  for (int i = 0; i < 6; i++) ASSERT_TRUE(add_silent());
  // A probe served before a silent client's answer filled its socket takes
  // the room first, and that client is closed (unseen: its FIN waits behind
  // the bytes it does not read); once the probe is done the room has space
  // again, so one more silent client comes before the next probe.
  EXPECT_TRUE(base::testing::Eventually([&] {
    if (!whole("127.0.0.2")) return true;
    (void)add_silent();
    return false;
  }));
  EXPECT_TRUE(whole("127.0.0.3"));
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(base::testing::Eventually([&] { return whole("127.0.0.2"); }));
}

TEST(Server, OneAddressCannotTakeEveryConnection) {
  ServerOptions o;
  o.max_connections_per_address = 3;
  LiveServer s(Echo(), o);
  HalfSent held(s.port(), 3);  // from 127.0.0.1
  ASSERT_EQ(held.fds().size(), 3u);
  // The half-sent requests have been taken in (a fourth would be refused
  // only then).
  int over = -1;
  ASSERT_TRUE(base::testing::Eventually([&] {
    if (over >= 0) ::close(over);
    over = testing::Dial(s.port());
    std::string out;
    SendAll(over, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    ReadToClose(over, out);
    return testing::Parse(out).status == 503;
  }));
  ::close(over);
  // Another address is served meanwhile.
  int other = DialFrom("127.0.0.2", s.port());
  ASSERT_GE(other, 0);
  EXPECT_EQ(StatusOn(other), 200);
  ::close(other);
  // Once the first address closes its connections, it is served again.
  held.Close();
  EXPECT_TRUE(base::testing::Eventually([&] { return testing::Do(s.port(), "GET", "/back").status == 200; }));
}

TEST(Server, AFullTableOfIdleConnectionsMakesRoomLongestIdleFirst) {
  ServerOptions o;
  o.max_connections = 6;
  LiveServer s(Echo(), o);
  // Six kept-alive connections from three addresses, each idle after one
  // request, take every place.
  const char* from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  std::vector<int> idle;
  for (int i = 0; i < 6; i++) {
    int fd = DialFrom(from[i % 3], s.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(testing::AnswerKeptAlive(fd, "/idle"), 200);
    idle.push_back(fd);
  }
  // A new client from another address is answered, in the place of the
  // connection idle longest; the others stay and serve.
  int fresh = DialFrom("127.0.0.9", s.port());
  ASSERT_GE(fresh, 0);
  EXPECT_EQ(StatusOn(fresh, "/fresh"), 200);
  ::close(fresh);
  std::string out;
  EXPECT_TRUE(ReadToClose(idle[0], out));
  EXPECT_EQ(out, "");
  for (int i = 1; i < 6; i++) EXPECT_EQ(testing::AnswerKeptAlive(idle[i], "/again"), 200) << i;
  for (int fd : idle) ::close(fd);
}

TEST(Server, SlowHeadersGiveUpTheirPlaceAfterTheGrace) {
  ServerOptions o;
  o.max_connections = 4;
  o.header_timeout = o.read_timeout = 10 * base::kMinute;
  o.slow_header_grace = 20 * base::kMillisecond;
  LiveServer s(Echo(), o);
  // Four connections whose header never ends take every place, far from
  // their deadline; a new client is answered all the same.
  HalfSent held(s.port(), 4);
  ASSERT_EQ(held.fds().size(), 4u);
  int fresh = DialFrom("127.0.0.9", s.port());
  ASSERT_GE(fresh, 0);
  EXPECT_EQ(StatusOn(fresh, "/fresh"), 200);
  ::close(fresh);
}

TEST(Server, StalledBodiesGiveUpTheirPlaceAfterTheGrace) {
  ServerOptions o;
  o.max_connections = 3;
  o.header_timeout = o.read_timeout = 10 * base::kMinute;
  o.slow_header_grace = 10 * base::kMinute;
  o.slow_body_grace = 20 * base::kMillisecond;
  LiveServer s(Echo(), o);
  // Three bodies that stop, far from their deadline, take every place: one
  // with its length announced, one in chunks, one awaited after "100
  // Continue" and never sent.
  const std::string stalled[] = {
      "POST /held HTTP/1.1\r\nHost: a\r\nContent-Length: 16000\r\n\r\nemail=a",
      "POST /held HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nemail=",
      "POST /held HTTP/1.1\r\nHost: a\r\nContent-Length: 16000\r\nExpect: 100-continue\r\n\r\n",
  };
  std::vector<int> held;
  for (const std::string& raw : stalled) {
    int fd = testing::Dial(s.port());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_TRUE(SendAll(fd, raw));
  }
  // Three new clients whose headers are on their way (slow headers stay
  // for minutes) each take the place of a stalled body, which is closed
  // unanswered; then they are answered.
  HalfSent fresh(s.port(), 3);
  ASSERT_EQ(fresh.fds().size(), 3u);
  for (std::size_t i = 0; i < held.size(); i++) {
    std::string out;
    EXPECT_TRUE(ReadToClose(held[i], out)) << i;
    EXPECT_EQ(out.find("HTTP/1.1 2"), std::string::npos) << i << ": " << out;
    ::close(held[i]);
  }
  for (int fd : fresh.fds()) {
    std::string out;
    ASSERT_TRUE(SendAll(fd, "Connection: close\r\n\r\n"));
    EXPECT_TRUE(ReadToClose(fd, out));
    EXPECT_EQ(testing::Parse(out).status, 200) << out;
  }
}

TEST(Server, AnswersTakenTooSlowlyGiveUpTheirPlaceAfterTheGrace) {
  ServerOptions o;
  o.max_connections = 2;
  o.header_timeout = o.read_timeout = o.write_timeout = 10 * base::kMinute;
  o.slow_header_grace = 10 * base::kMinute;
  o.slow_body_grace = 20 * base::kMillisecond;
  // More than the sockets of both ends hold.
  const std::string big(16 << 20, 'x');
  LiveServer s([&](Request& r, ResponseWriter& w) { w.Write(r.path == "/big" ? big : "small"); }, o);
  // Two clients that ask for the large answer and take none of it hold
  // both places, minutes from their write deadline.
  std::vector<int> readers;
  for (int i = 0; i < 2; i++) {
    int fd = testing::Dial(s.port());
    ASSERT_GE(fd, 0);
    readers.push_back(fd);
    ASSERT_TRUE(SendAll(fd, "GET /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  }
  // A new client is answered in the place of one, whose answer is cut
  // short.
  int fresh = testing::Dial(s.port());
  ASSERT_GE(fresh, 0);
  ASSERT_TRUE(SendAll(fresh, "GET /small HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  std::string out;
  EXPECT_TRUE(ReadToClose(fresh, out));
  EXPECT_EQ(testing::Parse(out).body, "small");
  ::close(fresh);
  int cut = 0;
  for (int fd : readers) {
    std::string got;
    EXPECT_TRUE(ReadToClose(fd, got));
    if (got.size() < big.size()) cut++;
    ::close(fd);
  }
  EXPECT_GE(cut, 1);
}

TEST(Server, BusyConnectionsAreNotClosedToMakeRoom) {
  // Two handlers that wait hold both places: a new client waits for one of
  // them instead of cutting it off.
  base::testing::Gate release;
  std::atomic<int> entered{0};
  ServerOptions o;
  o.max_connections = 2;
  o.slow_header_grace = base::kMillisecond;
  LiveServer s(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/wait") {
          entered++;
          release.Wait();
        }
        w.Write("done");
      },
      o);
  int a = testing::Dial(s.port()), b = testing::Dial(s.port());
  ASSERT_TRUE(SendAll(a, "GET /wait HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(SendAll(b, "GET /wait HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(base::testing::Eventually([&] { return entered == 2; }));
  // The new client is in the listen queue once connected.
  int fresh = testing::Dial(s.port());
  ASSERT_GE(fresh, 0);
  ASSERT_TRUE(SendAll(fresh, "GET /fresh HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  release.Open();
  std::string out_a, out_b, out_fresh;
  EXPECT_TRUE(ReadToClose(a, out_a));
  EXPECT_TRUE(ReadToClose(b, out_b));
  EXPECT_TRUE(ReadToClose(fresh, out_fresh));
  EXPECT_EQ(testing::Parse(out_a).body, "done");
  EXPECT_EQ(testing::Parse(out_b).body, "done");
  EXPECT_EQ(testing::Parse(out_fresh).status, 200);
  ::close(fresh);
  ::close(a);
  ::close(b);
}

}  // namespace
}  // namespace web
