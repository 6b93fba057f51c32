// The same migration and record suite on every dialect: sqlite3 always,
// postgres and mysql when their test servers are configured.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/wait_test_util.h"
#include "models/conflict.h"
#include "models/copy_shard_task.h"
#include "models/explorer.h"
#include "models/fizz/fizz.h"
#include "models/mapper.h"
#include "models/migrator.h"
#include "models/product.h"
#include "models/store_internal.h"
#include "models/store_test_util.h"
#include "models/user.h"
#include "models/user_cluster_link.h"

namespace models {
namespace {

using testing::StoreTest;

struct ColumnInfo {
  std::string name;
  bool nullable;
};

std::vector<ColumnInfo> Columns(Tx& tx, const std::string& table) {
  std::string sql;
  switch (tx.dialect()) {
    case Dialect::kSQLite:
      sql = "SELECT name, CASE WHEN \"notnull\" = 1 THEN 'NO' ELSE 'YES' END FROM pragma_table_info(?) ORDER BY cid";
      break;
    case Dialect::kPostgres:
      sql = "SELECT column_name, is_nullable FROM information_schema.columns WHERE table_schema = 'public' AND "
            "table_name = ? ORDER BY ordinal_position";
      break;
    case Dialect::kMySQL:
      sql = "SELECT column_name, is_nullable FROM information_schema.columns WHERE table_schema = DATABASE() AND "
            "table_name = ? ORDER BY ordinal_position";
      break;
  }
  auto rows = tx.Query(sql, {table}, 2);
  EXPECT_TRUE(rows.has_value()) << rows.error().Text();
  std::vector<ColumnInfo> out;
  if (rows)
    for (auto& r : *rows) out.push_back({*r[0], *r[1] == "YES"});
  return out;
}

// index name -> (unique, columns joined by ",")
std::map<std::string, std::pair<bool, std::string>> Indexes(Tx& tx, const std::string& table) {
  std::map<std::string, std::pair<bool, std::string>> out;
  switch (tx.dialect()) {
    case Dialect::kSQLite: {
      auto rows = tx.Query("SELECT name, \"unique\" FROM pragma_index_list(?) WHERE origin = 'c'", {table}, 2);
      EXPECT_TRUE(rows.has_value());
      for (auto& r : *rows) {
        auto cols = tx.Query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {*r[0]}, 1);
        std::string joined;
        for (auto& c : *cols) joined += (joined.empty() ? "" : ",") + *c[0];
        out[*r[0]] = {*r[1] == "1", joined};
      }
      break;
    }
    case Dialect::kPostgres: {
      auto rows = tx.Query(
          "SELECT i.relname, ix.indisunique::int, string_agg(a.attname, ',' ORDER BY k.n) FROM pg_index ix "
          "JOIN pg_class i ON i.oid = ix.indexrelid JOIN pg_class t ON t.oid = ix.indrelid "
          "CROSS JOIN LATERAL unnest(ix.indkey) WITH ORDINALITY AS k(attnum, n) "
          "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum "
          "WHERE t.relname = ? AND NOT ix.indisprimary GROUP BY i.relname, ix.indisunique",
          {table}, 3);
      EXPECT_TRUE(rows.has_value()) << rows.error().Text();
      for (auto& r : *rows) out[*r[0]] = {*r[1] == "1", *r[2]};
      break;
    }
    case Dialect::kMySQL: {
      auto rows = tx.Query(
          "SELECT index_name, MIN(non_unique), GROUP_CONCAT(column_name ORDER BY seq_in_index) FROM "
          "information_schema.statistics WHERE table_schema = DATABASE() AND table_name = ? AND index_name <> "
          "'PRIMARY' GROUP BY index_name",
          {table}, 3);
      EXPECT_TRUE(rows.has_value()) << rows.error().Text();
      for (auto& r : *rows) out[*r[0]] = {*r[1] == "0", *r[2]};
      break;
    }
  }
  return out;
}

TEST_P(StoreTest, MigrationsBuildTheSchemaOnceAndSecondRunAppliesNothing) {
  auto first = MigrateUpFolder(db(), testing::MigrationsDir());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, (std::vector<std::string>{"0001", "0002", "0003", "0005", "0006", "0007", "0008", "0009",
                                               "0010", "0011", "0012", "0013", "0014", "0015", "0016", "0017",
                                               "0018", "0019"}));
  auto second = MigrateUpFolder(db(), testing::MigrationsDir());
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_TRUE(second->empty());
  auto applied = AppliedVersions(db());
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->size(), 18u);

  struct Want {
    std::string table;
    std::vector<std::pair<std::string, bool>> columns;  // name, nullable
    std::map<std::string, std::pair<bool, std::string>> indexes;
  };
  auto base = [](std::vector<std::pair<std::string, bool>> rest) {
    std::vector<std::pair<std::string, bool>> c = {{"id", false}, {"created_at", false}, {"updated_at", false}};
    c.insert(c.end(), rest.begin(), rest.end());
    return c;
  };
  std::vector<Want> want = {
      {"users",
       base({{"first_name", false},
             {"last_name", false},
             {"email", false},
             {"password", false},
             {"invite_nonce", false},
             {"admin", false},
             {"invite_issued_unix", false}}),
       {{"users_email_idx", {true, "email"}}}},
      {"products",
       base({{"cluster_id", false},
             {"node_id", false},
             {"host", false},
             {"admin_url", true},
             {"name", false},
             {"version", false},
             {"display_name", false}}),
       {{"products_cluster_id_idx", {false, "cluster_id"}},
        {"products_product_id_idx", {false, "node_id"}},
        {"products_name_idx", {false, "name"}},
        {"products_cluster_node_name_idx", {true, "cluster_id,node_id,name"}}}},
      {"authentications",
       base({{"user_id", false}, {"provider", false}, {"uuid", false}, {"token", false}}),
       {{"authentications_user_id_idx", {false, "user_id"}},
        {"authentications_provider_uuid_idx", {true, "provider,uuid"}}}},
      {"explorers",
       base({{"user_id", true}, {"cluster_id", false}, {"data", true}, {"name", false}}),
       {{"explorers_cluster_id_idx", {false, "cluster_id"}}, {"explorers_user_id_idx", {false, "user_id"}}}},
      {"user_cluster_links",
       base({{"user_id", false}, {"cluster_id", false}, {"cluster_user", false}}),
       {{"ucl_user_cluster_idx", {true, "user_id,cluster_id"}}}},
      {"copy_shard_tasks", base({{"shard_id", false}, {"source", false}, {"dest", false}, {"state", false}}), {}},
      {"ended_sessions",
       base({{"session_id", false}}),
       {{"ended_sessions_session_id_idx", {true, "session_id"}}, {"ended_sessions_created_at_idx", {false, "created_at"}}}},
  };
  InTx([&](Tx& tx) {
    for (const auto& w : want) {
      SCOPED_TRACE(w.table);
      std::vector<std::pair<std::string, bool>> got;
      for (const auto& c : Columns(tx, w.table)) got.push_back({c.name, c.nullable});
      EXPECT_EQ(got, w.columns);
      EXPECT_EQ(Indexes(tx, w.table), w.indexes);
    }
  });
}

