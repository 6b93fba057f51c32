// End-to-end tests of refusals that the request's header decides, through
// the built console and the simulated cluster: a request that is signed out,
// not linked to the cluster, not an administrator's, from another site or to
// the locked setup API is answered as soon as its header is in, before any
// of its body is read, and its body takes no room from other users' writes.
// Also: a "proxy_url" that is not a URL is the browser's mistake (400), and
// request text cannot write log lines of its own, nor make the console's
// own lines lose their separators.
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "web/server_test_util.h"
#include "web/testing.h"

namespace e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using web::testing::SendAll;

std::string Head(const std::string& method, const std::string& target, const Headers& headers,
                 std::size_t length) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Sends the header of a request whose body is `length` bytes, and `sent` of
// them, and reads the answer that comes while the rest is held back (none
// when the server waits for the body: it closes at its read time-out).
web::testing::Reply AnswerWithoutBody(int port, const std::string& method, const std::string& target,
                                      const Headers& headers, std::size_t length, std::size_t sent = 0) {
  int fd = web::testing::Dial(port);
  if (fd < 0) return {};
  std::string out;
  if (SendAll(fd, Head(method, target, headers, length) + std::string(sent, 'x'))) {
    web::testing::ReadUntil(fd, out, std::numeric_limits<std::size_t>::max(), base::testing::kTestWaitLimit);
  }
  ::close(fd);
  return web::testing::Parse(out);
}

