#include "actions/ctx/request_log.h"

#include <gtest/gtest.h>

#include "reverb/request_logger.h"
#include "web/router.h"

namespace actions::ctx {
namespace {

// The router with the console context and the request log in front.
struct LoggedRouter {
  LoggedRouter() {
    r.Use(Console({RequestLogger}));
    r.GET("/", Handle([](Context& c) { return c.String(200, "hello"); }));
    r.GET("/assets/app.js", Handle([](Context& c) {
      c.Logger().Error("should not show");
      return c.String(200, "x");
    }));
    r.GET("/page", Handle([](Context& c) {
      if (reverb::Logger* lg = c.RequestLog()) lg->AddDurations("POP", {base::kMillisecond});
      (void)c.LogRenderedTemplate("page.html", [] { return base::Error(); });
      (void)c.LogRenderedTemplate("layouts/application.html", [] { return base::Error::New("bad"); });
      EXPECT_EQ(c.RenderedTemplates, (std::vector<std::string>{"page.html", "layouts/application.html"}));
      c.Response().WriteHeader(500);
      return base::Error();
    }));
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

}  // namespace
}  // namespace actions::ctx
