#include "actions/ctx/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "actions/ctx/error_handler.h"
#include "actions/ctx/json_error.h"
#include "actions/ctx/render_engine.h"
#include "actions/ctx/request_log.h"
#include "base/log_text.h"
#include "boxes/box.h"
#include "handlebars/template.h"
#include "http/client/change_watch.h"
#include "http/client/exchange.h"
#include "dravenite/meta/control/errors.h"
#include "dravenite/meta/errors.h"
#include "metamaster/call_gate.h"
#include "metamaster/service.h"
#include "models/tx.h"
#include "reverb/assets.h"
#include "reverb/request_logger.h"
#include "web/server.h"
#include "web/testing.h"

namespace actions::ctx {
namespace {

using web::testing::Do;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The console's chain in front of a few test routes, served on loopback with
// the method override and "/assets/" mounted as at start-up.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    r.Use(ctx::Console({RequestLogger, ErrorHandler,
                        [](Handler next) -> Handler {
                          return [next](Context& c) {
                            if (c.Request().header.Has("X-Dev")) c.Set("is_development", true);
                            return next(c);
                          };
                        },
                        ClearContext}));

    r.GET("/fail", Handle([](Context& c) {
      return c.HandleError(base::Error::New("<script>alert(1)</script> failed"));
    }));
    r.GET("/norows", Handle([](Context&) { return base::Error::Wrap(models::kErrNoRows, "finding user"); }));
    r.GET("/peer", Handle([](Context& c) {
      return c.HandleError(base::Error::WithCause(
          "Get \"https://node:8091/ping\": OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number",
          http::client::kErrPeerExchange));
    }));
    // A node's failure status where a list was asked for.
    r.GET("/failed-list", Handle([](Context& c) {
      return c.HandleError(dravenite::meta::FailedReply("the meta node answered 500 to the list of roles"));
    }));
    const auto late = Handle([](Context& c) {
      return c.HandleError(base::Error::Wrap(http::client::kErrTimeout, "Post \"http://node:8091/user\""));
    });
    r.GET("/late", late);
    // A control call that waited out its time for a place among the
    // cluster's calls, as the cluster's client returns it.
    r.GET("/busy", Handle([](Context& c) {
      return c.HandleError(dravenite::meta::control::NewTimeoutError(metamaster::ErrCallQueueTimeout()));
    }));
    r.POST("/late", late);
    r.GET("/clusters/:cluster_id/late", late);
    // A time-out after the request sent a cluster something that may change
    // it (as Send counts one), or only reads.
    const auto late_after_change = Handle([](Context& c) {
      http::client::CountChangeSent();
      return c.HandleError(base::Error::Wrap(http::client::kErrTimeout, "Post \"http://node:8091/user\""));
    });
    r.GET("/late/after-change", late_after_change);
    r.POST("/late/after-change", late_after_change);
    r.GET("/store", Handle([](Context&) {
      return base::Error::WithCause("sqlite: no such column: password_digest", models::kErrStore);
    }));
    r.GET("/unconfirmed", Handle([](Context&) {
      return base::Error::WithCause("postgres: the store did not answer within 30s", models::kErrCommitUnconfirmed);
    }));
    r.GET("/quote/:v", Handle([](Context& c) { return base::Error::New("no such thing: " + c.Param("v")); }));
    r.GET("/refuse/:v", Handle([](Context& c) { return base::Error::Http(409, "no such thing: " + c.Param("v")); }));
    r.GET("/noclusters", Handle([](Context&) { return ErrNoClusters; }));
    r.GET("/clusters/:cluster_id/x", Handle([](Context&) { return metamaster::ErrClusterNotFound; }));
    r.GET("/unsupported", Handle([](Context&) { return web::ErrUnsupportedMediaType(); }));
    r.GET("/invalid", Handle([](Context&) { return JSONError(422, R"({"errors":{"name":["Name can not be blank."]}})"); }));
    r.GET("/jsonfailure", Handle([](Context&) {
      return JSONError(500, web::ErrorJSON("Internal Server Error"),
                       base::Error::WithCause("sqlite: disk I/O error", models::kErrStore));
    }));
    r.GET("/bare401", Handle([](Context&) { return ErrBareUnauthorized; }));
    r.DELETE("/thing", Handle([](Context& c) { return c.String(200, "deleted"); }));
    r.POST("/bind", Handle([](Context& c) {
      struct Into : web::Binder {
        base::Error FromJSON(std::string_view) override { return {}; }
        base::Error FromForm(const web::Values&) override { return {}; }
      } into;
      if (base::Error err = c.Bind(into)) return err;
      return c.String(200, "bound");
    }));
    r.POST("/login", Handle([](Context& c) {
      models::User u;
      u.ID = 5;
      return c.LoginAndRedirect(u);
    }));
    r.GET("/whoami", Handle([](Context& c) {
      const auto* id = c.Session.Get("user_id");
      return c.String(200, id ? std::to_string(std::get<std::int64_t>(*id)) : "nobody");
    }));
    // The link of /link/<user>/<cluster> after the access check kept user
    // 5's link to cluster "7" (this router has no store transaction).
    r.GET("/link/:user_id/:cluster_id", Handle([](Context& c) -> base::Error {
      models::UserClusterLink kept;
      kept.UserID = 5;
      kept.ClusterID = "7";
      kept.ClusterUser = "ann-c";
      c.SetCheckedLink(kept);
      auto link = c.FindLink(std::stoll(c.Param("user_id")), c.Param("cluster_id"));
      if (!link) return link.error();
      return c.String(200, link->ClusterUser);
    }));
    r.GET("/page/:name", Handle([](Context& c) {
      c.Set("s", std::string("<b>\"x\"</b>"));
      if (c.Request().header.Has("X-No-Layout")) c.SetLayout("");
      base::Error err = c.HTML(200, c.Param("name"));
      auto names = c.RenderedTemplates;
      std::string joined;
      for (auto& n : names) joined += n + ",";
      rendered = joined;
      return err;
    }));

    server = std::make_unique<web::Server>(
        web::Mount("/assets/", reverb::AssetsHandler(), reverb::MethodOverride(r.AsHandler())));
    ASSERT_FALSE(server->Listen("127.0.0.1:0"));
    thread = std::thread([this] { (void)server->Serve(); });
  }
  void TearDown() override {
    server->Shutdown();
    thread.join();
    SetTemplateSource(nullptr);
  }

  // One request; the request log lines go to `log`.
  web::testing::Reply Get(const std::string& method, const std::string& target, Headers h = {},
                          const std::string& body = "") {
    ::testing::internal::CaptureStdout();
    auto reply = Do(server->port(), method, target, h, body);
    log = ::testing::internal::GetCapturedStdout();
    return reply;
  }

  web::Router r;
  std::unique_ptr<web::Server> server;
  std::thread thread;
  std::string log;
  static inline std::string rendered;
};

