#include "config/load/load.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/env.h"
#include "models/connection.h"
#include "models/connections.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The run mode is read once, on first use; this test binary sets it first.
const bool kSQLiteTestMode = (setenv("KQ_ENV", "sqlite-test", 1), true);

const char* const kOverrides[] = {"URL",       "PORT",          "HOSTNAME",      "SHARED_SECRET",   "SMTP_HOST",
                                  "SMTP_PORT", "SMTP_USERNAME", "SMTP_PASSWORD", "SMTP_FROM_EMAIL", "DATABASE_URL"};

// Clears the override variables for one test and restores them afterwards.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* name : kOverrides) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (const char* name : kOverrides) unsetenv(name);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

fs::path TempDir() {
  char tmpl[] = "/tmp/kq-load-test.XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

const std::string kDefaults = std::string(KQ_SOURCE_ROOT) + "/config/defaults.package.toml";

TEST(LoadTest, DefaultTextWithoutOverrides) {
  EnvGuard env;
  ASSERT_FALSE(load(kDefaults));
  EXPECT_EQ(Config.Port, "3000");
  EXPECT_EQ(Config.SMTP.Port, "25");
  EXPECT_EQ(Config.Database.URL, "sqlite3:///var/lib/kestro-quillomere/quillomere.db");
  EXPECT_TRUE(Config.MetaConfig.empty());
  EXPECT_EQ(Config.KestroConfig.SharedSecret, "brisk otter hums beside calm marsh ruins");
  EXPECT_TRUE(Config.Clusters.RegistrationNetworks.empty());
  EXPECT_TRUE(Config.TrustedProxies.empty());
  EXPECT_EQ(Config.ClientAddressHeader, "X-Forwarded-For");
}

TEST(LoadTest, EachOverrideReplacesItsFieldWhenNonEmpty) {
  EnvGuard env;
  const std::vector<std::pair<const char*, std::function<std::string&(Configuration&)>>> fields = {
      {"URL", [](Configuration& c) -> std::string& { return c.URL; }},
      {"PORT", [](Configuration& c) -> std::string& { return c.Port; }},
      {"HOSTNAME", [](Configuration& c) -> std::string& { return c.Hostname; }},
      {"SHARED_SECRET", [](Configuration& c) -> std::string& { return c.KestroConfig.SharedSecret; }},
      {"SMTP_HOST", [](Configuration& c) -> std::string& { return c.SMTP.Host; }},
      {"SMTP_PORT", [](Configuration& c) -> std::string& { return c.SMTP.Port; }},
      {"SMTP_USERNAME", [](Configuration& c) -> std::string& { return c.SMTP.Username; }},
      {"SMTP_PASSWORD", [](Configuration& c) -> std::string& { return c.SMTP.Password; }},
      {"SMTP_FROM_EMAIL", [](Configuration& c) -> std::string& { return c.SMTP.FromEmail; }},
      {"DATABASE_URL", [](Configuration& c) -> std::string& { return c.Database.URL; }},
  };
  for (const auto& [name, field] : fields) {
    SCOPED_TRACE(name);
    Configuration c;
    field(c) = "from file";
    setenv(name, "", 1);
    ApplyEnvOverrides(c);
    EXPECT_EQ(field(c), "from file");
    setenv(name, "from env", 1);
    ApplyEnvOverrides(c);
    EXPECT_EQ(field(c), "from env");
    // No other field moved.
    int changed = 0;
    for (const auto& [other, f] : fields) changed += f(c) == "from env";
    EXPECT_EQ(changed, 1);
    unsetenv(name);
  }
}

TEST(LoadTest, MetaClustersInFileOrderWithoutOverride) {
  EnvGuard env;
  fs::path dir = TempDir();
  std::ofstream(dir / "c.toml") << "port = \"3000\"\n"
                                   "[[meta]]\nurls = [\"a:8091\", \"b:8091\"]\nuse-tls = true\n"
                                   "[[meta]]\nurls = [\"c:8091\"]\n";
  setenv("URL", "http://console.example", 1);
  ASSERT_FALSE(load((dir / "c.toml").string()));
  ASSERT_EQ(Config.MetaConfig.size(), 2u);
  EXPECT_EQ(Config.MetaConfig[0].URLs, (std::vector<std::string>{"a:8091", "b:8091"}));
  EXPECT_TRUE(Config.MetaConfig[0].TLS);
  EXPECT_EQ(Config.MetaConfig[1].URLs, (std::vector<std::string>{"c:8091"}));
  EXPECT_FALSE(Config.MetaConfig[1].TLS);
  EXPECT_EQ(Config.URL, "http://console.example");
  EXPECT_EQ(Config.SMTP.Port, "");  // no built-in defaults
  fs::remove_all(dir);
}

TEST(LoadTest, LoadConfigMessages) {
  EnvGuard env;
  fs::path dir = TempDir();
  std::ofstream(dir / "bad.toml") << "url = \n";
  EXPECT_EQ(LoadConfig("").Text(), "You must specify a path to the config!");
  EXPECT_EQ(LoadConfig((dir / "none.toml").string()).Text(),
            "Error with specified path: stat " + (dir / "none.toml").string() + ": no such file or directory");
  EXPECT_THAT(LoadConfig((dir / "bad.toml").string()).Text(), HasSubstr("Error decoding configuration: toml: line "));
  // A folder examines fine but does not read as a file.
  EXPECT_THAT(LoadConfig(dir.string()).Text(), HasSubstr("Error decoding configuration: "));
  fs::remove_all(dir);
}

TEST(MailConfigTest, PortMustBeADecimalInteger) {
  Configuration c;
  c.URL = "http://console";
  c.SMTP = {"from@x", "mail.x", "587", "user", "pw"};
  auto m = mailConfig(c);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->AppURL, "http://console");
  EXPECT_EQ(m->Host, "mail.x");
  EXPECT_EQ(m->Port, 587);
  EXPECT_EQ(m->Username, "user");
  EXPECT_EQ(m->Password, "pw");
  EXPECT_EQ(m->FromEmail, "from@x");

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "parsing \"\": invalid syntax"},
      {"25 ", "parsing \"25 \": invalid syntax"},
      {"0x19", "parsing \"0x19\": invalid syntax"},
      {"-", "parsing \"-\": invalid syntax"},
      {"99999999999999999999", "parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& [port, message] : bad) {
    SCOPED_TRACE(port);
    c.SMTP.Port = port;
    auto r = mailConfig(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), message);
  }
  c.SMTP.Port = "+465";
  EXPECT_EQ(mailConfig(c)->Port, 465);
}

