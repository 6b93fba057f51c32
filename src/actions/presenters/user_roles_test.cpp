/*
 * Runs UserRolePresentations end to end: role JSON scripted on a fake meta node is fetched by a
 * real client and joined with console users from a migrated SQLite store. A test sets the node's
 * answer first, then asks for rows inside a transaction, and may ask repeatedly against the same
 * answer. One test checks which rows appear, their order and their JSON; the other checks the byte
 * counts reported through the callback and how a refusal ends the call.
 */
#include "actions/presenters/user_roles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "metamaster/fake_meta_test_util.h"
#include "models/mapper.h"
#include "models/store_test_util.h"
#include "models/user.h"

namespace actions::presenters {
namespace {

// Roles read from a meta node of our own; console users in a migrated
// SQLite store.
class UserRolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bool configured = false;
    ASSERT_TRUE(store.Open(models::Dialect::kSQLite, &why, &configured)) << why;
    ASSERT_TRUE(models::MigrateUpFolder(store.db(), models::testing::MigrationsDir()).has_value());
    auto c = metamaster::NewDefaultClient({meta.addr()}, false);
    ASSERT_TRUE(c.has_value());
    client = *c;
  }
  // `roles` is raw JSON array text, spliced in unescaped, so callers can send escapes and odd
  // bytes exactly as written.
  void Roles(const std::string& roles) { meta.Answer(200, R"({"roles":)" + roles + "}"); }
  base::Result<UserRolesList> Present(std::string_view db, std::string_view role = "", const TakeBytes& take = {}) {
    // Starts as an error so that a transaction whose body never runs cannot pass for an empty
    // list. The body returns success even when the presentation fails; that failure travels in
    // `out`.
    base::Result<UserRolesList> out = base::Fail("not run");
    EXPECT_FALSE(store.db().Transaction([&](models::Tx& tx) {
      out = UserRolePresentations(*client, tx, db, role, take);
      return base::Error();
    }));
    return out;
  }

  models::testing::TestStore store;
  metamaster::fakemeta::FakeMeta meta;
  std::shared_ptr<metamaster::Client> client;
};

TEST_F(UserRolesTest, RowsOfUsersWhoseRolesCountOnTheDatabase) {
  models::User ann;
  ann.FirstName = "Ann";
  ann.LastName = "Lee";
  ann.Email = "ann@example.com";
  ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) { return models::Create(tx, ann); }));
  // For db1, "api-only" gets no row because its role grants only BorrelantAPI, and "elsewhere"
  // none because its role covers db2 alone.
  Roles(R"([{"name":"readers","users":["ops","ann@example.com"],"permissions":{"db1":["ReadData"]}},)"
        R"({"name":"auditors","users":["ops","Zeta"],"permissions":{"":["Monitor"]}},)"
        R"({"name":"api","users":["api-only"],"permissions":{"":["BorrelantAPI"]}},)"
        R"({"name":"other","users":["elsewhere"],"permissions":{"db2":["WriteData"]}}])");

  auto rows = Present("db1");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  // Ann is matched by email and shown by full name; names without a console user get ID 0.
  // Uppercase sorts before lowercase, so "Zeta" precedes "ops", and the roles of "ops" are sorted
  // although "readers" came first in the answer.
  EXPECT_EQ(*rows, (UserRolesList{{ann.ID, "Ann Lee", "readers"},
                                  {0, "Zeta", "auditors"},
                                  {0, "ops", "auditors, readers"}}));
  nlohmann::ordered_json j = rows->front();
  EXPECT_EQ(j.dump(), R"({"id":)" + std::to_string(ann.ID) + R"(,"name":"Ann Lee","roles":"readers"})");

  auto filtered = Present("db1", "readers");
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->size(), 2u);
  // With no database only every-resource permissions count.
  EXPECT_EQ(Present("")->size(), 2u);

  // No roles is a valid, empty result, while a body that does not parse is an error.
  Roles("[]");
  EXPECT_TRUE(Present("db1")->empty());
  meta.Answer(200, "not json");
  EXPECT_FALSE(Present("db1").has_value());
}

// The rows grow with users × roles: what they take is told as they are
// made, exactly what their JSON list takes without its brackets (an answer
// at the bound is served), and the first refusal ends the building with its
// error.
TEST_F(UserRolesTest, TheRowsAreCountedExactlyAsTheyGrow) {
  models::User ann;
  ann.FirstName = "Ann \"the\" <Lee>";
  ann.LastName = "\xff\xfe";
  // Matches the user "u3" in the second shape, so the name with quotes and invalid UTF-8 reaches a
  // row.
  ann.Email = "u3";
  ASSERT_FALSE(store.db().Transaction([&](models::Tx& tx) { return models::Create(tx, ann); }));
  // A JSON string with its quotes; the raw literal leaves the escapes for the JSON parser to
  // decode.
  const std::string escapes = R"("q\"b\\s\u0001\t\u00e9\u2028 end")";
  const std::vector<std::string> shapes = {
      // one role, one user
      R"([{"name":"r","users":["u1"],"permissions":{"":["ReadData"]}}])",
      // names to escape, bytes that are not UTF-8, a console user's own name
      R"([{"name":)" + escapes + R"(,"users":["u3","\u00e9\"x"],"permissions":{"":["ReadData"]}},)"
      R"({"name":"\u00ff\u0000","users":["u3"],"permissions":{"db1":["WriteData"]}}])",
  };
  for (const std::string& shape : shapes) {
    Roles(shape);
    std::size_t told = 0;
    auto rows = Present("db1", "", [&told](std::size_t bytes) {
      told += bytes;
      return base::Error();
    });
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    ASSERT_FALSE(rows->empty());
    std::string list = "[";
    for (const auto& row : *rows) {
      if (list.size() > 1) list += ',';
      // The replace handler is needed because a plain dump throws on invalid UTF-8.
      list += nlohmann::ordered_json(row).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    // `list` has an opening bracket but no closing one, hence minus one.
    EXPECT_EQ(told, list.size() - 1) << shape;
  }

  std::string roles = "[";
  std::string users;
  for (int u = 0; u < 50; ++u) users += (u > 0 ? ",\"u" : "\"u") + std::to_string(u) + "\"";
  // Twenty distinct 100-letter names, each held by all 50 users, give 50 rows with long role
  // lists.
  for (int r = 0; r < 20; ++r) {
    if (r > 0) roles += ',';
    roles += R"({"name":")" + std::string(100, static_cast<char>('a' + r)) + R"(","users":[)" + users +
             R"(],"permissions":{"":["ReadData"]}})";
  }
  Roles(roles + "]");
  std::size_t told = 0;
  auto rows = Present("db1", "", [&told](std::size_t bytes) {
    told += bytes;
    return base::Error();
  });
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 50u);
  std::size_t json = 1;
  for (const auto& row : *rows) json += nlohmann::ordered_json(row).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).size() + 1;
  // `json` is 1 plus the rows plus 50 separators; the list without brackets has only 49 commas, so
  // two bytes come off.
  EXPECT_EQ(told, json - 2);

  const base::Error kFull = base::Error::New("too large");
  std::size_t budget = json / 2;
  auto refused = Present("db1", "", [&](std::size_t bytes) {
    // Checked before subtracting, since the unsigned budget would wrap. Half the full size cannot
    // cover all rows, so some call must be refused.
    if (bytes > budget) return kFull;
    budget -= bytes;
    return base::Error();
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kFull));
}

}  // namespace
}  // namespace actions::presenters
