#include "reverb/request_logger.h"

#include <gtest/gtest.h>

#include "reverb/client_address.h"
#include "reverb/context.h"
#include "web/router.h"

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

TEST(RequestLog, ClientAddress) {
  // Forwarding headers are believed from the proxies named in the settings
  // only; by default from nobody, loopback included.
  const TrustedProxies none, ours = {"10.0.0.9", "::1", "192.0.2.7"};
  struct Case {
    const TrustedProxies* trusted;
    std::string real, fwd, remote, want;
  } cases[] = {
      {&none, "", "", "10.1.2.3:5555", "10.1.2.3"},
      {&none, "", "", "[::1]:80", "::1"},
      {&none, "", "", "nonsense", ""},
      {&none, "9.9.9.9", "1.1.1.1", "127.0.0.1:5555", "127.0.0.1"},
      {&none, "", "1.1.1.1, 2.2.2.2", "10.1.2.3:5555", "10.1.2.3"},
      {&ours, "9.9.9.9", "1.1.1.1", "10.1.2.3:5555", "10.1.2.3"},  // a peer not named
      {&ours, "9.9.9.9", "1.1.1.1", "10.0.0.9:5555", "9.9.9.9"},
      {&ours, "", "1.1.1.1, 2.2.2.2", "[::1]:80", "2.2.2.2"},
      // The hops our own proxies added are passed over; what the client put
      // in front of them is not believed.
      {&ours, "", "6.6.6.6, 2.2.2.2, 192.0.2.7", "[::ffff:10.0.0.9]:80", "2.2.2.2"},
      {&ours, "", "192.0.2.7", "10.0.0.9:80", "10.0.0.9"},
      {&ours, "", "evil\x1b[31m\x01", "10.0.0.9:5555", "evil\\x1b[31m\\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + " " + c.real + " " + c.fwd);
    auto r = web::Request::Make("GET", "/");
    if (!c.real.empty()) r->header.Set("X-Real-IP", c.real);
    if (!c.fwd.empty()) r->header.Set("X-Forwarded-For", c.fwd);
    r->remote_addr = c.remote;
    SetTrustedProxies(*c.trusted);
    EXPECT_EQ(remoteAddr(*r), c.want);
  }
  SetTrustedProxies({});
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
}

// The router with the web layer's context and request log in front.
struct LoggedRouter {
  LoggedRouter() {
    r.Use([](web::Handler next) -> web::Handler {
      return [next](web::Context& c) {
        reverb::Context rc(c);
        return next(rc);
      };
    });
    r.Use(RequestLogger);
    r.GET("/", [](web::Context& c) { return c.String(200, "hello"); });
    r.GET("/assets/app.js", [](web::Context& c) {
      c.Logger().Error("should not show");
      return c.String(200, "x");
    });
    r.GET("/page", [](web::Context& c) {
      auto& rc = static_cast<reverb::Context&>(c);
      if (auto* lg = c.GetAs<std::shared_ptr<Logger>>("lg")) (*lg)->AddDurations("POP", {base::kMillisecond});
      (void)rc.LogRenderedTemplate("page.html", [] { return base::Error(); });
      (void)rc.LogRenderedTemplate("layouts/application.html", [] { return base::Error::New("bad"); });
      EXPECT_EQ(rc.RenderedTemplates, (std::vector<std::string>{"page.html", "layouts/application.html"}));
      rc.Response().WriteHeader(500);
      return base::Error();
    });
    r.GET("/private", [](web::Context& c) { return c.String(200, "secret"); });
  }

  std::string Serve(const std::string& method, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = web::Request::Make(method, target);
    for (auto& [k, v] : headers) req->header.Set(k, v);
    req->remote_addr = "192.0.2.1:4000";
    web::ResponseWriter w;
    ::testing::internal::CaptureStdout();
    r.ServeHTTP(*req, w);
    status = w.status();
    return ::testing::internal::GetCapturedStdout();
  }
  web::Router r;
  int status = 0;
};

TEST(RequestLog, StartedAndCompletedLines) {
  LoggedRouter lr;
  std::string out = lr.Serve("GET", "/");
  EXPECT_TRUE(out.starts_with("Started GET \"/\" for 192.0.2.1 ")) << out;
  EXPECT_NE(out.find("\nCompleted \x1b[32m200\x1b[0m in "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(" (Size: 5B)\n")) << out;

  // A header the peer is not trusted for is not what the log shows.
  out = lr.Serve("GET", "/page", {{"X-Real-IP", "203.0.113.9"}});
  EXPECT_NE(out.find("for 192.0.2.1 "), std::string::npos) << out;
  size_t page = out.find("  Rendered page.html ");
  size_t layout = out.find("  Rendered layouts/application.html ");
  ASSERT_NE(page, std::string::npos) << out;
  ASSERT_NE(layout, std::string::npos) << out;
  EXPECT_LT(page, layout);
  EXPECT_NE(out.find("Completed \x1b[31m500\x1b[0m in "), std::string::npos) << out;
  EXPECT_NE(out.find(" (Size: 0B | POP: 1ms | Views: "), std::string::npos) << out;

  // Assets are not logged at all, error lines included.
  EXPECT_EQ(lr.Serve("GET", "/assets/app.js"), "");
  // Without an error handler inside, the router answers the 404 only after
  // the log: the error passes through the request log unchanged.
  out = lr.Serve("GET", "/nowhere");
  EXPECT_NE(out.find("Started GET \"/nowhere\""), std::string::npos) << out;
  EXPECT_EQ(lr.status, 404);
  // Control characters in the path cannot start a new log line.
  out = lr.Serve("GET", "/a%0ACompleted%20200");
  EXPECT_NE(out.find("Started GET \"/a\\nCompleted 200\""), std::string::npos) << out;
}

TEST(Authorize, RedirectsOrRefuses) {
  web::Router r;
  r.Use([](web::Handler next) -> web::Handler {
    return [next](web::Context& c) {
      if (c.Request().header.Has("X-User")) c.Set(std::string(AuthorizeKey), std::string("u"));
      return next(c);
    };
  });
  r.NewGroup("/clusters").Use(Authorize).GET("/1", [](web::Context& c) { return c.String(200, "in"); });
  struct Case {
    std::string content_type;
    bool user;
    int status;
    std::string location;
  } cases[] = {
      {"", true, 200, ""},
      {"", false, 302, "/"},
      {"application/json; charset=utf-8", false, 302, "/"},
      {"application/json", false, 403, ""},
  };
  for (const auto& c : cases) {
    auto req = web::Request::Make("GET", "/clusters/1");
    if (!c.content_type.empty()) req->header.Set("Content-Type", c.content_type);
    if (c.user) req->header.Set("X-User", "1");
    web::ResponseWriter w;
    r.ServeHTTP(*req, w);
    EXPECT_EQ(w.status(), c.status) << c.content_type;
    EXPECT_EQ(w.FinalHeader().Get("Location"), c.location);
    if (c.status == 403) {
      EXPECT_EQ(w.body(), "{\"error\":\"Unauthorized Access\"}");
    }
  }
}

TEST(Context, LayoutExtensionAndErrors) {
  web::Router r;
  r.GET("/", [](web::Context& c) {
    reverb::Context rc(c);
    EXPECT_EQ(rc.Extension(), ".html");
    EXPECT_EQ(rc.Layout(), "layouts/application.html");
    EXPECT_TRUE(rc.RenderedTemplates.empty());
    rc.SetLayout("");
    EXPECT_EQ(rc.Layout(), "");
    rc.SetExtension(".js");
    rc.SetLayout("app");
    EXPECT_EQ(rc.Layout(), "layouts/app.js");
    rc.SetExtension(".txt");
    EXPECT_EQ(rc.Layout(), "layouts/app.js");
    rc.Data.erase("extension");
    EXPECT_EQ(rc.Extension(), ".html");
    EXPECT_EQ(rc.ContentType(), "application/json; charset=utf-8");

    base::Error e = base::Error::New("x");
    ::testing::internal::CaptureStdout();
    base::Error back = rc.HandleError(e);
    std::string line = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(back, e);
    EXPECT_EQ(rc.Err(), e);
    EXPECT_TRUE(line.starts_with("\x1b[31mERROR\x1b[0m\t")) << line;
    EXPECT_NE(line.find("request_logger_test.cpp:"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" : x\n")) << line;
    return c.String(200, "ok");
  });
  auto req = web::Request::Make("GET", "/");
  req->header.Set("Content-Type", "application/json; charset=utf-8");
  web::ResponseWriter w;
  r.ServeHTTP(*req, w);
  EXPECT_EQ(w.status(), 200);
}

}  // namespace
}  // namespace reverb
