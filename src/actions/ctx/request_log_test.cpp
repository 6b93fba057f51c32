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

// A console handler on a router without the console's entry in front has
// no console context: it fails instead of reading a context that is not
// there.
TEST(Handle, WithoutTheConsoleEntryFails) {
  web::Router r;
  bool ran = false;
  r.GET("/", Handle([&ran](Context& c) {
    ran = true;
    return c.String(200, "ok");
  }));
  auto req = web::Request::Make("GET", "/");
  web::ResponseWriter w;
  ::testing::internal::CaptureStdout();
  r.ServeHTTP(*req, w);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ran);
  EXPECT_EQ(w.status(), 500);
}

TEST(Context, LayoutExtensionAndErrors) {
  web::Router r;
  r.Use(Console({}));
  r.GET("/", Handle([](Context& rc) {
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
    EXPECT_NE(line.find("request_log_test.cpp:"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" : x\n")) << line;
    return rc.String(200, "ok");
  }));
  auto req = web::Request::Make("GET", "/");
  req->header.Set("Content-Type", "application/json; charset=utf-8");
  web::ResponseWriter w;
  r.ServeHTTP(*req, w);
  EXPECT_EQ(w.status(), 200);
}

}  // namespace
}  // namespace actions::ctx
