// End-to-end tests of `migrate` and `server`: the built executable run with a
// configuration file, environment overrides and real stores.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/loopback.h"
#include "base/process_test_util.h"
#include "base/wait_test_util.h"
#include "cmd/cmd.h"
#include "models/connection.h"
#include "models/migrator.h"
#include "web/testing.h"

namespace cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Env = std::map<std::string, std::string>;

const fs::path kBinary = fs::path(KQ_BINARY_ROOT) / "kestrodata-quillomere";

using base::testing::Slurp;

fs::path TempDir() {
  char tmpl[] = "/tmp/kq-startup-test.XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

std::string UniqueName(std::string_view prefix) {
  std::random_device rd;
  return std::string(prefix) + std::to_string(getpid()) + "_" + std::to_string(rd() % 1000000);
}



// A process of the executable with its output in files of a folder of its
// own.
class Process : public base::testing::Process {
 public:
  Process(const std::vector<std::string>& args, const fs::path& cwd, const Env& env)
      : Process(TempDir(), args, cwd, env) {}
  ~Process() {
    Stop();
    fs::remove_all(logs_);
  }
  void Kill() { Stop(); }

 private:
  Process(fs::path logs, const std::vector<std::string>& args, const fs::path& cwd, const Env& env)
      : base::testing::Process(kBinary, args, cwd, env, logs, "log"), logs_(std::move(logs)) {}
  fs::path logs_;
};

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome RunProcess(const std::vector<std::string>& args, const fs::path& cwd, const Env& env) {
  Process p(args, cwd, env);
  Outcome r;
  r.status = p.Wait();
  r.out = p.Out();
  r.err = p.Err();
  return r;
}

// True when `log` has a line "<date> <time> <message>" of the standard logger.
bool HasLogLine(const std::string& log, const std::string& message) {
  static const std::regex kStamp("^[0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] ");
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(line, m, kStamp) && line.substr(m.length()) == message) return true;
    start = end + 1;
  }
  return false;
}

struct Reply {
  long status = 0;
  std::string content_type;
  std::string body;
};

