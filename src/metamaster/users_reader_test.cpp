#include "metamaster/users_reader.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/wait_test_util.h"
#include "http/client/reply_budget.h"
#include "kestrodb/services/meta/data.h"
#include "metamaster/bounded_runner.h"
#include "metamaster/client.h"
#include "metamaster/limits.h"

namespace metamaster {
namespace {

using base::testing::Eventually;
using base::testing::Gate;

const base::Error kDown = base::Error::New("the meta node did not answer");

// A meta client whose cached meta data lists the user "cached", or the
// users set; each copy of the list is counted, and `data` stands for the
// cached meta data (replaced to tell that it changed).
class CachedMeta : public MetaClient {
 public:
  std::vector<MetaUser> users{{"cached", {}}};
  std::shared_ptr<const int> data = std::make_shared<const int>(1);
  mutable std::atomic<int> copies{0};

  base::Error Close() override { return {}; }
  std::uint64_t ClusterID() const override { return 1; }
  base::Result<std::optional<kestrodb::services::meta::DatabaseInfo>> CreateDatabaseWithRetentionPolicy(
      std::string_view, const kestrodb::services::meta::RetentionPolicyInfo&) override {
    return std::optional<kestrodb::services::meta::DatabaseInfo>();
  }
  std::vector<kestrodb::services::meta::DatabaseInfo> Databases() const override { return {}; }
  std::uint64_t NodeID() const override { return 0; }
  base::Error Open() override { return {}; }
  std::optional<std::vector<MetaUser>> CachedUsers() const override {
    copies++;
    return users;
  }
  std::shared_ptr<const void> CachedMetaData() const override { return data; }
};

// Calls in at once, over several user APIs, and the most so far.
struct InFlight {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void Enter() {
    const int n = ++now;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
  }
};

// A user API whose user list answers "asked" once its call's gate is open,
// or fails while `down` is set; it counts the calls (and, given `in_flight`,
// those in at once).
class HeldUsers : public AuthClient {
 public:
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::atomic<bool> down{false};
  std::atomic<int> calls{0};
  std::atomic<int> returned{0};
  std::shared_ptr<InFlight> in_flight;

  base::Result<std::vector<MetaUser>> Users() override {
    calls++;
    if (in_flight) in_flight->Enter();
    std::shared_ptr<Gate> g = gate;
    g->Wait();
    if (in_flight) in_flight->now--;
    returned++;
    if (down) return base::Fail(kDown);
    return std::vector<MetaUser>{{"asked", {}}};
  }

