// A password reset while the console store does not let anyone read which
// clusters a console user is linked to (the user-cluster links locked by
// another session of the store server): the reset itself is answered and
// the user signs in with the new password; the log says the links could
// not be read, with the store's error, and the new password goes to the
// linked cluster once the store answers again, or, when it does not within
// claims-retry-timeout, the log names the clusters left with the old one.
// Never is a linked cluster taken for one that nobody has claimed.
#include <iostream>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "e2e/store_servers.h"
#include "mail/smtp_test_server.h"

namespace e2e {
namespace {

using nlohmann::json;

constexpr const char* kOldHash = "$2a$10$abcdefghijklmnopqrstuuAbcdefghijklmnopqrstuvwxyz0123";

// The statements that keep the links locked in a session of the store's own
// client until it ends.
std::string LockLinks(const StoreKind& kind) {
  if (std::string(kind.name) == "postgres") return "BEGIN;\nLOCK TABLE user_cluster_links IN ACCESS EXCLUSIVE MODE;";
  return "LOCK TABLES user_cluster_links WRITE;";
}

std::string StoredHash(simcluster::Cluster& c, const std::string& user) {
  const simcluster::Data d = c.state().Snapshot();
  const auto* u = d.User(user);
  return u ? u->Hash : std::string();
}

// The log's line holding `text`, or empty.
std::string LineWith(const std::string& log, const std::string& text) {
  const std::size_t at = log.find(text);
  if (at == std::string::npos) return {};
  const std::size_t from = log.rfind('\n', at);
  const std::size_t to = log.find('\n', at);
  return log.substr(from == std::string::npos ? 0 : from + 1, to == std::string::npos ? std::string::npos : to - (from + 1));
}

class UnreadClaims : public ::testing::TestWithParam<StoreKind> {
 protected:
  // Two registered clusters that list a cluster user named as the
  // administrator, of which `linked` is linked to him; the console on the
  // store's own server with `claims_wait` for claims-retry-timeout; the
  // administrator's reset link mailed and opened, and the links locked by
  // `held`. Callers follow it with `if (IsSkipped()) return;`.
  void Start(const std::string& claims_wait) {
    const StoreKind& kind = GetParam();
    if (!fs::exists(kind.installed)) GTEST_SKIP() << kind.name << " is not installed";
    ASSERT_TRUE(smtp_.ok()) << smtp_.error();
    linked_ = StartCluster(1);
    other_ = StartCluster(1);
    ASSERT_TRUE(linked_ && other_);
    for (auto* c : {linked_.get(), other_.get()})
      ASSERT_TRUE(c->state().Change([](simcluster::Data& d) { return d.CreateUser("ada@example.com", kOldHash, {}); }));
    store_ = kind.start();
    ASSERT_FALSE(store_.url.empty()) << kind.name << " did not start: " << store_.why;

    Console::Options o;
    o.db_url = store_.url;
    o.statement_timeout = "1s";
    o.env = {{"SMTP_HOST", "127.0.0.1"}, {"SMTP_PORT", std::to_string(smtp_.port())}};
    o.extra_toml = "[clusters]\nclaims-retry-timeout = \"" + claims_wait + "\"\n";
    console_ = std::make_unique<Console>(o);
    ASSERT_TRUE(console_->Start());
    for (auto* c : {linked_.get(), other_.get()})
      ASSERT_FALSE(c->Register(console_->url(), base::testing::kTestWaitLimit)) << console_->Log();

    admin_ = std::make_unique<Browser>(console_->url());
    ASSERT_EQ(admin_->PostJSON("/api/v1/setup/admin", AdminBody("").dump()).status, 201);
    ASSERT_EQ(admin_->PostForm("/auth", kSignIn).status, 302);
    const Reply me = admin_->Get("/api/int/v1/me");
    ASSERT_EQ(me.status, 200) << me.body;
    const std::string path =
        "/api/int/v1/users/" + json::parse(me.body)["id"].dump() + "/cluster_links/batch";
    const Reply link = admin_->PostJSON(
        path, json::array({{{"cluster_id", Id(*linked_)}, {"cluster_user", "ada@example.com"}}}).dump());
    ASSERT_EQ(link.status, 201) << link.body;

    Browser visitor(console_->url());
    ASSERT_EQ(visitor.PostForm("/auth/reset", "email=ada%40example.com").status, 200);
    ASSERT_TRUE(Eventually([&] {
      for (const auto& m : smtp_.Messages()) {
        std::smatch found;
        const std::string body = m.Body();
        if (std::regex_search(body, found, std::regex(R"(/auth/reset/([0-9a-f]{64}))"))) nonce_ = found[1].str();
      }
      return !nonce_.empty();
    })) << "no reset mail";
    ASSERT_EQ(visitor.Get("/auth/reset/" + nonce_).status, 200);

    held_ = std::make_unique<HeldSession>(store_);
    ASSERT_TRUE(held_->Run(LockLinks(kind))) << held_->Close();
  }

