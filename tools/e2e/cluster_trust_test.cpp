// End-to-end checks of what a connected cluster receives of the console's
// users, with the built console on SQLite and simulated clusters: a password
// reset sends the new hash only to the clusters whose meta data lists a
// cluster user of that name, however the others came to be connected, and
// never to a cluster that registered itself and that nobody has claimed,
// whatever users it lists; a password changed in the console's own screens
// goes to no cluster at all; and a
// deleted cluster takes its user links with it (under the spelling of its ID
// that was deleted), so a cluster that registers again under its ID inherits
// no user's link.
#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/sim.h"
#include "mail/smtp_test_server.h"

namespace e2e {
namespace {

using nlohmann::json;

constexpr auto kLimit = base::testing::kTestWaitLimit;

json Parse(const Reply& r) { return json::parse(r.body, nullptr, false); }

// What the SQLite command-line tool prints for `sql` on the console's store.
std::string Select(const Console& console, const std::string& sql) {
  Process q("/usr/bin/sqlite3", {(console.dir() / "console.db").string(), sql}, console.dir(), Env{}, console.dir(),
            "select");
  EXPECT_EQ(q.Wait(), 0) << q.Err();
  return q.Out();
}

// Every stored user-cluster link as "cluster_id|cluster_user" lines.
std::vector<std::string> StoredLinks(const Console& console) {
  std::vector<std::string> out;
  const std::string all = Select(console, "select cluster_id, cluster_user from user_cluster_links order by id");
  for (std::size_t at = 0, end; at < all.size(); at = end + 1) {
    end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(at, end - at));
  }
  return out;
}

// The stored links to the cluster spelled `cluster_id`, by cluster user.
std::vector<std::string> LinkedTo(const Console& console, const std::string& cluster_id) {
  std::vector<std::string> users;
  for (const auto& l : StoredLinks(console))
    if (l.starts_with(cluster_id + "|")) users.push_back(l.substr(cluster_id.size() + 1));
  return users;
}

bool Asked(simcluster::Cluster& c, const std::string& user) {
  const auto seen = c.state().password_changes();
  return std::find(seen.begin(), seen.end(), user) != seen.end();
}

// A cluster that someone started with his own shared secret and registered
// with the console is sent no password hash of a user it does not list; the
// cluster that lists him still gets it.
TEST(ClusterTrust, ResetSendsTheNewHashOnlyToClustersThatListTheUser) {
  // The configured cluster has a cluster user named as the administrator.
  auto listed = StartCluster(1);
  ASSERT_TRUE(listed);
  ASSERT_TRUE(listed->state().Change([](simcluster::Data& d) {
    return d.CreateUser("ada@example.com", "$2a$10$abcdefghijklmnopqrstuuAbcdefghijklmnopqrstuvwxyz0123", {});
  }));
  simcluster::ClusterOptions other;
  other.secret = "someone else's secret";
  other.meta_nodes = 1;
  auto stranger = simcluster::Cluster::Start(other);
  ASSERT_TRUE(stranger) << stranger.error().Text();

  Console console(WithCluster(*listed));
  ASSERT_TRUE(console.Start());
  Browser b(console.url());
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(b, *listed));
  ASSERT_FALSE((*stranger)->Register(console.url(), kLimit)) << console.Log();

  // The administrator resets his password by the mailed link.
  Browser visitor(console.url());
  ASSERT_EQ(visitor.PostForm("/auth/reset", "email=ada%40example.com").status, 200);
  std::string nonce = Select(console, "select invite_nonce from users where email = 'ada@example.com'");
  while (!nonce.empty() && (nonce.back() == '\n' || nonce.back() == '\r')) nonce.pop_back();
  ASSERT_EQ(nonce.size(), 64u) << nonce;
  Reply reset = visitor.Do("PUT", "/auth/reset",
                           "invite_nonce=" + nonce + "&password=new+horse+battery&confirmation=new+horse+battery",
                           "application/x-www-form-urlencoded");
  ASSERT_EQ(reset.status, 302) << reset.body;

