#include "metamaster/users_reader.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/wait_test_util.h"
#include "kestrodb/services/meta/data.h"
#include "metamaster/client.h"

namespace metamaster {
namespace {

using base::testing::Eventually;
using base::testing::Gate;

const base::Error kDown = base::Error::New("the meta node did not answer");

// A meta client whose cached meta data lists the user "cached".
class CachedMeta : public MetaClient {
 public:
  base::Error Close() override { return {}; }
  std::uint64_t ClusterID() const override { return 1; }
  base::Result<std::optional<kestrodb::services::meta::DatabaseInfo>> CreateDatabaseWithRetentionPolicy(
      std::string_view, const kestrodb::services::meta::RetentionPolicyInfo&) override {
    return std::optional<kestrodb::services::meta::DatabaseInfo>();
  }
  std::vector<kestrodb::services::meta::DatabaseInfo> Databases() const override { return {}; }
  std::uint64_t NodeID() const override { return 0; }
  base::Error Open() override { return {}; }
  std::optional<std::vector<MetaUser>> CachedUsers() const override { return std::vector<MetaUser>{{"cached", {}}}; }
};

// A user API whose user list answers "asked" once its call's gate is open,
// or fails while `down` is set; it counts the calls.
class HeldUsers : public AuthClient {
 public:
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::atomic<bool> down{false};
  std::atomic<int> calls{0};
  std::atomic<int> returned{0};

  base::Result<std::vector<MetaUser>> Users() override {
    calls++;
    std::shared_ptr<Gate> g = gate;
    g->Wait();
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

std::string Names(const std::optional<std::vector<MetaUser>>& users) {
  if (!users) return "none";
  std::string out;
  for (const auto& u : *users) out += u.Name + " ";
  return out;
}

// While one read waits on the meta nodes, the others answer at once with the
// cached users and ask nothing; once a call failed, no read waits on the
// cluster until a call in the background finds it answering again.
TEST(UsersReader, OneCallAtATimeAndNoWaitOnAClusterThatFailed) {
  auto auth = std::make_shared<HeldUsers>();
  auto client = std::make_shared<Client>(std::make_shared<CachedMeta>(), auth, nullptr, nullptr);

  std::optional<std::vector<MetaUser>> first;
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

// The list shows a cluster nobody has claimed with the users of its cached
// meta data, kept within the share of such clusters, and asks its meta
// nodes nothing, however many lists come; once claimed, it is asked.
TEST(UsersReader, AnUnclaimedClusterIsListedFromItsCachedMetaDataWithoutACall) {
  auto auth = std::make_shared<HeldUsers>();
  auth->gate->Open();
  auto client = std::make_shared<Client>(std::make_shared<CachedMeta>(), auth, nullptr, nullptr);
  for (int i = 0; i < 3; i++) EXPECT_EQ(Names(ListUsers(client, true)), "cached ");
  EXPECT_EQ(auth->calls.load(), 0);
  EXPECT_EQ(Names(ListUsers(client, false)), "asked ");
  EXPECT_EQ(auth->calls.load(), 1);
}

}  // namespace
}  // namespace metamaster
