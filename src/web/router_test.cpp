#include "web/router.h"

#include <gtest/gtest.h>

#include "web/head.h"
#include "web/refused_text.h"

#include <string>
#include <vector>

namespace web {
namespace {

Handler Named(std::string name) {
  return [name](Context& c) { return c.String(200, name); };
}

// Records its name into the request's "X-Trail" header and calls the next
// handler.
MiddlewareFunc Mark(std::string name) {
  return [name](Handler next) -> Handler {
    return [name, next](Context& c) {
      std::string t(c.Request().header.Get("X-Trail"));
      c.Request().header.Set("X-Trail", t + name + ">");
      return next(c);
    };
  };
}

// The trail of the last request served (set by the global middleware).
std::string last_trail;

struct Served {
  int status;
  std::string body;
  std::string trail;
};

// Serves one request and reports the status, the body and the middleware
// that ran (the global middleware copies the trail).
Served Serve(const Router& r, std::string method, std::string target) {
  auto req = Request::Make(method, target);
  EXPECT_TRUE(req.has_value());
  ResponseWriter w;
  last_trail.clear();
  r.ServeHTTP(*req, w);
  return {w.status(), std::string(w.body()), last_trail};
}

// A router shaped like the console's: root routes, a cluster-page group with
// subgroups, and an API group whose middleware is added after its first route.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r.Use([](Handler next) -> Handler {
      return [next](Context& c) {
        base::Error err = next(c);
        last_trail = std::string(c.Request().header.Get("X-Trail"));
        return err;
      };
    });
    r.GET("/auth/:provider", Named("provider"));
    r.GET("/auth/:provider/callback", Named("callback"));
    r.GET("/", Named("home"));
    r.GET("/auth/reset", Named("reset1"));
    r.PUT("/auth/reset", Named("reset4"));
    r.GET("/auth/reset/:invite_nonce", Named("reset3"));
    r.GET("/signup/admin/2", Named("setup"));
    r.GET("/signup/:step", Named("signup"));
    r.ANY("/logout", Named("logout"));

    Group& clusters = r.NewGroup("/clusters");
    clusters.Use(Mark("A")).Use(Mark("B"));
    Group& cid = clusters.NewGroup("/:cluster_id");
    cid.GET("/overview", Named("overview"));
    cid.DELETE("", Named("destroy"));
    Group& roles = cid.NewGroup("/roles");
    roles.GET("", Named("roles"));
    roles.GET("/:role_id", Named("role"));

    Group& api = r.NewGroup("/api/int/v1");
    api.GET("/clusters", Named("clusters-index"));
    api.Use(Mark("login"));
    api.GET("/explorers", Named("explorers"));
    Group& users = api.NewGroup("/users");
    users.Use(Mark("admin"));
    users.GET("", Named("users"));
    users.POST("", Named("users-create"));
    users.GET("/:user_id", Named("user"), "", {Mark("own")});
    api.GET("/:cluster_id/databases/:db_name", Named("dbmanager"));
  }
  Router r;
};

