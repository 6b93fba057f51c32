/*
 * Checks the permission names and JSON readers of records.h, then the reading and wrapping of
 * error replies from errors.h, with plain calls on literal texts. Bad JSON only has to fail,
 * whereas a refused permission must also give its exact message. The tests share no state, so
 * their order does not matter.
 */
#include "dravenite/meta/control/records.h"

#include <gtest/gtest.h>

#include "dravenite/meta/control/errors.h"

namespace dravenite::meta::control {
namespace {

TEST(ControlPermission, NamesAndNumbers) {
  EXPECT_EQ(MarshalPermission(Permission::NoPermissions).value_or("?"), "NoPermissions");
  EXPECT_EQ(MarshalPermission(Permission::BorrelantAPI).value_or("?"), "BorrelantAPI");
  EXPECT_EQ(MarshalPermission(static_cast<Permission>(18)).error().Text(), "invalid permission: 18");
  EXPECT_EQ(MarshalPermission(static_cast<Permission>(-1)).error().Text(), "invalid permission: -1");
  // The way there and back catches two permissions sharing a name: reading it could return only
  // one of their numbers.
  for (std::int64_t i = 0; i <= 17; ++i) {
    auto name = MarshalPermission(static_cast<Permission>(i));
    ASSERT_TRUE(name);
    EXPECT_EQ(UnmarshalPermission(*name).value_or(Permission::NoPermissions), static_cast<Permission>(i)) << *name;
  }
  // As a text, 9 reads as WriteData, while 8, the number of ReadData, is refused below. A general
  // number reader would break that second check.
  EXPECT_EQ(UnmarshalPermission("9").value_or(Permission::NoPermissions), Permission::WriteData);
  EXPECT_EQ(UnmarshalPermission("writedata").error().Text(), "invalid permission: writedata");
  EXPECT_EQ(UnmarshalPermission("8").error().Text(), "invalid permission: 8");
}

TEST(ControlRecords, DecodeUsersLeaseAndStatus) {
  // Covers mixed key case, the empty resource name, a null permission list and a user with no
  // permissions key in one text.
  auto users = DecodeUsers(R"({"Users":[{"NAME":"ann","hash":"$2a$x","permissions":{"":["ViewAdmin"],"db":null}},{"name":"bob"}]})");
  ASSERT_TRUE(users) << users.error().Text();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].Name, "ann");
  EXPECT_EQ((*users)[0].Permissions.at(""), (std::vector<Permission>{Permission::ViewAdmin}));
  EXPECT_TRUE((*users)[1].Permissions.empty());

  const char* bad[] = {
      R"({"users":[{"permissions":{"db":[8]}}]})",         // a bare number is refused
      R"({"users":[{"permissions":{"db":["readdata"]}}]})",  // names are exact
      R"({"users":{"name":"ann"}})",
      R"([])",
      R"(<html>)",
  };
  for (const char* b : bad) EXPECT_FALSE(DecodeUsers(b)) << b;

  // This owner is the largest unsigned 64-bit number, so reading it through a signed integer or a
  // double would fail or change it.
  auto lease = DecodeLease(R"({"name":"cq","expiration":"2020-01-01T00:00:00.5Z","owner":18446744073709551615})");
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_EQ(lease->Owner, 18446744073709551615ull);
  // A negative owner must fail; wrapped around, -1 would become the largest number accepted above.
  EXPECT_FALSE(DecodeLease(R"({"owner":-1})"));
  EXPECT_FALSE(DecodeLease(R"({"expiration":"yesterday"})"));

  auto st = DecodeMetaNodeStatus(R"({"nodeType":"meta","Leader":"m1","httpAddr":"h","raftAddr":"r","peers":["a","b"]})");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(*st, (MetaNodeStatus{"meta", "m1", "h", "r", {"a", "b"}}));
  EXPECT_FALSE(DecodeMetaNodeStatus(R"({"peers":[1]})"));
}

TEST(ControlErrors, ReadingAFailedReply) {
  struct Case {
    std::string body;
    bool ok;
    std::string text;
  } cases[] = {
      {"", true, ""},
      {"  \n", true, ""},
      {"null", true, ""},
      {R"({"error":"shard not found"})", true, "shard not found"},
      {R"({"ERROR":"upper","other":[1,2]})", true, "upper"},
      {R"({"other":1})", true, ""},
      {R"({"error":5})", false, ""},
      {R"("text")", false, ""},
      {"<html>oops</html>", false, ""},
  };
  for (const auto& k : cases) {
    // An empty body, null or an object without the error key still yields an error value, with
    // empty text. Only a body that cannot be read as such a reply makes the call itself fail.
    auto r = ErrorFromResponse(k.body, 418);
    ASSERT_EQ(r.has_value(), k.ok) << k.body;
    if (!k.ok) continue;
    EXPECT_EQ(r->Text(), k.text) << k.body;
    ASSERT_NE(r->As<Error>(), nullptr);
    // The number passed in is kept as the code of the Error and does not become its HTTP status.
    EXPECT_EQ(r->As<Error>()->Code, 418);
    EXPECT_EQ(r->HttpStatus(), 0);
  }
  const base::Error inner = base::Error::New("x");
  EXPECT_EQ(NewFatalError(inner).Text(), "operation exited with error: x");
  // A timeout error keeps its cause findable, yet a fatal error wrapped in it no longer counts as
  // fatal.
  EXPECT_TRUE(NewTimeoutError(inner).Is(inner));
  EXPECT_FALSE(IsFatal(NewTimeoutError(NewFatalError(inner))));
}

}  // namespace
}  // namespace dravenite::meta::control