TEST_P(StoreTest, ColumnDefaultsFillOmittedColumns) {
  Migrate();
  InTx([&](Tx& tx) {
    Time now = Now();
    ASSERT_FALSE(tx.Exec("INSERT INTO users (created_at, updated_at, first_name, last_name, email) VALUES (?, ?, ?, "
                         "?, ?)",
                         {now, now, "A", "B", "a@b.co"}));
    auto u = First<User>(tx, "email = ?", {"a@b.co"});
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->Hash, "");
    EXPECT_EQ(u->InviteNonce, "");
    EXPECT_FALSE(u->Admin);
    EXPECT_EQ(u->CreatedAt, now);
  });
}

TEST_P(StoreTest, DownScriptsRevertEverythingAndUpAppliesAgain) {
  Migrate();
  auto files = ReadMigrationFolder(testing::MigrationsDir());
  ASSERT_TRUE(files.has_value());
  // A row in products makes 0007's reversal add NOT NULL columns to a table
  // that holds rows.
  InTx([&](Tx& tx) {
    Product p;
    p.ClusterID = "1";
    p.NodeID = "n";
    p.Host = "h";
    p.Name = "x";
    p.Version = "1";
    ASSERT_FALSE(Create(tx, p));
  });
  auto down = MigrateDown(db(), *files, 100);
  ASSERT_TRUE(down.has_value()) << down.error().Text();
  EXPECT_EQ(down->size(), 18u);
  EXPECT_EQ(down->front(), "0019");
  auto again = MigrateUp(db(), *files);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->size(), 18u);
}

// What the store keeps unique compares text exactly. A store made before
// 0016 (on MySQL with the server's default collation, as the runner made
// tables then) takes "àda@example.com" for the stored "ada@example.com";
// 0016 keeps its rows as they are and then tells the two apart, while the
// same address is still refused.
TEST_P(StoreTest, TextComparisonMigrationKeepsRowsAndUniqueIndexesCompareExactly) {
  auto files = ReadMigrationFolder(testing::MigrationsDir());
  ASSERT_TRUE(files.has_value());
  std::vector<MigrationFile> before;
  // Every other migration: the users' later columns are there for the
  // records written below.
  for (const auto& f : *files)
    if (f.name.substr(0, 4) != "0016") before.push_back(f);
  ASSERT_TRUE(MigrateUp(db(), before).has_value());
  const std::vector<std::string> tables = {"users", "products", "authentications", "explorers",
                                           "user_cluster_links", "copy_shard_tasks", "ended_sessions"};
  if (GetParam() == Dialect::kMySQL) {
    InTx([&](Tx& tx) {
      for (const auto& t : tables) ASSERT_FALSE(tx.Exec("ALTER TABLE " + t + " CONVERT TO CHARACTER SET utf8mb4"));
    });
  }
  auto user = [](std::string email) {
    User u;
    u.FirstName = "Ada";
    u.LastName = "L\xc3\xa9" "e ";
    u.Email = std::move(email);
    u.Hash = "hash";
    return u;
  };
  const std::string grave = "\xc3\xa0" "da@example.com";
  InTx([&](Tx& tx) {
    User ada = user("ada@example.com");
    ASSERT_FALSE(Create(tx, ada));
    UserClusterLink link{.UserID = ada.ID, .ClusterID = "Alpha ", .ClusterUser = "R\xc3\xa9" "ader "};
    base::Error linked = Create(tx, link);
    ASSERT_FALSE(linked) << linked.Text();
  });
  if (GetParam() == Dialect::kMySQL) {
    User other = user(grave);
    base::Error err = db().Transaction([&](Tx& tx) { return Create(tx, other); });
    EXPECT_TRUE(err.Is(kErrUniqueViolation)) << (err ? err.Text() : "created");
  }

  auto now = MigrateUp(db(), *files);
  ASSERT_TRUE(now.has_value()) << now.error().Text();
  EXPECT_EQ(*now, std::vector<std::string>{"0016"});
  InTx([&](Tx& tx) {
    auto users = All<User>(tx);
    ASSERT_TRUE(users.has_value());
    ASSERT_EQ(users->size(), 1u);
    EXPECT_EQ((*users)[0].Email, "ada@example.com");
    EXPECT_EQ((*users)[0].LastName, "L\xc3\xa9" "e ");
    auto links = All<UserClusterLink>(tx);
    ASSERT_EQ(links->size(), 1u);
    EXPECT_EQ((*links)[0].ClusterID, "Alpha ");
    EXPECT_EQ((*links)[0].ClusterUser, "R\xc3\xa9" "ader ");
    User other = user(grave);
    EXPECT_FALSE(Create(tx, other));
    User upper = user("ADA@example.com");
    EXPECT_FALSE(Create(tx, upper));
    UserClusterLink alpha{.UserID = (*users)[0].ID, .ClusterID = "alpha", .ClusterUser = "x"};
    EXPECT_FALSE(Create(tx, alpha));
  });
  if (GetParam() == Dialect::kMySQL) {
    InTx([&](Tx& tx) {
      for (const auto& t : tables) {
        auto rows = tx.Query("SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                             "AND TABLE_NAME = ?",
                             {t}, 1);
        ASSERT_TRUE(rows.has_value() && rows->size() == 1u) << t;
        EXPECT_TRUE(*(*rows)[0][0] == "utf8mb4_nopad_bin" || *(*rows)[0][0] == "utf8mb4_0900_bin")
            << t << ": " << *(*rows)[0][0];
      }
    });
  }
  // The very same address is refused still.
  User again = user("ada@example.com");
  base::Error err = db().Transaction([&](Tx& tx) { return Create(tx, again); });
  EXPECT_TRUE(err.Is(kErrUniqueViolation)) << (err ? err.Text() : "created");
  // A trailing blank makes another address where the collation does not pad.
  User blank = user("ada@example.com ");
  EXPECT_FALSE(db().Transaction([&](Tx& tx) { return Create(tx, blank); }));
}

