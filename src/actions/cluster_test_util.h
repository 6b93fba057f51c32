// The application router on loopback over a migrated SQLite store and a
// cluster registry of our own, with a cookie jar, for the tests of the
// cluster pages and their middleware.
//
// Thread safety: used from the test thread; the server serves on its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "actions/app.h"
#include "kestrodb/services/meta/data.h"
#include "metamaster/client.h"
#include "metamaster/service.h"
#include "models/connection.h"
#include "models/mapper.h"
#include "models/product.h"
#include "models/store_test_util.h"
#include "models/user.h"
#include "web/server.h"
#include "web/testing.h"

namespace actions::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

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
  std::uint64_t ClusterID() const override { return 0; }
  base::Result<std::optional<kestrodb::services::meta::DatabaseInfo>> CreateDatabaseWithRetentionPolicy(
      std::string_view name, const kestrodb::services::meta::RetentionPolicyInfo& policy) override {
    created.emplace_back(std::string(name), policy);
    kestrodb::services::meta::DatabaseInfo db;
    db.Name = std::string(name);
    return db;
  }
  std::vector<kestrodb::services::meta::DatabaseInfo> Databases() const override { return dbs; }
  std::uint64_t NodeID() const override { return 0; }
  base::Error Open() override { return {}; }

  std::vector<kestrodb::services::meta::DatabaseInfo> dbs;
  std::vector<std::pair<std::string, kestrodb::services::meta::RetentionPolicyInfo>> created;
};

class ClusterPages : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bool configured = false;
    ASSERT_TRUE(store.Open(models::Dialect::kSQLite, &why, &configured)) << why;
    ASSERT_TRUE(models::MigrateUpFolder(store.db(), models::testing::MigrationsDir()).has_value());
    models::DB = store.shared();
    metamaster::M = std::make_shared<metamaster::Service>();
  }
  // Serves `handler` (App() when empty).
  void Serve(web::HttpHandler handler = nullptr) {
    server = std::make_unique<web::Server>(handler ? std::move(handler) : App());
    ASSERT_FALSE(server->Listen("127.0.0.1:0"));
    thread = std::thread([this] { (void)server->Serve(); });
  }
  void TearDown() override {
    if (server) {
      server->Shutdown();
      thread.join();
    }
    metamaster::M.reset();
    models::DB.reset();
  }

  // One request with the jar's cookie; a session cookie in the answer
  // replaces the jar's.
  web::testing::Reply Do(const std::string& method, const std::string& target, const std::string& form = "",
                         Headers h = {}) {
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    bool has_ct = false;
    for (const auto& [k, v] : h) has_ct = has_ct || k == "Content-Type";
    if (!has_ct && !form.empty()) h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    ::testing::internal::CaptureStdout();
    auto reply = web::testing::Do(server->port(), method, target, h, form);
    log += ::testing::internal::GetCapturedStdout();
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
    EXPECT_FALSE(u.HashPassword());
    EXPECT_FALSE(store.db().Transaction([&](models::Tx& tx) { return models::Create(tx, u); }));
    return u;
  }
  // Signs in through the sign-in form; the jar then holds the session.
  void SignIn(const std::string& email, const std::string& password) {
    auto r = Do("POST", "/auth", "email=" + email + "&password=" + password);
    ASSERT_EQ(r.status, 302) << r.body;
  }

  // A product row of the cluster (one per registered node).
  void AddProduct(const std::string& cluster_id, const std::string& node = "n1",
                  const std::string& display = "") {
    ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) {
      models::Product p;
      p.ClusterID = cluster_id;
      p.NodeID = node;
      p.Name = "kestrodb-meta";
      p.DisplayName = display;
      return models::Create(tx, p);
    }));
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

  std::int64_t Count(const std::string& table) {
    std::int64_t n = -1;
    EXPECT_FALSE(store.db().Transaction([&](models::Tx& tx) {
      auto c = models::Count(tx, table);
      if (!c) return c.error();
      n = *c;
      return base::Error();
    }));
    return n;
  }

  models::testing::TestStore store;
  std::unique_ptr<web::Server> server;
  std::thread thread;
  std::string cookie;
  std::string log;
};

}  // namespace actions::testing