  // The reset, answered as usual; the administrator signs in with the new
  // password while the links stay locked.
  void Reset() {
    Browser visitor(console_->url());
    const Reply done = visitor.Do("PUT", "/auth/reset",
                                  "invite_nonce=" + nonce_ + "&password=new+horse+battery&confirmation=new+horse+battery",
                                  "application/x-www-form-urlencoded");
    ASSERT_EQ(done.status, 302) << done.body;
    EXPECT_EQ(Browser(console_->url()).PostForm("/auth", "email=ada%40example.com&password=new+horse+battery").status,
              302);
  }

  // Waits for the log line holding `text`; empty when it never came.
  std::string WaitForLine(const std::string& text) {
    std::string line;
    EXPECT_TRUE(Eventually([&] {
      line = LineWith(console_->Log(), text);
      return !line.empty();
    })) << console_->Log();
    return line;
  }

  mail::testing::SmtpServer smtp_{{}};
  std::unique_ptr<simcluster::Cluster> linked_, other_;
  StoreServer store_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<Browser> admin_;
  std::string nonce_;
  std::unique_ptr<HeldSession> held_;
};

const std::string kUnread = "Unable to read from the console store which clusters are claimed";

TEST_P(UnreadClaims, TheNewPasswordReachesTheLinkedClusterOnceTheStoreAnswers) {
  ASSERT_NO_FATAL_FAILURE(Start("10m"));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Reset());
  // The failure is logged as what it is, with the store's own words.
  const std::string unread = WaitForLine(kUnread + ", to send them the new password of ada@example.com: ");
  std::cout << "while locked: " << unread << "\n";
  EXPECT_EQ(console_->Log().find("nobody has claimed"), std::string::npos) << console_->Log();
  EXPECT_EQ(StoredHash(*linked_, "ada@example.com"), kOldHash);

  held_->Close();
  EXPECT_TRUE(Eventually([&] { return StoredHash(*linked_, "ada@example.com") != kOldHash; })) << console_->Log();
  const std::string log = console_->Log();
  EXPECT_NE(log.find("Change password ada@example.com on cluster " + Id(*linked_)), std::string::npos) << log;
  std::cout << "once it answers: "
            << LineWith(log, "Not sending the new password of ada@example.com to 1 cluster nobody has claimed") << "\n";
  EXPECT_EQ(StoredHash(*other_, "ada@example.com"), kOldHash);
  EXPECT_TRUE(other_->state().password_changes().empty()) << log;
  EXPECT_EQ(Browser(console_->url()).PostForm("/auth", "email=ada%40example.com&password=new+horse+battery").status,
            302);
  EXPECT_TRUE(console_->Running());
}

TEST_P(UnreadClaims, TheLogNamesTheClustersThatKeepTheOldPassword) {
  ASSERT_NO_FATAL_FAILURE(Start("1s"));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Reset());
  const std::string unread = WaitForLine(kUnread);
  const std::string given_up = WaitForLine("Not sending the new password of ada@example.com to clusters ");
  std::cout << "while locked: " << unread << "\ngiven up: " << given_up << "\n";
  for (auto* c : {linked_.get(), other_.get()}) EXPECT_NE(given_up.find(Id(*c)), std::string::npos) << given_up;
  EXPECT_NE(given_up.find("claims-retry-timeout"), std::string::npos) << given_up;
  EXPECT_NE(given_up.find("they keep the old password"), std::string::npos) << given_up;
  EXPECT_EQ(console_->Log().find("nobody has claimed"), std::string::npos) << console_->Log();

  // Given up, the fan-out sends nothing later.
  held_->Close();
  EXPECT_EQ(admin_->PostForm("/auth", "email=ada%40example.com&password=new+horse+battery").status, 302);
  EXPECT_EQ(admin_->Get("/api/int/v1/me").status, 200);  // the store answers again
  EXPECT_EQ(StoredHash(*linked_, "ada@example.com"), kOldHash);
  EXPECT_TRUE(linked_->state().password_changes().empty()) << console_->Log();
  EXPECT_TRUE(other_->state().password_changes().empty()) << console_->Log();
  EXPECT_TRUE(console_->Running());
}

INSTANTIATE_TEST_SUITE_P(StoreServers, UnreadClaims, ::testing::ValuesIn(kStoreKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