TEST_F(RouterTest, PrecedenceParametersAndMethods) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, trail;
  } cases[] = {
      {"GET", "/", 200, "home", ""},
      // fixed segment before parameter
      {"GET", "/auth/reset", 200, "reset1", ""},
      {"GET", "/auth/kestrocloud", 200, "provider", ""},
      {"GET", "/auth/kestrocloud/callback", 200, "callback", ""},
      {"GET", "/auth/reset/abc", 200, "reset3", ""},
      {"GET", "/signup/admin/2", 200, "setup", ""},
      {"GET", "/signup/3", 200, "signup", ""},
      {"TRACE", "/logout", 200, "logout", ""},
      // group middleware in order, captured for routes of subgroups
      {"GET", "/clusters/7/overview", 200, "overview", "A>B>"},
      {"DELETE", "/clusters/7", 200, "destroy", "A>B>"},
      {"GET", "/clusters/7/roles", 200, "roles", "A>B>"},
      {"GET", "/clusters/7/roles/3", 200, "role", "A>B>"},
      // a known path without the method: 405
      {"PUT", "/clusters/7/overview", 405, "Method Not Allowed", ""},
      {"POST", "/auth/reset", 405, "Method Not Allowed", ""},
      // the group's catch-all: unknown paths 404 after the group's middleware
      {"GET", "/clusters/7/nothing", 404, "Not Found", "A>B>"},
      {"GET", "/clustersXYZ", 404, "Not Found", "A>B>"},
      {"GET", "/clusters", 404, "Not Found", "A>B>"},
      {"GET", "/nowhere", 404, "Not Found", ""},
      // middleware added after a route does not reach it
      {"GET", "/api/int/v1/clusters", 200, "clusters-index", ""},
      {"GET", "/api/int/v1/explorers", 200, "explorers", "login>"},
      {"GET", "/api/int/v1/users", 200, "users", "login>admin>"},
      {"GET", "/api/int/v1/users/5", 200, "user", "login>admin>own>"},
      // exactly the group path with a method its routes lack: the catch-all
      {"PUT", "/api/int/v1/users", 404, "Not Found", "login>admin>"},
      {"GET", "/api/int/v1/nothing", 404, "Not Found", "login>"},
      {"GET", "/api/int/v1/9/databases/telegraf", 200, "dbmanager", "login>"},
      // an escaped slash stays inside its segment
      {"GET", "/auth/reset/a%2Fb", 200, "reset3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Served s = Serve(r, c.method, c.target);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.trail, c.trail);
  }
}

// A middleware that refuses requests whose header "X-Refuse" names it (after
// logging a line), and lets others on.
MiddlewareFunc Refuse(std::string name) {
  return [name](Handler next) -> Handler {
    return [name, next](Context& c) -> base::Error {
      if (c.Request().header.Get("X-Refuse") != name) return next(c);
      c.Logger().Print("refused by " + name + "\r\nforged");
      return base::Error::Http(401, "refused by " + name);
    };
  };
}

TEST_F(RouterTest, HeadersAreJudgedByTheRoutesMiddlewareAlone) {
  r.Use(Refuse("global"));
  Group& g = r.NewGroup("/guarded");
  g.Use(Refuse("group"));
  int handled = 0;
  g.POST("/write", [&](Context& c) { handled++; return c.String(200, "written"); }, "", {Refuse("route")});
  HttpHandler served = Mount("/assets/", [&](Request&, ResponseWriter&) { handled++; }, r.AsHandler());
  struct Case {
    std::string method, target, refuse;
    bool passes;
  } cases[] = {
      {"POST", "/guarded/write", "", true},
      {"POST", "/guarded/write", "global", false},
      {"POST", "/guarded/write", "group", false},
      {"POST", "/guarded/write", "route", false},
      // the group's catch-all runs the group's middleware, not its 404
      {"POST", "/guarded/other", "group", false},
      {"POST", "/guarded/other", "", true},
      // the router's own answers, and the mounted handler, wait for the
      // whole request
      {"POST", "/nowhere", "global", true},
      {"PATCH", "/auth/reset", "global", true},
      {"POST", "/assets/x", "global", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.refuse);
    auto head = Request::Make(c.method, c.target);
    ASSERT_TRUE(head.has_value());
    if (!c.refuse.empty()) head->header.Set("X-Refuse", c.refuse);
    auto mark = MarkHead(*head);
    ResponseWriter w;
    served(*head, w);
    EXPECT_EQ(mark->passed, c.passes);
    EXPECT_EQ(w.wrote_header(), !c.passes);
    if (c.passes) continue;
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(w.body(), "refused by " + c.refuse);
    // The lines wait in the mark, escaped.
    EXPECT_EQ(*mark->log, "refused by " + c.refuse + "\\r\\nforged\n");
  }
  EXPECT_EQ(handled, 0);
  // The whole request runs the handler.
  EXPECT_EQ(Serve(r, "POST", "/guarded/write").body, "written");
  EXPECT_EQ(handled, 1);
}

