// A first day with the console as the README tells it: scripts/run.sh (with
// the executable built already) writes the configuration and starts the
// console on the port asked for and tells to open the address the mails
// use, the simulated cluster program registers with it, and an invitation
// mail caught by a test mail server leads to that port; a restart keeps
// everyone signed in.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "mail/smtp_test_server.h"

namespace e2e {
namespace {

using nlohmann::json;

const fs::path kRun = fs::path(KQ_SOURCE_ROOT) / "scripts" / "run.sh";

// scripts/run.sh in `home` as its user's home folder, on `port`.
std::unique_ptr<Process> RunScript(const fs::path& home, int port, int smtp_port, const std::string& name) {
  return std::make_unique<Process>("/bin/bash", std::vector<std::string>{kRun.string()}, home,
                                   Env{{"HOME", home.string()},
                                       {"TMPDIR", home.string()},
                                       {"PORT", std::to_string(port)},
                                       {"KQ_BIN", kConsole.string()},
                                       {"SHARED_SECRET", kSecret},
                                       {"SMTP_HOST", "127.0.0.1"},
                                       {"SMTP_PORT", std::to_string(smtp_port)}},
                                   home, name);
}

// The README's line that starts the simulated cluster beside the console,
// as a person copies it: the command alone, run in `home` (where "build" is
// this build's folder) with `port` and the secret exported, as the README's
// export lines before it do; `extra` is added to its options.
std::unique_ptr<Process> ReadmeSimCluster(const fs::path& home, int port, const std::string& extra) {
  const std::string readme = Slurp(fs::path(KQ_SOURCE_ROOT) / "README.md");
  const std::string start = "\nbuild/tools/simcluster/kq-simcluster --console ";
  const std::size_t at = readme.find(start);
  EXPECT_NE(at, std::string::npos) << "the README names no kq-simcluster line";
  if (at == std::string::npos) return nullptr;
  const std::string line = readme.substr(at + 1, readme.find('\n', at + 1) - at - 1);
  std::error_code ignored;
  fs::create_symlink(KQ_BINARY_ROOT, home / "build", ignored);
  return std::make_unique<Process>("/bin/bash", std::vector<std::string>{"-c", "exec " + line + " " + extra}, home,
                                   Env{{"HOME", home.string()}, {"PORT", std::to_string(port)}, {"SHARED_SECRET", kSecret}},
                                   home, "sim");
}

// Waits until the console started by `run` answers on `port`.
bool Answers(Process& run, int port) {
  Browser b("http://127.0.0.1:" + std::to_string(port), 2);
  return Eventually([&] { return run.Exited() || b.Get("/api/v1/jobs").status == 200; }) && !run.Exited();
}

// The activation link of the one invitation mail to `to`.
std::string InvitationLink(const mail::testing::SmtpServer& smtp, const std::string& to) {
  std::string body;
  EXPECT_TRUE(Eventually([&] {
    for (const auto& m : smtp.Messages())
      if (!m.rcpt_tos.empty() && m.rcpt_tos[0] == to) body = m.Body();
    return !body.empty();
  })) << "no mail to " << to;
  std::smatch link;
  return std::regex_search(body, link, std::regex(R"(http://\S+/users/activate/\S+)")) ? link.str() : body;
}

TEST(FirstRun, RunScriptConfiguresThePortAndKeepsSessionsAcrossRestarts) {
  mail::testing::SmtpServer smtp({});
  ASSERT_TRUE(smtp.ok()) << smtp.error();
  const fs::path home = TempDir("kq-first-run");
  const int port = FreeServerPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto run = RunScript(home, port, smtp.port(), "run");
  ASSERT_TRUE(Answers(*run, port)) << run->Out() << run->Err();

  // What the script wrote: the port in the configuration and the address
  // that mails link to, and a session secret only its user may read.
  const fs::path dir = home / ".config" / "kestro-quillomere";
  const std::string config = Slurp(dir / "console.toml");
  EXPECT_NE(config.find("\nport = \"" + std::to_string(port) + "\""), std::string::npos) << config;
  EXPECT_NE(config.find("url = \"" + url + "\""), std::string::npos) << config;
  // The address it tells to open is that one: the browser and the mails
  // are one site (its cookies are those of the links' host).
  EXPECT_NE(run->Out().find("open " + url + "/\n"), std::string::npos) << run->Out();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "session-secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string secret = Slurp(dir / "session-secret");
  EXPECT_EQ(secret.size(), 64u) << secret;

  // The README's next command, as written: the simulated cluster registers
  // with the console at that port.
  auto sim = ReadmeSimCluster(home, port, "--meta 1 --data 1");
  ASSERT_TRUE(sim);
  std::smatch id;
  ASSERT_TRUE(Eventually([&] {
    const std::string out = sim->Out();
    return sim->Exited() || out.find("registered with") != std::string::npos;
  })) << sim->Out() << sim->Err();
  const std::string out = sim->Out();
  EXPECT_NE(out.find("registered with http://localhost:" + std::to_string(port) + "\n"), std::string::npos) << out;
  ASSERT_TRUE(std::regex_search(out, id, std::regex(R"(cluster (\d+))"))) << out << sim->Err();

  Browser b(url);
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(b, id[1].str()));
  Reply invited = b.PostJSON("/api/int/v1/users", R"({"first_name":"Nia","last_name":"New","email":"nia@example.com"})");
  ASSERT_EQ(invited.status, 201) << invited.body;
  const std::string nonce = json::parse(invited.body)["invite_nonce"].get<std::string>();
  EXPECT_EQ(InvitationLink(smtp, "nia@example.com"), url + "/users/activate/" + nonce);
  EXPECT_EQ(b.Get(url + "/users/activate/" + nonce).status, 200);