// A link pending when a store is upgraded past 0017, which adds the issue
// time as 0 to every row, keeps the deadline it had: 72 hours after the
// row's last change. 0018 records that change as the link's issue time, on
// every store, so an edit of the user afterwards, which moves updated_at,
// does not extend the link. A row without a link keeps 0.
TEST_P(StoreTest, UpgradeKeepsTheDeadlineOfLinksPendingBeforeTheIssueTimeWasKept) {
  auto files = ReadMigrationFolder(testing::MigrationsDir());
  ASSERT_TRUE(files.has_value());
  std::vector<MigrationFile> before;
  for (const auto& f : *files)
    if (f.name.substr(0, 4) < "0017") before.push_back(f);
  ASSERT_TRUE(MigrateUp(db(), before).has_value());
  const Time now = Now();
  struct Row {
    std::string email;
    char nonce;  // its nonce's character; 0: no link
    Time changed;
    bool usable;  // the link, before and after an edit
  };
  const std::vector<Row> rows = {
      {"leap@example.com", 'a', Time(std::chrono::sys_days(std::chrono::year(2020) / 2 / 29)) + std::chrono::seconds(47655), false},
      {"expired@example.com", 'b', now - std::chrono::hours(73), false},
      {"pending@example.com", 'c', now - std::chrono::hours(71), true},
      {"none@example.com", 0, now - std::chrono::hours(73), false},
  };
  const auto nonce = [](const Row& r) { return r.nonce == 0 ? std::string() : std::string(kInviteNonceLength, r.nonce); };
  // As the console wrote them before 0017.
  InTx([&](Tx& tx) {
    for (const Row& r : rows)
      ASSERT_FALSE(tx.Exec("INSERT INTO users (created_at, updated_at, first_name, last_name, email, password, "
                           "invite_nonce) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           {r.changed, r.changed, "Ann", "Lee", r.email, "hash", nonce(r)}));
  });
  auto upgraded = MigrateUp(db(), *files);
  ASSERT_TRUE(upgraded.has_value()) << upgraded.error().Text();
  EXPECT_EQ(*upgraded, (std::vector<std::string>{"0017", "0018", "0019"}));

  InTx([&](Tx& tx) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.email);
      auto u = UserByEmail(tx, r.email);
      ASSERT_TRUE(u.has_value()) << u.error().Text();
      EXPECT_EQ(u->InviteIssuedUnix, r.nonce == 0 ? 0 : r.changed.time_since_epoch().count());
      EXPECT_EQ(InviteIssuedAt(*u), r.changed);
      u->FirstName = "Renamed";
      ASSERT_FALSE(Update(tx, *u));
      if (r.nonce == 0) continue;
      auto found = UserByInviteNonce(nonce(r), tx);
      if (r.usable) {
        EXPECT_TRUE(found.has_value()) << found.error().Text();
      } else {
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error(), kErrTokenExpired);
      }
    }
  });
}

// Registrations of the same node at the same moment could each store a
// row before 0019. The upgrade keeps the first row of each node (cluster ID,
// node ID and name, compared exactly) as it was, deletes the others and
// leaves the links, which name the cluster, alone; from then on the store
// refuses a second row of a node.
TEST_P(StoreTest, UpgradeFoldsDoubledNodeRowsIntoTheFirstAndKeepsOneRowPerNode) {
  auto files = ReadMigrationFolder(testing::MigrationsDir());
  ASSERT_TRUE(files.has_value());
  std::vector<MigrationFile> before;
  for (const auto& f : *files)
    if (f.name.substr(0, 4) < "0019") before.push_back(f);
  ASSERT_TRUE(MigrateUp(db(), before).has_value());
  struct Row {
    std::string cluster, node, name, version;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"42", "1", "meta", "1.0", true},
      {"42", "1", "meta", "1.1", false},
      {"42", "2", "meta", "1.0", true},
      {"42", "1", "meta", "1.2", false},
      {"42", "1", "data", "1.0", true},   // another product of the same node
      {"42", "1", "Meta", "1.0", true},   // names, node and cluster IDs compare exactly
      {"42", "1 ", "meta", "1.0", true},
      {"18446744073709551615", "1", "meta", "1.0", true},  // stored as -1
      {"18446744073709551615", "1", "meta", "1.0", false},
  };
  std::vector<std::int64_t> kept;
  InTx([&](Tx& tx) {
    for (const Row& r : rows) {
      Product p{.ClusterID = r.cluster, .NodeID = r.node, .Host = "http://m1:8091", .Name = r.name,
                .DisplayName = "prod", .Version = r.version};
      ASSERT_FALSE(Create(tx, p));  // as the console stored them, one at a time
      if (r.kept) kept.push_back(p.ID);
    }
    UserClusterLink link{.UserID = 1, .ClusterID = "42", .ClusterUser = "admin"};
    ASSERT_FALSE(Create(tx, link));
  });

  auto upgraded = MigrateUp(db(), *files);
  ASSERT_TRUE(upgraded.has_value()) << upgraded.error().Text();
  EXPECT_EQ(*upgraded, std::vector<std::string>{"0019"});
  InTx([&](Tx& tx) {
    auto all = All<Product>(tx);
    ASSERT_TRUE(all.has_value()) << all.error().Text();
    std::vector<std::int64_t> ids;
    std::vector<std::string> versions;
    for (const Product& p : *all) {
      ids.push_back(p.ID);
      versions.push_back(p.Version);
    }
    EXPECT_EQ(ids, kept);
    EXPECT_EQ(versions, (std::vector<std::string>{"1.0", "1.0", "1.0", "1.0", "1.0", "1.0"}));
    auto links = All<UserClusterLink>(tx);
    ASSERT_TRUE(links.has_value());
    ASSERT_EQ(links->size(), 1u);
    EXPECT_EQ((*links)[0].ClusterID, "42");
  });

  // A second row of a node: the index refuses it; Product::Create refuses
  // it with its check's message and leaves the transaction usable.
  Product again{.ClusterID = "42", .NodeID = "1", .Host = "http://m1:8091", .Name = "meta", .Version = "2.0"};
  base::Error err = db().Transaction([&](Tx& tx) { return Create(tx, again); });
  EXPECT_TRUE(err.Is(kErrUniqueViolation)) << (err ? err.Text() : "created");
  InTx([&](Tx& tx) {
    auto [verrs, cerr] = again.Create(tx);
    EXPECT_FALSE(cerr) << cerr.Text();
    EXPECT_TRUE(Product::NodeTaken(verrs)) << verrs.String();
    for (const auto& stored : {again.StoredRow(tx), again.TakenRow(tx)}) {
      ASSERT_TRUE(stored.has_value()) << stored.error().Text();
      EXPECT_EQ(stored->ID, kept[0]);
      EXPECT_EQ(stored->Version, "1.0");
    }
    Product third{.ClusterID = "42", .NodeID = "3", .Host = "http://m3:8091", .Name = "meta", .Version = "2.0"};
    auto [terrs, terr] = third.Create(tx);
    EXPECT_FALSE(terr) << terr.Text();
    EXPECT_FALSE(terrs.HasAny()) << terrs.String();
    Product none{.ClusterID = "42", .NodeID = "4", .Name = "meta"};
    EXPECT_EQ(none.StoredRow(tx).error(), kErrNoRows);
    EXPECT_EQ(none.TakenRow(tx).error(), kErrNoRows);
  });
  InTx([&](Tx& tx) { EXPECT_EQ(*Count(tx, "products"), 7); });
}

