// The application router on loopback over a migrated SQLite store and a
// cluster registry of our own, with a cookie jar, for the tests of the
// cluster pages and their middleware.
//
// Thread safety: used from the test thread; the server serves on its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "actions/app.h"
#include "actions/app_test_util.h"
#include "actions/auth_client_test_util.h"
#include "actions/mw_cross_site.h"
#include "kestrodb/services/meta/data.h"
#include "dravenite/meta/control/cluster.h"
#include "dravenite/meta/control/copy_shard_status.h"
#include "dravenite/meta/control/shard.h"
#include "jobs/service.h"
#include "metamaster/client.h"
#include "metamaster/service.h"
#include "models/connection.h"
#include "models/mapper.h"
#include "models/product.h"
#include "models/store_test_util.h"
#include "models/user.h"
#include "models/user_cluster_link.h"
#include "reverb/request_logger.h"
#include "web/server.h"
#include "web/testing.h"

namespace actions::testing {

// A cluster meta client that serves a fixed list of databases and records
// the databases created through it.
class FakeMetaClient : public metamaster::MetaClient {
 public:
  explicit FakeMetaClient(std::vector<std::string> names = {}) {
    for (auto& n : names) {
      kestrodb::services::meta::DatabaseInfo db;
      db.Name = std::move(n);
      dbs.push_back(std::move(db));
    }
  }
  base::Error Close() override { return {}; }
  std::uint64_t ClusterID() const override { return id; }
  base::Result<std::optional<kestrodb::services::meta::DatabaseInfo>> CreateDatabaseWithRetentionPolicy(
      std::string_view name, const kestrodb::services::meta::RetentionPolicyInfo& policy) override {
    if (fail) return base::Fail(fail);
    created.emplace_back(std::string(name), policy);
    kestrodb::services::meta::DatabaseInfo db;
    db.Name = std::string(name);
    return db;
  }
  std::vector<kestrodb::services::meta::DatabaseInfo> Databases() const override { return dbs; }
  std::uint64_t NodeID() const override { return 0; }
  base::Error Open() override { return {}; }
  bool Unclaimed() const override { return unclaimed; }

  std::uint64_t id = 0;  // the cluster ID its snapshot carries
  std::atomic<bool> unclaimed{false};  // whether nobody has claimed the cluster
  std::vector<kestrodb::services::meta::DatabaseInfo> dbs;
  std::vector<std::pair<std::string, kestrodb::services::meta::RetentionPolicyInfo>> created;
  base::Error fail;  // what creating a database fails with, when set
};

// The meta nodes' user and role API: answers Authorized from `grants`
// ("user/Permission/resource") and records every question; the rest is not
// used by these tests and fails.
class FakeAuthClient : public UnexpectedAuthClient {
 public:
  base::Result<bool> Authorized(std::string_view user, std::string_view resource,
                                dravenite::meta::Permission perm) override {
    std::string q = std::string(user) + "/" + std::string(dravenite::meta::String(perm)) + "/" + std::string(resource);
    asked.push_back(q);
    if (fail) return base::Fail(fail);
    for (const auto& g : grants) {
      if (g == q) return true;
    }
    return false;
  }

  std::vector<std::string> grants;
  std::vector<std::string> asked;
  base::Error fail;
};

// The control API of a cluster whose nodes and shards the test sets.
class FakeControlClient : public metamaster::ControlClient {
 public:
  base::Error CopyShard(const std::string&, const std::string&, std::uint64_t) override { return {}; }
  base::Result<std::vector<dravenite::meta::control::CopyShardStatus>> CopyShardStatus() override {
    return std::vector<dravenite::meta::control::CopyShardStatus>{};
  }
  base::Error KillCopyShard(const std::string&, const std::string&, std::uint64_t) override { return {}; }
  base::Error RemoveShard(const std::string&, std::uint64_t) override { return {}; }
  base::Result<dravenite::meta::control::Cluster> ShowCluster() override {
    ++show_cluster_calls;
    if (before_show_cluster) before_show_cluster();
    if (fail) return base::Fail(fail);
    return cluster;
  }
  base::Result<std::vector<dravenite::meta::control::Shard>> ShowShards() override {
    if (fail) return base::Fail(fail);
    return shards;
  }