  base::Error AddGlobalAdmin(std::string_view, std::string_view) override { return kDown; }
  base::Error AddUserWithHash(std::string_view, std::string_view) override { return kDown; }
  base::Error AddUserWithPassword(std::string_view, std::string_view) override { return kDown; }
  base::Error AssignPermissionToRole(std::string_view, std::string_view, dravenite::meta::Permission) override {
    return kDown;
  }
  base::Error AssignPermissionToUser(std::string_view, std::string_view, dravenite::meta::Permission) override {
    return kDown;
  }
  base::Error AssignRole(std::string_view, std::string_view) override { return kDown; }
  base::Result<bool> Authorized(std::string_view, std::string_view, dravenite::meta::Permission) override {
    return base::Fail(kDown);
  }
  base::Error ChangePassword(std::string_view, std::string_view) override { return kDown; }
  base::Error CreateRole(std::string_view) override { return kDown; }
  base::Error DropRole(std::string_view) override { return kDown; }
  NodeURL Leader() const override { return {}; }
  base::Error RemoveUserFromRole(std::string_view, std::string_view) override { return kDown; }
  base::Result<metamaster::Roles> Roles() override { return base::Fail(kDown); }
  base::Result<MetaUser> User(std::string_view) override { return base::Fail(kDown); }
  base::Result<UserRoleAssignment> UserRoleAssignments() override { return base::Fail(kDown); }
};

std::string Names(const UsersJSON& users) {
  if (!users) return "none";
  auto list = nlohmann::json::parse(*users, nullptr, false);
  if (!list.is_array()) return "not a list: " + *users;
  std::string out;
  for (const auto& u : list) out += u.value("name", "?") + " ";
  return out;
}

// While one read waits on the meta nodes, the others answer at once with the
// cached users and ask nothing; once a call failed, no read waits on the
// cluster until a call in the background finds it answering again.
TEST(UsersReader, OneCallAtATimeAndNoWaitOnAClusterThatFailed) {
  auto auth = std::make_shared<HeldUsers>();
  auto client = std::make_shared<Client>(std::make_shared<CachedMeta>(), auth, nullptr, nullptr);

  UsersJSON first;
  std::thread asking([&] { first = ListUsers(client); });
  ASSERT_TRUE(Eventually([&] { return auth->calls.load() == 1; }));
  for (int i = 0; i < 3; i++) EXPECT_EQ(Names(ListUsers(client)), "cached ");
  EXPECT_EQ(auth->calls.load(), 1);
  auth->gate->Open();
  asking.join();
  EXPECT_EQ(Names(first), "asked ");

  // A read after an answer asks again, and waits for it.
  EXPECT_EQ(Names(ListUsers(client)), "asked ");
  EXPECT_EQ(auth->calls.load(), 2);

  // The cluster stops answering: the read that asks gets none.
  auth->down = true;
  EXPECT_EQ(Names(ListUsers(client)), "none");
  EXPECT_EQ(auth->calls.load(), 3);

  // The next read answers at once and leaves a call in the background,
  // held by a new gate; reads meanwhile ask nothing.
  auth->gate = std::make_shared<Gate>();
  EXPECT_EQ(Names(ListUsers(client)), "cached ");
  ASSERT_TRUE(Eventually([&] { return auth->calls.load() == 4; }));
  EXPECT_EQ(Names(ListUsers(client)), "cached ");
  EXPECT_EQ(auth->calls.load(), 4);

  // That call finds the cluster answering: the next read asks and waits.
  auth->down = false;
  auth->gate->Open();
  ASSERT_TRUE(Eventually([&] { return auth->returned.load() == 4; }));
  // The background call records its answer after it returns.
  ASSERT_TRUE(Eventually([&] {
    const auto got = ListUsers(client);
    return Names(got) == "asked ";
  }));
}

// The list shows no users of a cluster nobody has claimed, however many it
// has: it neither asks the meta nodes nor reads the cached meta data, and
// lets go of what it kept for the cluster; once claimed, it is asked.
TEST(UsersReader, AnUnclaimedClusterShowsNoUsersAndIsNotRead) {
  auto auth = std::make_shared<HeldUsers>();
  auth->gate->Open();
  auto meta = std::make_shared<CachedMeta>();
  meta->users.assign(50000, MetaUser{"u", {}});
  auto client = std::make_shared<Client>(meta, auth, nullptr, nullptr);
  for (int i = 0; i < 3; i++) EXPECT_EQ(ListUsers(client, true), nullptr);
  EXPECT_EQ(auth->calls.load(), 0);
  EXPECT_EQ(meta->copies.load(), 0);
  EXPECT_EQ(Names(ListUsers(client, false)), "asked ");
  EXPECT_EQ(auth->calls.load(), 1);
}

// The users of the cached meta data are made into the list's text once per
// meta data and shared by every read until newer meta data arrives; the text
// counts in the reply budget while kept, and goes when the cluster is
// unclaimed. Answers of the meta nodes that list the same users share one
// text too.
TEST(UsersReader, ReadsShareOneTextUntilTheUsersChange) {
  auto auth = std::make_shared<HeldUsers>();
  auto meta = std::make_shared<CachedMeta>();
  meta->users = {{"b\"q", {}}, {"ops", dravenite::meta::ScopedPermissions{}}};
  auto client = std::make_shared<Client>(meta, auth, nullptr, nullptr);
  const std::size_t held_before = http::client::ReplyBytesHeld();

  // A call is out: the reads meanwhile come from the cached meta data.
  std::thread asking([&] { (void)ListUsers(client); });
  ASSERT_TRUE(Eventually([&] { return auth->calls.load() == 1; }));
  std::vector<UsersJSON> reads;
  for (int i = 0; i < 3; i++) reads.push_back(ListUsers(client));
  ASSERT_NE(reads[0], nullptr);
  EXPECT_EQ(*reads[0], R"([{"name":"b\"q"},{"name":"ops"}])");
  EXPECT_EQ(reads[1], reads[0]);
  EXPECT_EQ(reads[2], reads[0]);
  EXPECT_EQ(meta->copies.load(), 1);
  EXPECT_EQ(http::client::ReplyBytesHeld(), held_before + reads[0]->size());

  // Newer meta data: made again, once.
  meta->users = {{"new", {}}};
  meta->data = std::make_shared<const int>(2);
  UsersJSON newer = ListUsers(client);
  EXPECT_EQ(Names(newer), "new ");
  EXPECT_EQ(ListUsers(client), newer);
  EXPECT_EQ(meta->copies.load(), 2);
  auth->gate->Open();
  asking.join();

  // Two answers that list the same users are one text.
  UsersJSON a = ListUsers(client), b = ListUsers(client);
  EXPECT_EQ(Names(a), "asked ");
  EXPECT_EQ(a, b);
  EXPECT_EQ(auth->calls.load(), 3);

  // Unclaimed: nothing kept any more.
  reads.clear();
  EXPECT_EQ(ListUsers(client, true), nullptr);
  EXPECT_EQ(http::client::ReplyBytesHeld(), held_before + newer->size());
  newer.reset();
  EXPECT_EQ(http::client::ReplyBytesHeld(), held_before);
}

