// Requests that wait on a cluster do it without the console store: while the
// cluster is being asked, another request's write goes through.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/cluster_test_util.h"
#include "metamaster/auth_client.h"
#include "base/wait_test_util.h"

namespace actions {
namespace {

using base::testing::kTestWaitLimit;

// Writes to the store on a thread of its own, as another request would, from
// inside a call to the cluster. A write that waits for the request holding
// the store can end only after that request: its thread is kept and joined
// when the probe goes.
class StoreProbe {
 public:
  ~StoreProbe() {
    for (auto& t : threads_) t.join();
  }

  // Called by the fake cluster on the request's thread.
  void WriteBeside() {
    auto done = std::make_shared<std::promise<base::Error>>();
    std::future<base::Error> answer = done->get_future();
    {
      std::lock_guard<std::mutex> l(mu_);
      threads_.emplace_back([done, db = models::DB] {
        done->set_value(db->Transaction(
            [](models::Tx& tx) { return tx.Exec("update products set display_name = display_name"); }));
      });
    }
    const bool written = answer.wait_for(kTestWaitLimit) == std::future_status::ready && !answer.get();
    (written ? written_ : waited_)++;
  }

  std::atomic<int> written_{0};  // writes that went through during a cluster call
  std::atomic<int> waited_{0};   // writes kept waiting by the request

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

class ProbingMeta : public testing::FakeMetaClient {
 public:
  ProbingMeta(StoreProbe& probe, std::vector<std::string> dbs) : FakeMetaClient(std::move(dbs)), probe_(probe) {}
  base::Result<std::optional<kestrodb::services::meta::DatabaseInfo>> CreateDatabaseWithRetentionPolicy(
      std::string_view name, const kestrodb::services::meta::RetentionPolicyInfo& policy) override {
    probe_.WriteBeside();
    return FakeMetaClient::CreateDatabaseWithRetentionPolicy(name, policy);
  }

 private:
  StoreProbe& probe_;
};

// Grants every permission to every user; lists the role "Ops".
class ProbingAuth : public testing::UnexpectedAuthClient {
 public:
  explicit ProbingAuth(StoreProbe& probe) : probe_(probe) {}
  base::Result<bool> Authorized(std::string_view, std::string_view, dravenite::meta::Permission) override {
    probe_.WriteBeside();
    return true;
  }
  base::Result<metamaster::Roles> Roles() override {
    probe_.WriteBeside();
    metamaster::Roles roles;
    roles["Ops"].Name = "Ops";
    return roles;
  }
  base::Error CreateRole(std::string_view) override { return Called(); }
  base::Error DropRole(std::string_view) override { return Called(); }
  base::Error AddGlobalAdmin(std::string_view, std::string_view) override { return Called(); }
  base::Result<metamaster::MetaUser> User(std::string_view) override {
    probe_.WriteBeside();
    return base::Fail(metamaster::ErrUnableToFindUser);
  }

 private:
  base::Error Called() {
    probe_.WriteBeside();
    return {};
  }
  StoreProbe& probe_;
};

class ClusterWaits : public testing::ClusterPages {
 protected:
  void SetUp() override {
    ClusterPages::SetUp();
    auto bundle = std::make_shared<metamaster::Client>();
    bundle->auth = std::make_shared<ProbingAuth>(probe);
    auto control = std::make_shared<testing::FakeControlClient>();
    control->before_show_cluster = [this] { probe.WriteBeside(); };
    bundle->control = control;
    AddCluster(1, {"db"}, bundle);
    bundle->meta = std::make_shared<ProbingMeta>(probe, std::vector<std::string>{"db"});
    Serve();
  }

  // Sends the request and expects its answer, with every write tried during
  // its cluster calls gone through (and at least one tried).
  void ExpectStoreFreeDuring(const std::string& what, const std::string& method, const std::string& target,
                             const std::string& body, const std::string& content_type, int status) {
    SCOPED_TRACE(what);
    const int written = probe.written_, waited = probe.waited_;
    auto r = Do(method, target, body, {{"Content-Type", content_type}});
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_GT(probe.written_ - written, 0);
    EXPECT_EQ(probe.waited_ - waited, 0);
  }

  StoreProbe probe;
};

TEST_F(ClusterWaits, ChangesAskedOfAClusterLeaveTheStoreFree) {
  constexpr char kForm[] = "application/x-www-form-urlencoded";
  // Before the first console user: the setup API's cluster user.
  ExpectStoreFreeDuring("setup cluster user", "POST", "/api/v1/setup/cluster_user",
                        R"({"cluster_id":"1","username":"root","password":"root pass 1"})", "application/json", 201);

  const std::string db = "retention-policy=rp&duration=72h&replication-factor=1";
  struct Case {
    std::string what, method, target, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"database", "POST", "/api/int/v1/databases", "name=d1&cluster_id=1&" + db, 201},
      {"first database", "POST", "/clusters/1/signup/create_database", "name=d2&" + db, 302},
      {"role", "POST", "/clusters/1/roles/create", "roleName=Night+Shift", 302},
      {"role dropped", "DELETE", "/clusters/1/roles/ops", "", 302},
      {"rebalance", "POST", "/clusters/1/rebalance", "", 200},
  };
  // An administrator, and a user whom the cluster is asked about.
  for (bool admin : {true, false}) {
    const std::string email = admin ? "root@example.com" : "ann@example.com";
    LinkUser(AddUser(email, "s3cret-pass", admin), "1", admin ? "root" : "ann-c");
    cookie.clear();
    SignIn(email, "s3cret-pass");
    for (const Case& c : cases)
      ExpectStoreFreeDuring(email + " " + c.what, c.method, c.target, c.body, kForm, c.status);
  }
}

}  // namespace
}  // namespace actions