  // The cluster that lists him receives the new hash.
  EXPECT_TRUE(Eventually([&] { return Asked(*listed, "ada@example.com"); })) << console.Log();
  // The stranger is either sent it or passed over, as the log says (nobody
  // has claimed it).
  const std::string passed_over = "Not sending the new password of ada@example.com to 1 cluster nobody has claimed";
  std::string log;
  EXPECT_TRUE(Eventually([&] {
    log = console.Log();
    return Asked(**stranger, "ada@example.com") || log.find(passed_over) != std::string::npos;
  })) << log;
  EXPECT_TRUE((*stranger)->state().password_changes().empty()) << log;
  EXPECT_NE(log.find("Change password ada@example.com on cluster " + Id(*listed)), std::string::npos) << log;
  EXPECT_EQ(log.find("Change password ada@example.com on cluster " + Id(**stranger)), std::string::npos) << log;
}

// The new hash of an administrator's reset, in the stranger's own cluster,
// where the cluster user named as his address is whatever its sender chose.
std::string StoredHash(simcluster::Cluster& c, const std::string& user) {
  const simcluster::Data d = c.state().Snapshot();
  const auto* u = d.User(user);
  return u ? u->Hash : std::string();
}

// A cluster that anyone registered, and that no console user is linked to,
// lists cluster users named as the administrator and as another console
// user. Neither the administrator's reset by the mailed link, nor his change
// of his own password, nor his change of the other user's password sends it
// anything; the administrator signs in with his new password. Once a console
// user is linked to the cluster, it is claimed, and a reset reaches it as it
// reaches the configured cluster.
TEST(ClusterTrust, AClusterNobodyClaimedIsSentNoPasswordHash) {
  mail::testing::SmtpServer smtp({});
  ASSERT_TRUE(smtp.ok()) << smtp.error();
  const std::string old_hash = "$2a$10$abcdefghijklmnopqrstuuAbcdefghijklmnopqrstuvwxyz0123";
  auto ours = StartCluster(1);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(ours->state().Change([&](simcluster::Data& d) { return d.CreateUser("ada@example.com", old_hash, {}); }));
  simcluster::ClusterOptions other;
  other.secret = "someone else's secret";
  other.meta_nodes = 1;
  auto made = simcluster::Cluster::Start(other);
  ASSERT_TRUE(made) << made.error().Text();
  simcluster::Cluster& stranger = **made;
  for (const char* name : {"ada@example.com", "bob@example.com"})
    ASSERT_TRUE(stranger.state().Change([&](simcluster::Data& d) { return d.CreateUser(name, old_hash, {}); }));

  Console::Options o = WithCluster(*ours);
  o.env = {{"SMTP_HOST", "127.0.0.1"}, {"SMTP_PORT", std::to_string(smtp.port())}};
  Console console(o);
  ASSERT_TRUE(console.Start());
  Browser admin(console.url());
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(admin, *ours));
  // Anyone may register a cluster; nothing more is asked of him.
  ASSERT_FALSE(stranger.Register(console.url(), kLimit)) << console.Log();

  // The administrator resets his password by the link he is mailed (each
  // link works once; invitations go to the same mailbox server).
  std::set<std::string> used;
  auto reset = [&](const std::string& password) {
    Browser visitor(console.url());
    ASSERT_EQ(visitor.PostForm("/auth/reset", "email=ada%40example.com").status, 200);
    std::string nonce;
    ASSERT_TRUE(Eventually([&] {
      for (const auto& m : smtp.Messages()) {
        std::smatch link;
        const std::string body = m.Body();
        if (!m.rcpt_tos.empty() && m.rcpt_tos[0] == "ada@example.com" &&
            std::regex_search(body, link, std::regex(R"(/auth/reset/([0-9a-f]{64}))")) &&
            !used.contains(link[1].str()))
          nonce = link[1].str();
      }
      return !nonce.empty();
    })) << "no reset mail";
    used.insert(nonce);
    ASSERT_EQ(nonce.size(), 64u);
    ASSERT_EQ(visitor.Get("/auth/reset/" + nonce).status, 200);
    const Reply done = visitor.Do("PUT", "/auth/reset",
                                  "invite_nonce=" + nonce + "&password=" + Escape(password) +
                                      "&confirmation=" + Escape(password),
                                  "application/x-www-form-urlencoded");
    ASSERT_EQ(done.status, 302) << done.body;
  };
  ASSERT_NO_FATAL_FAILURE(reset("new horse battery"));

  // The configured cluster, which lists him, gets the new hash; the fan-out
  // then says it passed the stranger over.
  EXPECT_TRUE(Eventually([&] { return Asked(*ours, "ada@example.com"); })) << console.Log();
  std::string log;
  EXPECT_TRUE(Eventually([&] {
    log = console.Log();
    return log.find("Not sending the new password of ada@example.com to 1 cluster nobody has claimed") !=
           std::string::npos;
  })) << log;
  EXPECT_EQ(log.find("Change password ada@example.com on cluster " + Id(stranger)), std::string::npos) << log;
  EXPECT_EQ(stranger.state().password_changes(), std::vector<std::string>{});
  EXPECT_EQ(StoredHash(stranger, "ada@example.com"), old_hash);
  EXPECT_NE(StoredHash(*ours, "ada@example.com"), old_hash);
  // He signs in with the new password, no longer with the old one.
  EXPECT_EQ(Browser(console.url()).PostForm("/auth", kSignIn).status, 401);
  EXPECT_EQ(admin.PostForm("/auth", "email=ada%40example.com&password=new+horse+battery").status, 302);

  // His own change of his password, and his change of Bob's.
  Reply changed = admin.Do("PUT", "/api/int/v1/me",
                           json{{"old_password", "new horse battery"},
                                {"password", "third horse 3"},
                                {"confirmation", "third horse 3"}}
                               .dump(),
                           "application/json");
  ASSERT_EQ(changed.status, 200) << changed.body;
  Reply bob = admin.PostJSON("/api/int/v1/users", json{{"first_name", "Bob"},
                                                       {"last_name", "Lee"},
                                                       {"email", "bob@example.com"},
                                                       {"password", "bob password 1"},
                                                       {"confirmation", "bob password 1"}}
                                                      .dump());
  ASSERT_EQ(bob.status, 201) << bob.body;
  const std::string bob_path = "/api/int/v1/users/" + Parse(bob)["id"].dump();
  changed = admin.Do("PUT", bob_path,
                     json{{"password", "bob password 2"}, {"confirmation", "bob password 2"}}.dump(),
                     "application/json");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(admin.PostForm("/auth", "email=bob%40example.com&password=bob+password+2").status, 302);
  EXPECT_EQ(stranger.state().password_changes(), std::vector<std::string>{});
  EXPECT_EQ(StoredHash(stranger, "ada@example.com"), old_hash);
  EXPECT_EQ(StoredHash(stranger, "bob@example.com"), old_hash);

  // Claimed by a link, the cluster is one of the console's: the next reset
  // reaches it.
  ASSERT_EQ(admin.PostForm("/auth", "email=ada%40example.com&password=third+horse+3").status, 302);
  Reply linked = admin.PostJSON(bob_path + "/cluster_links/batch",
                                json::array({{{"cluster_id", Id(stranger)}, {"cluster_user", "bob@example.com"}}}).dump());
  ASSERT_EQ(linked.status, 201) << linked.body;
  ASSERT_NO_FATAL_FAILURE(reset("fourth horse 4"));
  EXPECT_TRUE(Eventually([&] { return Asked(stranger, "ada@example.com"); })) << console.Log();
  EXPECT_NE(StoredHash(stranger, "ada@example.com"), old_hash);
  EXPECT_EQ(admin.PostForm("/auth", "email=ada%40example.com&password=fourth+horse+4").status, 302);
  EXPECT_TRUE(console.Running());
}