// The reads of one list go to the runner of the list's calls together: no
// more calls than its bound are out at once, whatever the number of
// clusters, and a list that comes meanwhile answers at once from what the
// registry knows, asking nothing. A list waits for a call at most the
// user API's limit, its wait for its turn on the runner included: a call
// whose turn comes after its list stopped waiting is not made.
TEST(UsersReader, ListsShareBoundedCallsAndWaitAtMostTheCallLimit) {
  Limits limits;
  limits.list_calls = 2;
  SetLimits(limits);
  struct Cluster {
    std::shared_ptr<HeldUsers> auth = std::make_shared<HeldUsers>();
    std::shared_ptr<Client> client = std::make_shared<Client>(std::make_shared<CachedMeta>(), auth, nullptr, nullptr);
  };
  std::vector<Cluster> clusters(5);
  std::vector<std::shared_ptr<Client>> clients;
  auto in_flight = std::make_shared<InFlight>();
  for (auto& c : clusters) {
    c.auth->in_flight = in_flight;
    c.client->call_limits.auth = 0;  // no limit: the list waits for every answer
    clients.push_back(c.client);
  }
  clients.push_back(nullptr);
  auto calls = [&] {
    int n = 0;
    for (auto& c : clusters) n += c.auth->calls.load();
    return n;
  };

  std::vector<UsersJSON> first;
  std::thread listing([&] { first = ListUsersOf(clients); });
  ASSERT_TRUE(Eventually([&] { return calls() == 2; }));
  // Another list meanwhile: every cluster's read is out (two calls running,
  // three waiting for their turn), so it answers from the cached meta data.
  std::vector<UsersJSON> meanwhile = ListUsersOf(clients);
  ASSERT_EQ(meanwhile.size(), 6u);
  for (std::size_t i = 0; i < 5; i++) EXPECT_EQ(Names(meanwhile[i]), "cached ") << i;
  EXPECT_EQ(meanwhile[5], nullptr);
  for (auto& c : clusters) c.auth->gate->Open();
  listing.join();
  ASSERT_EQ(first.size(), 6u);
  for (std::size_t i = 0; i < 5; i++) EXPECT_EQ(Names(first[i]), "asked ") << i;
  EXPECT_EQ(first[5], nullptr);
  EXPECT_EQ(calls(), 5);
  EXPECT_EQ(in_flight->most.load(), 2);

  // One place on the runner, held by a call without limit: the next
  // cluster's read, whose limit is short, gives up on its turn. The list
  // answers when the held call does, without that cluster's users, and its
  // call is never made; the next read of it asks.
  limits.list_calls = 1;
  SetLimits(limits);
  ASSERT_TRUE(Eventually([] { return UsersCalls().counts().threads == 0; }));
  Cluster held, late;
  held.client->call_limits.auth = 0;
  late.client->call_limits.auth = 1;  // a nanosecond: passed before its turn
  late.auth->gate->Open();
  std::vector<UsersJSON> got;
  std::thread waiting([&] { got = ListUsersOf({held.client, late.client}); });
  ASSERT_TRUE(Eventually([&] { return held.auth->calls.load() == 1; }));
  held.auth->gate->Open();
  waiting.join();
  EXPECT_EQ(Names(got[0]), "asked ");
  EXPECT_EQ(got[1], nullptr);
  EXPECT_EQ(late.auth->calls.load(), 0);
  late.client->call_limits.auth = 0;
  EXPECT_EQ(Names(ListUsersOf({late.client})[0]), "asked ");
  EXPECT_EQ(late.auth->calls.load(), 1);

  // A list gives up at its call's limit, whether or not the call began:
  // the meta nodes that do not answer do not hold it.
  Cluster silent;
  silent.client->call_limits.auth = 20 * base::kMillisecond;
  EXPECT_EQ(ListUsersOf({silent.client})[0], nullptr);
  silent.auth->gate->Open();
  SetLimits(Limits{});
}

// The list's text of the users: names escaped, permissions as the meta nodes
// give them and left out when empty, invalid UTF-8 replaced.
TEST(UsersReader, TheTextOfAUserList) {
  dravenite::meta::ScopedPermissions perms;
  perms.Add("", {dravenite::meta::Permission::ViewAdmin});
  EXPECT_EQ(UsersListJSON({}), "[]");
  EXPECT_EQ(UsersListJSON({{"ops", perms}, {"bad\xff", {}}}),
            "[{\"name\":\"ops\",\"permissions\":{\"\":[\"ViewAdmin\"]}},{\"name\":\"bad\xEF\xBF\xBD\"}]");
}

}  // namespace
}  // namespace metamaster
