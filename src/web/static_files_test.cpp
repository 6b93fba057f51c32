/*
 * Runs FileServer behind a real server on loopback, so targets pass through the server's own
 * parsing before the handler sees them. The first answer supplies the ETag that the table of
 * conditional requests then sends back.
 */
#include "web/static_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "web/server_test_util.h"
#include "web/testing.h"

namespace web {
namespace {

using testing::LiveServer;

TEST(StaticFiles, ServesCachesAndRefusesEscapes) {
  const std::string app = "console.log('hi');\n";
  // 07:00:00 UTC on a whole second, so the exact Last-Modified text can be expected below.
  auto mtime = std::chrono::sys_days(std::chrono::year(2024) / 5 / 6) + std::chrono::hours(7);
  // The lookup holds `app` and `mtime` by reference and runs on the server's side; both are
  // declared before `s`, so they outlive it. No owner is needed for the same reason.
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
  // Stops the test here, because the tag cases below are built from this value and would mean
  // nothing without it.
  ASSERT_FALSE(etag.empty());

  // The client sends `target` as written, so dot segments and escapes reach the server untouched.
  // The two dates lie on either side of the comparison: equal to the file's time gives 304, one
  // second earlier gives 200. The weak tag comes second in its list, which exercises the
  // splitting, the trimming and the W/ prefix together.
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