TEST_P(StoreTest, FailedScriptIsNotRecordedAndStopsTheRun) {
  std::vector<MigrationFile> files = {
      {"0001_a.up.fizz", R"(create_table("a") { t.Column("x", "string", {}) })"},
      {"0002_b.up.fizz", R"(add_column("a", "y", "string", {}) add_column("missing", "z", "string", {}))"},
      {"0003_c.up.fizz", R"(create_table("c") { t.Column("x", "string", {}) })"},
  };
  auto r = MigrateUp(db(), files);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("0002_b"), std::string::npos) << r.error().Text();
  auto applied = AppliedVersions(db());
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(*applied, std::vector<std::string>{"0001"});
  if (GetParam() != Dialect::kMySQL) {
    // The whole script rolled back with its version: column y is not there.
    InTx([&](Tx& tx) {
      std::vector<std::string> names;
      for (auto& c : Columns(tx, "a")) names.push_back(c.name);
      EXPECT_EQ(names, (std::vector<std::string>{"id", "created_at", "updated_at", "x"}));
    });
  }
  // A translation error is reported before anything runs.
  std::vector<MigrationFile> bad = {{"0004_d.up.fizz", R"(drop_table("a; DROP TABLE schema_migration"))"}};
  auto r2 = MigrateUp(db(), bad);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(AppliedVersions(db())->size(), 1u);
}

// Texts that must be stored and read back byte for byte.
const std::vector<std::string> kNastyTexts = {
    "'; DROP TABLE users; --",
    "Robert'); DELETE FROM products WHERE ('1' = '1",
    "a\"b`c\\d",
    "what? :p1 :name $1 %s ?",
    "line\nbreak\ttab",
    "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 unicode",
    "/* comment */ -- dash",
    "",
};

TEST_P(StoreTest, RecordsRoundTripWithMetacharactersNullsBooleansAndUnsignedIds) {
  Migrate();
  InTx([&](Tx& tx) {
    for (const auto& text : kNastyTexts) {
      SCOPED_TRACE(text);
      User u;
      u.FirstName = text;
      u.LastName = text;
      u.Email = text + "@x";
      u.Hash = text;
      u.InviteNonce = text.substr(0, 64);
      u.Admin = text.empty();
      ASSERT_FALSE(Create(tx, u));
      EXPECT_GT(u.ID, 0);
      auto back = First<User>(tx, "email = ?", {u.Email});
      ASSERT_TRUE(back.has_value()) << back.error().Text();
      EXPECT_EQ(back->ID, u.ID);
      EXPECT_EQ(back->FirstName, text);
      EXPECT_EQ(back->LastName, text);
      EXPECT_EQ(back->Hash, text);
      EXPECT_EQ(back->InviteNonce, u.InviteNonce);
      EXPECT_EQ(back->Admin, text.empty());
      EXPECT_EQ(back->CreatedAt, u.CreatedAt);

      Product p;
      p.ClusterID = "-1";
      p.NodeID = text;
      p.Host = text;
      p.Name = text;
      p.Version = text;
      p.DisplayName = text;
      ASSERT_FALSE(Create(tx, p));
      auto pb = First<Product>(tx, "id = ?", {p.ID});
      ASSERT_TRUE(pb.has_value());
      EXPECT_EQ(pb->NodeID, text);
      EXPECT_EQ(pb->DisplayName, text);
      EXPECT_FALSE(pb->AdminURL.has_value());
      pb->AdminURL = text;
      ASSERT_FALSE(Update(tx, *pb));
      Product again;
      again.ID = p.ID;
      ASSERT_FALSE(Reload(tx, again));
      EXPECT_EQ(again.AdminURL, std::optional<std::string>(text));
    }
    // Every table still exists.
    EXPECT_TRUE(Count(tx, "users").has_value());
    EXPECT_EQ(*Count(tx, "products"), static_cast<std::int64_t>(kNastyTexts.size()));
  });
  InTx([&](Tx& tx) {
    for (std::uint64_t shard : {std::uint64_t{0}, std::uint64_t{42}, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
      CopyShardTask t;
      t.Source = "node1:8088";
      t.Dest = "node2:8088";
      t.ShardID = shard;
      t.State = 3;
      ASSERT_FALSE(Create(tx, t));
      auto back = First<CopyShardTask>(tx, "id = ?", {t.ID});
      ASSERT_TRUE(back.has_value()) << back.error().Text();
      EXPECT_EQ(back->ShardID, shard);
      EXPECT_EQ(back->State, 3);
      auto state = tx.Query("SELECT state FROM copy_shard_tasks WHERE id = ?", {t.ID}, 1);
      EXPECT_EQ(state->at(0)[0], std::optional<std::string>("3"));
    }
    Explorer e;
    e.ClusterID = "7";
    e.Data = std::string(200000, 'x') + "'\"";
    e.Name = "view";
    ASSERT_FALSE(Create(tx, e));
    auto eb = First<Explorer>(tx, "id = ?", {e.ID});
    ASSERT_TRUE(eb.has_value());
    EXPECT_EQ(eb->Data, e.Data);
    // NULL in a nullable integer and text column reads as 0 and "".
    ASSERT_FALSE(tx.Exec("UPDATE explorers SET user_id = NULL, data = NULL WHERE id = ?", {e.ID}));
    ASSERT_FALSE(Reload(tx, *eb));
    EXPECT_EQ(eb->UserID, 0);
    EXPECT_EQ(eb->Data, "");
  });
}

TEST_P(StoreTest, IdsIncreaseAndQueriesAnswerNoRowsExistsCountAndOrder) {
  Migrate();
  InTx([&](Tx& tx) {
    std::int64_t last = 0;
    for (int i = 0; i < 3; ++i) {
      UserClusterLink l;
      l.UserID = 10 - i;
      l.ClusterID = "c";
      l.ClusterUser = "u" + std::to_string(i);
      ASSERT_FALSE(Create(tx, l));
      EXPECT_GT(l.ID, last);
      last = l.ID;
    }
    auto none = First<UserClusterLink>(tx, "cluster_id = ?", {"nope"});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), kErrNoRows);
    EXPECT_EQ(*Exists<UserClusterLink>(tx, "cluster_id = ?", {"c"}), true);
    EXPECT_EQ(*Exists<UserClusterLink>(tx, "cluster_id = ?", {"' OR '1'='1"}), false);
    EXPECT_EQ(*Count(tx, "user_cluster_links", "cluster_id = ?", {"c"}), 3);
    auto ordered = All<UserClusterLink>(tx, "cluster_id = ?", {"c"}, "user_id");
    ASSERT_TRUE(ordered.has_value());
    ASSERT_EQ(ordered->size(), 3u);
    EXPECT_EQ((*ordered)[0].UserID, 8);
    // Misuse of the mapper is refused, not run.
    EXPECT_FALSE(All<UserClusterLink>(tx, "cluster_id = ?", {}).has_value());
    EXPECT_FALSE(All<UserClusterLink>(tx, "1 = 1; DROP TABLE users", {}).has_value());
    EXPECT_FALSE(All<UserClusterLink>(tx, "", {}, "id; DROP TABLE users").has_value());
  });
}

