// The shared base of this folder's router tests: a migrated SQLite store set
// as the console's store, the application router served on loopback, and
// requests whose request-log lines are kept in `log`. Fixtures add what
// their pages need (a cookie jar, mail, fake clusters) on top.
//
// Thread safety: used from the test thread; the server serves on its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "actions/app.h"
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

// `Base` is ::testing::Test, or a parameterised test whose SetUp opens the
// store of its parameter's dialect with OpenStore.
template <class Base = ::testing::Test>
class AppOnLoopbackOf : public Base {
 protected:
  void SetUp() override { OpenStore(models::Dialect::kSQLite); }
  // Opens and migrates a fresh store of the dialect and makes it the
  // console's; a server dialect the test run names no server for is skipped.
  void OpenStore(models::Dialect d) {
    std::string why;
    bool configured = true;
    if (!store.Open(d, &why, &configured)) {
      if (configured) FAIL() << why;
      GTEST_SKIP() << why;
    }
    ASSERT_TRUE(models::MigrateUpFolder(store.db(), models::testing::MigrationsDir()).has_value());
    models::DB = store.shared();
  }
  // Serves `handler` (the application router when empty).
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
    JobsService.reset();
    models::DB.reset();
  }

  // One request as given; the request log's lines are added to `log`.
  web::testing::Reply Send(const std::string& method, const std::string& target, const Headers& h = {},
                           const std::string& body = "") {
    ::testing::internal::CaptureStdout();
    auto reply = web::testing::Do(server->port(), method, target, h, body);
    log += ::testing::internal::GetCapturedStdout();
    return reply;
  }

  // Stores `u` with its password hashed; the stored row.
  models::User StoreUser(models::User u) {
    EXPECT_FALSE(u.HashPassword());
    EXPECT_FALSE(store.db().Transaction([&](models::Tx& tx) { return models::Create(tx, u); }));
    return u;
  }
  models::User Reload(models::User u) {
    EXPECT_FALSE(store.db().Transaction([&](models::Tx& tx) { return models::Reload(tx, u); }));
    return u;
  }
  std::int64_t Count(const std::string& table) {
    std::int64_t n = -1;
    EXPECT_FALSE(store.db().Transaction([&](models::Tx& tx) -> base::Error {
      auto c = models::Count(tx, table);
      if (!c) return c.error();
      n = *c;
      return {};
    }));
    return n;
  }
  // A product row of a cluster (one per registered node).
  void AddProduct(const std::string& cluster_id, const std::string& node = "n1", const std::string& display = "") {
    ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) {
      models::Product p;
      p.ClusterID = cluster_id;
      p.NodeID = node;
      p.Name = "kestrodb-meta";
      p.DisplayName = display;
      return models::Create(tx, p);
    }));
  }

  models::testing::TestStore store;
  std::unique_ptr<web::Server> server;
  std::thread thread;
  std::string log;
};

using AppOnLoopback = AppOnLoopbackOf<>;

}  // namespace actions::testing
