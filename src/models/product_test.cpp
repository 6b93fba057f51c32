/*
 * Checks that node registration keeps one row per cluster, node and name, and that cluster IDs
 * change spelling between record and store. The fixture tests migrate a store, build records with
 * Announce and pass them through CreateOrUpdate, Create or Update inside InTx, then read the rows
 * back to compare them with the record. The plain tests at the end need no store: they call the ID
 * conversions and the JSON mapping directly. Refusals are expected as validation messages, with
 * the error left empty.
 */
#include "models/product.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/json.h"
#include "models/store_test_util.h"
#include "models/where.h"

namespace models {
namespace {

class ProductTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it is checked
    // here before the migration touches the store.
    if (IsSkipped() || HasFailure()) return;
    Migrate();
  }

  // Leaves ID, DisplayName and AdminURL at their defaults, so tests set these themselves where
  // they matter.
  static Product Announce(std::string cluster, std::string node, std::string name, std::string host = "http://h:8091",
                          std::string version = "1.0") {
    Product p;
    p.ClusterID = std::move(cluster);
    p.NodeID = std::move(node);
    p.Name = std::move(name);
    p.Host = std::move(host);
    p.Version = std::move(version);
    return p;
  }
};

TEST_P(ProductTest, RepeatedAnnouncementUpdatesTheNodesRowAndKeepsItsDisplayName) {
  InTx([&](Tx& tx) {
    // "-5" is not a reported ID, so IDToStore keeps the text as it is, and the second announcement
    // finds the row by the same text.
    Product first = Announce("-5", "n1", "meta");
    auto [v1, e1] = first.CreateOrUpdate(tx);
    ASSERT_FALSE(e1) << e1.Text();
    ASSERT_FALSE(v1.HasAny()) << v1.String();
    EXPECT_EQ(first.DisplayName, "");
    // Written by SQL, past the record: `first` still holds an empty name, so only the stored row
    // can supply "Prod" below.
    ASSERT_FALSE(tx.Exec("UPDATE products SET display_name = ? WHERE id = ?", {"Prod", first.ID}));

    Product again = Announce("-5", "n1", "meta", "http://h2:8091", "2.0");
    // CreateOrUpdate overwrites this with the stored name before it calls Update.
    again.DisplayName = "ignored";
    auto [v2, e2] = again.CreateOrUpdate(tx);
    ASSERT_FALSE(e2) << e2.Text();
    ASSERT_FALSE(v2.HasAny()) << v2.String();
    EXPECT_EQ(again.ID, first.ID);
    EXPECT_EQ(again.DisplayName, "Prod");
    // `again` never set CreatedAt; the value arrives with the reload that ends Update.
    EXPECT_EQ(again.CreatedAt, first.CreatedAt);
    auto rows = All<Product>(tx);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].Host, "http://h2:8091");
    EXPECT_EQ((*rows)[0].Version, "2.0");
    EXPECT_EQ((*rows)[0].DisplayName, "Prod");

    // Another product name or cluster makes another row.
    Product other_name = Announce("-5", "n1", "data");
    Product other_cluster = Announce("6", "n1", "meta");
    ASSERT_FALSE(other_name.CreateOrUpdate(tx).second);
    ASSERT_FALSE(other_cluster.CreateOrUpdate(tx).second);
    EXPECT_EQ(*Count(tx, "products"), 3);
  });
}

TEST_P(ProductTest, AnIdFromTheRequestBodyCannotOverwriteAnotherRow) {
  InTx([&](Tx& tx) {
    Product a = Announce("1", "a", "meta");
    ASSERT_FALSE(a.CreateOrUpdate(tx).second);
    Product b = Announce("1", "b", "meta");
    ASSERT_FALSE(b.CreateOrUpdate(tx).second);

    // A registration naming a's id with a new triple inserts a new row and
    // leaves a alone.
    Product forged = Announce("1", "c", "meta", "http://evil:1");
    // CreateOrUpdate zeroes ID before it looks up the triple, so this value reaches neither the
    // lookup nor the insert.
    forged.ID = a.ID;
    auto [v, e] = forged.CreateOrUpdate(tx);
    ASSERT_FALSE(e) << e.Text();
    EXPECT_NE(forged.ID, a.ID);
    auto stored_a = First<Product>(tx, "id = ?", {a.ID});
    EXPECT_EQ(stored_a->NodeID, "a");
    EXPECT_EQ(stored_a->Host, "http://h:8091");

    // An update of a's row to b's triple is refused.
    Product clash = *stored_a;
    clash.NodeID = "b";
    // ValidateUpdate excludes the record's own id from its search, so the match it finds is b's
    // row. The refusal comes before the UPDATE statement, which is why the store is read again
    // below.
    auto [v2, e2] = clash.Update(tx);
    EXPECT_FALSE(e2);
    EXPECT_EQ(v2.Get("node_id"), std::vector<std::string>{"NodeID has already been taken for this product."});
    EXPECT_EQ(First<Product>(tx, "id = ?", {a.ID})->NodeID, "a");
  });
}

TEST_P(ProductTest, MissingAndOverlongValuesAreValidationMessages) {
  InTx([&](Tx& tx) {
    // Only Version is blank, and comparing the whole table shows that no other field adds a
    // message.
    Product p = Announce("1", "n", "meta", "h", "");
    auto [v, e] = p.CreateOrUpdate(tx);
    EXPECT_FALSE(e);
    EXPECT_EQ(v.Table(), (std::map<std::string, std::vector<std::string>>{{"version", {"Version can not be blank."}}}));
    Product empty;
    auto [v2, e2] = empty.Create(tx);
    // One message each for the blank ClusterID, NodeID, Host, Name and Version; an unset AdminURL
    // is measured as empty text and passes.
    EXPECT_EQ(v2.Count(), 5u);
    Product longhost = Announce("1", "n", "meta", std::string(300, 'h'));
    // The limit is 255, so 256 is the shortest length refused.
    longhost.AdminURL = std::string(256, 'u');
    auto [v3, e3] = longhost.CreateOrUpdate(tx);
    EXPECT_FALSE(e3);
    EXPECT_EQ(v3.Get("host"), std::vector<std::string>{"Host must be at most 255 characters long."});
    EXPECT_EQ(v3.Get("admin_url"), std::vector<std::string>{"Admin URL must be at most 255 characters long."});
    EXPECT_EQ(*Count(tx, "products"), 0);
  });
}