TEST_P(StoreTest, UniqueViolationIsRecognisedAndRollbackDiscards) {
  Migrate();
  InTx([&](Tx& tx) {
    UserClusterLink a{.UserID = 1, .ClusterID = "c", .ClusterUser = "x"};
    ASSERT_FALSE(Create(tx, a));
  });
  auto tx = db().Begin();
  ASSERT_TRUE(tx.has_value());
  UserClusterLink dup{.UserID = 1, .ClusterID = "c", .ClusterUser = "y"};
  base::Error err = Create(**tx, dup);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(kErrUniqueViolation)) << err.Text();
  EXPECT_FALSE((*tx)->Rollback());
  EXPECT_TRUE((*tx)->Rollback()) << "a second end is refused";
  EXPECT_FALSE((*tx)->Durations().empty());
  EXPECT_GT((*tx)->Elapsed(), 0);

  // A failing function rolls its transaction back.
  base::Error fail = base::Error::New("stop");
  base::Error got = db().Transaction([&](Tx& t) {
    UserClusterLink l{.UserID = 2, .ClusterID = "c", .ClusterUser = "z"};
    EXPECT_FALSE(Create(t, l));
    return fail;
  });
  EXPECT_EQ(got, fail);
  InTx([&](Tx& t) { EXPECT_EQ(*Count(t, "user_cluster_links"), 1); });
}

TEST_P(StoreTest, TransactionsFromManyThreadsAllCommit) {
  Migrate();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        base::Error err = db().Transaction([&](Tx& tx) {
          UserClusterLink l{.UserID = i * 100 + j + 1, .ClusterID = "c", .ClusterUser = "u"};
          return Create(tx, l);
        });
        if (err) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  InTx([&](Tx& tx) { EXPECT_EQ(*Count(tx, "user_cluster_links"), 40); });
}

// Suspend commits the work so far and frees the store (with sqlite3 a
// second transaction could not begin otherwise); the Tx goes on with a new
// transaction that a rollback undoes alone. A named lock taken before a
// suspension does not outlive it.
TEST_P(StoreTest, SuspendCommitsSoFarAndLetsOthersInUntilTheNextStatement) {
  Migrate();
  auto tx = db().Begin();
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  ASSERT_FALSE((*tx)->Lock("registration"));
  ASSERT_FALSE((*tx)->Exec("INSERT INTO explorers (cluster_id, created_at, updated_at) VALUES (?, ?, ?)",
                           {std::string("kept"), Now(), Now()}));
  ASSERT_FALSE((*tx)->Suspend());
  EXPECT_TRUE((*tx)->open());

  std::int64_t seen = -1;
  ASSERT_FALSE(db().Transaction([&](Tx& other) -> base::Error {
    if (base::Error err = other.Lock("registration")) return err;
    auto n = Count(other, "explorers");
    if (!n) return n.error();
    seen = *n;
    return {};
  }));
  EXPECT_EQ(seen, 1);

  ASSERT_FALSE((*tx)->Exec("INSERT INTO explorers (cluster_id, created_at, updated_at) VALUES (?, ?, ?)",
                           {std::string("undone"), Now(), Now()}));
  ASSERT_FALSE((*tx)->Rollback());
  EXPECT_FALSE((*tx)->open());
  EXPECT_TRUE((*tx)->Suspend());  // ended for good
  InTx([&](Tx& check) {
    auto names = check.Query("SELECT cluster_id FROM explorers", {}, 1);
    ASSERT_TRUE(names.has_value()) << names.error().Text();
    ASSERT_EQ(names->size(), 1u);
    EXPECT_EQ(names->front()[0], std::optional<std::string>("kept"));
  });
}

