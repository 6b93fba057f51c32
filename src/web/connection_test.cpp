#include "web/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/wait_test_util.h"
#include "web/server_test_util.h"
#include "web/testing.h"

namespace web {
namespace {

using testing::Echo;
using testing::LiveServer;
using testing::ReadToClose;
using testing::SendAll;

TEST(Connection, KeepAliveHeadAndContinue) {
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
  // An HTTP/1.0 client's expectation is ignored: it knows no interim answer.
  std::string old = testing::Exchange(
      s.port(), "PUT /c HTTP/1.0\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_TRUE(old.starts_with("HTTP/1.0 200")) << old;
  EXPECT_EQ(testing::Parse(old).body, "PUT /c q= body=hi");
}

TEST(Connection, SlowRequestsTimeOut) {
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

TEST(Connection, DrippedHeadersMeetTheHeaderTimeOut) {
  ServerOptions o;
  o.header_timeout = 100 * base::kMillisecond;
  o.read_timeout = 10 * base::kMinute;
  {
    LiveServer s(Echo(), o);
    // The header never ends: the server closes the connection long before
    // the whole request's limit.
    int fd = testing::Dial(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\nX-Slow: "));
    std::string out;
    EXPECT_TRUE(ReadToClose(fd, out));
    EXPECT_EQ(out, "");
    ::close(fd);
  }
  // A body may take the whole request's time; the header was in time. A
  // loaded machine may not read even a whole header within the header
  // time-out (the connection is then closed unanswered): then again with a
  // longer one.
  std::string out;
  for (; o.header_timeout <= 10 * base::kSecond; o.header_timeout *= 2) {
    LiveServer s(Echo(), o);
    int fd = testing::Dial(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nConnection: close\r\n\r\nab"));
    // The header is done once the server asks for more of the body: wait
    // for the header time-out to have passed many times over.
    std::this_thread::sleep_for(std::chrono::nanoseconds(5 * o.header_timeout));
    (void)SendAll(fd, "cd");  // a connection closed meanwhile refuses it
    out.clear();
    ASSERT_TRUE(ReadToClose(fd, out));
    ::close(fd);
    if (!out.empty()) break;
  }
  EXPECT_EQ(testing::Parse(out).body, "POST /b q= body=abcd");
}

TEST(Connection, AHeaderSentByteByByteIsCutOffAtItsDeadline) {
  ServerOptions o;
  o.header_timeout = 200 * base::kMillisecond;
  o.read_timeout = 10 * base::kMinute;
  o.idle_timeout = 10 * base::kMinute;
  LiveServer s(Echo(), o);
  for (bool kept_alive : {false, true}) {
    SCOPED_TRACE(kept_alive ? "after a first request" : "first request");
    int fd = testing::Dial(s.port());
    ASSERT_GE(fd, 0);
    if (kept_alive) ASSERT_EQ(testing::AnswerKeptAlive(fd, "/first"), 200);
    // A byte every few milliseconds, of a header that never ends: every byte
    // is news, yet the connection is closed, unanswered, at the deadline.
    std::string answer;
    EXPECT_TRUE(testing::DripUntilClosed(fd, "GET / HTTP/1.1\r\nHost: a\r\nX-Slow: ", answer));
    EXPECT_EQ(answer, "");
    ::close(fd);
  }
}

// A connection from `source` that sends the header of a POST announcing
// `length` body bytes and `sent` of them, then waits; -1 when that failed.
int SlowBody(const char* source, int port, std::size_t length, std::size_t sent,
             const std::string& fields = "") {
  int fd = testing::DialFrom(source, port);
  if (fd < 0) return -1;
  if (!SendAll(fd, fmt::format("POST /slow HTTP/1.1\r\nHost: a\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n",
                               fields, length) +
                       std::string(sent, 'b'))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status of a POST of `size` body bytes from `source`.
int PostFrom(const char* source, int port, std::size_t size, const std::string& fields = "") {
  int fd = SlowBody(source, port, size, size, fields);
  if (fd < 0) return 0;
  std::string out;
  ReadToClose(fd, out);
  ::close(fd);
  return testing::Parse(out).status;
}

// Whether the server has answered (or closed) `fd` already.
bool Answered(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Keeps a slow body held: the bytes sent may reach the server after a
// request it races with, and be refused for want of room themselves; such a
// body is sent again (from `source`, announcing `length`, `sent` sent).
void KeepHeld(int& fd, const char* source, int port, std::size_t length, std::size_t sent) {
  if (fd >= 0 && !Answered(fd)) return;
  if (fd >= 0) ::close(fd);
  fd = SlowBody(source, port, length, sent);
}

TEST(Connection, BodiesTakeRoomAsTheyArriveAnd503PastIt) {
  ServerOptions o;
  o.max_buffered_body_bytes = 100000;
  LiveServer s([](Request& r, ResponseWriter& w) { w.Write(std::to_string(r.body.size())); }, o);
  const int port = s.port();
  // Announcing 80,000 bytes and sending three holds little: a body of
  // 60,000 still fits beside it.
  int slow = SlowBody("127.0.0.1", port, 80000, 3);
  ASSERT_GE(slow, 0);
  EXPECT_EQ(PostFrom("127.0.0.2", port, 60000), 200);
  // Once most of it has arrived, the slow body holds 70,000 bytes and more:
  // a body that does not fit beside it is refused with 503, while one that
  // does and requests without a body go on.
  ASSERT_TRUE(SendAll(slow, std::string(70000, 'b')));
  EXPECT_TRUE(base::testing::Eventually([&] {
    KeepHeld(slow, "127.0.0.1", port, 80000, 70003);
    return PostFrom("127.0.0.2", port, 30000) == 503;
  }));
  EXPECT_EQ(PostFrom("127.0.0.2", port, 10000), 200);
  EXPECT_EQ(testing::Do(port, "GET", "/").status, 200);
  // A chunked body is refused as it grows past the room.
  auto chunked = testing::Parse(testing::Exchange(
      port, "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", 40000) +
                std::string(40000, 'c') + "\r\n0\r\n\r\n"));
  EXPECT_EQ(chunked.status, 503);
  // Served, the slow body gives its room back.
  std::string out;
  ASSERT_TRUE(SendAll(slow, std::string(9997, 'b')));
  ReadToClose(slow, out);
  ::close(slow);
  EXPECT_EQ(testing::Parse(out).body, "80000");
  EXPECT_EQ(PostFrom("127.0.0.2", port, 100000), 200);
  EXPECT_EQ(PostFrom("127.0.0.2", port, 100000), 200);
}

TEST(Connection, OneAddressAndAnonymousBodiesHoldOnlyTheirShare) {
  const std::string kSigned = "Cookie: x=1; session=signed\r\n";
  struct Request {
    const char* from;
    std::string fields;
  };
  struct Case {
    std::string name;
    std::size_t per_address, unsigned_most;
    std::vector<Request> refused, served;
  } cases[] = {
      // A session does not widen one address's share.
      {"per address", 100000, 0, {{"127.0.0.1", ""}, {"127.0.0.1", kSigned}}, {{"127.0.0.2", ""}}},
      {"not signed in", 0, 100000, {{"127.0.0.2", ""}}, {{"127.0.0.2", kSigned}, {"127.0.0.1", kSigned}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.max_buffered_body_bytes = 1000000;
    o.max_body_bytes_per_address = c.per_address;
    o.max_unsigned_body_bytes = c.unsigned_most;
    o.signed_in = [](const Headers& cookies) { return CookieValue(cookies, "session") == "signed"; };
    LiveServer s([](web::Request& r, ResponseWriter& w) { w.Write(std::to_string(r.body.size())); }, o);
    const int port = s.port();
    // 70,000 bytes of an anonymous 90,000-byte body from 127.0.0.1 hold
    // 70,000 and more: 40,000 more do not fit in its share.
    int slow = SlowBody("127.0.0.1", port, 90000, 70000);
    ASSERT_GE(slow, 0);
    for (const auto& r : c.refused) {
      EXPECT_TRUE(base::testing::Eventually([&] {
        KeepHeld(slow, "127.0.0.1", port, 90000, 70000);
        return PostFrom(r.from, port, 40000, r.fields) == 503;
      })) << r.from << r.fields;
    }
    for (const auto& r : c.served) EXPECT_EQ(PostFrom(r.from, port, 40000, r.fields), 200) << r.from << r.fields;
    ::close(slow);
    const Request& first = c.refused.front();
    EXPECT_TRUE(base::testing::Eventually([&] { return PostFrom(first.from, port, 40000, first.fields) == 200; }));
  }
}

// The status of a request from `source` whose header carries `pad`.
int HeaderFrom(const char* source, int port, const std::string& pad) {
  int fd = testing::DialFrom(source, port);
  if (fd < 0) return 0;
  std::string out;
  (void)SendAll(fd, "GET /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + pad + "\r\n");
  ReadToClose(fd, out);
  ::close(fd);
  return testing::Parse(out).status;
}

TEST(Connection, UnfinishedHeadersHoldRoomBeyondTheFreeBytes) {
  // `lines` header lines of about 1 KB each.
  auto pad = [](int lines) {
    std::string out;
    for (int i = 0; i < lines; i++) out += "X-Pad: " + std::string(1000, 'a') + "\r\n";
    return out;
  };
  const std::string held = pad(400), asked = pad(300);
  // Each way a request's header bytes may wait: the first request's header,
  // a later one's on a kept-alive connection, a chunked body's trailer.
  struct Form {
    std::string name;
    bool answer_first;
    std::string start;
  } forms[] = {
      {"first request", false, "GET /held HTTP/1.1\r\nHost: a\r\n"},
      {"later request", true, "GET /held HTTP/1.1\r\nHost: a\r\n"},
      {"trailer", false, "POST /held HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n"},
  };
  struct Room {
    std::string name;
    std::size_t most, per_address;
    const char* refused_from;  // where a large header is refused while one is held
    const char* served_from;   // and where it is still served
  } rooms[] = {
      {"in all", 700000, 0, "127.0.0.2", nullptr},
      {"per address", 10000000, 700000, "127.0.0.1", "127.0.0.2"},
  };
  for (const auto& room : rooms) {
    for (const auto& form : forms) {
      SCOPED_TRACE(room.name + ", " + form.name);
      ServerOptions o;
      o.max_header_bytes = 512 << 10;
      o.free_header_bytes = 16 << 10;
      o.max_buffered_body_bytes = room.most;
      o.max_body_bytes_per_address = room.per_address;
      o.header_timeout = o.read_timeout = 10 * base::kMinute;
      LiveServer s(Echo(), o);
      const int port = s.port();
      // Opens the holder again when the server has closed it (its bytes may
      // have raced with a request that took the room first).
      int holder = -1;
      auto hold = [&] {
        if (holder >= 0 && !Answered(holder)) return;
        if (holder >= 0) ::close(holder);
        holder = testing::DialFrom("127.0.0.1", port);
        ASSERT_GE(holder, 0);
        if (form.answer_first) ASSERT_EQ(testing::AnswerKeptAlive(holder, "/first"), 200);
        (void)SendAll(holder, form.start + held);
      };
      // About 400 KB of header held: 300 KB more do not fit, and are
      // refused with 503 rather than held.
      EXPECT_TRUE(base::testing::Eventually([&] {
        hold();
        return HeaderFrom(room.refused_from, port, asked) == 503;
      }));
      if (room.served_from) EXPECT_EQ(HeaderFrom(room.served_from, port, asked), 200);
      // A header of the usual size holds nothing and is served.
      EXPECT_EQ(HeaderFrom(room.refused_from, port, "Cookie: a=b\r\n"), 200);
      // Closed, the held header gives its room back.
      ::close(holder);
      EXPECT_TRUE(base::testing::Eventually([&] { return HeaderFrom(room.refused_from, port, asked) == 200; }));
      // A header past its limit is still 431 (once the server has read the
      // rest of what the closed holder sent: until then, the part it read
      // may still hold room, and the header is refused for that).
      EXPECT_TRUE(base::testing::Eventually([&] { return HeaderFrom(room.refused_from, port, pad(600)) == 431; }));
    }
  }
}

TEST(Connection, AWholeHeaderCountsEveryCopyTheServerKeepsOfIt) {
  // The server keeps a long request line in its reader and again in the
  // request it serves (as sent, its path as sent and decoded, and the
  // router's decoded segments), a long field in both: the room counts each
  // copy, so a room a little larger than a copy or two refuses it, and one
  // larger than all of them serves it.
  const std::size_t kLine = 200000;
  std::string fields;
  for (int i = 0; i < 5; i++) fields += fmt::format("X-Pad-{}: {}\r\n", i, std::string(60000, 'f'));
  struct Case {
    std::string name;
    std::string request;
    std::size_t refused_room, served_room;
  } cases[] = {
      {"long path", "GET /" + std::string(kLine, 'p') + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       3 * kLine, 6 * kLine},
      {"long fields", "GET /f HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + fields + "\r\n", 450000, 900000},
  };
  for (const Case& c : cases) {
    for (const bool served : {false, true}) {
      SCOPED_TRACE(c.name + (served ? ", room for every copy" : ", room for fewer copies"));
      ServerOptions o;
      o.max_buffered_body_bytes = served ? c.served_room : c.refused_room;
      o.max_body_bytes_per_address = 0;
      o.max_unsigned_body_bytes = 0;
      LiveServer s([](web::Request& r, ResponseWriter& w) { w.Write(std::to_string(r.path.size())); }, o);
      EXPECT_EQ(testing::Parse(testing::Exchange(s.port(), c.request)).status, served ? 200 : 503);
    }
  }
}

TEST(Connection, AHeaderRefusedForRoomIsAnsweredInItsFormWithRetryAfter) {
  // A header that passes the room while it arrives is refused with 503 in
  // JSON once its Content-Type field arrived as "application/json" (plain
  // text otherwise), with Retry-After.
  ServerOptions o;
  o.free_header_bytes = 4096;
  o.max_buffered_body_bytes = 20000;
  LiveServer s(Echo(), o);
  std::string pad;
  for (int i = 0; i < 110; i++) pad += fmt::format("X-Pad-{}: {}\r\n", i, std::string(900, 'a'));
  struct Case {
    std::string content_type, want_type, want_body;
  } cases[] = {
      {"application/json", "application/json; charset=utf-8", R"({"error":"Service Unavailable"})"},
      {"text/html", "text/plain; charset=utf-8", "503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    const int fd = testing::Dial(s.port());
    ASSERT_GE(fd, 0);
    (void)SendAll(fd, "GET /nope HTTP/1.1\r\nContent-Type: " + c.content_type + "\r\nHost: a\r\n" + pad);
    std::string out;
    EXPECT_TRUE(ReadToClose(fd, out));
    ::close(fd);
    const testing::Reply r = testing::Parse(out);
    EXPECT_EQ(r.status, 503) << out;
    EXPECT_EQ(r.header.Get("Content-Type"), c.want_type);
    EXPECT_EQ(r.header.Get("Retry-After"), "1");
    EXPECT_EQ(r.body, c.want_body);
  }
}

TEST(Connection, AHeaderRefusedIsAnsweredBeforeItsBody) {
  // Refuses bodies sent to /closed, and counts what it is asked.
  std::atomic<int> asked{0};
  ServerOptions o;
  o.head_check = [&](Request& head, ResponseWriter& w) {
    asked++;
    EXPECT_EQ(head.body, "");
    if (!head.path.starts_with("/closed")) return true;
    w.WriteHeader(403);
    w.Write("refused " + head.method + " " + head.path + " " + std::string(head.header.Get("X-Who")));
    return false;
  };
  LiveServer s(Echo(), o);

  // A refused header is answered with none of its 20 MiB body sent, then
  // closed; the client that waits for "100 Continue" gets the refusal
  // instead. Neither reaches the handler.
  for (std::string expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    int fd = testing::Dial(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "POST /closed HTTP/1.1\r\nHost: a\r\nX-Who: me\r\n" + expect +
                                "Content-Length: 20971520\r\n\r\n"));
    std::string out;
    EXPECT_TRUE(ReadToClose(fd, out));
    ::close(fd);
    auto r = testing::Parse(out);
    EXPECT_EQ(r.status, 403) << out;
    EXPECT_EQ(r.body, "refused POST /closed me");
    EXPECT_EQ(r.header.Get("Connection"), "close");
    EXPECT_EQ(testing::Responses(out), 1);
  }
  // A chunked body likewise.
  auto chunked = testing::Parse(testing::Exchange(
      s.port(), "PUT /closed/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"));
  EXPECT_EQ(chunked.status, 403);

  // A header that passes has its body read and served: the client that
  // waits for "100 Continue" is asked for it once the header passed.
  asked = 0;
  {
    int fd = testing::Dial(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "POST /open HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n"
                            "Connection: close\r\n\r\n"));
    const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string out;
    ASSERT_TRUE(testing::ReadExactly(fd, cont.size(), out)) << out;
    EXPECT_EQ(out, cont);
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(SendAll(fd, "abc"));
    out.clear();
    EXPECT_TRUE(ReadToClose(fd, out));
    ::close(fd);
    EXPECT_EQ(testing::Parse(out).body, "POST /open q= body=abc");
  }
  // A body that came whole with its header, and a request without a body,
  // are served without being asked about: nothing is left to spare.
  EXPECT_EQ(testing::Do(s.port(), "POST", "/closed", {}, "abc").body, "POST /closed q= body=abc");
  EXPECT_EQ(testing::Do(s.port(), "GET", "/closed").body, "GET /closed q= body=");
  EXPECT_EQ(asked, 1);
  // A body longer than its limit is 413 before it is asked about.
  ServerOptions small = o;
  small.max_body_bytes = 10;
  LiveServer t(Echo(), small);
  EXPECT_EQ(testing::Do(t.port(), "POST", "/closed", {}, std::string(11, 'x')).status, 413);
  EXPECT_EQ(asked, 1);
  // In JSON to a request whose Content-Type is exactly "application/json".
  auto json = testing::Do(t.port(), "POST", "/closed", {{"Content-Type", "application/json"}}, std::string(11, 'x'));
  EXPECT_EQ(json.status, 413);
  EXPECT_EQ(json.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(json.body, R"({"error":"Request Entity Too Large"})");
  auto other = testing::Do(t.port(), "POST", "/closed", {{"Content-Type", "application/json; charset=utf-8"}},
                           std::string(11, 'x'));
  EXPECT_EQ(other.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(other.body, "413 Request Entity Too Large");
}

// Time a request spends waiting on the server itself (its header's verdict,
// its handler: on a paused store, say) is not the client's: the request is
// answered however far past its read time-out that takes, the verdict's
// refusal included. Once the verdict is in, the client's own clock runs on:
// a body that then never comes is cut off, unanswered, as ever.
TEST(Connection, WaitingOnTheServerIsNotTheClientsTime) {
  // The head check and the handler of "/held..." wait until the test lets
  // them go, after telling it they have begun.
  struct Held {
    base::testing::Gate begun, go;
    bool refuse = false;
  };
  std::atomic<Held*> held{nullptr};
  auto wait_held = [&](std::string_view path) {
    if (!path.starts_with("/held")) return false;
    Held* h = held.load();
    h->begun.Open();
    EXPECT_TRUE(h->go.Wait());
    return h->refuse;
  };
  ServerOptions o;
  // Short enough that it surely passes while the test waits for an event
  // (another connection closed for the same time-out); long enough for a
  // header sent at once to be read in time on a loaded machine.
  o.read_timeout = 500 * base::kMillisecond;
  o.head_check = [&](Request& head, ResponseWriter& w) {
    if (head.path != "/held/verdict" || !wait_held(head.path)) return true;
    w.WriteHeader(500);
    w.Write("the store did not answer");
    return false;
  };
  auto echo = Echo();
  LiveServer s(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/held/handler") (void)wait_held(r.path);
        echo(r, w);
      },
      o);

  struct Case {
    const char* name;
    std::string header;
    bool refuse;
    bool continue_first;  // the client waits for "100 Continue"
    std::string body;     // sent once the request is let go; none: the client stalls
    int status;           // 0: closed unanswered
    std::string answer;
  };
  const std::string put = "PUT /held/verdict HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nConnection: close\r\n";
  const std::vector<Case> cases = {
      {"verdict passes", put + "\r\n", false, false, "abcd", 200, "PUT /held/verdict q= body=abcd"},
      {"verdict passes, 100 Continue", put + "Expect: 100-continue\r\n\r\n", false, true, "abcd", 200,
       "PUT /held/verdict q= body=abcd"},
      {"verdict refuses", put + "\r\n", true, false, "", 500, "the store did not answer"},
      {"handler", "GET /held/handler HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false, false, "", 200,
       "GET /held/handler q= body="},
      {"verdict passes, the body never comes", put + "\r\n", false, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Held h;
    h.refuse = c.refuse;
    held = &h;
    int fd = testing::Dial(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.header));
    ASSERT_TRUE(h.begun.Wait());
    // A connection opened now, whose header never ends, has its deadline
    // after the held request's: once it is closed for it, the held
    // request's deadline has passed too.
    int later = testing::Dial(s.port());
    ASSERT_GE(later, 0);
    ASSERT_TRUE(SendAll(later, "GET / HTTP/1.1\r\nHost: a\r\nX-Slow: "));
    std::string out;
    EXPECT_TRUE(ReadToClose(later, out));
    EXPECT_EQ(out, "");
    ::close(later);
    h.go.Open();
    if (c.continue_first) {
      const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      ASSERT_TRUE(testing::ReadExactly(fd, cont.size(), out)) << out;
      EXPECT_EQ(out, cont);
      out.clear();
    }
    if (!c.body.empty()) ASSERT_TRUE(SendAll(fd, c.body));
    EXPECT_TRUE(ReadToClose(fd, out));
    ::close(fd);
    if (c.status == 0) {
      EXPECT_EQ(out, "");
    } else {
      auto r = testing::Parse(out);
      EXPECT_EQ(r.status, c.status) << out;
      EXPECT_EQ(r.body, c.answer);
    }
    held = nullptr;
  }
}

TEST(Connection, HandlerExceptionsAnswer500) {
  LiveServer s([](Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
  ::testing::internal::CaptureStderr();
  auto r = testing::Do(s.port(), "GET", "/");
  auto again = testing::Do(s.port(), "GET", "/");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(again.status, 500);
}

TEST(Connection, ContentTypeIsSniffedWhenUnset) {
  LiveServer s([](Request& r, ResponseWriter& w) {
    w.WriteHeader(404);
    w.Write(r.path == "/html" ? "<!DOCTYPE html>\n<html></html>" : "plain words");
  });
  EXPECT_EQ(testing::Do(s.port(), "GET", "/html").header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(testing::Do(s.port(), "GET", "/x").header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Connection, SharedBodiesAreSentFromTheirOwnersMemory) {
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

}  // namespace
}  // namespace web