// A deleted cluster's user links are deleted with its rows (the saved
// explorers stay): a cluster that registers again under the deleted ID finds
// no user linked to it. A row under an old spelling of the ID takes the
// links spelled as it is, and only those.
TEST(ClusterTrust, DeletedClusterLeavesNoLinksForTheNextToRegister) {
  auto home = StartCluster(1);
  auto gone = StartCluster(1);
  ASSERT_TRUE(home && gone);
  Console console(WithCluster(*home));
  ASSERT_TRUE(console.Start());
  Browser admin(console.url());
  ASSERT_NO_FATAL_FAILURE(SetUpAndSignIn(admin, *home));
  ASSERT_FALSE(gone->Register(console.url(), kLimit)) << console.Log();
  const std::string id = Id(*gone);

  // Dan, no administrator, linked to the registered cluster.
  Reply dan = admin.PostJSON("/api/int/v1/users", json{{"first_name", "Dan"},
                                                       {"last_name", "Member"},
                                                       {"email", "dan@example.com"},
                                                       {"password", "dan password 1"},
                                                       {"confirmation", "dan password 1"}}
                                                      .dump());
  ASSERT_EQ(dan.status, 201) << dan.body;
  const std::string dan_links = "/api/int/v1/users/" + Parse(dan)["id"].dump() + "/cluster_links/batch";
  Reply linked = admin.PostJSON(dan_links, json::array({{{"cluster_id", id}, {"cluster_user", "dan"}}}).dump());
  ASSERT_EQ(linked.status, 201) << linked.body;
  Reply saved = admin.PostJSON("/api/int/v1/explorers",
                               json{{"cluster_id", id}, {"name", "kept"}, {"data", "{\"q\":1}"}}.dump());
  ASSERT_EQ(saved.status, 201) << saved.body;

  Reply removed = admin.Do("DELETE", "/clusters/" + id, "", "application/json");
  ASSERT_EQ(removed.status, 301) << removed.body;
  EXPECT_EQ(LinkedTo(console, id), std::vector<std::string>{});
  EXPECT_EQ(LinkedTo(console, Id(*home)), std::vector<std::string>{"root"});

  // Whoever registers the ID again inherits no link; the explorer stays.
  ASSERT_FALSE(gone->Register(console.url(), kLimit)) << console.Log();
  Reply listed = admin.Get("/api/int/v1/clusters/" + id + "/user_links", "application/json");
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(Parse(listed), json::array()) << listed.body;
  Reply explorers = admin.Get("/api/int/v1/explorers?cluster_id=" + id);
  EXPECT_NE(explorers.body.find("\"kept\""), std::string::npos) << explorers.body;

  // A row under an old spelling ("+<id>") and a link spelled so (stored
  // before links had to name a cluster as the console lists it): deleting
  // that row takes that link and leaves the cluster's own.
  Select(console,
         "insert into products (cluster_id, node_id, host, name, display_name, version, created_at, updated_at) "
         "select '+' || cluster_id, node_id, host, name, 'Old', version, created_at, updated_at from products "
         "where cluster_id = '" + id + "'");
  linked = admin.PostJSON(dan_links, json::array({{{"cluster_id", id}, {"cluster_user", "dan"}}}).dump());
  ASSERT_EQ(linked.status, 201) << linked.body;
  Select(console,
         "insert into user_cluster_links (user_id, cluster_id, cluster_user, created_at, updated_at) "
         "select user_id, '+' || cluster_id, 'old dan', created_at, updated_at from user_cluster_links "
         "where cluster_id = '" + id + "' and cluster_user = 'dan'");
  ASSERT_EQ(LinkedTo(console, "+" + id), std::vector<std::string>{"old dan"});
  Reply old = admin.Do("DELETE", "/clusters/%2B" + id, "", "application/json");
  EXPECT_EQ(old.status, 301) << old.body;
  EXPECT_EQ(LinkedTo(console, "+" + id), std::vector<std::string>{});
  EXPECT_EQ(LinkedTo(console, id), std::vector<std::string>{"dan"});
  EXPECT_TRUE(console.Running());
}

}  // namespace
}  // namespace e2e