Reply Get(int port, const std::string& path, const std::string& content_type = "") {
  Reply r;
  CURL* h = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(base::testing::kTestWaitLimit.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_slist* headers = nullptr;
  if (!content_type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (curl_easy_perform(h) == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    char* ct = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) r.content_type = ct;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return r;
}

// One request without following redirects: status, Location and body.
struct Fetched {
  long status = 0;
  std::string location;
  std::string body;
};

Fetched Fetch(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  Fetched r;
  CURL* h = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_slist* headers = curl_slist_append(nullptr, body.empty() ? "Content-Type:" : "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (curl_easy_perform(h) == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    char* loc = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
    if (loc) r.location = loc;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return r;
}

// A configuration text like the default one, with the given store URL and
// SMTP port; `smtp` false leaves the [smtp] table out.
std::string ConfigText(const std::string& db_url, const std::string& smtp_port = "25", bool smtp = true,
                       const std::string& secret = "brisk otter hums beside calm marsh ruins") {
  std::string t = "url = \"http://127.0.0.1:3000\"\nhostname = \"localhost\"\nport = \"3000\"\n\n"
                  "[kestrodb]\nshared-secret = \"" + secret + "\"\n\n";
  if (smtp) {
    t += "[smtp]\nhost = \"localhost\"\nport = \"" + smtp_port +
         "\"\nusername = \"\"\npassword = \"\"\nfrom_email = \"quillomere@localhost\"\n\n";
  }
  t += "[database]\nurl = \"" + db_url + "\"\n";
  return t;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
    work_ = TempDir();
    tmp_ = work_ / "tmp";
    fs::create_directories(tmp_);
  }
  void TearDown() override { fs::remove_all(work_); }

  // Writes the configuration to work_/name and returns its path.
  std::string WriteConfig(const std::string& text, const std::string& name = "console.toml") {
    std::ofstream(work_ / name) << text;
    return (work_ / name).string();
  }
  std::string SQLiteURL(const std::string& file = "store/console.sqlite") {
    return "sqlite3://" + (work_ / file).string();
  }
  // The environment of every run: temporary files go to tmp_, so that what
  // migrate leaves behind can be seen.
  Env BaseEnv(Env extra = {}) {
    extra.emplace("TMPDIR", tmp_.string());
    extra.emplace("HOME", work_.string());
    return extra;
  }
  Outcome Cmd(const std::vector<std::string>& args, Env env = {}) { return RunProcess(args, work_, BaseEnv(std::move(env))); }

  // Starts the console with PORT set to a free loopback port (in *port) and
  // waits until it accepts connections or exits. Should another process
  // take the port first, the console exits at once and gets another one.
  std::unique_ptr<Process> Serve(const std::vector<std::string>& args, Env env, int* port) {
    std::unique_ptr<Process> server;
    for (int attempt = 0; attempt < 5; ++attempt) {
      *port = base::FreeLoopbackPort();
      env["PORT"] = std::to_string(*port);
      server = std::make_unique<Process>(args, work_, BaseEnv(env));
      base::testing::Eventually([&] { return base::LoopbackAccepts(*port) || server->Exited(); });
      if (!server->Exited() || server->Err().find("already in use") == std::string::npos) break;
    }
    return server;
  }

  fs::path work_, tmp_;
};

TEST_F(StartupTest, LoadingFailuresEndWithTheirMessage) {
  std::ofstream(work_ / "plain-file") << "x";
  struct Case {
    std::string name;
    std::string config;  // file text; empty: no file is written
    std::vector<std::string> args;
    Env env;
    std::string message;
  };
  const std::string secret_url = "postgres://quill:pa%3Ass-w0rd@127.0.0.1:1/quill";
  const std::vector<Case> cases = {
      {"empty path", "", {"server", "-c", ""}, {}, "You must specify a path to the config!"},
      {"missing file", "", {"server", "-c", "missing.toml"}, {},
       "Error with specified path: stat missing.toml: no such file or directory"},
      {"missing folder", "", {"migrate", "-c", "no/such/folder/console.toml"}, {},
       "Error with specified path: stat no/such/folder/console.toml: no such file or directory"},
      // Examining fails for another reason than a missing path: the wrapper
      // reports it.
      {"path below a plain file", "", {"server", "-c", "plain-file/console.toml"}, {},
       "Error loading configuration: stat plain-file/console.toml: not a directory"},
      {"no smtp table", ConfigText(SQLiteURL(), "25", false), {"server"}, {},
       "Mail configuration failure: parsing \"\": invalid syntax"},
      {"smtp port not a number", ConfigText(SQLiteURL(), "twenty-five"), {"migrate"}, {},
       "Mail configuration failure: parsing \"twenty-five\": invalid syntax"},
      {"empty SMTP_PORT keeps the file's value", ConfigText(SQLiteURL(), "twenty-five"), {"migrate"},
       {{"SMTP_PORT", ""}}, "Mail configuration failure: parsing \"twenty-five\": invalid syntax"},
      {"no store connection for the run mode", ConfigText(""), {"server"}, {},
       "Error setting up database connection: could not find connection named production"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    if (!c.config.empty()) args.insert(args.end(), {"-c", WriteConfig(c.config)});
    Outcome r = Cmd(args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(HasLogLine(r.err, c.message)) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("Starting on port")));
    EXPECT_THAT(r.out, Not(HasSubstr("Starting service")));
  }
}

TEST_F(StartupTest, ConfigurationThatDoesNotDecode) {
  for (const std::string text : {"url = \"http://127.0.0.1:3000\n", "port = 3000\n", "[smtp\nhost = \"x\"\n"}) {
    SCOPED_TRACE(text);
    Outcome r = Cmd({"server", "-c", WriteConfig(text)});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::ContainsRegex("[0-9][0-9]:[0-9][0-9]:[0-9][0-9] Error decoding configuration: toml: "));
    EXPECT_THAT(r.err, Not(HasSubstr("Mail configuration")));
  }
}

TEST_F(StartupTest, StoresThatDoNotOpenNeverShowThePassword) {
  std::ofstream(work_ / "plain-file") << "x";
  // Takes connections and never answers: the store's time limit ends the wait.
  base::SilentLoopbackPort silent;
  ASSERT_NE(silent.port(), 0);
  const std::string hung = "@127.0.0.1:" + std::to_string(silent.port()) + "/quill?connect_timeout=1";
  const std::vector<std::pair<std::string, std::string>> stores = {
      {"postgres host that never answers", "postgres://quill:pa%3Ass-w0rd" + hung},
      {"mysql host that never answers", "mysql://quill:pa%3Ass-w0rd" + hung},
      {"sqlite file below a plain file", "sqlite3://" + (work_ / "plain-file/console.sqlite").string()},
      {"nobody listening", "postgres://quill:pa%3Ass-w0rd@127.0.0.1:1/quill?sslmode=disable"},
      {"mysql, nobody listening", "mysql://quill:pa%3Ass-w0rd@127.0.0.1:1/quill"},
      {"malformed port", "postgres://quill:pa%3Ass-w0rd@127.0.0.1:5x/quill"},
      {"another dialect", "oracle://quill:pa%3Ass-w0rd@127.0.0.1/quill"},
  };
  for (const auto& [name, url] : stores) {
    for (const char* command : {"server", "migrate"}) {
      SCOPED_TRACE(name + " / " + command);
      Outcome r = Cmd({command, "-c", WriteConfig(ConfigText(url))});
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.err, ::testing::ContainsRegex(
                             "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] Error (setting up database connection|creating database): "));
      EXPECT_THAT(r.err, Not(HasSubstr("pa%3Ass-w0rd")));
      EXPECT_THAT(r.err, Not(HasSubstr("pa:ss-w0rd")));
      EXPECT_THAT(r.err, Not(HasSubstr("Applied")));
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("Starting")));
    }
  }
  EXPECT_EQ(Slurp(work_ / "plain-file"), "x");
}

