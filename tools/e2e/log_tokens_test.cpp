// The built console's request log never holds a live invitation or reset
// token, whichever way a request carries it and whatever its answer, on
// each store (SQLite, PostgreSQL, MariaDB).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "e2e/store_console.h"
#include "web/testing.h"

namespace e2e {
namespace {

class LogTokens : public OnEveryStore {};

TEST_P(LogTokens, LinksThatSignSomeoneInStayOutOfTheLog) {
  ASSERT_NO_FATAL_FAILURE(StartConsole());
  if (IsSkipped()) return;
  Console& console = *console_;
  Browser& admin = *b_;
  std::string nonce;
  ASSERT_NO_FATAL_FAILURE(AdminInvitesBob(admin, nonce));

  // The links as sent, in other spellings, with methods their routes lack,
  // and in JSON: pages, refusals and missing routes alike. The reset link
  // takes the same token.
  const std::string form = "application/x-www-form-urlencoded";
  struct Ask {
    std::string method, target, content_type;
  } asks[] = {
      {"GET", "/users/activate/" + nonce, ""},
      {"GET", "/auth/reset/" + nonce, ""},
      {"GET", "/users/activate/" + nonce + "/", ""},
      {"GET", "//users/activate/" + nonce, ""},
      {"GET", "/auth//reset/" + nonce + "?x=1", ""},
      {"POST", "/users/activate/" + nonce, form},
      {"DELETE", "/auth/reset/" + nonce, "application/json"},
      {"PUT", "/users/activate/" + nonce, "application/json"},
      // Spellings a browser, a proxy or a case-blind server would take for
      // the links: dot segments, capitals, doubled and trailing slashes,
      // escapes.
      {"GET", "/users/./activate/" + nonce, ""},
      {"GET", "/USERS/activate/" + nonce, ""},
      {"GET", "/users//activate/" + nonce + "/", ""},
      {"GET", "/Auth/Reset/" + nonce, ""},
      {"GET", "/auth/./reset/./" + nonce, ""},
      {"GET", "/users/x/../activate/" + nonce, ""},
      {"GET", "/users/%61ctivate/" + nonce, ""},
      {"POST", "/AUTH/RESET/" + nonce, form},
  };
  for (const Ask& a : asks) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (!a.content_type.empty()) fields.emplace_back("Content-Type", a.content_type);
    const auto r = web::testing::Do(console.port(), a.method, a.target, fields);
    EXPECT_NE(r.status, 0) << a.method << " " << a.target;
  }
  // The page the link opens shows it (the user needs it), the log does not.
  EXPECT_EQ(admin.Get("/users/activate/" + nonce).status, 200);

  std::string log;
  EXPECT_TRUE(Eventually([&] {
    log = console.Log();
    std::size_t completed = 0;
    for (std::size_t at = log.find("Completed "); at != std::string::npos; at = log.find("Completed ", at + 1))
      completed++;
    return log.find("\"/users/activate/[token]\"") != std::string::npos &&
           log.find("(PUT /users/activate/[token]) answered") != std::string::npos && completed >= 20;
  })) << log;
  EXPECT_EQ(log.find(nonce), std::string::npos) << log;
  EXPECT_EQ(log.find(nonce.substr(0, 12)), std::string::npos) << log;
  EXPECT_TRUE(console.Running());
}

INSTANTIATE_TEST_SUITE_P(Stores, LogTokens, ::testing::ValuesIn(kEveryStore),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
