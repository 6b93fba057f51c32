#include "web/server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <arpa/inet.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "web/static_files.h"
#include "web/testing.h"

namespace web {
namespace {

// A server on a free loopback port, serving `handler` until destroyed.
class LiveServer {
 public:
  explicit LiveServer(HttpHandler h, ServerOptions o = {}) : server_(std::move(h), o) {
    EXPECT_FALSE(server_.Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~LiveServer() {
    server_.Shutdown();
    thread_.join();
  }
  int port() const { return server_.port(); }

 private:
  Server server_;
  std::thread thread_;
};

HttpHandler Echo() {
  return [](Request& r, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write(r.method + " " + r.path + " q=" + r.raw_query + " body=" + r.body);
  };
}

TEST(Server, MalformedRequestsGet4xxAndTheServerGoesOn) {
  ServerOptions o;
  o.max_header_bytes = 4096;
  o.max_body_bytes = 1024;
  LiveServer s(Echo(), o);
  struct Case {
    std::string name, raw;
    int status;
  } cases[] = {
      {"bad request line", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\n\r\n", 400},
      {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"oversized header", "GET / HTTP/1.1\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
      {"oversized body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'), 413},
      {"bad percent-encoding", "GET /a%zzb HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"truncated escape", "GET /a% HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::Parse(testing::Exchange(s.port(), c.raw));
    EXPECT_EQ(r.status, c.status) << r.raw;
    // The server still answers.
    auto ok = testing::Do(s.port(), "GET", "/still/here");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "GET /still/here q= body=");
  }
}

// How many responses `raw` holds.
int Responses(const std::string& raw) {
  int n = 0;
  for (size_t at = raw.find("HTTP/1."); at != std::string::npos; at = raw.find("HTTP/1.", at + 1)) n++;
  return n;
}

TEST(Server, OversizedFieldsAnswer431AndTheServerGoesOn) {
  ServerOptions o;
  o.max_header_bytes = 256 << 10;  // room for any one field the parser can store
  LiveServer s(Echo(), o);
  const std::string big(64 << 10, 'a');
  std::string many;
  for (int i = 0; i < 6; i++) many += "X-F" + std::to_string(i) + ": " + std::string(60000, 'v') + "\r\n";
  struct Case {
    std::string name, raw;
  } cases[] = {
      {"field name", "GET / HTTP/1.1\r\nHost: a\r\n" + big + ": v\r\n\r\n"},
      {"field value", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n"},
      {"trailer field", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Big: " + big +
                            "\r\n\r\n"},
      {"trailer past the header limit", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + many +
                                            many + "\r\n"},
      {"chunk extension past the header limit",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(1200000, 'e') + "\r\nx\r\n"},
      {"many fields", "GET / HTTP/1.1\r\nHost: a\r\n" + many + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = testing::Exchange(s.port(), c.raw);
    EXPECT_EQ(testing::Parse(out).status, 431) << out.substr(0, 200);
    EXPECT_EQ(Responses(out), 1);
    EXPECT_EQ(testing::Do(s.port(), "GET", "/next").status, 200);
  }
  // A long target alone is no field: it is served.
  std::string target = "/" + std::string(100000, 't');
  EXPECT_EQ(testing::Do(s.port(), "GET", target).status, 200);
}

TEST(Server, AmbiguousFramingIsRefusedAndClosed) {
  LiveServer s(Echo());
  // Each request carries a second one in what a lenient reader takes for
  // its body; only one answer may come back.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  auto with = [&](std::string fields) {
    return "POST / HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n" + smuggled;
  };
  struct Case {
    std::string name, raw;
    int status;
  } cases[] = {
      {"xchunked", with("Transfer-Encoding: xchunked\r\n"), 400},
      {"gzip", with("Transfer-Encoding: gzip\r\n"), 400},
      {"identity", with("Transfer-Encoding: identity\r\n"), 400},
      {"chunked, identity", with("Transfer-Encoding: chunked, identity\r\n"), 400},
      {"empty", with("Transfer-Encoding: \r\n"), 400},
      {"chunked twice", with("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"chunked in one list twice", with("Transfer-Encoding: chunked, chunked\r\n"), 400},
      {"gzip, chunked", with("Transfer-Encoding: gzip, chunked\r\n"), 501},
      {"with Content-Length", with("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"), 400},
      {"Content-Length first", with("Content-Length: 3\r\nTransfer-Encoding: gzip\r\n"), 400},
      {"differing lengths", with("Content-Length: 3\r\nContent-Length: 4\r\n"), 400},
      {"HTTP/1.0", "POST / HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"folded line", with("X-A: one\r\n two\r\n"), 400},
      {"folded with a tab", with("X-A: one\r\n\ttwo\r\n"), 400},
      {"folded Transfer-Encoding", with("Transfer-Encoding:\r\n chunked\r\n"), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = testing::Exchange(s.port(), c.raw);
    EXPECT_EQ(testing::Parse(out).status, c.status) << out;
    EXPECT_EQ(Responses(out), 1) << out;
    EXPECT_EQ(testing::Do(s.port(), "GET", "/next").status, 200);
  }
}

TEST(Server, ChunkedBodiesAreReadAndTheirTrailerStaysOutOfTheHeader) {
  LiveServer s([](Request& r, ResponseWriter& w) {
    w.Write(r.body + "|" + std::string(r.header.Get("X-Trailer")) + "|" + std::to_string(r.header.fields().size()));
  });
  std::string out = testing::Exchange(s.port(),
                                      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"
                                      "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(testing::Parse(out).body, "abcde||2");
  EXPECT_EQ(Responses(out), 2);
}

TEST(Server, KeepAliveHeadAndContinue) {
  LiveServer s(Echo());
  // Two requests on one connection, the second closes it.
  std::string raw =
      "GET /one?x=1 HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /two HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc";
  std::string out = testing::Exchange(s.port(), raw);
  auto first = testing::Parse(out);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "GET /one q=x=1 body=");
  auto second = testing::Parse(out.substr(out.find("HTTP/1.1", 10)));
  EXPECT_EQ(second.body, "POST /two q= body=abc");

  // HEAD: the length of the body, but no body.
  auto head = testing::Parse(testing::Exchange(s.port(), "HEAD /h HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "16");  // "HEAD /h q= body="
  EXPECT_EQ(head.raw.substr(head.raw.find("\r\n\r\n") + 4), "");

  // Expect: 100-continue gets the interim answer before the body is sent.
  std::string cont = testing::Exchange(
      s.port(), "PUT /c HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
  EXPECT_TRUE(cont.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200")) << cont;
}

TEST(Server, SlowRequestsTimeOut) {
  ServerOptions o;
  o.read_timeout = 200 * base::kMillisecond;
  o.idle_timeout = 200 * base::kMillisecond;
  LiveServer s(Echo(), o);
  // A request that never completes its header: the server closes the
  // connection (the client would wait far longer).
  bool closed = false;
  EXPECT_EQ(testing::Exchange(s.port(), "GET / HTTP/1.1\r\nHost: a\r\nX-Slow: ", &closed), "");
  EXPECT_TRUE(closed);
  // An idle keep-alive connection is closed after its answer. (The request
  // itself has the default time to arrive, however slow the machine.)
  ServerOptions idle;
  idle.idle_timeout = 200 * base::kMillisecond;
  LiveServer t(Echo(), idle);
  std::string out = testing::Exchange(t.port(), "GET /a HTTP/1.1\r\nHost: a\r\n\r\n", &closed);
  EXPECT_EQ(testing::Parse(out).status, 200);
  EXPECT_TRUE(closed);
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the server closes the connection; false when `limit` passes
// first (a safety net only).
bool ReadToClose(int fd, std::string& out, std::chrono::seconds limit = base::testing::kTestWaitLimit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Half-sent requests, held open.
class HalfSent {
 public:
  HalfSent(int port, int count) {
    for (int i = 0; i < count; i++) {
      int fd = testing::Dial(port);
      if (fd < 0 || !SendAll(fd, "GET /held HTTP/1.1\r\nHost: a\r\n")) {
        if (fd >= 0) ::close(fd);
        break;
      }
      fds_.push_back(fd);
    }
  }
  ~HalfSent() { Close(); }
  void Close() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
};

TEST(Server, DrippedHeadersMeetTheHeaderTimeOut) {
  ServerOptions o;
  o.header_timeout = 100 * base::kMillisecond;
  o.read_timeout = 10 * base::kMinute;
  LiveServer s(Echo(), o);
  // The header never ends: the server closes the connection long before the
  // whole request's limit.
  int fd = testing::Dial(s.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\nX-Slow: "));
  std::string out;
  EXPECT_TRUE(ReadToClose(fd, out));
  EXPECT_EQ(out, "");
  ::close(fd);
  // A body may take the whole request's time; the header was in time.
  fd = testing::Dial(s.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nConnection: close\r\n\r\nab"));
  // The header is done once the server asks for more of the body: wait for
  // the header time-out to have passed many times over.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(SendAll(fd, "cd"));
  ASSERT_TRUE(ReadToClose(fd, out));
  EXPECT_EQ(testing::Parse(out).body, "POST /b q= body=abcd");
  ::close(fd);
}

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

// A client connected from `source` (a loopback address) to 127.0.0.1:port;
// -1 when that failed.
int DialFrom(const char* source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on `fd` with "Connection: close"; the answer's status.
int StatusOn(int fd, const std::string& target = "/") {
  std::string out;
  if (!SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")) return 0;
  ReadToClose(fd, out);
  return testing::Parse(out).status;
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

TEST(Server, BodyLimitsComeFromTheRouteAndAreKeptWhileReading) {
  ServerOptions o;
  o.max_body_bytes = 1000;
  o.body_limit = [](std::string_view method, std::string_view path) -> std::size_t {
    if (path == "/form" || path == "/%66orm") return method == "POST" ? 16 : 0;
    return 1 << 20;  // more than max_body_bytes, which stays the ceiling
  };
  std::atomic<int> handled{0};
  LiveServer s([&](Request& r, ResponseWriter& w) {
    handled++;
    w.Write(r.path + " " + std::to_string(r.body.size()));
  }, o);
  auto chunked = [](const std::string& target, std::size_t size) {
    return "POST " + target + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
           fmt::format("{:x}\r\n", size) + std::string(size, 'c') + "\r\n0\r\n\r\n";
  };
  auto sized = [](const std::string& target, std::size_t size, bool send_body) {
    return "POST " + target + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(size) +
           "\r\nConnection: close\r\n\r\n" + (send_body ? std::string(size, 'b') : "");
  };
  struct Case {
    std::string name, raw;
    int status;
  } cases[] = {
      {"form at its limit", sized("/form", 16, true), 200},
      {"form over its limit, refused before the body comes", sized("/form", 17, false), 413},
      {"form over its limit, query ignored", sized("/form?x=1", 17, false), 413},
      {"form over its limit, path escaped", sized("/%66orm", 17, false), 413},
      {"chunked form over its limit", chunked("/form", 17), 413},
      {"chunked form at its limit", chunked("/form", 16), 200},
      {"another method's limit", "PUT /form HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\n", 413},
      {"other route, within the ceiling", sized("/json", 1000, true), 200},
      {"other route, over the ceiling", sized("/json", 1001, false), 413},
      {"chunked over the ceiling", chunked("/json", 1001), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = handled;
    auto r = testing::Parse(testing::Exchange(s.port(), c.raw));
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(handled - before, c.status == 200 ? 1 : 0);
  }
}

TEST(Server, BodiesPastTheProcessWideRoomAre503WhileOthersGoOn) {
  ServerOptions o;
  o.max_buffered_body_bytes = 1000;
  LiveServer s([](Request& r, ResponseWriter& w) { w.Write(std::to_string(r.body.size())); }, o);
  auto post = [&](std::size_t size) {
    return testing::Do(s.port(), "POST", "/", {}, std::string(size, 'b'));
  };
  // A body on its way holds 800 bytes of room until it is served.
  int slow = testing::Dial(s.port());
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(SendAll(slow, "POST /slow HTTP/1.1\r\nHost: a\r\nContent-Length: 800\r\nConnection: close\r\n\r\nabc"));
  ASSERT_TRUE(base::testing::Eventually([&] { return post(300).status == 503; }));
  EXPECT_EQ(post(200).body, "200");
  EXPECT_EQ(testing::Do(s.port(), "GET", "/").status, 200);
  // A chunked body is refused as it grows past the room.
  auto chunked = testing::Parse(testing::Exchange(
      s.port(), "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", 400) +
                    std::string(400, 'c') + "\r\n0\r\n\r\n"));
  EXPECT_EQ(chunked.status, 503);
  // Served, the slow body gives its room back.
  std::string out;
  ASSERT_TRUE(SendAll(slow, std::string(797, 'b')));
  ReadToClose(slow, out);
  ::close(slow);
  EXPECT_EQ(testing::Parse(out).body, "800");
  EXPECT_EQ(post(1000).body, "1000");
  EXPECT_EQ(post(1000).body, "1000");
}

TEST(Server, AnHTTP11RequestNamesItsHostOnce) {
  LiveServer s(Echo());
  struct Case {
    std::string name, raw;
    int status;
  } cases[] = {
      {"no Host", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", 400},
      {"two Hosts, same value", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\nConnection: close\r\n\r\n", 400},
      {"no Host with a body", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", 400},
      {"one Host", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", 200},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::Parse(testing::Exchange(s.port(), c.raw));
    EXPECT_EQ(r.status, c.status) << r.raw;
  }
}

TEST(Server, HandlerExceptionsAnswer500) {
  LiveServer s([](Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
  ::testing::internal::CaptureStderr();
  auto r = testing::Do(s.port(), "GET", "/");
  auto again = testing::Do(s.port(), "GET", "/");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(again.status, 500);
}

TEST(Server, ContentTypeIsSniffedWhenUnset) {
  LiveServer s([](Request& r, ResponseWriter& w) {
    w.WriteHeader(404);
    w.Write(r.path == "/html" ? "<!DOCTYPE html>\n<html></html>" : "plain words");
  });
  EXPECT_EQ(testing::Do(s.port(), "GET", "/html").header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(testing::Do(s.port(), "GET", "/x").header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Server, SharedBodiesAreSentFromTheirOwnersMemory) {
  // Large enough that the socket fills and the rest is written once the
  // client reads on; the bytes live only as long as their owner.
  static constexpr std::size_t kSize = 16 << 20;
  LiveServer s([](Request& r, ResponseWriter& w) {
    auto bytes = std::make_shared<std::string>(kSize, 'x');
    for (std::size_t i = 0; i < kSize; i += 4096) (*bytes)[i] = static_cast<char>('a' + (i / 4096) % 26);
    w.Header().Set("Content-Type", "application/octet-stream");
    if (r.path == "/appended") {
      w.WriteShared("shared", nullptr);
      w.Write(" and more");
      return;
    }
    w.WriteShared(*bytes, bytes);
  });
  auto big = testing::Do(s.port(), "GET", "/big");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.header.Get("Content-Length"), std::to_string(kSize));
  ASSERT_EQ(big.body.size(), kSize);
  std::string want(kSize, 'x');
  for (std::size_t i = 0; i < kSize; i += 4096) want[i] = static_cast<char>('a' + (i / 4096) % 26);
  EXPECT_TRUE(big.body == want);
  auto head = testing::Do(s.port(), "HEAD", "/big");
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(testing::Do(s.port(), "GET", "/appended").body, "shared and more");
}

TEST(Server, ListenFailsOnABusyPort) {
  Server a(Echo());
  ASSERT_FALSE(a.Listen("127.0.0.1:0"));
  Server b(Echo());
  base::Error err = b.Listen("127.0.0.1:" + std::to_string(a.port()));
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("listen tcp"), std::string::npos);
}

TEST(StaticFiles, ServesCachesAndRefusesEscapes) {
  const std::string app = "console.log('hi');\n";
  auto mtime = std::chrono::sys_days(std::chrono::year(2024) / 5 / 6) + std::chrono::hours(7);
  LiveServer s(FileServer("/assets/", [&](std::string_view p) -> base::Result<StaticFile> {
    if (p == "generated/app.js") return StaticFile{app, mtime, false, nullptr};
    if (p == "images/logo") return StaticFile{"<svg xmlns=\"x\"></svg>", mtime, false, nullptr};
    if (p == "generated") return StaticFile{"", mtime, true, nullptr};
    return base::Fail("not found");
  }));
  auto r = testing::Do(s.port(), "GET", "/assets/generated/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, app);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r.header.Get("Last-Modified"), "Mon, 06 May 2024 07:00:00 GMT");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-cache");
  std::string etag(r.header.Get("ETag"));
  ASSERT_FALSE(etag.empty());

  struct Case {
    std::string name, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"etag", "/assets/generated/app.js", {{"If-None-Match", etag}}, 304},
      {"weak etag in a list", "/assets/generated/app.js", {{"If-None-Match", "\"x\", W/" + etag}}, 304},
      {"other etag", "/assets/generated/app.js", {{"If-None-Match", "\"other\""}}, 200},
      {"not modified since", "/assets/generated/app.js", {{"If-Modified-Since", "Mon, 06 May 2024 07:00:00 GMT"}}, 304},
      {"modified since", "/assets/generated/app.js", {{"If-Modified-Since", "Mon, 06 May 2024 06:59:59 GMT"}}, 200},
      {"missing", "/assets/nope.js", {}, 404},
      {"folder", "/assets/generated", {}, 404},
      {"dot-dot", "/assets/../CMakeLists.txt", {}, 400},
      {"escaped dot-dot", "/assets/%2e%2e/%2e%2e/etc/passwd", {}, 400},
      {"backslash", "/assets/generated%5capp.js", {}, 400},
      {"NUL", "/assets/generated/app.js%00", {}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::Do(s.port(), "GET", c.target, c.headers).status, c.status);
  }
  EXPECT_EQ(testing::Do(s.port(), "POST", "/assets/generated/app.js").status, 405);
  // Unknown extension: the type comes from the content.
  EXPECT_EQ(testing::Do(s.port(), "GET", "/assets/images/logo").header.Get("Content-Type"),
            "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace web
