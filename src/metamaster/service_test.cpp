#include "metamaster/service.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/connection.h"
#include "models/migrator.h"

namespace metamaster {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger::Sink Sink() {
    return [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(l);
    };
  }
  std::string All() {
    std::lock_guard<std::mutex> g(mu);
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  }
};

TEST(NewServiceTest, StartUpTaskVisitsRegisteredThenConfiguredClusters) {
  char tmpl[] = "/tmp/kq-metamaster-test.XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  models::ConnectionDetails d;
  d.dialect = "sqlite3";
  d.database = (dir / "store.sqlite").string();
  auto db = models::Connection::Open(d);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  ASSERT_TRUE(models::MigrateUpFolder(**db, std::string(KQ_SOURCE_ROOT) + "/migrations").has_value());
  ASSERT_FALSE((*db)->Transaction([](models::Tx& tx) -> base::Error {
    const char* sql =
        "INSERT INTO products (cluster_id, node_id, host, name, version, display_name, created_at, updated_at) "
        "VALUES (?, ?, ?, 'meta', '1.0', '', '2026-01-01 00:00:00', '2026-01-01 00:00:00')";
    for (auto [cluster, node, host] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"7", "1", "m1:8091"}, {"7", "2", "m2:8091"}, {"-2", "3", "n1:8091"}}) {
      if (base::Error err = tx.Exec(sql, {std::string(cluster), std::string(node), std::string(host)})) return err;
    }
    return {};
  }));

  Lines log;
  config::MetaConfig configured;
  configured.URLs = {"c1:8091"};
  configured.TLS = true;
  auto s = NewService({configured}, *db, log.Sink());
  ASSERT_TRUE(s->WaitReady(std::chrono::seconds(10)));
  const std::string all = log.All();
  // One line per cluster: the two nodes of cluster 7 together, a negative
  // signed ID read as its unsigned bits, then the configured cluster.
  EXPECT_THAT(all, HasSubstr("[metamaster] "));
  auto at = [&](const std::string& s) { return all.find(s); };
  ASSERT_NE(at("Cluster ID: 7 (m1:8091, m2:8091): not connected"), std::string::npos) << all;
  ASSERT_NE(at("Cluster ID: 18446744073709551614 (n1:8091)"), std::string::npos) << all;
  ASSERT_NE(at("Configured cluster (c1:8091, TLS): not connected"), std::string::npos) << all;
  EXPECT_LT(at("Cluster ID: 7"), at("Configured cluster"));
  EXPECT_EQ(s->Size(), 0u);
  EXPECT_EQ(s->Get(7).error(), ErrClusterNotFound);
  fs::remove_all(dir);
}

TEST(NewServiceTest, NothingToConnect) {
  Lines log;
  auto s = NewService({}, nullptr, log.Sink());
  ASSERT_TRUE(s->WaitReady(std::chrono::seconds(10)));
  EXPECT_THAT(log.All(), HasSubstr("No clusters to connect"));
}

struct ClosingClient : Client {
  explicit ClosingClient(base::Error e) : err(std::move(e)) {}
  base::Error Close() override { return err; }
  base::Error err;
};

TEST(ServiceTest, CloseGathersEveryFailure) {
  Service s;
  EXPECT_TRUE(s.WaitReady(std::chrono::milliseconds(0)));
  EXPECT_FALSE(s.Close());
  s.Put(1, std::make_shared<ClosingClient>(base::Error()));
  s.Put(2, std::make_shared<ClosingClient>(base::Error::New("boom")));
  s.Put(3, std::make_shared<ClosingClient>(base::Error::New("bang")));
  base::Error err = s.Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Cluster ID: 2 - Err: boom\nCluster ID: 3 - Err: bang\n");
  const ClusterError* ce = err.As<ClusterError>();
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->errors().size(), 2u);
}

}  // namespace
}  // namespace metamaster