  // Restarted with the same configuration: the administrator stays signed in.
  run.reset();
  run = RunScript(home, port, smtp.port(), "again");
  ASSERT_TRUE(Answers(*run, port)) << run->Out() << run->Err();
  EXPECT_EQ(Slurp(dir / "session-secret"), secret);
  EXPECT_EQ(b.Get("/api/int/v1/me").status, 200);

  // On another port, the configuration's address is followed to it.
  run.reset();
  const int other = FreeServerPort();
  const std::string other_url = "http://127.0.0.1:" + std::to_string(other);
  run = RunScript(home, other, smtp.port(), "moved");
  ASSERT_TRUE(Answers(*run, other)) << run->Out() << run->Err();
  EXPECT_NE(run->Out().find("open " + other_url + "/\n"), std::string::npos) << run->Out();
  Reply moved = b.Do("POST", other_url + "/api/int/v1/users",
                     R"({"first_name":"Oto","last_name":"Other","email":"oto@example.com"})", "application/json");
  ASSERT_EQ(moved.status, 201) << moved.body;
  EXPECT_EQ(InvitationLink(smtp, "oto@example.com"),
            other_url + "/users/activate/" + json::parse(moved.body)["invite_nonce"].get<std::string>());
  run.reset();
  fs::remove_all(home);
}

// Back from the last set-up step, then Next with the same cluster user: the
// step goes on without making the user again, and the set-up ends as usual.
// A user of that name that the step did not make (another password, or not
// every permission) is refused, and stays as it was.
TEST(FirstRun, TheClusterUserStepSentAgainGoesOn) {
  auto cluster = StartCluster(1);
  ASSERT_TRUE(cluster);
  Console console(WithCluster(*cluster));
  ASSERT_TRUE(console.Start());
  Browser b(console.url());
  const std::string id = Id(*cluster);
  ASSERT_NO_FATAL_FAILURE(SetupClusterUser(b, id));  // root, "root pass"
  ASSERT_NE(cluster->state().Snapshot().User("root"), nullptr);
  const std::string made = cluster->state().Snapshot().User("root")->Hash;

  auto step = [&](const std::string& user, const std::string& password) {
    const std::string body = json{{"cluster_id", id}, {"username", user}, {"password", password}}.dump();
    Reply r;
    // 503 only while the console has not yet read the new user from the
    // cluster's meta data.
    EXPECT_TRUE(Eventually([&] {
      r = b.PostJSON("/api/v1/setup/cluster_user", body);
      return r.status != 503;
    })) << r.body;
    return r;
  };
  Reply again = step("root", "root pass");
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_TRUE(again.body.empty()) << again.body;
  Reply other = step("root", "other pass 1");
  EXPECT_EQ(other.status, 409) << other.body;
  EXPECT_NE(other.body.find("another password"), std::string::npos) << other.body;
  EXPECT_EQ(cluster->state().Snapshot().User("root")->Hash, made);

  // A user the cluster's own tools made, holding no permission.
  Reply reader = Browser(cluster->meta(0).url())
                     .PostJSON("/user", R"({"action":"create","user":{"name":"reader","password":"reader pass"}})");
  ASSERT_EQ(reader.status, 200) << reader.body;
  Reply lacking = step("reader", "reader pass");
  EXPECT_EQ(lacking.status, 409) << lacking.body;
  EXPECT_NE(lacking.body.find("without every permission"), std::string::npos) << lacking.body;
  EXPECT_TRUE(cluster->state().Snapshot().User("reader")->Permissions.empty());

  Reply named = b.PostJSON("/api/v1/setup/clusters/" + id, R"({"display_name":"prod"})");
  EXPECT_EQ(named.status, 201) << named.body;
  Reply admin = b.PostJSON("/api/v1/setup/admin", AdminBody(id).dump());
  EXPECT_EQ(admin.status, 201) << admin.body;
  // The administrator as bound and created, the password as sent.
  const json created = json::parse(admin.body, nullptr, false);
  EXPECT_EQ(created.value("password", ""), AdminBody(id)["password"]) << admin.body;
  EXPECT_EQ(created.value("confirmation", ""), AdminBody(id)["confirmation"]) << admin.body;
  EXPECT_EQ(cluster->state().Snapshot().User("root")->Hash, made);
}

}  // namespace
}  // namespace e2e