TEST_F(RouterTest, ParametersAreDecoded) {
  auto m = r.Find("GET", "/auth/reset/a%2Fb%20c");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->pattern, "/auth/reset/:invite_nonce");
  ASSERT_EQ(m->params.size(), 1u);
  EXPECT_EQ(m->params[0], (std::pair<std::string, std::string>{"invite_nonce", "a/b c"}));

  auto all = r.Find("GET", "/clusters/7/x/y");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->pattern, "/clusters/:cluster_id*");
  EXPECT_EQ(all->params.back().second, "/x/y");

  EXPECT_EQ(r.Find("GET", "/auth/%zz").error().HttpStatus(), 400);
}

// A NUL byte in a path parameter or in the query is refused with 400 before
// any handler runs, on every route; "%2500" is no NUL byte.
TEST_F(RouterTest, NulBytesInThePathOrQueryAreRefused) {
  for (const char* target : {"/auth/reset/%00", "/auth/reset/abc%00def", "/clusters/7%00/overview",
                             "/api/int/v1/users/1%00", "/?x=%00", "/auth/reset?a%00=1", "/logout?x=1&y=%00"}) {
    SCOPED_TRACE(target);
    Served s = Serve(r, "GET", target);
    EXPECT_EQ(s.status, 400);
    EXPECT_NE(s.body.find("NUL byte"), std::string::npos) << s.body;
    EXPECT_EQ(s.trail, "") << "a route's middleware ran";
  }
  EXPECT_EQ(r.Find("GET", "/auth/reset/%00").error(), ErrNULByte());
  EXPECT_EQ(Serve(r, "GET", "/auth/reset/%2500?x=%2500").body, "reset3");
}

// So are bytes that are not UTF-8 (a stray byte, half a letter, a
// surrogate, an overlong form); UTF-8 text, four-byte letters included, and
// "%25FF" are served.
TEST_F(RouterTest, TextThatIsNotUTF8InThePathOrQueryIsRefused) {
  for (const char* target : {"/auth/reset/%FF", "/auth/reset/r%C3", "/clusters/%ED%A0%80/overview",
                             "/api/int/v1/users/%C0%AF", "/?x=%FF", "/auth/reset?a%80=1", "/logout?x=1&y=%F5%80%80%80"}) {
    SCOPED_TRACE(target);
    Served s = Serve(r, "GET", target);
    EXPECT_EQ(s.status, 400);
    EXPECT_NE(s.body.find("not UTF-8"), std::string::npos) << s.body;
    EXPECT_EQ(s.trail, "") << "a route's middleware ran";
  }
  EXPECT_EQ(r.Find("GET", "/auth/reset/%FF").error(), ErrNotUTF8());
  EXPECT_EQ(Serve(r, "GET", "/auth/reset/r%C3%A9%F0%9F%98%80?x=%25FF%EF%BF%BD").body, "reset3");
}

TEST_F(RouterTest, ReRegistrationReplacesAndRoutesAreListed) {
  r.GET("/", Named("home2"), "actions.HomeIndex");
  EXPECT_EQ(Serve(r, "GET", "/").body, "home2");
  int homes = 0;
  for (const auto& ri : r.Routes()) {
    if (ri.method == "GET" && ri.path == "/") {
      ++homes;
      EXPECT_EQ(ri.handler_name, "actions.HomeIndex");
    }
  }
  EXPECT_EQ(homes, 1);
  bool has_catch_all = false;
  for (const auto& ri : r.Routes()) has_catch_all |= ri.path == "/clusters/:cluster_id/roles*";
  EXPECT_TRUE(has_catch_all);
}