// A transaction that begins with reads (as a request that changes nothing
// does) reads while another transaction holds uncommitted writes, without
// waiting for it and without seeing them; once it writes, it reads its own
// writes, and a rollback undoes all of them together.
TEST_P(StoreTest, ReadsBeforeTheFirstWriteDoNotWaitForAWriterAndTheWritesStayTogether) {
  Migrate();
  auto insert = [](Tx& tx, const std::string& name) {
    return tx.Exec("INSERT INTO explorers (cluster_id, created_at, updated_at) VALUES (?, ?, ?)",
                   {name, Now(), Now()});
  };
  auto writer = db().Begin();
  ASSERT_TRUE(writer.has_value()) << writer.error().Text();
  ASSERT_FALSE(insert(**writer, "pending"));

  // Had the reads waited for the writer, they would wait for ever: the
  // writer ends only after the wait below.
  auto reads = std::async(std::launch::async, [&] {
    std::vector<std::int64_t> counts;
    base::Error err = db().Transaction(
        [&](Tx& tx) -> base::Error {
          for (int i = 0; i < 3; ++i) {
            auto n = Count(tx, "explorers");
            if (!n) return n.error();
            counts.push_back(*n);
          }
          return {};
        },
        TxScope::kFromFirstWrite);
    return std::make_pair(err, counts);
  });
  const bool answered = reads.wait_for(base::testing::kTestWaitLimit) == std::future_status::ready;
  ASSERT_FALSE((*writer)->Commit());
  ASSERT_TRUE(answered) << "the reads waited for the open writer";
  auto [err, counts] = reads.get();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(counts, (std::vector<std::int64_t>{0, 0, 0}));

  const base::Error undo = base::Error::New("undo");
  std::vector<std::int64_t> seen;
  EXPECT_EQ(db().Transaction(
                [&](Tx& tx) -> base::Error {
                  seen.push_back(*Count(tx, "explorers"));
                  if (base::Error e = insert(tx, "first")) return e;
                  seen.push_back(*Count(tx, "explorers"));
                  if (base::Error e = insert(tx, "second")) return e;
                  seen.push_back(*Count(tx, "explorers"));
                  return undo;
                },
                TxScope::kFromFirstWrite),
            undo);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
  InTx([&](Tx& tx) { EXPECT_EQ(*Count(tx, "explorers"), 1); });

  // Committed writes stay, and a Suspend lets the reads after it run on
  // their own again.
  auto tx = db().Begin(TxScope::kFromFirstWrite);
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  ASSERT_FALSE(insert(**tx, "kept"));
  ASSERT_FALSE((*tx)->Suspend());
  auto writer2 = db().Begin();
  ASSERT_TRUE(writer2.has_value()) << writer2.error().Text();
  ASSERT_FALSE(insert(**writer2, "pending again"));
  auto later = std::async(std::launch::async, [&] { return Count(**tx, "explorers"); });
  const bool later_answered = later.wait_for(base::testing::kTestWaitLimit) == std::future_status::ready;
  ASSERT_FALSE((*writer2)->Rollback());
  ASSERT_TRUE(later_answered) << "a read after Suspend waited for the open writer";
  auto n = later.get();
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 2);
  ASSERT_FALSE((*tx)->Commit());
}

// A store file takes the write-ahead log; the log and its index are kept
// beside the file and are the owner's alone, as the file is. Many reads at
// once each get an answer while a writer holds the store.
TEST(SQLiteStoreTest, FileStoreKeepsAPrivateWriteAheadLogAndServesManyReadersAtOnce) {
  testing::TestStore store;
  std::string why;
  bool configured = true;
  ASSERT_TRUE(store.Open(Dialect::kSQLite, &why, &configured)) << why;
  auto applied = MigrateUpFolder(store.db(), testing::MigrationsDir());
  ASSERT_TRUE(applied.has_value()) << applied.error().Text();

  auto writer = store.db().Begin();
  ASSERT_TRUE(writer.has_value()) << writer.error().Text();
  auto mode = (*writer)->Query("PRAGMA journal_mode", {}, 1);
  ASSERT_TRUE(mode.has_value()) << mode.error().Text();
  ASSERT_EQ(mode->size(), 1u);
  EXPECT_EQ((*mode)[0][0], std::optional<std::string>("wal"));
  ASSERT_FALSE((*writer)->Exec("INSERT INTO explorers (cluster_id, created_at, updated_at) VALUES (?, ?, ?)",
                               {std::string("pending"), Now(), Now()}));

  // More readers than the store keeps sessions for: some wait for a
  // session, none for the writer.
  std::vector<std::future<base::Result<std::int64_t>>> readers;
  for (int i = 0; i < 40; ++i) {
    readers.push_back(std::async(std::launch::async, [&] {
      std::int64_t n = -1;
      base::Error err = store.db().Transaction(
          [&](Tx& tx) -> base::Error {
            auto c = Count(tx, "explorers");
            if (!c) return c.error();
            n = *c;
            return {};
          },
          TxScope::kFromFirstWrite);
      return err ? base::Result<std::int64_t>(base::Fail(err)) : base::Result<std::int64_t>(n);
    }));
  }
  bool all_answered = true;
  for (auto& r : readers)
    all_answered = all_answered && r.wait_for(base::testing::kTestWaitLimit) == std::future_status::ready;
  ASSERT_FALSE((*writer)->Commit());
  ASSERT_TRUE(all_answered) << "a read waited for the open writer";
  for (auto& r : readers) {
    auto n = r.get();
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, 0);
  }

  // The log holds password hashes as the file does.
  namespace fs = std::filesystem;
  const std::string file = store.path().string();
  for (const std::string& f : {file, file + "-wal", file + "-shm"}) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(fs::exists(f));
    EXPECT_EQ(fs::status(f).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  }
}

// Statements are prepared once per store session and run again with other
// values: each run sees only its own values and rows, a NULL and a value take
// turns in one statement, a statement that failed runs again, and statements
// pushed out of the session's bounded set are prepared afresh.
TEST_P(StoreTest, ReusedStatementsSeeOnlyTheirOwnValuesAndRows) {
  Migrate();
  const std::string insert =
      "INSERT INTO explorers (cluster_id, user_id, data, created_at, updated_at) VALUES (?, ?, ?, ?, ?)";
  const std::string select = "SELECT user_id, data FROM explorers WHERE cluster_id = ? ORDER BY id";
  InTx([&](Tx& tx) {
    ASSERT_FALSE(tx.Exec(insert, {std::string("a"), std::int64_t{1}, std::string("first"), Now(), Now()}));
    ASSERT_FALSE(tx.Exec(insert, {std::string("a"), Null{}, Null{}, Now(), Now()}));
    ASSERT_FALSE(tx.Exec(insert, {std::string("b"), std::int64_t{2}, std::string("second"), Now(), Now()}));
    auto a = tx.Query(select, {std::string("a")}, 2);
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    EXPECT_EQ(*a, (Rows{{"1", "first"}, {std::nullopt, std::nullopt}}));
    auto b = tx.Query(select, {std::string("b")}, 2);
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    EXPECT_EQ(*b, (Rows{{"2", "second"}}));
    auto none = tx.Query(select, {std::string("missing")}, 2);
    ASSERT_TRUE(none.has_value()) << none.error().Text();
    EXPECT_TRUE(none->empty());
    ASSERT_FALSE(tx.Exec("UPDATE explorers SET data = ? WHERE cluster_id = ?", {std::string("x"), std::string("a")}));
    EXPECT_EQ(tx.RowsAffected(), 2);
    ASSERT_FALSE(tx.Exec("UPDATE explorers SET data = ? WHERE cluster_id = ?", {std::string("y"), std::string("b")}));
    EXPECT_EQ(tx.RowsAffected(), 1);
  });

  // A unique violation, then the same statement in the next transaction.
  const std::string link = "INSERT INTO user_cluster_links (user_id, cluster_id, cluster_user, created_at, updated_at) "
                           "VALUES (?, ?, ?, ?, ?)";
  InTx([&](Tx& tx) {
    ASSERT_FALSE(tx.Exec(link, {std::int64_t{1}, std::string("c"), std::string("u"), Now(), Now()}));
  });
  base::Error dup = db().Transaction([&](Tx& tx) {
    return tx.Exec(link, {std::int64_t{1}, std::string("c"), std::string("v"), Now(), Now()});
  });
  EXPECT_TRUE(dup.Is(kErrUniqueViolation)) << dup.Text();
  InTx([&](Tx& tx) {
    ASSERT_FALSE(tx.Exec(link, {std::int64_t{2}, std::string("c"), std::string("w"), Now(), Now()}));
    auto users = tx.Query("SELECT cluster_user FROM user_cluster_links ORDER BY user_id", {}, 1);
    ASSERT_TRUE(users.has_value()) << users.error().Text();
    EXPECT_EQ(*users, (Rows{{"u"}, {"w"}}));
  });

  // More distinct statements than a session keeps, then the first ones again.
  InTx([&](Tx& tx) {
    for (std::size_t round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < internal::kPreparedPerSession + 8; ++i) {
        const std::string sql = fmt::format("SELECT data FROM explorers WHERE cluster_id = ? AND {} = {}", i, i);
        auto rows = tx.Query(sql, {std::string(i % 2 == 0 ? "a" : "b")}, 1);
        ASSERT_TRUE(rows.has_value()) << rows.error().Text();
        EXPECT_EQ(rows->size(), i % 2 == 0 ? 2u : 1u) << sql;
      }
    }
  });
}

