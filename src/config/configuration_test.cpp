#include "config/configuration.h"

#include <gtest/gtest.h>

#include "toml/decode.h"

namespace config {
namespace {

// The text `init` writes as the default configuration.
constexpr std::string_view kDefaultText = R"(# The public address of the console; mail links start with it.
url = "http://127.0.0.1:3000" # ENV: URL

# The host name and port to bind.
hostname = "localhost" # ENV: HOSTNAME
port = "3000" # ENV: PORT

# The secret that authenticates users between the console and the cluster.
[kestrodb]
  shared-secret = "brisk otter hums beside calm marsh ruins" # ENV: SHARED_SECRET

# The mail server, used to invite users.
[smtp]
  host = "localhost" # ENV: SMTP_HOST
  port = "25" # ENV: SMTP_PORT
  username = "" # ENV: SMTP_USERNAME
  password = "" # ENV: SMTP_PASSWORD
  from_email = "quillomere@localhost" # ENV: SMTP_FROM_EMAIL

# The console store: PostgreSQL 9.3 or later, or SQLite 3.
[database]
  # url = "postgres://user:password@localhost:5432/quillomere"
  url = "sqlite3:///var/lib/kestro-quillomere/quillomere.db"
)";

TEST(ConfigurationTest, DefaultTextDecodes) {
  auto c = DecodeConfiguration(kDefaultText);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->URL, "http://127.0.0.1:3000");
  EXPECT_EQ(c->Hostname, "localhost");
  EXPECT_EQ(c->Port, "3000");
  EXPECT_EQ(c->KestroConfig.SharedSecret, "brisk otter hums beside calm marsh ruins");
  EXPECT_TRUE(c->MetaConfig.empty());
  EXPECT_EQ(c->SMTP.Host, "localhost");
  EXPECT_EQ(c->SMTP.Port, "25");
  EXPECT_EQ(c->SMTP.Username, "");
  EXPECT_EQ(c->SMTP.Password, "");
  EXPECT_EQ(c->SMTP.FromEmail, "quillomere@localhost");
  EXPECT_EQ(c->Database.URL, "sqlite3:///var/lib/kestro-quillomere/quillomere.db");
}

TEST(ConfigurationTest, MetaClustersInFileOrder) {
  auto c = DecodeConfiguration(
      "[[meta]]\nurls = [\"http://a:8091\", \"http://b:8091\"]\nuse-tls = true\n"
      "[[meta]]\nurls = [\"http://c:8091\"]\n");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_EQ(c->MetaConfig.size(), 2u);
  EXPECT_EQ(c->MetaConfig[0].URLs, (std::vector<std::string>{"http://a:8091", "http://b:8091"}));
  EXPECT_TRUE(c->MetaConfig[0].TLS);
  EXPECT_EQ(c->MetaConfig[1].URLs, std::vector<std::string>{"http://c:8091"});
  EXPECT_FALSE(c->MetaConfig[1].TLS);
}