// The global chain is built when middleware is added; serving a request
// runs it without wrapping the middleware again.
TEST(GlobalChain, ComposedOnceNotPerRequest) {
  Router r;
  int wrapped = 0;
  r.Use([&wrapped](Handler next) -> Handler {
    ++wrapped;
    return next;
  });
  r.Use(Mark("g"));
  r.GET("/a", Named("a"));
  const int after_setup = wrapped;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Serve(r, "GET", "/a").body, "a");
    EXPECT_EQ(Serve(r, "GET", "/missing").status, 404);
  }
  EXPECT_EQ(wrapped, after_setup);
}

TEST(RouterJSON, ErrorsAnswerJSONForJSONRequests) {
  Router r;
  r.GET("/boom", [](Context&) { return base::Error::New("secret detail"); });
  auto req = Request::Make("GET", "/missing");
  req->header.Set("Content-Type", "application/json");
  ResponseWriter w;
  r.ServeHTTP(*req, w);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"Not Found\"}");
  EXPECT_EQ(w.FinalHeader().Get("Content-Type"), "application/json; charset=utf-8");

  // An error without a status is 500 and its text is not shown.
  auto req2 = Request::Make("GET", "/boom");
  ResponseWriter w2;
  ::testing::internal::CaptureStdout();
  r.ServeHTTP(*req2, w2);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(w2.status(), 500);
  EXPECT_EQ(w2.body().find("secret"), std::string::npos);
}

struct Rec : Binder {
  std::string json;
  Values form;
  base::Error FromJSON(std::string_view j) override {
    json = std::string(j);
    return {};
  }
  base::Error FromForm(const Values& f) override {
    form = f;
    return {};
  }
};

TEST(Bind, ByContentType) {
  struct Case {
    std::string content_type, body;
    int status;  // 0: bound
  } cases[] = {
      {"application/json", "{\"a\":1}", 0},
      {"application/json; charset=utf-8", "[1,2]", 0},
      {"application/json", "{\"a\":", 400},
      {"application/json", "", 400},
      {"application/x-www-form-urlencoded", "a=1&b=x+y", 0},
      {"application/x-www-form-urlencoded", "a=%zz", 400},
      {"multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"_method\"\r\n\r\nPUT\r\n--XyZ--\r\n", 0},
      {"multipart/form-data; boundary=XyZ", "--XyZ\r\nbroken", 400},
      // A NUL byte in a form's name or value, escaped or (in a multipart
      // part) as it is.
      {"application/x-www-form-urlencoded", "a=1%00&b=2", 400},
      {"application/x-www-form-urlencoded", "a%00=1", 400},
      // Bytes that are not UTF-8, likewise.
      {"application/x-www-form-urlencoded", "a=1%FF&b=2", 400},
      {"multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\xC3\r\n--XyZ--\r\n", 400},
      {"application/x-www-form-urlencoded", "a=%C3%A9", 0},
      {"multipart/form-data; boundary=XyZ",
       std::string("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\0y\r\n--XyZ--\r\n", 65), 400},
      {"text/plain", "a", 415},
      {"", "a", 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " / " + c.body);
    Router r;
    Rec rec;
    base::Error got;
    r.POST("/", [&](Context& ctx) {
      got = ctx.Bind(rec);
      return base::Error();
    });
    auto req = Request::Make("POST", "/");
    if (!c.content_type.empty()) req->header.Set("Content-Type", c.content_type);
    req->body = c.body;
    ResponseWriter w;
    r.ServeHTTP(*req, w);
    EXPECT_EQ(got.HttpStatus(), c.status) << got.Text();
  }
}

TEST(Cookie, SetCookieText) {
  Cookie c{"n", "v", "/", "", 60, true, true, "Lax"};
  std::string s = c.String();
  EXPECT_TRUE(s.starts_with("n=v; Path=/; Expires=")) << s;
  EXPECT_NE(s.find("; Max-Age=60; HttpOnly; Secure; SameSite=Lax"), std::string::npos) << s;
}

}  // namespace
}  // namespace web
