/*
 * Checks RequestReader from two sides: alone, fed from a string, and behind a live server that is
 * sent raw request bytes. For the first kind ReadAll plays the connection, carrying the reader
 * through Parse, LimitBody and Take and folding the result into an Outcome that is compared as a
 * whole. The server tests check the status of each answer, and several also count the answers or
 * send another request afterwards, so that a refusal that upset the server would show. Cases are
 * table rows, so a new one needs only a name, its bytes and the expected result.
 */
#include "web/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "web/server_test_util.h"
#include "web/testing.h"

namespace web {
namespace {

using testing::Echo;
using testing::LiveServer;
using testing::Responses;

// Reads `raw` through a reader the way a connection does, handing it
// `first` bytes, then at most `step` more whenever it needs more (0: all
// that is left): the state
// it ends in, its failure, the request's body and fields, and how many bytes
// of `raw` are left for the next request.
struct Outcome {
  RequestReader::State state = RequestReader::State::kNeedMore;
  int failure = 0;
  std::string body;
  std::string fields;  // "name=value;" for each field
  // When two pipelined requests of 28 and 31 bytes are given, this is 31 once the first one is
  // done.
  std::size_t left = 0;
  bool operator==(const Outcome&) const = default;
};

// gtest prints a mismatch through this operator, which it finds because it shares a namespace with
// Outcome. The body appears by its size only, which keeps a long one out of the report.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "state " << static_cast<int>(o.state) << " failure " << o.failure << " body " << o.body.size()
            << " fields " << o.fields << " left " << o.left;
}

// Loops until the reader is done or has failed, or until `raw` runs out while more is wanted, so
// an incomplete request ends as kNeedMore. `given` counts the bytes of `raw` moved into `buf`, and
// `buf` holds those the reader has not used yet. A refusal by Parse, LimitBody or Take comes out
// as kFailed alike.
Outcome ReadAll(const ServerOptions& o, std::string_view raw, std::size_t first, std::size_t step) {
  RequestReader r(o);
  std::string buf;
  std::size_t given = 0;
  Outcome out;
  for (;;) {
    std::size_t used = 0;
    // The first pass offers an empty buffer, which must come back as kNeedMore for the first bytes
    // to be handed over.
    out.state = r.Parse(buf, used);
    buf.erase(0, used);
    // Bytes waiting in the buffer plus those not handed over yet: with 59 given at once and 28
    // used, 31 + 59 - 59 = 31.
    out.left = buf.size() + raw.size() - given;
    switch (out.state) {
      case RequestReader::State::kHeader:
        // This comes between the header and the next Parse, as the route's limit depends on the
        // method and path. The loop then parses again without adding bytes, because part of the
        // body may already be in the buffer.
        if (!r.LimitBody()) {
          out.state = RequestReader::State::kFailed;
          out.failure = r.failure();
          return out;
        }
        continue;
      case RequestReader::State::kNeedMore: {
        if (given == raw.size()) return out;
        // With first 7 and step 0, 40 bytes go over as 7 and 33; with first 0 and step 1 they go
        // over singly.
        std::size_t n = given == 0 && first > 0 ? first : step == 0 ? raw.size() - given : step;
        // Keeps `given` from passing the end, where the check for used-up input would no longer
        // hold and substr would throw.
        n = std::min(n, raw.size() - given);
        buf.append(raw.substr(given, n));
        given += n;
        continue;
      }
      case RequestReader::State::kFailed:
        out.failure = r.failure();
        return out;
      case RequestReader::State::kDone: {
        Request req;
        bool keep_alive = false;
        // A target that does not parse is reported only here, after the whole request was read;
        // the bad escape case ends this way.
        if (!r.Take(req, keep_alive)) {
          out.state = RequestReader::State::kFailed;
          out.failure = r.failure();
          return out;
        }
        out.body = req.body;
        for (const auto& [k, v] : req.header.fields()) out.fields += k + "=" + v + ";";
        return out;
      }
    }
  }
}

TEST(RequestReader, ReadsTheSameHoweverTheBytesAreSplit) {
  ServerOptions o;
  // The 9000-byte value passes this limit. The stated length 17 and the chunk size 11, which is
  // hex for 17, pass the body limit by one.
  o.max_header_bytes = 8192;
  o.max_body_bytes = 16;
  using S = RequestReader::State;
  const std::string next = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string name, raw;
    Outcome want;
  } cases[] = {
      {"plain GET", "GET /a?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", {S::kDone, 0, "", "Host=a;", 0}},
      {"several fields, values with blanks", "GET / HTTP/1.1\r\nHost: a\r\nX-Abcd: v w\r\nX-E:  x \r\n\r\n",
       {S::kDone, 0, "", "Host=a;X-Abcd=v w;X-E=x;", 0}},
      {"pipelined: the next request is left", "GET /a HTTP/1.1\r\nHost: a\r\n\r\n" + next,
       {S::kDone, 0, "", "Host=a;", next.size()}},
      {"sized body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello" + next,
       {S::kDone, 0, "hello", "Host=a;Content-Length=5;", next.size()}},
      {"chunked body, trailer kept out of the fields",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=1\r\nde\r\n0\r\nX-T: t\r\n\r\n",
       {S::kDone, 0, "abcde", "Host=a;Transfer-Encoding=chunked;", 0}},
      {"half a header", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b", {S::kNeedMore, 0, "", "", 0}},
      {"folded line", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n", {S::kFailed, 400, "", "", 0}},
      {"header past the limit", "GET / HTTP/1.1\r\nHost: a\r\nX-A: " + std::string(9000, 'a') + "\r\n\r\n",
       {S::kFailed, 431, "", "", 0}},
      {"coding before chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       {S::kFailed, 501, "", "", 0}},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {S::kFailed, 400, "", "", 0}},
      {"bad escape in the path", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", {S::kFailed, 400, "", "", 0}},
      {"stated body past the limit", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\n\r\n",
       {S::kFailed, 413, "", "", 0}},
      {"chunked body past the limit",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'c') + "\r\n0\r\n\r\n",
       {S::kFailed, 413, "", "", 0}},
  };
  for (const auto& c : cases) {
    // At once, a byte at a time, and in two parts split anywhere.
    std::vector<std::pair<std::size_t, std::size_t>> ways = {{0, 0}, {0, 1}};
    // Cuts at each position, so line ends, chunk sizes and the blank line are all split. A request
    // of n bytes is read n + 1 times in total, which makes long cases costly.
    for (std::size_t split = 1; split < c.raw.size(); split++) ways.emplace_back(split, 0);
    for (auto [first, step] : ways) {
      SCOPED_TRACE(fmt::format("{}, first {}, then {}", c.name, first, step));
      Outcome got = ReadAll(o, c.raw, first, step);
      // Bytes of a request not complete yet may or may not have been taken;
      // only the state counts.
      if (got.state != S::kDone) got.left = 0;
      EXPECT_EQ(got, c.want);
    }
  }
}
TEST(RequestReader, MalformedRequestsGet4xxAndTheServerGoesOn) {
  ServerOptions o;
  // The 8000-byte field and the 5000-byte body pass these limits; the ordinary request sent after
  // each case stays far below them.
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
    // Echo answers with method, path, query and body. The last two being empty shows that nothing
    // of the refused request got into this one.
    EXPECT_EQ(ok.body, "GET /still/here q= body=");
  }
}

TEST(RequestReader, OversizedFieldsAnswer431AndTheServerGoesOn) {
  ServerOptions o;
  o.max_header_bytes = 256 << 10;  // room for any one field the parser can store
  LiveServer s(Echo(), o);
  // 65536 bytes, only a quarter of the header limit, so a 431 for this field must come from its
  // own length and not from the header's.
  const std::string big(64 << 10, 'a');
  std::string many;
  // Each line is 60008 bytes, short enough for one field, but six make 360048, past the limit of
  // 262144. Here the sum is refused where no single line would be.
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
    // Bytes behind the refused part must not be answered as another request.
    EXPECT_EQ(Responses(out), 1);
    EXPECT_EQ(testing::Do(s.port(), "GET", "/next").status, 200);
  }
  // A long target alone is no field: it is served.
  std::string target = "/" + std::string(100000, 't');
  EXPECT_EQ(testing::Do(s.port(), "GET", target).status, 200);
}

// A header refused before the parser has its fields keeps the field lines
// that arrived whole, so that the refusal can be answered in the request's
// form; a line cut short is not one of them.
TEST(RequestReader, AHeaderRefusedUnreadKeepsTheFieldLinesThatArrived) {
  ServerOptions o;
  o.max_header_bytes = 4096;
  // The type has two blanks before it and one after, and the expected value has none, so blanks
  // must be trimmed even in a refused header.
  const std::string line = "POST / HTTP/1.1\r\nHost: a\r\nContent-Type:  application/json \r\n";
  // In the last row the input stops before the Content-Type line ends, so the partial value must
  // not be reported and the lookup gives an empty string.
  struct Case {
    std::string name, raw;
    int failure;
    std::string type;
  } cases[] = {
      {"a length that is no number", line + "Content-Length: x\r\n\r\n", 400, "application/json"},
      {"a field line too long", line + "X-Long: " + std::string(70000, 'l') + "\r\n", 431, "application/json"},
      {"a header past its limit", line + "X-Big: " + std::string(5000, 'b') + "\r\n\r\n", 431, "application/json"},
      {"folded line", line + "X-A: 1\r\n  folded\r\n\r\n", 400, "application/json"},
      {"the type cut short", "POST / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(5000, 'b') +
                                 "\r\nContent-Type: application/js",
       431, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestReader r(o);
    std::size_t used = 0;
    // A single Parse gets all the bytes, so the complete lines and the refused one arrive in the
    // same buffer.
    EXPECT_EQ(r.Parse(c.raw, used), RequestReader::State::kFailed);
    EXPECT_EQ(r.failure(), c.failure);
    // Asks in lower case for a name the request writes as `Content-Type`, so names must match
    // without regard to case.
    EXPECT_EQ(r.fields("content-type").Get("Content-Type"), c.type);
  }
}

TEST(RequestReader, AmbiguousFramingIsRefusedAndClosed) {
  LiveServer s(Echo());
  // Each request carries a second one in what a lenient reader takes for
  // its body; only one answer may come back.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  // Puts the fields under test between Host and the blank line. Each field must bring its own line
  // end, as only the blank line is added here.
  auto with = [&](std::string fields) {
    return "POST / HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n" + smuggled;
  };
  // Without chunked as the last coding the end of the body is unknown, hence 400; with `gzip,
  // chunked` the end could be found and only the coding is unsupported, hence 501. The HTTP/1.0
  // row is written out because `with` produces HTTP/1.1.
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
    // A second answer would mean that the bytes behind the refused header were served as a
    // request, so the right status alone is not enough.
    EXPECT_EQ(Responses(out), 1) << out;
    EXPECT_EQ(testing::Do(s.port(), "GET", "/next").status, 200);
  }
}

TEST(RequestReader, ChunkedBodiesAreReadAndTheirTrailerStaysOutOfTheHeader) {
  LiveServer s([](Request& r, ResponseWriter& w) {
    w.Write(r.body + "|" + std::string(r.header.Get("X-Trailer")) + "|" + std::to_string(r.header.fields().size()));
  });
  // The second request shows that reading stopped exactly at the end of the trailer, since a byte
  // too many or too few would spoil it.
  std::string out = testing::Exchange(s.port(),
                                      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"
                                      "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // Chunks of 3 and 2 bytes join to `abcde`, the lookup of X-Trailer finds nothing, and the 2
  // fields are Host and Transfer-Encoding.
  EXPECT_EQ(testing::Parse(out).body, "abcde||2");
  EXPECT_EQ(Responses(out), 2);
}

TEST(RequestReader, AnHTTP11RequestNamesItsHostOnce) {
  LiveServer s(Echo());
  // The number of Host fields decides, not their value: a repeated one is refused even with the
  // same value and another letter case, while a single empty one is enough.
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

TEST(RequestReader, BodyLimitsComeFromTheRouteAndAreKeptWhileReading) {
  ServerOptions o;
  o.max_body_bytes = 1000;
  // %66 is the letter f, so the escaped row holds whether the server passes the path decoded or as
  // sent. The query must be cut off before: `/form?x=1` would fall through to the large limit and
  // let 17 bytes in.
  o.body_limit = [](std::string_view method, std::string_view path) -> std::size_t {
    // Here 0 is a real limit and not the lack of one: the PUT row states one byte and gets 413.
    if (path == "/form" || path == "/%66orm") return method == "POST" ? 16 : 0;
    return 1 << 20;  // more than max_body_bytes, which stays the ceiling
  };
  // Counted where the server runs the handler and read by the test, hence atomic. Declared before
  // the server, it is destroyed after it, so the handler's reference stays valid.
  std::atomic<int> handled{0};
  LiveServer s([&](Request& r, ResponseWriter& w) {
    handled++;
    w.Write(r.path + " " + std::to_string(r.body.size()));
  }, o);
  // Sends one chunk with its size in hex: 16 is written `10`, 17 `11` and 1001 `3e9`.
  auto chunked = [](const std::string& target, std::size_t size) {
    return "POST " + target + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
           fmt::format("{:x}\r\n", size) + std::string(size, 'c') + "\r\n0\r\n\r\n";
  };
  // With `send_body` false only the header goes out, so a 413 shows that the stated length alone
  // was enough to refuse.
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
    // The handler counts before it writes, so its run is included once the answer is here. A
    // refused request must not reach it at all.
    EXPECT_EQ(handled - before, c.status == 200 ? 1 : 0);
  }
}

}  // namespace
}  // namespace web
