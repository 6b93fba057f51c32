#include "actions/ctx/handler.h"

#include <gtest/gtest.h>

#include "actions/ctx/context.h"
#include "web/router.h"

namespace actions::ctx {
namespace {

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

}  // namespace
}  // namespace actions::ctx
