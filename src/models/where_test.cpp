#include "models/where.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "models/product.h"
#include "models/store_test_util.h"
#include "models/user_cluster_link.h"

namespace models {
namespace {

// Texts that MySQL's default collation takes for "reader": other letter
// case, a trailing blank, an accent.
const std::string kNames[] = {"reader", "READER", "reader ", "r\xC3\xA9" "ader"};

class WhereTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    Migrate();
    // One link per name, of users 1 to 4 on cluster "7".
    InTx([&](Tx& tx) {
      std::int64_t user = 0;
      for (const std::string& name : kNames) {
        UserClusterLink l;
        l.UserID = ++user;
        l.ClusterID = "7";
        l.ClusterUser = name;
        ASSERT_FALSE(Create(tx, l));
      }
    });
  }

  std::set<std::string> Stored() {
    std::set<std::string> out;
    InTx([&](Tx& tx) {
      auto all = All<UserClusterLink>(tx);
      ASSERT_TRUE(all.has_value()) << all.error().Text();
      for (const auto& l : *all) out.insert(l.ClusterUser);
    });
    return out;
  }
};

// Each name finds its own row alone, on every store, also beside a
// condition on another column; a name none has finds nothing.
TEST_P(WhereTest, TextFindsTheVerySameTextOnly) {
  InTx([&](Tx& tx) {
    for (const std::string& name : kNames) {
      auto found = All<UserClusterLink>(tx, TextIs(tx, "cluster_user", name));
      ASSERT_TRUE(found.has_value()) << found.error().Text();
      ASSERT_EQ(found->size(), 1u) << "\"" << name << "\"";
      EXPECT_EQ(found->front().ClusterUser, name);
      auto both = First<UserClusterLink>(tx, Where(tx.dialect()).Text("cluster_user", name).Text("cluster_id", "7"));
      ASSERT_TRUE(both.has_value()) << both.error().Text();
      EXPECT_EQ(both->ClusterUser, name);
    }
    for (const std::string& other : {"Reader", "reader  ", " reader", "7"}) {
      auto none = Exists<UserClusterLink>(tx, TextIs(tx, "cluster_user", other));
      ASSERT_TRUE(none.has_value()) << none.error().Text();
      EXPECT_FALSE(*none) << "\"" << other << "\"";
    }
    auto none = Count(tx, "user_cluster_links", Where(tx.dialect()).Text("cluster_id", "7 ").And("user_id > ?", {0}));
    ASSERT_TRUE(none.has_value()) << none.error().Text();
    EXPECT_EQ(*none, 0);
  });
}

// A statement with a condition acts on the very same text only; values of
// its own are bound before the condition's.
TEST_P(WhereTest, ExecWhereChangesTheVerySameTextOnly) {
  InTx([&](Tx& tx) {
    ASSERT_FALSE(ExecWhere(tx, "DELETE FROM user_cluster_links", {}, TextIs(tx, "cluster_user", "reader ")));
    ASSERT_FALSE(ExecWhere(tx, "UPDATE user_cluster_links SET cluster_user = ?", {"writer"},
                           Where(tx.dialect()).Text("cluster_user", "READER").And("user_id != ?", {0})));
  });
  EXPECT_EQ(Stored(), (std::set<std::string>{"reader", "writer", "r\xC3\xA9" "ader"}));
  InTx([&](Tx& tx) { EXPECT_TRUE(ExecWhere(tx, "DELETE FROM user_cluster_links", {}, Where(tx.dialect()))); });
  EXPECT_EQ(Stored().size(), 3u);
}

// Two text columns compare exactly too: a join by cluster ID.
TEST_P(WhereTest, SameTextJoinsTheVerySameTextOnly) {
  InTx([&](Tx& tx) {
    for (const std::string& id : {"alpha", "ALPHA"}) {
      Product p;
      p.ClusterID = id;
      p.NodeID = "n";
      p.Host = "h";
      p.Name = "meta";
      p.Version = "1";
      ASSERT_FALSE(Create(tx, p));
    }
    UserClusterLink l;
    l.UserID = 9;
    l.ClusterID = "ALPHA";
    l.ClusterUser = "x";
    ASSERT_FALSE(Create(tx, l));
    const std::string join = "EXISTS (SELECT 1 FROM user_cluster_links l WHERE l.user_id = ? AND " +
                             SameText(tx.dialect(), "l.cluster_id", "products.cluster_id") + ")";
    auto linked = All<Product>(tx, Where(tx.dialect()).And(join, {9}));
    ASSERT_TRUE(linked.has_value()) << linked.error().Text();
    ASSERT_EQ(linked->size(), 1u);
    EXPECT_EQ(linked->front().ClusterID, "ALPHA");
  });
}

INSTANTIATE_TEST_SUITE_P(Dialects, WhereTest, KQ_ALL_DIALECTS, testing::DialectParamName);

}  // namespace
}  // namespace models