TEST(HeadRefusals, RefusalsKnownFromTheHeaderComeBeforeTheBody) {
  SignedIn s;
  // Room for the bodies of about one 600 KiB write at a time.
  ASSERT_NO_FATAL_FAILURE(s.Start("[http]\nmax-buffered-body-bytes = 1048576\n"));
  simcluster::Cluster& cluster = *s.cluster;
  const int port = s.console->port();
  const std::string id = Id(cluster);
  auto admin_in = web::testing::Do(port, "POST", "/auth", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                   kSignIn);
  ASSERT_EQ(admin_in.status, 302) << admin_in.body;
  const std::string admin = CookieOf(admin_in);

  // Bob, signed in, neither an administrator nor linked to the cluster.
  auto bob_made = s.b->PostJSON("/api/int/v1/users", R"({"first_name":"Bob","last_name":"B",)"
                                                     R"("email":"bob@example.com","password":"bobs-pass-1"})");
  ASSERT_EQ(bob_made.status, 201) << bob_made.body;
  auto bob_in = web::testing::Do(port, "POST", "/auth", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                 "email=bob%40example.com&password=bobs-pass-1");
  ASSERT_EQ(bob_in.status, 302) << bob_in.body;
  const std::string bob = CookieOf(bob_in);

  const std::string node = "http://" + cluster.data(0).addr();
  const std::string proxy = "/clusters/" + id + "/proxy?proxy_url=" + Escape(node + "/query?q=SHOW DATABASES");
  const std::string json = "application/json";
  const std::string form = "application/x-www-form-urlencoded";
  const std::size_t big = 20 << 20;
  struct Case {
    std::string name, method, target;
    Headers headers;
    std::size_t length;
    int status;
  } cases[] = {
      {"signed out, data proxy, JSON", "POST", proxy, {{"Content-Type", json}}, big, 403},
      {"signed out, data proxy, page", "POST", proxy, {}, big, 302},
      {"signed out, data proxy, a form that might name another method", "POST", proxy, {{"Content-Type", form}},
       big, 302},
      {"not linked, data proxy", "POST", proxy, {{"Cookie", bob}, {"X-Console-Client", "1"}, {"Content-Type", json}}, big, 403},
      {"not linked, data proxy as PUT", "PUT", proxy, {{"Cookie", bob}, {"X-Console-Client", "1"}}, big, 403},
      {"other site, data proxy", "POST", proxy,
       {{"Cookie", admin}, {"Content-Type", json}, {"Origin", "https://evil.example"}}, big, 403},
      {"other site, data proxy by its Referer", "POST", proxy,
       {{"Cookie", admin}, {"Referer", "https://evil.example/page"}}, big, 403},
      {"not linked, meta proxy", "POST", "/api/int/v1/clusters/" + id + "/meta/user",
       {{"Cookie", bob}, {"X-Console-Client", "1"}, {"Content-Type", json}}, 900000, 403},
      {"signed out, internal API", "POST", "/api/int/v1/explorers", {{"Content-Type", json}}, 900000, 401},
      {"not an administrator", "POST", "/api/int/v1/users", {{"Cookie", bob}, {"X-Console-Client", "1"}, {"Content-Type", json}}, 900000, 401},
      {"not an administrator, user links", "POST", "/api/int/v1/clusters/" + id + "/user_links",
       {{"Cookie", bob}, {"X-Console-Client", "1"}, {"Content-Type", json}}, 900000, 403},
      {"other site, internal API", "PUT", "/api/int/v1/me",
       {{"Cookie", admin}, {"Content-Type", json}, {"Origin", "https://evil.example"}}, 900000, 403},
      {"setup API locked", "POST", "/api/v1/setup/admin", {{"Content-Type", json}}, 900000, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer with a small body, as it is read whole.
    Headers h = c.headers;
    h.emplace_back("Connection", "close");
    auto whole = web::testing::Do(port, c.method, c.target, h, "{}");
    EXPECT_EQ(whole.status, c.status) << whole.body;
    // The same answer comes with none of the body sent.
    auto early = AnswerWithoutBody(port, c.method, c.target, c.headers, c.length);
    EXPECT_EQ(early.status, whole.status) << early.raw;
    EXPECT_EQ(early.body, whole.body);
    EXPECT_EQ(early.header.Get("Connection"), "close");
  }
  // None of them reached the data node.
  EXPECT_TRUE(cluster.data(0).seen().empty());

  // Bob's writes announce 25 MiB each and send 400 KiB: refused at their
  // header, they hold none of the room, and the administrator's 600 KiB
  // write reaches the data node.
  for (int i = 0; i < 4; i++) {
    auto r = AnswerWithoutBody(port, "POST", proxy, {{"Cookie", bob}, {"X-Console-Client", "1"}, {"Content-Type", json}}, 25 << 20, 400 << 10);
    EXPECT_EQ(r.status, 403) << r.raw;
  }
  auto write = web::testing::Do(port, "POST", proxy, {{"Cookie", admin}, {"Content-Type", "text/plain"}, {"X-Console-Client", "1"}},
                                std::string(600 << 10, 'w'));
  EXPECT_EQ(write.status, 200) << write.raw;
  EXPECT_EQ(cluster.data(0).seen().size(), 1u);

  // What passes its header is read and served as before.
  auto read = web::testing::Do(port, "POST", proxy, {{"Cookie", admin}, {"Content-Type", json}, {"X-Console-Client", "1"}}, "{}");
  EXPECT_EQ(read.status, 200) << read.raw;
  EXPECT_TRUE(s.console->Running());
}

TEST(HeadRefusals, ProxyURLMistakesAndLogLines) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  const int port = s.console->port();
  const std::string id = Id(*s.cluster);
  auto admin_in = web::testing::Do(port, "POST", "/auth", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                   kSignIn);
  ASSERT_EQ(admin_in.status, 302) << admin_in.body;
  const Headers admin = {{"Cookie", CookieOf(admin_in)}, {"Content-Type", "application/json"}, {"X-Console-Client", "1"}};
  const std::string node = "http://" + s.cluster->data(0).addr();

  // A proxy_url that is no URL is the browser's mistake, said in the
  // console's words.
  for (const std::string& bad : {node + "/que|ry?q=x", node + "/query%zz?q=x", std::string("http://a b/query"),
                                 std::string("http://[::1/query"), std::string("ftp://h/query")}) {
    SCOPED_TRACE(bad);
    auto r = web::testing::Do(port, "GET", "/clusters/" + id + "/proxy?proxy_url=" + Escape(bad), admin);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("proxy_url"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("mismatch"), std::string::npos) << r.body;
  }

  // So is a meta proxy query that no request can carry.
  auto meta = web::testing::Do(port, "GET", "/api/int/v1/clusters/" + id + "/meta/show-cluster?x=%zz", admin);
  EXPECT_EQ(meta.status, 400) << meta.body;
  EXPECT_EQ(meta.body.find("parse URL"), std::string::npos) << meta.body;

  // Request text with line breaks stays on the request's own lines.
  const std::string forged = "Completed 200 FAKE";
  web::testing::Do(port, "GET", "/x%0d%0a" + Escape(forged));
  web::testing::Do(port, "GET", "/api/int/v1/explorers/%0aCompleted%20200%20FAKE", admin);
  web::testing::Do(port, "GET", "/clusters/" + id + "/queries?x=%0a" + Escape(forged), admin);
  web::testing::Do(port, "GET", "/?a=1", {{"User-Agent", "a\rCompleted 200 FAKE"}, {"Referer", "b\rCompleted 200 FAKE"}});
  web::testing::Do(port, "POST", "/auth", {{"Content-Type", "application/x-www-form-urlencoded"}},
                   "email=x%0a" + Escape(forged) + "%40b.c&password=p%0a" + Escape(forged));
  web::testing::Do(port, "GET", "/clusters/" + id + "/proxy?proxy_url=" + Escape(node + "/q\r\nCompleted 200 FAKE"),
                   admin);
  ASSERT_TRUE(Eventually([&] { return s.console->Log().find("FAKE") != std::string::npos; }));
  const std::string log = s.console->Log();
  for (std::size_t at = log.find(forged); at != std::string::npos; at = log.find(forged, at + 1)) {
    EXPECT_TRUE(at > 0 && log[at - 1] != '\n' && log[at - 1] != '\r') << log.substr(at > 200 ? at - 200 : 0, 400);
  }
  EXPECT_TRUE(s.console->Running());
}

