#include "reverb/request_logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log_text.h"
#include "reverb/client_address.h"
#include "web/head.h"

namespace reverb {
namespace {

TEST(RequestLog, TextForms) {
  struct SizeCase {
    std::int64_t bytes;
    std::string want;
  } sizes[] = {{0, "0B"}, {9, "9B"}, {83, "83B"}, {999, "999B"}, {1000, "1.0KB"}, {1234, "1.2KB"},
               {15000, "15KB"}, {999999, "1000KB"}, {1000000, "1.0MB"}, {2500000000, "2.5GB"}};
  for (const auto& c : sizes) EXPECT_EQ(FormatSize(c.bytes), c.want) << c.bytes;

  EXPECT_EQ(FormatLogDuration(0), "0");
  EXPECT_EQ(FormatLogDuration(1500), "1.5µs");
  EXPECT_EQ(FormatLogDuration(62 * base::kSecond), "1m2s");

  EXPECT_EQ(code(302), "\x1b[36m302\x1b[0m");
  EXPECT_EQ(code(404), "\x1b[33m404\x1b[0m");
  EXPECT_EQ(code(500), "\x1b[31m500\x1b[0m");
  EXPECT_EQ(code(200), "\x1b[32m200\x1b[0m");
  EXPECT_EQ(code(101), "\x1b[32m101\x1b[0m");

  web::Logger base_logger(stdout);
  Logger lg(base_logger);
  EXPECT_EQ(lg.ExtrasText(), "");
  lg.AddDurations("Views", {2 * base::kMillisecond, base::kMillisecond});
  lg.AddDurations("POP", {base::kMillisecond});
  EXPECT_EQ(lg.DurationsText(), "POP: 1ms | Views: 3ms");
  lg.AddExtras("Size: 0B");
  lg.AddExtras(lg.DurationsText());
  EXPECT_EQ(lg.ExtrasText(), " (Size: 0B | POP: 1ms | Views: 3ms)");

  EXPECT_TRUE(MatchAssetsPath("/assets/a"));
  EXPECT_FALSE(MatchAssetsPath("/assets/"));
  EXPECT_FALSE(MatchAssetsPath("/x/assets/a"));
}

TEST(RequestLog, TokensInPathsAreLeftOut) {
  const std::pair<std::string, std::string> cases[] = {
      {"/auth/reset/0123abcd", "/auth/reset/[token]"},
      {"/users/activate/0123abcd", "/users/activate/[token]"},
      // Doubled slashes and what follows the token leave nothing of it.
      {"//users/activate/0123abcd", "//users/activate/[token]"},
      {"/auth//reset/0123abcd/x", "/auth//reset/[token]"},
      {"/users/activate//0123abcd", "/users/activate//[token]"},
      // Other spellings of the links: dot segments, letter case, a page
      // named below another path.
      {"/users/./activate/0123abcd", "/users/./activate/[token]"},
      {"/USERS/Activate/0123abcd", "/USERS/Activate/[token]"},
      {"/users//activate/0123abcd/", "/users//activate/[token]"},
      {"/auth/x/../reset/0123abcd", "/auth/x/../reset/[token]"},
      {"/users/activate/../activate/0123abcd", "/users/activate/[token]"},
      {"/../users/activate/0123abcd", "/../users/activate/[token]"},
      {"/console/auth/reset/0123abcd", "/console/auth/reset/[token]"},
      {"/users/activate/./", "/users/activate/[token]"},
      {"/users/x/activate/0123abcd", "/users/x/activate/0123abcd"},
      {"/users/../activate/0123abcd", "/users/../activate/0123abcd"},
      {"/auth/reset//", "/auth/reset//"},
      {"/auth/reset", "/auth/reset"},
      {"/auth/reset/", "/auth/reset/"},
      {"/users/activate", "/users/activate"},
      {"/clusters/1/overview", "/clusters/1/overview"},
  };
  for (const auto& [in, want] : cases) {
    web::Request req;
    req.path = in;
    EXPECT_EQ(path(req), want) << in;
  }
}

// A long path is cut at the bound for a value with the count of the bytes
// left out; a token is left out whether it begins before the cut or beyond.
TEST(RequestLog, LongPathsAreCut) {
  const base::LogBounds was = base::GetLogBounds();
  base::SetLogBounds({.value_bytes = 100, .line_bytes = 1000});
  const std::string token(900000, 'k');
  const std::pair<std::string, std::string> cases[] = {
      {"/" + std::string(900000, '\xff'), "/" + std::string(14 * 4, 'x') + "...[899986 bytes left out]"},
      {"/auth/reset/" + token, "/auth/reset/[token]"},
      // The page's name runs past the cut, or the token begins just beyond it.
      {"/" + std::string(90, 'a') + "/auth/reset/" + token, "/" + std::string(59, 'a') + "...[900043 bytes left out]"},
      {"/" + std::string(87, 'a') + "/auth/reset/" + token, "/" + std::string(59, 'a') + "...[900040 bytes left out]"},
      // The page before the cut, the escapes of what comes before the token
      // past it.
      {"/auth/" + std::string(30, '\xff') + "/../reset/" + token,
       "/auth/" + std::string(11 * 4, 'x') + "...[29 bytes left out][token]"},
  };
  for (const auto& [in, want] : cases) {
    web::Request req;
    req.path = in;
    std::string got = path(req);
    // "\xff" stands as "xxxx" in the wanted texts.
    for (std::size_t at = got.find("\\xff"); at != std::string::npos; at = got.find("\\xff", at)) got.replace(at, 4, "xxxx");
    EXPECT_EQ(got, want) << in.substr(0, 40);
    EXPECT_LE(path(req).size(), 100u);
    EXPECT_EQ(path(req).find("kkkk"), std::string::npos);
  }
  base::SetLogBounds(was);
}

TEST(RequestLog, ClientAddress) {
  // The log shows the client address under the process's rule
  // (client_address_test.cpp has the rule's cases): by default no proxy is
  // trusted, loopback included.
  struct Case {
    std::vector<std::string> trusted;
    std::string real, fwd, remote, want;
  } cases[] = {
      {{}, "", "", "10.1.2.3:5555", "10.1.2.3"},
      {{}, "", "", "nonsense", ""},
      {{}, "9.9.9.9", "1.1.1.1", "127.0.0.1:5555", "127.0.0.1"},
      {{"10.0.0.9"}, "9.9.9.9", "1.1.1.1", "10.0.0.9:5555", "1.1.1.1"},
      {{"10.0.0.0/8"}, "", "6.6.6.6, 2.2.2.2, 10.0.0.7", "10.0.0.9:5555", "2.2.2.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + " " + c.real + " " + c.fwd);
    auto r = web::Request::Make("GET", "/");
    if (!c.real.empty()) r->header.Set("X-Real-IP", c.real);
    if (!c.fwd.empty()) r->header.Set("X-Forwarded-For", c.fwd);
    r->remote_addr = c.remote;
    auto trust = ParseProxyTrust(c.trusted, kForwardedFor);
    ASSERT_TRUE(trust);
    SetProxyTrust(*trust);
    EXPECT_EQ(remoteAddr(*r), c.want);
  }
  SetProxyTrust({});
}

TEST(MethodOverride, OnlyPostWithExactMethods) {
  struct Case {
    std::string method, target, body, header, want;
  } cases[] = {
      {"POST", "/", "_method=DELETE", "", "DELETE"},
      {"POST", "/?_method=PUT", "", "", "PUT"},
      {"POST", "/", "_method=put", "", "POST"},
      {"POST", "/", "_method=GET", "DELETE", "POST"},
      {"GET", "/?_method=DELETE", "", "", "GET"},
      {"POST", "/", "_method=", "PATCH", "PATCH"},
      {"POST", "/", "", "DELETE", "DELETE"},
      {"POST", "/", "", "CONNECT", "POST"},
      // A field that cannot be read (a NUL byte, bytes that are not UTF-8,
      // a bad escape, in the body or the query) hides neither "_method" nor
      // the header; an unreadable "_method" names no method.
      {"POST", "/", "password=a%00b&_method=PUT", "", "PUT"},
      {"POST", "/", "_method=DELETE&name=%FF", "", "DELETE"},
      {"POST", "/?x=%zz", "_method=PATCH", "", "PATCH"},
      {"POST", "/?_method=PUT", "x=%00", "", "PUT"},
      {"POST", "/", "x=%00", "DELETE", "DELETE"},
      {"POST", "/", "_method=PUT%00&x=1", "", "POST"},
      {"POST", "/", "_method=%zzPUT", "", "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + c.target + c.body + c.header);
    auto r = web::Request::Make(c.method, c.target);
    r->header.Set("Content-Type", "application/x-www-form-urlencoded");
    r->body = c.body;
    if (!c.header.empty()) r->header.Set(HeaderHTTPMethodOverride, c.header);
    std::string seen;
    web::ResponseWriter w;
    MethodOverride([&](web::Request& req, web::ResponseWriter&) { seen = req.method; })(*r, w);
    EXPECT_EQ(seen, c.want);
  }
}

TEST(MethodOverride, AFormJudgedOnItsHeaderIsRefusedOnlyUnderEveryMethodItsBodyCouldName) {
  // Refuses every method named in the header "X-Refuse" (or every method,
  // for "all"), with the method in the answer when it starts with "each".
  std::vector<std::string> asked;
  auto check = MethodOverride([&](web::Request& head, web::ResponseWriter& w) {
    asked.push_back(head.method);
    web::HeadMark* mark = web::HeadMarkOf(head);
    ASSERT_NE(mark, nullptr);
    std::string refused(head.header.Get("X-Refuse"));
    if (refused != "all" && refused.find(head.method) == std::string::npos) {
      mark->passed = true;
      return;
    }
    w.WriteHeader(403);
    w.Write(refused.starts_with("each") ? "no " + head.method : "no");
  });
  struct Case {
    std::string method, target, content_type, override_header, refuse;
    bool passes;
    std::vector<std::string> asked;
  } cases[] = {
      {"GET", "/", "", "", "GET", false, {"GET"}},
      {"POST", "/", "application/json", "", "POST", false, {"POST"}},
      {"POST", "/", "application/json", "DELETE", "DELETE", false, {"DELETE"}},
      {"POST", "/?_method=PUT", "application/x-www-form-urlencoded", "", "PUT", false, {"PUT"}},
      // a form body may name any of them
      {"POST", "/", "application/x-www-form-urlencoded", "", "all", false, {"POST", "PUT", "PATCH", "DELETE"}},
      {"POST", "/", "multipart/form-data; boundary=b", "", "all", false, {"POST", "PUT", "PATCH", "DELETE"}},
      {"POST", "/", "application/x-www-form-urlencoded", "", "POST PUT PATCH", true, {"POST", "PUT", "PATCH", "DELETE"}},
      // refused under each, but with different answers: the body decides
      {"POST", "/", "application/x-www-form-urlencoded", "", "each POST PUT PATCH DELETE", true, {"POST", "PUT"}},
      {"POST", "/", "application/x-www-form-urlencoded", "", "PUT", true, {"POST"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.content_type + " " + c.refuse);
    auto head = web::Request::Make(c.method, c.target);
    ASSERT_TRUE(head.has_value());
    if (!c.content_type.empty()) head->header.Set("Content-Type", c.content_type);
    if (!c.override_header.empty()) head->header.Set(HeaderHTTPMethodOverride, c.override_header);
    head->header.Set("X-Refuse", c.refuse);
    auto mark = web::MarkHead(*head);
    asked.clear();
    web::ResponseWriter w;
    check(*head, w);
    EXPECT_EQ(mark->passed, c.passes);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(MethodOverride, MultipartForms) {
  auto r = web::Request::Make("POST", "/clusters/1");
  r->header.Set("Content-Type", "multipart/form-data; boundary=\"b1\"");
  r->body =
      "--b1\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nDELETE\r\n"
      "--b1\r\nContent-Disposition: form-data; name=\"_method\"\r\n\r\nDELETE\r\n--b1--\r\n";
  std::string seen;
  web::ResponseWriter w;
  MethodOverride([&](web::Request& req, web::ResponseWriter&) { seen = req.method; })(*r, w);
  EXPECT_EQ(seen, "DELETE");

  // A part that cannot be read hides no field read before it: a NUL byte in
  // another part, or a malformed part after "_method".
  const std::string method = "--b1\r\nContent-Disposition: form-data; name=\"_method\"\r\n\r\nPUT\r\n";
  const std::string nul = "--b1\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\na" + std::string(1, '\0') + "b\r\n";
  for (const std::string& body : {nul + method + "--b1--\r\n", method + "--b1\r\nbroken"}) {
    auto unread = web::Request::Make("POST", "/clusters/1");
    unread->header.Set("Content-Type", "multipart/form-data; boundary=\"b1\"");
    unread->body = body;
    ASSERT_FALSE(unread->Form().has_value());
    seen.clear();
    MethodOverride([&](web::Request& req, web::ResponseWriter&) { seen = req.method; })(*unread, w);
    EXPECT_EQ(seen, "PUT") << body;
  }
}

}  // namespace
}  // namespace reverb
