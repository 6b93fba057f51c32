/*
 * Runs ToSnakeCase over a table of names and compares each result, printing the input name on a
 * mismatch.
 */
#include "toml/snake_case.h"

#include <gtest/gtest.h>

namespace toml {
namespace {

// "Identity" stays one word because ID counts as an initialism only where no lower-case letter
// continues it.
TEST(SnakeCaseTest, Words) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Name", "name"},           {"FromEmail", "from_email"},     {"SharedSecret", "shared_secret"},
      {"URL", "url"},             {"URLs", "urls"},                {"UserID", "user_id"},
      {"SMTPConfig", "smtp_config"}, {"HTTPServer", "http_server"}, {"TLS", "tls"},
      {"KestroConfig", "kestro_config"}, {"Port8080", "port8080"}, {"ID", "id"},
      {"Identity", "identity"},   {"already_snake", "already_snake"}, {"ABCDef", "abc_def"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToSnakeCase(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace toml