// A server that drops the store's connections: the next transaction
// reconnects and runs the statements it had prepared before, afresh.
// The stores that talk to a server, whose connections the server can drop.
class ServerStoreTest : public StoreTest {};

TEST_P(ServerStoreTest, StatementsPreparedBeforeTheServerDroppedTheConnectionRunAfterReconnecting) {
  Migrate();
  const std::string count = "SELECT COUNT(*) FROM explorers WHERE cluster_id = ?";
  std::string database;
  InTx([&](Tx& tx) {
    ASSERT_FALSE(tx.Exec("INSERT INTO explorers (cluster_id, created_at, updated_at) VALUES (?, ?, ?)",
                         {std::string("a"), Now(), Now()}));
    EXPECT_EQ(*tx.Query(count, {std::string("a")}, 1), (Rows{{"1"}}));
    auto name = tx.Query(GetParam() == Dialect::kPostgres ? "SELECT current_database()" : "SELECT DATABASE()", {}, 1);
    ASSERT_TRUE(name.has_value()) << name.error().Text();
    database = *name->at(0)[0];
  });
  const char* server = std::getenv(GetParam() == Dialect::kPostgres ? "KQ_TEST_POSTGRES" : "KQ_TEST_MYSQL");
  auto admin = Connection::OpenConnectString(GetParam(), server, 1);
  ASSERT_TRUE(admin.has_value()) << admin.error().Text();
  // Ends every connection to the test database and waits until the server
  // has closed them.
  ASSERT_FALSE((*admin)->Transaction([&](Tx& tx) -> base::Error {
    if (GetParam() == Dialect::kPostgres) {
      auto ended = tx.Query(
          "SELECT pg_terminate_backend(pid, 60000)::int FROM pg_stat_activity WHERE datname = ? AND pid <> "
          "pg_backend_pid()",
          {database}, 1);
      return ended ? base::Error() : ended.error();
    }
    auto ids = tx.Query("SELECT id FROM information_schema.processlist WHERE db = ? AND id <> CONNECTION_ID()",
                        {database}, 1);
    if (!ids) return ids.error();
    for (const Row& id : *ids)
      if (base::Error err = tx.Exec("KILL " + std::to_string(std::stoll(*id[0])))) return err;
    for (int i = 0; i < 6000; ++i) {
      auto left = tx.Query("SELECT COUNT(*) FROM information_schema.processlist WHERE db = ? AND id <> CONNECTION_ID()",
                           {database}, 1);
      if (!left) return left.error();
      if (left->at(0)[0] == "0") return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return base::Error::New("the killed connections did not close");
  }));
  // A read on its own reconnects as a begin does.
  ASSERT_FALSE(db().Transaction(
      [&](Tx& tx) -> base::Error {
        auto n = tx.Query(count, {std::string("a")}, 1);
        if (!n) return n.error();
        EXPECT_EQ(*n, (Rows{{"1"}}));
        return {};
      },
      TxScope::kFromFirstWrite));
  InTx([&](Tx& tx) {
    auto n = tx.Query(count, {std::string("a")}, 1);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, (Rows{{"1"}}));
    auto none = tx.Query(count, {std::string("b")}, 1);
    ASSERT_TRUE(none.has_value()) << none.error().Text();
    EXPECT_EQ(*none, (Rows{{"0"}}));
  });
}

// Transactions that have only read hold none of the server's pooled
// connections between their reads (a request that reads and then waits on a
// cluster): more of them than the pool has connections leave room for a
// writer, and each reads on and sees what the writer committed.
TEST_P(ServerStoreTest, TransactionsThatOnlyReadHoldNoConnectionBetweenReads) {
  Migrate();
  constexpr int kReaders = 6;  // the pool keeps 4
  std::vector<std::unique_ptr<Tx>> readers;
  for (int i = 0; i < kReaders; ++i) {
    auto tx = db().Begin(TxScope::kFromFirstWrite);
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    auto n = Count(**tx, "explorers");
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, 0);
    readers.push_back(std::move(*tx));
  }
  auto write = std::async(std::launch::async, [&] {
    return db().Transaction([](Tx& tx) {
      return tx.Exec("INSERT INTO explorers (cluster_id, created_at, updated_at) VALUES (?, ?, ?)",
                     {std::string("w"), Now(), Now()});
    });
  });
  const bool written = write.wait_for(base::testing::kTestWaitLimit) == std::future_status::ready;
  if (!written) readers.clear();  // lets the writer end
  ASSERT_TRUE(written) << "the writer waited for transactions that only read";
  ASSERT_FALSE(write.get());
  for (auto& tx : readers) {
    auto n = Count(*tx, "explorers");
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, 1);
    ASSERT_FALSE(tx->Commit());
  }
}

