// What one request adds to the built console's output is bounded whatever
// it sends: a path of 900,000 bytes that are not UTF-8, of 300,000 Unicode
// line separators, a method name as long, or a reset link whose token runs
// past what the log shows. Each is escaped, stays on its lines, and is cut
// with a word of how much was left out; a token never shows.
#include <string>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "web/testing.h"

namespace e2e {
namespace {

std::size_t Count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

TEST(LongRequestLog, OneRequestAddsABoundedFewLinesWhateverItSends) {
  Console console(Console::Options{});
  ASSERT_TRUE(console.Start());
  std::string u2028;
  for (int i = 0; i < 300000; i++) u2028 += "\u2028";
  const std::string token(900000, 'k');
  struct Case {
    const char* name;
    std::string method, path;
    std::string shown;  // what the Started line begins with
    std::string cut;    // what the line shows where the rest is left out
  } cases[] = {
      {"0xFF path", "GET", "/" + std::string(900000, '\xff'), "Started GET \"/\\xff\\xff", " bytes left out]\""},
      {"U+2028 path", "GET", "/" + u2028, "Started GET \"/\\u2028\\u2028", " bytes left out]\""},
      {"long method", std::string(900000, 'M'), "/", "Started MMMM", " bytes left out] \"/\""},
      {"reset link", "GET", "/auth/reset/" + token, "Started GET \"/auth/reset/[token]\"", "[token]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = console.Log();
    const auto reply = web::testing::Parse(web::testing::Exchange(
        console.port(), c.method + " " + c.path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(reply.status, 0);
    // The lines are written before the answer is sent.
    const std::string log = console.Log();
    ASSERT_GE(log.size(), before.size());
    const std::size_t added = log.size() - before.size();
    EXPECT_LE(added, 16u << 10);
    // Log() is standard output then standard error: the request's lines
    // are in the first.
    std::string out = log;
    const std::size_t started = out.rfind("Started ");
    ASSERT_NE(started, std::string::npos);
    out = out.substr(started);
    out = out.substr(0, out.find("\nCompleted "));
    EXPECT_TRUE(out.starts_with(c.shown)) << out.substr(0, 200);
    EXPECT_NE(out.find(c.cut), std::string::npos) << out.substr(0, 200);
    EXPECT_EQ(log.find(token.substr(0, 32), before.size()), std::string::npos);
    // Nothing in it begins a line of its own.
    EXPECT_EQ(out.find("\xe2\x80\xa8"), std::string::npos);
    EXPECT_EQ(out.find('\r'), std::string::npos);
    // Started, the pages rendered, the failure: each line short.
    EXPECT_LE(Count(out, "\n"), 8u) << out.substr(0, 200);
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
      EXPECT_LE(end - at, 8192u);
  }
  EXPECT_TRUE(console.Running());
}

}  // namespace
}  // namespace e2e
