#include "models/store_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace models {
namespace {

TEST(StoreURL, ParsesEachDialect) {
  struct Case {
    std::string url;
    std::string dialect, database, host, port, user, password;
  };
  std::vector<Case> cases = {
      {"sqlite3:///var/lib/kestro-quillomere/quillomere.db", "sqlite3", "/var/lib/kestro-quillomere/quillomere.db", "",
       "", "", ""},
      {"sqlite3://./dev.sqlite", "sqlite3", "./dev.sqlite", "", "", "", ""},
      {"postgres://u:p@db.example:6432/console?sslmode=disable", "postgres", "console", "db.example", "6432", "u", "p"},
      {"postgres://u@localhost/console", "postgres", "console", "localhost", "5432", "u", ""},
      {"postgres://u:p%40ss%20w@[::1]:7/d%2Fb", "postgres", "d/b", "::1", "7", "u", "p@ss w"},
      {"mysql://root:pw@127.0.0.1/quillomere", "mysql", "quillomere", "127.0.0.1", "3306", "root", "pw"},
  };
  for (const auto& c : cases) {
    auto d = ParseStoreURL(c.url);
    ASSERT_TRUE(d.has_value()) << c.url << ": " << d.error().Text();
    EXPECT_EQ(d->dialect, c.dialect) << c.url;
    EXPECT_EQ(d->database, c.database) << c.url;
    EXPECT_EQ(d->host, c.host) << c.url;
    EXPECT_EQ(d->port, c.port) << c.url;
    EXPECT_EQ(d->user, c.user) << c.url;
    EXPECT_EQ(d->password, c.password) << c.url;
  }
  EXPECT_EQ(ParseStoreURL("postgres://h/d?sslmode=require")->options.at("sslmode"), "require");
  for (const char* bad : {"", "oracle://h/d", "postgres:h/d", "postgres://h:port/d", "sqlite3://", "mysql://h/%zz",
                          "nourl"})
    EXPECT_FALSE(ParseStoreURL(bad).has_value()) << bad;
}

TEST(StoreURL, ErrorsNeverShowThePassword) {
  for (const char* url : {"postgres://u:s3cret@host:port/db", "mysql://u:s3cret@[::1/db",
                          "postgres://u:s3cret%zz@host/db", "mysql://u:s3cret@host:12x3/db"}) {
    auto d = ParseStoreURL(url);
    ASSERT_FALSE(d) << url;
    EXPECT_EQ(d.error().Text().find("s3cret"), std::string::npos) << d.error().Text();
    EXPECT_NE(d.error().Text().find("xxxxx"), std::string::npos) << d.error().Text();
  }
}

}  // namespace
}  // namespace models