TEST(ConfigurationTest, LimitsKeepTheirDefaultsUnlessSet) {
  auto c = DecodeConfiguration(kDefaultText);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_TRUE(c->TrustedProxies.empty());
  EXPECT_EQ(c->ClientAddressHeader, "X-Forwarded-For");
  EXPECT_EQ(c->Passwords.HashWorkers, 0);
  EXPECT_EQ(c->Passwords.HashQueue, 16);
  EXPECT_EQ(c->Passwords.HashQueueKnown, 4);
  EXPECT_EQ(c->SignIn.FailuresPerAccount, 5);
  EXPECT_EQ(c->SignIn.FailuresPerAddress, 20);
  EXPECT_EQ(c->SignIn.WindowSeconds, 900);
  EXPECT_EQ(c->SignIn.FailuresPerAccountOverall, 30);
  EXPECT_EQ(c->SignIn.KnownBrowserDays, 365);
  EXPECT_EQ(c->Explorers.MaxBytes, 256 * 1024);
  EXPECT_EQ(c->Explorers.MaxPerUser, 100);
  EXPECT_EQ(c->Users.MaxBatchDelete, 1000);

  c = DecodeConfiguration(
      "trusted-proxies = [\"10.0.0.2\", \"::1\"]\n"
      "client-address-header = \"X-Real-IP\"\n"
      "[passwords]\nhash-workers = 3\nhash-queue = 0\nhash-queue-known = 2\n"
      "[sign-in]\nfailures-per-account = 2\nwindow-seconds = 60\n"
      "[explorers]\nmax-per-user = 7\n[users]\nmax-batch-delete = 50\n");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->TrustedProxies, (std::vector<std::string>{"10.0.0.2", "::1"}));
  EXPECT_EQ(c->ClientAddressHeader, "X-Real-IP");
  EXPECT_EQ(c->Passwords.HashWorkers, 3);
  EXPECT_EQ(c->Passwords.HashQueue, 0);
  EXPECT_EQ(c->Passwords.HashQueueKnown, 2);
  EXPECT_EQ(c->SignIn.FailuresPerAccount, 2);
  EXPECT_EQ(c->SignIn.FailuresPerAddress, 20);
  EXPECT_EQ(c->SignIn.WindowSeconds, 60);
  EXPECT_EQ(c->Explorers.MaxBytes, 256 * 1024);
  EXPECT_EQ(c->Explorers.MaxPerUser, 7);
  EXPECT_EQ(c->Users.MaxBatchDelete, 50);
}

TEST(ConfigurationTest, Failures) {
  struct {
    const char* text;
    const char* msg;
  } cases[] = {
      {"url = \"x\"\nhostname = \"h\"\nport = 3000\n",
       "toml: unmarshal: line 3: config.Configuration.Port: `string' is not any types of int"},
      {"[[smtp]]\n", "toml: unmarshal: line 1: `config.Configuration.SMTP' must be slice type, but struct given"},
      {"[meta]\n", "toml: unmarshal: line 1: `config.Configuration.MetaConfig' must be struct or map, but slice given"},
      {"[[meta]]\nurls = [\"a\", 1]\n",
       "toml: unmarshal: line 2: config.MetaConfig.URLs: array cannot contain multiple types"},
      {"[[meta]]\nuse-tls = \"yes\"\n",
       "toml: unmarshal: line 2: config.MetaConfig.TLS: `string' type is not assignable to `bool' type"},
      {"[smtp]\nport = 25\n", "toml: unmarshal: line 2: config.SMTPConfig.Port: `string' is not any types of int"},
      {"port = \"1\"\nport = \"2\"\n", "toml: line 2: key `port' is in conflict with line 1"},
      {"url = \n", "toml: line 2: parse error"},
  };
  for (const auto& c : cases) {
    auto r = DecodeConfiguration(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.msg) << c.text;
  }
}

TEST(ConfigurationTest, UnknownKeysAndMissingSections) {
  auto c = DecodeConfiguration("colour = \"red\"\n[extra]\nx = 1\n");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->SMTP.Port, "");
  EXPECT_EQ(c->Database.URL, "");
}

TEST(ConfigurationTest, SectionReplacesWholeRecord) {
  Configuration c;
  c.SMTP.Username = "set before";
  c.MetaConfig.push_back(MetaConfig{{"http://old"}, false});
  ASSERT_FALSE(toml::Unmarshal("[smtp]\nhost = \"h\"\n[[meta]]\n[[meta]]\n", &c));
  EXPECT_EQ(c.SMTP.Host, "h");
  EXPECT_EQ(c.SMTP.Username, "");
  ASSERT_EQ(c.MetaConfig.size(), 3u);
  EXPECT_EQ(c.MetaConfig[0].URLs, std::vector<std::string>{"http://old"});
}

}  // namespace
}  // namespace config
