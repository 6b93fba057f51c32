// Error texts that quote what a request sent, through the built console: a
// value of 900,000 bytes in a query parameter, a path, a JSON or form body
// is refused with a text that shows its start and says how many bytes were
// left out, as the log shows it, so that every answer stays a few KiB: as
// JSON ({"error": text}, a JSON body of a route's own, a form's validation
// errors) and as a page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"

namespace e2e {
namespace {

using nlohmann::json;

constexpr std::size_t kLong = 900000;
// What one answer may take at most, whatever it quotes.
constexpr std::size_t kMostAnswer = 16 << 10;

// `n` copies of `s`.
std::string Repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(QuotedValues, ARefusalQuotesALongValueCutAsTheLogCutsIt) {
  SignedIn s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  const std::string id = Id(*s.cluster);
  const std::string letters(kLong, 'a');
  // Escaped in JSON and in a page, each as six bytes or more.
  const std::string brackets = Repeat("%3C", kLong / 3);
  const std::string node = "http://" + s.cluster->meta(0).addr() + "/query?q=";

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    std::string type;  // the request's Content-Type; "application/json" asks for a JSON answer
    long status;
    bool quotes = true;  // whether the refusal quotes the long value (cut), or only says what is wrong
  } cases[] = {
      {"data proxy, not a URL, JSON", "GET", "/clusters/" + id + "/proxy?proxy_url=" + letters, "", "application/json",
       400},
      {"data proxy, not a URL, page", "GET", "/clusters/" + id + "/proxy?proxy_url=" + letters, "", "", 400},
      {"data proxy, brackets in the host, JSON", "GET", "/clusters/" + id + "/proxy?proxy_url=http://" + brackets, "",
       "application/json", 400, false},
      {"data proxy, a query that does not read, JSON", "GET",
       "/clusters/" + id + "/proxy?proxy_url=" + Escape(node + "%zz" + letters), "", "application/json", 400,
       false},
      {"cluster user look-up, JSON", "GET", "/api/int/v1/clusters/" + id + "/cluster_users?name=" + letters, "",
       "application/json", 404},
      {"cluster user look-up, brackets, JSON", "GET",
       "/api/int/v1/clusters/" + id + "/cluster_users?name=" + brackets, "", "application/json", 404},
      {"users deleted at once, JSON", "DELETE", "/api/int/v1/users?ids=" + letters, "", "application/json", 400},
      {"users deleted at once, page", "DELETE", "/api/int/v1/users?ids=" + brackets, "", "", 400},
      {"links of a user, path, JSON", "POST", "/api/int/v1/users/" + letters + "/cluster_links/batch", "[]",
       "application/json", 400},
      {"JSON body that does not read", "POST", "/api/int/v1/explorers", "{\"name\": \"" + Repeat("<", kLong),
       "application/json", 400, false},
      // Two values within the JSON body limit (1 MiB).
      {"node registration, validation errors", "POST", "/api/v1/products",
       json{{"host", Repeat("<", kLong / 3)}, {"cluster_id", Repeat("<", kLong / 3)}}.dump(), "application/json", 422},
  };
  // The signed-in browser's cookie, sent by one without a jar: the jar
  // garbles the Cookie field of lines this long.
  const std::string cookie = s.b->CookieHeader();
  ASSERT_NE(cookie.find("_reverb_session="), std::string::npos) << cookie;
  Browser b(s.console->url(), 30, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = b.Do(c.method, c.path, c.body, c.type, {cookie});
    std::cout << "[ figure   ] " << c.name << ": " << r.status << ", " << r.body.size() << " bytes\n";
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 2000);
    EXPECT_LE(r.body.size(), kMostAnswer) << r.body.substr(0, 2000);
    if (c.type == "application/json") {
      EXPECT_TRUE(json::accept(r.body)) << r.body.substr(0, 2000);
      if (c.quotes) EXPECT_NE(r.body.find(" bytes left out]"), std::string::npos) << r.body.substr(0, 2000);
    }
  }
  EXPECT_TRUE(s.console->Running());
}

}  // namespace
}  // namespace e2e