// Runs migrate twice against `url`: all migrations the first time, none the
// second, and no temporary folder left either time.
void MigrateTwice(StartupTest& t, const std::string& url, const std::function<Outcome(std::vector<std::string>)>& cmd,
                  const fs::path& tmp) {
  Outcome first = cmd({"migrate"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.err, HasSubstr("Applied 18 migrations: 0001, 0002, 0003, 0005"));
  EXPECT_TRUE(fs::is_empty(tmp));
  Outcome second = cmd({"migrate"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(HasLogLine(second.err, "No migrations to apply: the store's schema is up to date")) << second.err;
  EXPECT_TRUE(fs::is_empty(tmp));

  auto db = models::Connection::OpenURL(url);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto versions = models::AppliedVersions(**db);
  ASSERT_TRUE(versions.has_value()) << versions.error().Text();
  EXPECT_EQ(versions->size(), 18u);
}

TEST_F(StartupTest, MigrateTwiceOnSQLiteCreatesTheFileAndItsFolder) {
  const std::string url = SQLiteURL("new/folder/console.sqlite");
  const std::string config = WriteConfig(ConfigText(url));
  MigrateTwice(*this, url, [&](std::vector<std::string> a) { a.insert(a.end(), {"-c", config}); return Cmd(a); }, tmp_);
  EXPECT_TRUE(fs::is_regular_file(work_ / "new/folder/console.sqlite"));
}

TEST_F(StartupTest, MigrateNeverClaimsASchemaItDidNotBuild) {
  // A store whose users table is in the way of the first migration.
  const std::string url = SQLiteURL("in-the-way.sqlite");
  {
    auto db = models::Connection::OpenURL(url);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    ASSERT_FALSE((*db)->Transaction([](models::Tx& tx) { return tx.Exec("CREATE TABLE users (id INTEGER)"); }));
  }
  const std::string config = WriteConfig(ConfigText(url));
  Outcome r = Cmd({"migrate", "-c", config});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::ContainsRegex("[0-9][0-9]:[0-9][0-9]:[0-9][0-9] Migration failed: .*0001"));
  EXPECT_THAT(r.err, Not(HasSubstr("Applied")));
  EXPECT_TRUE(fs::is_empty(tmp_));

  // No temporary folder can be made: nothing is applied.
  const std::string fresh = SQLiteURL("fresh.sqlite");
  r = RunProcess({"migrate", "-c", WriteConfig(ConfigText(fresh))}, work_,
                 {{"TMPDIR", (work_ / "no/such/folder").string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Unable to create temp directory: "));
  auto db = models::Connection::OpenURL(fresh);
  ASSERT_TRUE(db.has_value());
  auto versions = models::AppliedVersions(**db);
  ASSERT_TRUE(versions.has_value());
  EXPECT_TRUE(versions->empty());
}

// The server's URL with its database replaced by `name`.
std::string WithDatabase(const std::string& url, const std::string& name) {
  static const std::regex kPath("^([a-z0-9]+://[^/]*)/[^?]*");
  return std::regex_replace(url, kPath, "$1/" + name, std::regex_constants::format_first_only);
}

void DropDatabase(const std::string& server_url, const std::string& quoted_name) {
  auto db = models::Connection::OpenURL(server_url);
  if (db) (void)(*db)->ExecOutsideTransaction("DROP DATABASE IF EXISTS " + quoted_name);
}

TEST_F(StartupTest, MigrateTwiceOnPostgreSQLCreatesAQuotedDatabase) {
  const char* server = std::getenv("KQ_TEST_POSTGRES_URL");
  if (server == nullptr || *server == '\0') GTEST_SKIP() << "KQ_TEST_POSTGRES_URL is not set";
  // Mixed case survives only when the name is quoted on creation.
  const std::string name = UniqueName("KqE2e_");
  const std::string url = WithDatabase(server, name);
  const std::string config = WriteConfig(ConfigText(url));
  MigrateTwice(*this, url, [&](std::vector<std::string> a) { a.insert(a.end(), {"-c", config}); return Cmd(a); }, tmp_);
  DropDatabase(server, "\"" + name + "\"");
}

TEST_F(StartupTest, MigrateTwiceOnMySQLCreatesTheDatabase) {
  const char* server = std::getenv("KQ_TEST_MYSQL_URL");
  if (server == nullptr || *server == '\0') GTEST_SKIP() << "KQ_TEST_MYSQL_URL is not set";
  const std::string name = UniqueName("KqE2e_");
  const std::string url = WithDatabase(server, name);
  // The store comes from DATABASE_URL; the file's URL would not open.
  const std::string config = WriteConfig(ConfigText("postgres://nobody@127.0.0.1:1/none"));
  MigrateTwice(*this, url,
               [&](std::vector<std::string> a) {
                 a.insert(a.end(), {"-c", config});
                 return Cmd(a, {{"DATABASE_URL", url}});
               },
               tmp_);
  DropDatabase(server, "`" + name + "`");
}

TEST_F(StartupTest, EnvironmentOverridesTakeEffect) {
  // DATABASE_URL replaces the file's store; SMTP_PORT replaces a port that
  // would not parse.
  const std::string file_url = SQLiteURL("from-file.sqlite");
  const std::string env_url = SQLiteURL("from-env.sqlite");
  const std::string config = WriteConfig(ConfigText(file_url, "not-a-port"));
  Outcome r = Cmd({"migrate", "-c", config}, {{"DATABASE_URL", env_url}, {"SMTP_PORT", "587"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(work_ / "from-env.sqlite"));
  EXPECT_FALSE(fs::exists(work_ / "from-file.sqlite"));

  // PORT: the server listens where the variable says, not on the file's 3000.
  // (In development mode, which says that requests pass straight through.)
  int port = 0;
  auto serving = Serve({"server", "-c", config},
                       {{"DATABASE_URL", env_url}, {"SMTP_PORT", "587"}, {"KQ_ENV", "development"}}, &port);
  Process& server = *serving;
  ASSERT_TRUE(base::LoopbackAccepts(port)) << server.Err();
  EXPECT_TRUE(HasLogLine(server.Err(), "Starting on port :" + std::to_string(port) + "..."));
  EXPECT_THAT(server.Err(), HasSubstr("Development mode: no rebuild tool's error page"));
  EXPECT_EQ(Get(port, "/api/v1/jobs").body, "[]\n");
}

TEST_F(StartupTest, ServerAnswersAssetsJobsAndErrorPages) {
  const std::string config = WriteConfig(ConfigText(SQLiteURL()));
  ASSERT_EQ(Cmd({"migrate", "-c", config}).status, 0);
  int port = 0;
  auto serving = Serve({"run", "-c", config}, {}, &port);
  Process& server = *serving;
  ASSERT_TRUE(base::LoopbackAccepts(port)) << server.Err();

  Reply jquery = Get(port, "/assets/javascripts/jquery.js");
  EXPECT_EQ(jquery.status, 200);
  const std::string source = Slurp(fs::path(KQ_SOURCE_ROOT) / "assets/javascripts/jquery.js");
  ASSERT_FALSE(source.empty());
  EXPECT_TRUE(jquery.body == source) << "jquery.js differs: " << jquery.body.size() << " bytes";

  Reply jobs = Get(port, "/api/v1/jobs");
  EXPECT_EQ(jobs.status, 200);
  EXPECT_EQ(jobs.content_type, "application/json");
  EXPECT_EQ(jobs.body, "[]\n");

  Reply json404 = Get(port, "/no/such/page", "application/json");
  EXPECT_EQ(json404.status, 404);
  EXPECT_EQ(json404.body, "{\"error\":\"Not Found\"}");
  // Under /api/v1 a request without a Content-Type is taken as JSON.
  Reply api404 = Get(port, "/api/v1/no-such-thing");
  EXPECT_EQ(api404.status, 404);
  EXPECT_EQ(api404.body, "{\"error\":\"Not Found\"}");

  Reply html404 = Get(port, "/no/such/page");
  EXPECT_EQ(html404.status, 404);
  EXPECT_THAT(html404.content_type, HasSubstr("text/html"));
  EXPECT_THAT(html404.body, HasSubstr("<html"));
  Reply missing_asset = Get(port, "/assets/no-such-file.js");
  EXPECT_EQ(missing_asset.status, 404);

  // The cluster registry writes its first line from a thread of its own.
  EXPECT_TRUE(base::testing::Eventually([&] { return server.Out().find("[metamaster] ") != std::string::npos; }));
  server.Kill();
  const std::string out = server.Out(), err = server.Err();
  EXPECT_THAT(out, ::testing::ContainsRegex("\\[jobs\\][0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] Starting service\\. "
                                            "Checking jobs every 5s\\."));
  EXPECT_THAT(out, HasSubstr("[metamaster] "));
  EXPECT_THAT(out, HasSubstr("Started GET \"/api/v1/jobs\""));
  EXPECT_THAT(out, Not(HasSubstr("/assets/javascripts/jquery.js")));  // asset requests are not logged
  // The default shared secret is warned about, never shown.
  EXPECT_THAT(err, HasSubstr("Warning: the shared secret"));
  EXPECT_THAT(out + err, Not(HasSubstr("brisk otter")));
}

// The built server: node registration refuses a node without an http(s)
// host, the setup group answers for its unknown paths, and the cloud
// sign-in begins at the provider's authorize address.
TEST_F(StartupTest, ServerRegistersNodesKeepsTheSetupGroupAndBeginsCloudSignIn) {
  const std::string config = WriteConfig(ConfigText(SQLiteURL()));
  ASSERT_EQ(Cmd({"migrate", "-c", config}).status, 0);
  int port = 0;
  auto serving = Serve({"server", "-c", config},
                       {{"KESTROCLOUD_KEY", "console-key"},
                        {"KESTROCLOUD_SECRET", "console-client-secret"},
                        {"KESTROCLOUD_OAUTH_DOMAIN", "sso.example.test"}},
                       &port);
  Process& server = *serving;
  ASSERT_TRUE(base::LoopbackAccepts(port)) << server.Err();

  Fetched begin = Fetch(port, "GET", "/auth/kestrocloud");
  EXPECT_EQ(begin.status, 307);
  EXPECT_THAT(begin.location,
              StartsWith("https://sso.example.test/oauth/authorize?client_id=console-key&redirect_uri="
                         "http%3A%2F%2F127.0.0.1%3A3000%2Fauth%2Fkestrocloud%2Fcallback&response_type=code&state="));

  Fetched node = Fetch(port, "POST", "/api/v1/products",
                     R"({"cluster_id":"7","node_id":"1","name":"kestrodb-meta","version":"1","host":"m1:8091"})");
  EXPECT_EQ(node.status, 422);
  EXPECT_THAT(node.body, HasSubstr(R"({"errors":{"host":["Host is not an http or https URL)"));

  Fetched setup = Fetch(port, "POST", "/api/v1/setup/no-such-step", "{}");
  EXPECT_EQ(setup.status, 404);
  EXPECT_EQ(setup.body, R"({"error":"Not Found"})");

  server.Kill();
  EXPECT_THAT(server.Out() + server.Err(), Not(HasSubstr("console-client-secret")));
}

TEST_F(StartupTest, BadMemoryReturnSettingsStopTheServerNamingTheirKey) {
  const std::string store = SQLiteURL();
  ASSERT_EQ(Cmd({"migrate", "-c", WriteConfig(ConfigText(store))}).status, 0);
  struct Case {
    std::string setting, message;
  } cases[] = {
      {"memory-return-interval = \"soon\"", "[http] memory-return-interval: \"soon\" is no positive duration"},
      {"memory-return-threshold = -1", "[http] memory-return-threshold: -1 is negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    Outcome r = Cmd({"server", "-c", WriteConfig(ConfigText(store) + "\n[http]\n" + c.setting + "\n")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(HasLogLine(r.err, c.message)) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("Starting on port")));
  }
}

TEST_F(StartupTest, PortInUseEndsTheServerAfterTheJobQueueStarted) {
  const std::string config = WriteConfig(ConfigText(SQLiteURL()));
  ASSERT_EQ(Cmd({"migrate", "-c", config}).status, 0);
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin6_port));

  Outcome r = Cmd({"server", "-c", config}, {{"PORT", port}});
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Starting service. Checking jobs every 5s."));
  const std::string starting = "Starting on port :" + port + "...";
  ASSERT_TRUE(HasLogLine(r.err, starting)) << r.err;
  // The listener's error follows, as the last line.
  std::string after = r.err.substr(r.err.find(starting) + starting.size());
  EXPECT_THAT(after, ::testing::MatchesRegex("\n[0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] .+\n")) << r.err;
}

TEST_F(StartupTest, InternalAPIFromFirstRunToASignedInAdministrator) {
  const std::string config = WriteConfig(ConfigText(SQLiteURL()));
  ASSERT_EQ(Cmd({"migrate", "-c", config}).status, 0);
  int port = 0;
  auto server = Serve({"server", "-c", config}, {}, &port);
  ASSERT_TRUE(base::LoopbackAccepts(port)) << server->Err();

  // First run: the cluster list answers without a user; the rest does not.
  EXPECT_EQ(web::testing::Do(port, "GET", "/api/int/v1/clusters").body, "[]");
  auto anon = web::testing::Do(port, "GET", "/api/int/v1/me");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, "{\"error\":\"Unauthorized Access\"}");

  auto admin = web::testing::Do(port, "POST", "/api/v1/setup/admin", {{"Content-Type", "application/json"}},
                                R"({"first_name":"Ada","last_name":"Min","email":"ada@example.com",)"
                                R"("password":"first-pass","confirmation":"first-pass"})");
  ASSERT_EQ(admin.status, 201) << admin.body;
  std::string cookie(admin.header.Get("Set-Cookie"));
  cookie = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(web::testing::Do(port, "GET", "/api/int/v1/clusters").status, 401);
  auto me = web::testing::Do(port, "GET", "/api/int/v1/me", {{"Cookie", cookie}});
  EXPECT_EQ(me.status, 200);
  EXPECT_THAT(me.body, HasSubstr("\"name\":\"Ada Min\""));
  auto explorer = web::testing::Do(port, "POST", "/api/int/v1/explorers",
                                   {{"Cookie", cookie}, {"Content-Type", "application/json"}},
                                   R"({"cluster_id":"1","data":"{}"})");
  EXPECT_EQ(explorer.status, 201) << explorer.body;

  // The store runs in write-ahead-log mode (bytes 18 and 19 of the file's
  // header are 2), and the log and its index are as private as the file.
  const fs::path store = work_ / "store/console.sqlite";
  std::string header(100, '\0');
  std::ifstream(store, std::ios::binary).read(header.data(), 100);
  EXPECT_EQ(header[18], 2);
  EXPECT_EQ(header[19], 2);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path f = store.string() + suffix;
    SCOPED_TRACE(f);
    ASSERT_TRUE(fs::exists(f));
    EXPECT_EQ(fs::status(f).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  }
  server->Kill();
  EXPECT_THAT(server->Out(), HasSubstr("Started POST \"/api/int/v1/explorers\""));
}

TEST(OAuthPasswordSecretTest, SessionSecretElseAnOwnSharedSecret) {
  unsetenv("SESSION_SECRET");
  EXPECT_EQ(oauthPasswordSecret(""), "");
  EXPECT_EQ(oauthPasswordSecret("brisk otter hums beside calm marsh ruins"), "");  // the default text's
  EXPECT_EQ(oauthPasswordSecret("our own secret"), "our own secret");
  setenv("SESSION_SECRET", "session secret", 1);
  EXPECT_EQ(oauthPasswordSecret("our own secret"), "session secret");
  unsetenv("SESSION_SECRET");
}

TEST(SharedSecretWarningTest, WarnsWithoutTheValue) {
  EXPECT_THAT(sharedSecretWarning(""), HasSubstr("is empty"));
  const std::string def = "brisk otter hums beside calm marsh ruins";
  EXPECT_THAT(sharedSecretWarning(def), HasSubstr("default"));
  EXPECT_THAT(sharedSecretWarning(def), Not(HasSubstr(def)));
  EXPECT_EQ(sharedSecretWarning("a secret of our own"), "");
}

}  // namespace
}  // namespace cmd