// An ID of 2^63 and more is stored as the negative number of its 64 bits,
// as earlier versions stored it, and read back as the unsigned ID: by both
// views of the rows, by a registration of the same node and by look-ups.
TEST_P(ProductTest, ClustersReadTheSameRows) {
  InTx([&](Tx& tx) {
    Product p = Announce("18446744073709551615", "n", "meta");
    ASSERT_FALSE(p.CreateOrUpdate(tx).second);
    EXPECT_EQ(p.ClusterID, "18446744073709551615");
    // This condition is raw SQL and compares with the stored text: 2^64 - 1 has all 64 bits set,
    // which reads as -1 when signed.
    auto clusters = All<Cluster>(tx, "cluster_id = ?", {"-1"});
    ASSERT_TRUE(clusters.has_value());
    ASSERT_EQ(clusters->size(), 1u);
    EXPECT_EQ((*clusters)[0].ClusterID, "18446744073709551615");
    EXPECT_EQ(*(*clusters)[0].Uint64(), 18446744073709551615ull);
    Product again = Announce("18446744073709551615", "n", "meta");
    ASSERT_FALSE(again.CreateOrUpdate(tx).second);
    EXPECT_EQ(again.ID, p.ID);
    EXPECT_EQ(*Count(tx, "products"), 1);
    // Only the unsigned spelling may find the row. "-1" is exactly what the store holds, yet as a
    // looked-up ID it must not match, nor may the form with a leading zero.
    for (const char* id : {"18446744073709551615", "-1", "018446744073709551615"}) {
      auto found = Exists<Product>(tx, IDIs(tx, "cluster_id", id));
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, std::string(id) == "18446744073709551615") << id;
    }
  });
}

// The TEST_P bodies above run only through this instantiation, once for each dialect listed.
INSTANTIATE_TEST_SUITE_P(Dialects, ProductTest, KQ_ALL_DIALECTS, testing::DialectParamName);

TEST(ClusterRecord, Uint64ReadsTheUnsignedIDAndStoredNegativeText) {
  struct Case {
    std::string text;
    std::uint64_t want;
    bool ok;
  };
  // Uint64 applies IDFromStore, then ParseReportedID. "-1" becomes 18446744073709551615 and
  // parses. "-07" reads as -7, which is not written back as "-07", so the text stays unchanged and
  // its sign fails the parse. "-0" is not below zero and fails likewise.
  for (const Case& c : std::vector<Case>{{"18446744073709551615", 18446744073709551615ull, true},
                                         {"9223372036854775808", 9223372036854775808ull, true},
                                         {"42", 42, true},
                                         {"0", 0, true},
                                         {"-1", 18446744073709551615ull, true},
                                         {"-9223372036854775808", 9223372036854775808ull, true},
                                         {"+7", 0, false},
                                         {"07", 0, false},
                                         {"-07", 0, false},
                                         {"-0", 0, false},
                                         {"18446744073709551616", 0, false},
                                         {"", 0, false},
                                         {"abc", 0, false},
                                         {"1 ", 0, false}}) {
    Cluster cl;
    cl.ClusterID = c.text;
    auto got = cl.Uint64();
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    // `want` counts only for texts that parse; the zeros in the failing cases are never compared.
    if (got) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// Records carry an ID's unsigned decimal text, the store its signed spelling;
// any other text passes both ways unchanged.
TEST(ClusterRecord, IDsConvertWhereRowsAreReadAndWritten) {
  // The sign flips at 2^63: 9223372036854775807 keeps its text, while the next number is stored as
  // -9223372036854775808. "05" has a leading zero, so it is no ID and passes through.
  const std::pair<const char*, const char*> cases[] = {
      {"18446744073709551615", "-1"},
      {"9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"0", "0"},
      {"05", "05"},
      {"", ""},
      {"not an id", "not an id"},
  };
  for (const auto& [record, stored] : cases) {
    EXPECT_EQ(IDToStore(record), stored) << record;
    EXPECT_EQ(IDFromStore(stored), record) << stored;
  }
  EXPECT_EQ(IDFromStore("-01"), "-01");
  // One below the smallest signed 64-bit number: the parse overflows and the text is returned as
  // it came.
  EXPECT_EQ(IDFromStore("-9223372036854775809"), "-9223372036854775809");
}

TEST(ClusterRecord, JSONWritesAnUnsetAdminURLAsNull) {
  Product p;
  p.ClusterID = "1";
  nlohmann::ordered_json j = p;
  EXPECT_TRUE(j["admin_url"].is_null());
  p.AdminURL = "http://x";
  j = p;
  EXPECT_EQ(j["admin_url"], "http://x");
  // Fields left out of the object, such as host and version, do not make the read fail.
  Product back = nlohmann::json::parse(R"({"id":9,"cluster_id":"1","admin_url":null,"display_name":"D"})").get<Product>();
  EXPECT_EQ(back.ID, 9);
  EXPECT_FALSE(back.AdminURL.has_value());
  EXPECT_EQ(back.DisplayName, "D");
}

}  // namespace
}  // namespace models