// The lines of a refusal decided on the header keep the console's own
// separators (the tab behind the level); what requests carry has its line
// breaks escaped, Unicode's included, and bytes that are not UTF-8 too.
TEST(HeadRefusals, LogLinesKeepTheirSeparatorsAndEscapeLineBreaks) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  const int port = s.console->port();
  auto early = AnswerWithoutBody(port, "POST", "/api/int/v1/explorers?refused-early",
                                 {{"Content-Type", "application/json"}}, 900000);
  EXPECT_EQ(early.status, 401) << early.raw;
  for (const char* target : {"/next%E2%80%A8line", "/next%E2%80%A9paragraph", "/next%C2%85line", "/not%FFtext"})
    web::testing::Do(port, "GET", target);
  ASSERT_TRUE(Eventually([&] { return s.console->Log().find("Started GET \"/not") != std::string::npos; }));
  const std::string log = s.console->Log();

  // The refusal's ERROR line: its level and time apart by a tab.
  const std::size_t failure = log.find("(POST /api/int/v1/explorers) answered 401");
  ASSERT_NE(failure, std::string::npos) << log;
  const std::size_t start = log.rfind('\n', failure) + 1;
  const std::string line = log.substr(start, log.find('\n', failure) - start);
  EXPECT_NE(line.find("ERROR\x1b[0m\t"), std::string::npos) << line;
  EXPECT_EQ(line.find("\\t"), std::string::npos) << line;

  for (const char* written : {"/next\\u2028line", "/next\\u2029paragraph", "/next\\u0085line", "/not\\xfftext"})
    EXPECT_NE(log.find(written), std::string::npos) << written << "\n" << log;
  for (const char* raw : {"\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85", "\xFF"})
    EXPECT_EQ(log.find(raw), std::string::npos) << log;
  EXPECT_TRUE(s.console->Running());
}

}  // namespace
}  // namespace e2e
