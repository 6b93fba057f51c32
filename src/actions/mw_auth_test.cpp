/*
 * Sends requests straight to a router, without a socket, to check how MW_Authorize answers: a
 * header stands in for the signed-in user, and a table gives the expected status and redirect
 * target.
 */
#include "actions/mw_auth.h"

#include <gtest/gtest.h>

#include "actions/ctx/context.h"
#include "web/router.h"

namespace actions {
namespace {

TEST(Authorize, RedirectsOrRefuses) {
  web::Router r;
  // Router-wide middleware runs ahead of the group's, so the user is set before MW_Authorize looks
  // for one.
  r.Use(ctx::Console({[](ctx::Handler next) -> ctx::Handler {
    return [next](ctx::Context& c) {
      if (c.Request().header.Has("X-User")) c.SetCurrentUser(models::User{});
      return next(c);
    };
  }}));
  r.NewGroup("/clusters").Use(ctx::Wrap(MW_Authorize)).GET("/1", ctx::Handle([](ctx::Context& c) {
    return c.String(200, "in");
  }));
  // The charset row pins the exact match on the content type: with that parameter added, the
  // answer is 302 and not 403.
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

}  // namespace
}  // namespace actions