// Two transactions that take two rows in opposite orders deadlock; the
// store ends one of them, which from then on runs nothing more: its next
// statement and its commit fail with the same conflict, and nothing of it
// stays, while the other commits. Connection::Transaction tells its caller
// of the conflict even when the function passed over it.
TEST_P(ServerStoreTest, ADeadlockEndsOneTransactionForGood) {
  Migrate();
  std::int64_t a = 0, b = 0;
  InTx([&](Tx& tx) {
    for (std::int64_t* id : {&a, &b}) {
      Explorer e;
      e.ClusterID = "start";
      ASSERT_FALSE(Create(tx, e));
      *id = e.ID;
    }
  });
  auto rename = [](Tx& tx, std::int64_t id, const std::string& name) {
    return tx.Exec("UPDATE explorers SET cluster_id = ? WHERE id = ?", {name, id});
  };
  auto first = db().Begin();
  auto second = db().Begin();
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_FALSE(rename(**first, a, "first"));
  ASSERT_FALSE(rename(**second, b, "second"));
  // Each now waits for the row the other holds.
  auto crossed = std::async(std::launch::async, [&] { return rename(**first, b, "first"); });
  base::Error mine = rename(**second, a, "second");
  base::Error theirs = crossed.get();
  ASSERT_NE(static_cast<bool>(mine), static_cast<bool>(theirs)) << mine.Text() << " / " << theirs.Text();
  Tx& loser = mine ? **second : **first;
  Tx& winner = mine ? **first : **second;
  const base::Error ended = mine ? mine : theirs;
  EXPECT_TRUE(ended.Is(kErrConflict)) << ended.Text();
  EXPECT_TRUE(ended.Is(kErrStore));
  EXPECT_EQ(rename(loser, a, "late"), ended) << "a statement after the conflict runs";
  EXPECT_EQ(loser.Lock("late"), ended);
  EXPECT_EQ(loser.Commit(), ended);
  ASSERT_FALSE(winner.Commit());
  const std::string won = &winner == first->get() ? "first" : "second";
  InTx([&](Tx& tx) {
    auto names = tx.Query("SELECT cluster_id FROM explorers ORDER BY id", {}, 1);
    ASSERT_TRUE(names.has_value()) << names.error().Text();
    EXPECT_EQ(*names, (Rows{{won}, {won}}));
  });

  // A function that passes over a conflict still has its transaction rolled
  // back, and its caller is told.
  auto holder = db().Begin();
  ASSERT_TRUE(holder.has_value());
  ASSERT_FALSE(rename(**holder, a, "held"));
  std::promise<void> waiting;
  TxEnding ending;
  auto passed_over = std::async(std::launch::async, [&] {
    return db().Transaction(
        [&](Tx& tx) -> base::Error {
          if (base::Error err = rename(tx, b, "passed over")) return err;
          waiting.set_value();
          (void)rename(tx, a, "passed over");  // the deadlock, passed over
          return {};
        },
        TxScope::kWhole, &ending);
  });
  waiting.get_future().wait();
  base::Error held = rename(**holder, b, "held");
  base::Error result = passed_over.get();
  if (!held) {
    // The store ended the function's transaction.
    EXPECT_TRUE(result.Is(kErrConflict)) << result.Text();
    EXPECT_TRUE(ending.conflict.Is(kErrConflict)) << ending.conflict.Text();
    EXPECT_FALSE(ending.suspended);
    ASSERT_FALSE((*holder)->Commit());
  } else {
    // It ended the holder's instead.
    EXPECT_TRUE(held.Is(kErrConflict)) << held.Text();
    EXPECT_FALSE(result) << result.Text();
    EXPECT_FALSE(ending.conflict);
    EXPECT_TRUE((*holder)->Commit().Is(kErrConflict));
  }
  const std::string kept = held ? "passed over" : "held";
  InTx([&](Tx& tx) {
    auto names = tx.Query("SELECT cluster_id FROM explorers ORDER BY id", {}, 1);
    ASSERT_TRUE(names.has_value()) << names.error().Text();
    EXPECT_EQ(*names, (Rows{{kept}, {kept}}));
  });
}

// Two transactions store the same node at once: the second one's insert
// waits for the first one's row and, once that is committed, is refused as
// the check refuses a node stored already. Its transaction goes on (on
// PostgreSQL a failed statement would have ended it) and reads the row the
// other stored, although on MySQL/MariaDB its view of the store dates from
// before that row.
TEST_P(ServerStoreTest, AnInsertThatLosesTheRaceForANodeIsRefusedAsTakenAndItsTransactionGoesOn) {
  Migrate();
  const Product node{.ClusterID = "42", .NodeID = "1", .Host = "http://m1:8091", .Name = "meta", .Version = "1.0"};
  auto winner = db().Begin();
  auto loser = db().Begin();
  ASSERT_TRUE(winner.has_value() && loser.has_value());
  EXPECT_EQ(First<Product>(**loser).error(), kErrNoRows);  // its view of the store begins here
  Product first = node;
  ASSERT_FALSE(Create(**winner, first));
  auto lost = std::async(std::launch::async, [&] {
    Product p = node;
    p.Version = "1.1";
    return p.Create(**loser);
  });
  ASSERT_TRUE(base::testing::Eventually([&] { return testing::LockWaits(db()) > 0; }));
  ASSERT_FALSE((*winner)->Commit());
  auto [verrs, err] = lost.get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(Product::NodeTaken(verrs)) << verrs.String();
  auto stored = node.TakenRow(**loser);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  EXPECT_EQ(stored->ID, first.ID);
  EXPECT_EQ(stored->Version, "1.0");
  Product other = node;
  other.NodeID = "2";
  auto [oerrs, oerr] = other.Create(**loser);
  EXPECT_FALSE(oerr) << oerr.Text();
  EXPECT_FALSE(oerrs.HasAny()) << oerrs.String();
  ASSERT_FALSE((*loser)->Commit());
  InTx([&](Tx& tx) {
    auto all = All<Product>(tx);
    ASSERT_TRUE(all.has_value()) << all.error().Text();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].ID, first.ID);
    EXPECT_EQ((*all)[0].Version, "1.0");
    EXPECT_EQ((*all)[1].NodeID, "2");
  });
}

INSTANTIATE_TEST_SUITE_P(Dialects, StoreTest, KQ_ALL_DIALECTS, testing::DialectParamName);
INSTANTIATE_TEST_SUITE_P(Dialects, ServerStoreTest, ::testing::Values(Dialect::kPostgres, Dialect::kMySQL),
                         testing::DialectParamName);

}  // namespace
}  // namespace models