TEST(RedactTest, PasswordsNeverSurvive) {
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      // text, url, password, expected
      {"invalid store URL \"postgres://u:s3cret@h:x/db\": bad port", "postgres://u:s3cret@h:x/db", "",
       "invalid store URL \"postgres://u:xxxxx@h:x/db\": bad port"},
      {"url postgres://u:p%40ss@h/db, decoded p@ss", "postgres://u:p%40ss@h/db", "",
       "url postgres://u:xxxxx@h/db, decoded xxxxx"},
      {"at@in@password mysql://u:a@b@h/db", "mysql://u:a@b@h/db", "", "at@in@password mysql://u:xxxxx@h/db"},
      {"from the file: hunter2", "", "hunter2", "from the file: xxxxx"},
      {"no password here", "postgres://u@h/db", "", "no password here"},
      {"sqlite3:///x.db", "sqlite3:///x.db", "", "sqlite3:///x.db"},
  };
  for (const auto& [text, url, password, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(RedactStorePassword(text, url, password), expected);
  }
}

TEST(ConnectDatabaseTest, RunModeNamesTheConnection) {
  ASSERT_TRUE(kSQLiteTestMode);
  ASSERT_EQ(ENV(), "sqlite-test");
  fs::path dir = TempDir();
  const std::string file = (dir / "from-yaml.sqlite").string();
  ASSERT_FALSE(models::LoadConnectionText("sqlite-test:\n  dialect: sqlite3\n  database: \"" + file + "\"\n"));
  models::DB.reset();
  ASSERT_FALSE(connectDatabase(DatabaseConfig{}));
  EXPECT_NE(models::DB, nullptr);
  EXPECT_TRUE(fs::exists(file));

  // A URL replaces the file's connection of that name.
  const std::string other = (dir / "from-url.sqlite").string();
  ASSERT_FALSE(connectDatabase(DatabaseConfig{"sqlite3://" + other}));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(models::ConnectionNamed("sqlite-test")->database, other);
  models::DB.reset();
  fs::remove_all(dir);
}

TEST(ConnectDatabaseTest, CreatesWhatDoesNotOpenOnlyWhenAsked) {
  fs::path dir = TempDir();
  const std::string url = "sqlite3://" + (dir / "new/folder/console.sqlite").string();
  EXPECT_THAT(connectDatabase(DatabaseConfig{url}).Text(), HasSubstr("Error setting up database connection: "));
  EXPECT_FALSE(fs::exists(dir / "new"));
  LoadOptions create;
  create.create_database = true;
  EXPECT_FALSE(connectDatabase(DatabaseConfig{url}, create));
  EXPECT_TRUE(fs::exists(dir / "new/folder/console.sqlite"));
  models::DB.reset();
  fs::remove_all(dir);
}

TEST(ConnectDatabaseTest, ServerURLsDefaultTheirPortAndHideThePassword) {
  // Nothing listens on these: the registration is what is looked at, and
  // the error text.
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {"mysql://quill:t0p%2Fsecret@127.0.0.1/quill", "3306"},
      {"postgres://quill:t0p%2Fsecret@127.0.0.1/quill?connect_timeout=2", "5432"},
  };
  for (const auto& [url, port] : cases) {
    SCOPED_TRACE(url);
    base::Error err = connectDatabase(DatabaseConfig{url});
    auto d = models::ConnectionNamed(ENV());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->port, port);
    if (err) {  // a server may listen on the default port of this machine
      EXPECT_THAT(err.Text(), HasSubstr("Error setting up database connection: "));
      EXPECT_THAT(err.Text(), Not(HasSubstr("t0p")));
    }
  }
  models::DB.reset();
}

}  // namespace
}  // namespace config