const Headers kJSON = {{"Content-Type", "application/json"}};

TEST_F(Console, JSONAndHTMLErrors) {
  struct Case {
    std::string name, method, target;
    Headers headers;
    int status;
    std::string body;  // exact JSON body, or a text the HTML page holds
    std::vector<std::string> more = {};  // further texts the page holds
    std::string absent = {};             // a text the page does not hold
  } cases[] = {
      {"no route, JSON", "GET", "/nowhere", kJSON, 404, "{\"error\":\"Not Found\"}"},
      {"no route, HTML", "GET", "/nowhere", {}, 404, "404 &mdash; Page not found"},
      {"JSON with charset is HTML", "GET", "/nowhere", {{"Content-Type", "application/json; charset=utf-8"}}, 404,
       "Page not found"},
      {"wrong method", "PUT", "/fail", {}, 405, "405 &mdash; Method not allowed"},
      {"wrong method, JSON", "PUT", "/fail", kJSON, 405, "{\"error\":\"Method Not Allowed\"}"},
      {"plain error", "GET", "/fail", {}, 500, "500 &mdash; Something went wrong"},
      {"plain error, JSON", "GET", "/fail", kJSON, 500,
       "{\"error\":\"\\u003cscript\\u003ealert(1)\\u003c/script\\u003e failed\"}"},
      {"no rows", "GET", "/norows", {}, 404, "Page not found"},
      {"no rows, JSON", "GET", "/norows", kJSON, 404, "{\"error\":\"Not Found\"}"},
      // What a library or peer said goes to the log, not to the client.
      {"peer failure, JSON", "GET", "/peer", kJSON, 500, "{\"error\":\"" + std::string(kClusterExchangeFailed) + "\"}"},
      // A node that failed to list what it holds gave no usable answer.
      {"failed list, JSON", "GET", "/failed-list", kJSON, 500,
       "{\"error\":\"" + std::string(kClusterExchangeFailed) + "\"}"},
      {"failed list", "GET", "/failed-list", {}, 500, "500 &mdash; Something went wrong",
       {"The cluster could not be reached or gave no usable answer; the console&#x27;s log has the details."},
       "answered 500"},
      // A cluster that ran out of time on a change may still carry it out;
      // a read is only said to have had no answer (ClusterTimeOuts).
      {"late cluster, JSON", "GET", "/late", kJSON, 504, "{\"error\":\"" + std::string(kClusterReadTimedOut) + "\"}"},
      {"late cluster, sent, JSON", "POST", "/late/after-change", kJSON, 504,
       "{\"error\":\"" + std::string(kClusterTimedOut) + "\"}"},
      // A page says what failed, in the console's layout, with the ways back:
      // the same address for a read, the cluster's overview on its paths.
      {"late cluster", "GET", "/late?x=1", {}, 504, "504 &mdash; No answer in time",
       {std::string(kClusterReadTimedOut), "<a href=\"/late\">Try again</a>",
        "<a href=\"/\">Back to the start page</a>"},
       "overview</a>"},
      // One that never got a place was not sent: no node is said to be late.
      {"busy cluster, JSON", "GET", "/busy", kJSON, 504, "{\"error\":\"" + std::string(kClusterBusyTimedOut) + "\"}"},
      {"busy cluster", "GET", "/busy", {}, 504, "504 &mdash; No answer in time", {"so this request was not sent"},
       "may still carry out"},
      {"late cluster, sent", "POST", "/late/after-change", {}, 504, std::string(kClusterTimedOut), {}, "Try again"},
      // Nobody is signed in here: the page names no cluster for a menu.
      {"late cluster page", "GET", "/clusters/42/late", {}, 504, std::string(kClusterReadTimedOut),
       {"<a href=\"/clusters/42/overview\">Back to the cluster's overview</a>"}, "data-cluster"},
      {"peer failure", "GET", "/peer", {}, 500, "500 &mdash; Something went wrong",
       {"The cluster could not be reached or gave no usable answer; the console&#x27;s log has the details."}},
      {"store failure, JSON", "GET", "/store", kJSON, 500, "{\"error\":\"Internal Server Error\"}"},
      // A commit the store took without confirming it may have been kept.
      {"unconfirmed commit, JSON", "GET", "/unconfirmed", kJSON, 504,
       "{\"error\":\"" + std::string(kStoreCommitUnconfirmed) + "\"}"},
      {"unconfirmed commit", "GET", "/unconfirmed", {}, 504, "504 &mdash; No answer in time",
       {std::string(kStoreCommitUnconfirmed)}},
      {"store failure", "GET", "/store", {}, 500, "The server could not answer this request."},
      {"cluster not found", "GET", "/clusters/4242/x", {}, 404, "The cluster <strong>4242</strong>"},
      {"cluster not found, JSON", "GET", "/clusters/4242/x", kJSON, 500, "{\"error\":\"Cluster Not Found\"}"},
      {"no clusters, JSON", "GET", "/noclusters", kJSON, 500, "{\"error\":\"No Clusters\"}"},
      {"no clusters", "GET", "/noclusters", {}, 412, "No cluster registered"},
      {"status without a page", "GET", "/unsupported", {}, 415, "415 &mdash; Unsupported Media Type"},
      // A body of the handler's own is JSON whatever the request's form.
      {"own JSON body", "GET", "/invalid", {}, 422, R"({"errors":{"name":["Name can not be blank."]}})"},
      {"own JSON body, JSON", "GET", "/invalid", kJSON, 422, R"({"errors":{"name":["Name can not be blank."]}})"},
      {"own JSON body of a failure", "GET", "/jsonfailure", {}, 500, R"({"error":"Internal Server Error"})"},
      {"bare refusal", "GET", "/bare401", {}, 401, ""},
      {"bare refusal, JSON", "GET", "/bare401", kJSON, 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Get(c.method, c.target, c.headers);
    EXPECT_EQ(reply.status, c.status);
    if (c.body.starts_with("{") || c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
      if (!c.body.empty()) {
        EXPECT_EQ(reply.header.Get("Content-Type"), "application/json; charset=utf-8");
      }
    } else {
      EXPECT_NE(reply.body.find(c.body), std::string::npos) << reply.body;
      EXPECT_EQ(reply.header.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_TRUE(reply.body.starts_with("<!DOCTYPE html>")) << reply.body;
      for (const auto& m : c.more) EXPECT_NE(reply.body.find(m), std::string::npos) << m << "\n" << reply.body;
      if (!c.absent.empty()) EXPECT_EQ(reply.body.find(c.absent), std::string::npos) << reply.body;
    }
    EXPECT_THAT(reply.body, ::testing::Not(::testing::HasSubstr("OpenSSL")));
    EXPECT_THAT(reply.body, ::testing::Not(::testing::HasSubstr("no such column")));
    if (c.target == "/peer") {
      EXPECT_THAT(log, ::testing::HasSubstr("OpenSSL/3.0.19: error:0A00010B"));
    }
    // A failure answered with a body of its own is logged with its cause.
    if (c.target == "/jsonfailure") {
      EXPECT_THAT(log, ::testing::HasSubstr("sqlite: disk I/O error"));
    }
    if (c.target == "/invalid") {
      EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Name can not be blank")));
    }
    // The request log shows the answer's status: the error stops there.
    EXPECT_NE(log.find("Completed \x1b[" + std::string(c.status >= 500 ? "31m" : "33m") + std::to_string(c.status) + "\x1b[0m"),
              std::string::npos)
        << log;
  }
  auto page = Get("GET", "/nowhere");
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(page.body.starts_with("<!DOCTYPE html>"));
  // In production mode the status pages show no error details or routes.
  EXPECT_EQ(page.body.find("Routes"), std::string::npos);
}

// A call that ran out of time is said as one the cluster may still carry
// out only when the request sent it something that may change it; else, a
// read, or a change that timed out before it was sent (its permission
// check, say), as one that had no answer.
TEST_F(Console, ClusterTimeOuts) {
  const std::string change = "{\"error\":\"" + std::string(kClusterTimedOut) + "\"}";
  const std::string read = "{\"error\":\"" + std::string(kClusterReadTimedOut) + "\"}";
  struct Case {
    std::string name, method, target;
    std::string json;  // the JSON answer; the page says the same words
  } cases[] = {
      {"a read, nothing of a change sent", "GET", "/late", read},
      {"a change, timed out before it was sent", "POST", "/late", read},
      {"a change sent", "POST", "/late/after-change", change},
      {"a read that sent a change", "GET", "/late/after-change", change},
      {"no place among the cluster's calls", "GET", "/busy", "{\"error\":\"" + std::string(kClusterBusyTimedOut) + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto as_json = Get(c.method, c.target, kJSON);
    EXPECT_EQ(as_json.status, 504);
    EXPECT_EQ(as_json.body, c.json);
    auto page = Get(c.method, c.target);
    EXPECT_EQ(page.status, 504);
    const std::string words = nlohmann::json::parse(c.json)["error"];
    EXPECT_NE(page.body.find(handlebars::EscapeHtml(words)), std::string::npos) << page.body;
    if (c.json != change) EXPECT_EQ(page.body.find("may still carry out"), std::string::npos) << page.body;
  }
}

// A failure's text that quotes what the request sent is cut as a log line
// cuts it, in a JSON answer and on a page (the development page's too),
// however the quoted bytes are escaped there.
TEST_F(Console, ErrorTextsCutWhatTheyQuote) {
  std::string brackets;
  for (int i = 0; i < 300000; i++) brackets += "%3C";
  const std::size_t line = base::GetLogBounds().line_bytes;
  struct Case {
    std::string name, target;
    Headers headers;
    int status;
  } cases[] = {
      {"a failure, JSON", "/quote/" + brackets, kJSON, 500},
      {"a refusal, JSON", "/refuse/" + brackets, kJSON, 409},
      {"a refusal, page", "/refuse/" + brackets, {}, 409},
      {"a failure, development page", "/quote/" + brackets, {{"X-Dev", "1"}}, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Get("GET", c.target, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(reply.body.find("no such thing: "), std::string::npos) << reply.body.substr(0, 1000);
    EXPECT_NE(reply.body.find(" bytes left out]"), std::string::npos) << reply.body.substr(0, 1000);
    if (c.headers == kJSON) {
      EXPECT_LE(reply.body.size(), line + 12) << reply.body.substr(0, 1000);
      EXPECT_TRUE(nlohmann::json::accept(reply.body));
    } else {
      // The page's own words, and the text at most a line escaped (its
      // request object is cut by value too).
      EXPECT_LE(reply.body.size(), 4 * line + 16384) << reply.body.substr(0, 1000);
    }
  }
}

// Whatever a request's path holds and however the failure's text quotes it,
// its lines are a few and short: each value is cut with the count of the
// bytes left out, and the escapes cannot multiply it.
TEST_F(Console, LongPathsMakeShortLogLines) {
  std::string separators, controls;
  for (int i = 0; i < 300000; i++) {
    separators += "\u2028";
    controls += "%01";
  }
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string shown;
  } cases[] = {
      {"0xFF path", "/" + std::string(900000, '\xff'), 400, "Started GET \"/\\xff\\xff\\xff"},
      {"U+2028 path", "/" + separators, 404, "Started GET \"/\\u2028\\u2028"},
      {"quoted by the failure", "/quote/" + controls, 500, "Started GET \"/quote/\\x01"},
  };
  for (const auto& c : cases) {
    auto reply = Get("GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_LE(log.size(), 16u << 10) << c.name;
    EXPECT_TRUE(log.starts_with(c.shown)) << c.name << ": " << log.substr(0, 100);
    EXPECT_NE(log.find(" bytes left out]\" for 127.0.0.1 "), std::string::npos) << c.name;
    EXPECT_NE(log.find("\nCompleted "), std::string::npos) << c.name;
    EXPECT_EQ(log.find("\xe2\x80\xa8"), std::string::npos) << c.name;
    // Started, the pages rendered, the failure, Completed: each short.
    EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 8) << c.name;
    for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
      EXPECT_LE(end - at, base::GetLogBounds().line_bytes) << c.name;
  }
  {
    // The failure's text is cut in the room its line leaves, so the logger
    // does not cut the line again (inside an escape, counting escapes): the
    // count is of the bytes the text did not show.
    Get("GET", cases[2].target);
    const std::string head = "answered 500: no such thing: ";
    const std::size_t at = log.find(head);
    ASSERT_NE(at, std::string::npos) << log.substr(0, 200);
    const std::string text = log.substr(at + head.size(), log.find('\n', at) - at - head.size());
    const std::size_t cut = text.find("...[");
    ASSERT_NE(cut, std::string::npos) << text;
    EXPECT_EQ(cut % 4, 0u) << text.substr(cut - 10);
    EXPECT_EQ(text.substr(cut), fmt::format("...[{} bytes left out]", 300000 - cut / 4));
  }
  // The development error page shows the request's values cut the same way,
  // header names too, and no UTF-8 character is split.
  auto reply = Get("GET", cases[0].target, {{"X-Dev", "1"}, {"X-Long", std::string(60000, 'h')}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_LT(reply.body.size(), 64u << 10);
  EXPECT_NE(reply.body.find("hhhh...[57992 bytes left out]"), std::string::npos);
  std::string accents;
  for (int i = 0; i < 20000; i++) accents += "\xc3\xa9";
  reply = Get("GET", "/no/such/page",
              {{"X-Dev", "1"}, {"X-Accents", "a" + accents}, {"X-" + std::string(20000, 'n'), "v"}});
  EXPECT_EQ(reply.status, 404);
  EXPECT_LT(reply.body.size(), 16u << 10);
  EXPECT_NE(reply.body.find("nnnn...[17994 bytes left out]"), std::string::npos);
  EXPECT_NE(reply.body.find("\xc3\xa9...[37994 bytes left out]"), std::string::npos);
  EXPECT_EQ(reply.body.find("\xef\xbf\xbd"), std::string::npos);
}

TEST_F(Console, DevelopmentErrorPagesHideSecrets) {
  auto reply = Get("GET", "/fail?password=hunter2&x=1",
                   {{"X-Dev", "1"},
                    {"Cookie", "_reverb_session=topsecretcookie"},
                    {"Authorization", "Bearer topsecrettoken"},
                    {"X-Visible", "shown"}});
  EXPECT_EQ(reply.status, 500);
  // The error text is escaped, never inserted as markup.
  EXPECT_EQ(reply.body.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(reply.body.find("&lt;script&gt;alert(1)&lt;/script&gt; failed"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("X-Visible"), std::string::npos) << reply.body;
  for (const char* secret : {"topsecretcookie", "topsecrettoken", "hunter2"}) {
    EXPECT_EQ(reply.body.find(secret), std::string::npos) << secret;
  }
  // The route list shows on the development 404 page.
  auto nf = Get("GET", "/nowhere", {{"X-Dev", "1"}});
  EXPECT_NE(nf.body.find("/clusters/:cluster_id/x"), std::string::npos);
}

TEST_F(Console, SessionRoundTripAndForgedCookies) {
  auto login = Get("POST", "/login");
  EXPECT_EQ(login.status, 302);
  EXPECT_EQ(login.header.Get("Location"), "/");
  std::string set(login.header.Get("Set-Cookie"));
  ASSERT_TRUE(set.starts_with("_reverb_session=")) << set;
  EXPECT_NE(set.find("HttpOnly"), std::string::npos);
  std::string value = set.substr(16, set.find(';') - 16);

  EXPECT_EQ(Get("GET", "/whoami", {{"Cookie", "_reverb_session=" + value}}).body, "5");
  EXPECT_EQ(Get("GET", "/whoami").body, "nobody");

  std::string tampered = value;
  tampered[value.find('.') + 2] ^= 1;
  EXPECT_EQ(Get("GET", "/whoami", {{"Cookie", "_reverb_session=" + tampered}}).body, "nobody");

  reverb::sess::CookieStore foreign("another key", reverb::sess::Options{});
  auto forged = foreign.Encode(reverb::sess::SessionName, {{"user_id", std::int64_t{5}}}, std::time(nullptr));
  EXPECT_EQ(Get("GET", "/whoami", {{"Cookie", "_reverb_session=" + *forged}}).body, "nobody");
}

TEST_F(Console, BadBodiesAre4xxAndTheServerGoesOn) {
  struct Case {
    std::string content_type, body;
    int status;
  } cases[] = {
      {"application/json", "{\"email\": ", 400},
      {"application/json", "{\"email\": \"a@b.c\"}", 200},
      {"text/xml", "<a/>", 415},
      {"application/x-www-form-urlencoded", "a=%zz", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = Get("POST", "/bind", {{"Content-Type", c.content_type}}, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.content_type == "application/json" && c.status == 400) {
      EXPECT_TRUE(reply.body.starts_with("{\"error\":\"invalid JSON body")) << reply.body;
    }
  }
  EXPECT_EQ(Get("GET", "/whoami").status, 200);
}

TEST_F(Console, MethodOverrideReachesTheRoute) {
  auto reply = Get("POST", "/thing", {{"Content-Type", "application/x-www-form-urlencoded"}}, "_method=DELETE");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "deleted");
  EXPECT_NE(log.find("Started DELETE \"/thing\""), std::string::npos) << log;
}

TEST_F(Console, RenderOrderAndPartialErrors) {
  std::map<std::string, std::string> t = {
      {"layouts/application.html", "<!DOCTYPE html><main>{{yield}}</main>"},
      {"page.html", "<div>P[{{partial \"_a\"}}|{{partial \"_bad\"}}|{{debug s}}]</div>"},
      {"_a.html", "A"},
      {"_bad.html", "{{#if}}oops"},
      {"self.html", "{{partial \"self\"}}"},
  };
  SetTemplateSource([t](std::string_view name) -> base::Result<std::string> {
    auto it = t.find(std::string(name));
    if (it == t.end()) return base::Fail("no template " + std::string(name));
    return it->second;
  });

  auto reply = Get("GET", "/page/page");
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body.starts_with("<!DOCTYPE html><main><div>P[A|Error rendering _bad.html: ")) << reply.body;
  EXPECT_NE(reply.body.find("|&quot;&lt;b&gt;\\&quot;x\\&quot;&lt;/b&gt;&quot;]</div></main>"), std::string::npos)
      << reply.body;
  EXPECT_EQ(reply.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rendered, "_a.html,_bad.html,page.html,layouts/application.html,");
  size_t a = log.find("  Rendered _a.html ");
  size_t page = log.find("  Rendered page.html ");
  size_t layout = log.find("  Rendered layouts/application.html ");
  ASSERT_NE(layout, std::string::npos) << log;
  EXPECT_LT(a, page);
  EXPECT_LT(page, layout);
  EXPECT_NE(log.find("ERROR"), std::string::npos);  // the partial's error is logged
  // The page's bytes are counted in the Completed line.
  EXPECT_NE(log.find(fmt::format("(Size: {}B | Views: ", reply.body.size())), std::string::npos) << log;

  // Without a layout the page itself is the outer template.
  reply = Get("GET", "/page/page", {{"X-No-Layout", "1"}});
  EXPECT_TRUE(reply.body.starts_with("<div>P[A|")) << reply.body;

  // A missing outer template is an error answered by the error handler
  // under the status already sent, and a partial including itself stops.
  reply = Get("GET", "/page/none", {{"X-No-Layout", "1"}});
  EXPECT_EQ(reply.status, 200);
  reply = Get("GET", "/page/self", {{"X-No-Layout", "1"}});
  EXPECT_NE(reply.body.find("partials nested deeper than"), std::string::npos);
}

TEST_F(Console, KeptLinkOnlyForItsUserAndCluster) {
  const struct {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/link/5/7", 200, "ann-c"},
      // Another user's or another cluster's link is read from the store.
      {"/link/6/7", 500, R"({"error":"the request has no store transaction"})"},
      {"/link/5/70", 500, R"({"error":"the request has no store transaction"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = Get("GET", c.target, kJSON);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(Console, AssetsAreTheBoxBytes) {
  for (const char* name : {"javascripts/jquery.js", "images/favicon.ico", "generated/style.css"}) {
    SCOPED_TRACE(name);
    auto f = boxes::Assets().Open(name);
    ASSERT_TRUE(f.has_value());
    auto reply = Get("GET", std::string("/assets/") + name);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::string(f->data));
    EXPECT_EQ(log, "");  // served before the router: not logged
  }
  EXPECT_EQ(Get("GET", "/assets/../templates/html/404.html").status, 400);
  EXPECT_EQ(Get("GET", "/assets/%2e%2e/config/database.yml").status, 400);
}

TEST(Context, LayoutExtensionAndErrors) {
  web::Router r;
  r.Use(ctx::Console({}));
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
    EXPECT_NE(line.find("context_test.cpp:"), std::string::npos) << line;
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