  // Data nodes named by their TCP address.
  void AddDataNode(std::uint64_t id, const std::string& tcp) {
    dravenite::meta::control::DataNode n;
    n.ID = id;
    n.TCPAddr = tcp;
    n.HTTPAddr = tcp;
    cluster.DataNodes.push_back(n);
  }
  void AddShard(std::uint64_t id, std::int64_t replicas, const std::vector<std::uint64_t>& owner_ids) {
    dravenite::meta::control::Shard sh;
    sh.ID = id;
    sh.Database = "db";
    sh.RetentionPolicy = "autogen";
    sh.ReplicaN = replicas;
    for (auto oid : owner_ids) {
      for (const auto& n : cluster.DataNodes) {
        if (n.ID == oid) sh.Owners.push_back({n.ID, n.TCPAddr});
      }
    }
    shards.push_back(sh);
  }

  dravenite::meta::control::Cluster cluster;
  std::vector<dravenite::meta::control::Shard> shards;
  std::atomic<int> show_cluster_calls = 0;
  std::function<void()> before_show_cluster;  // runs on the caller's thread
  base::Error fail;
};

class ClusterPages : public AppOnLoopback {
 protected:
  void SetUp() override {
    AppOnLoopback::SetUp();
    metamaster::M = std::make_shared<metamaster::Service>();
    // A queue that is never opened: queued jobs stay listed.
    JobsService = std::make_shared<jobs::Service>();
  }
  // Serves `handler` (App() behind the method override, as the server
  // start-up mounts it, when empty).
  void Serve(web::HttpHandler handler = nullptr) {
    AppOnLoopback::Serve(handler ? std::move(handler) : reverb::MethodOverride(App()));
  }

  // One request with the jar's cookie (and, with `console_client`, the
  // header the console's browser client sends); a session cookie in the
  // answer replaces the jar's.
  web::testing::Reply Do(const std::string& method, const std::string& target, const std::string& form = "",
                         Headers h = {}) {
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    if (console_client) h.emplace_back(kConsoleClientHeader, "1");
    bool has_ct = false;
    for (const auto& [k, v] : h) has_ct = has_ct || k == "Content-Type";
    if (!has_ct && !form.empty()) h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    auto reply = Send(method, target, h, form);
    std::string set(reply.header.Get("Set-Cookie"));
    if (set.starts_with("_reverb_session=")) cookie = set.substr(0, set.find(';'));
    return reply;
  }
  web::testing::Reply JSON(const std::string& method, const std::string& target, const std::string& body = "") {
    return Do(method, target, body, {{"Content-Type", "application/json"}});
  }

  models::User AddUser(const std::string& email, const std::string& password, bool admin = false) {
    models::User u;
    u.FirstName = "Ann";
    u.LastName = "Smith";
    u.Email = email;
    u.Password = password;
    u.Admin = admin;
    return StoreUser(u);
  }
  // Links the console user to a cluster user of the cluster.
  void LinkUser(const models::User& u, const std::string& cluster_id, const std::string& cluster_user = "ops") {
    ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) {
      models::UserClusterLink l;
      l.UserID = u.ID;
      l.ClusterID = cluster_id;
      l.ClusterUser = cluster_user;
      return models::Create(tx, l);
    }));
  }
  // Signs in through the sign-in form; the jar then holds the session.
  void SignIn(const std::string& email, const std::string& password) {
    auto r = Do("POST", "/auth", "email=" + email + "&password=" + password);
    ASSERT_EQ(r.status, 302) << r.body;
  }

  // A registered cluster whose meta client serves `dbs`.
  std::shared_ptr<FakeMetaClient> AddCluster(std::uint64_t id, std::vector<std::string> dbs,
                                             std::shared_ptr<metamaster::Client> bundle = nullptr) {
    AddProduct(std::to_string(id));
    auto meta = std::make_shared<FakeMetaClient>(std::move(dbs));
    if (!bundle) bundle = std::make_shared<metamaster::Client>();
    bundle->meta = meta;
    metamaster::M->Put(id, bundle);
    return meta;
  }

  std::string cookie;
  bool console_client = true;
};

}  // namespace actions::testing
