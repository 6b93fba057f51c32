#include "dravenite/meta/permission_json.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dravenite::meta {
namespace {

using P = Permission;
using nlohmann::json;

TEST(PermissionJSON, WritesNamesAndReadsThemBack) {
  ScopedPermissions sp{{"db1", {P::WriteData, P::ReadData}},
                       {"", {P::ViewAdmin, static_cast<P>(99)}},
                       {"db2", {}}};
  std::string text = ScopedPermissionsJSON(sp);
  // Keys in ascending order, names in set order, an empty set as [].
  EXPECT_EQ(text,
            R"({"":["ViewAdmin","NoPermissions"],"db1":["ReadData","WriteData"],"db2":[]})");
  auto back = ParseScopedPermissionsJSON(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // 99 has no name of its own: it comes back as NoPermissions.
  EXPECT_EQ(*back, (ScopedPermissions{{"", {P::NoPermissions, P::ViewAdmin}},
                                      {"db1", {P::ReadData, P::WriteData}},
                                      {"db2", {}}}));

  // The same writer serves documents built by callers, ordered ones too.
  nlohmann::ordered_json doc;
  doc["name"] = "role";
  doc["permissions"] = ScopedPermissions{{"", {P::Monitor}}};
  doc["one"] = P::CopyShard;
  EXPECT_EQ(doc.dump(), R"({"name":"role","permissions":{"":["Monitor"]},"one":"CopyShard"})");
  EXPECT_EQ(json(ScopedPermissions{}).dump(), "{}");
}

TEST(PermissionJSON, ReadsNamesAndNumbersIntoSortedSets) {
  struct Case {
    const char* in;
    ScopedPermissions want;
  } cases[] = {
      {R"({"db1":["ReadData"]})", {{"db1", {P::ReadData}}}},
      {R"({"db1":[8]})", {{"db1", {P::ReadData}}}},
      {R"({"db1":[99, "ViewAdmin"]})", {{"db1", {P::ViewAdmin, static_cast<P>(99)}}}},
      // A peer that lists a set out of order or twice still gives a set
      // whose lookups work.
      {R"({"":["WriteData","ReadData","WriteData",3]})",
       {{"", {P::CreateDatabase, P::ReadData, P::WriteData}}}},
      {R"({"db1":[]})", {{"db1", {}}}},
      {R"({"db1":null})", {{"db1", {}}}},
      {"null", {}},
      {" {} ", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseScopedPermissionsJSON(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  auto unsorted = ParseScopedPermissionsJSON(R"({"db1":["WriteData","ReadData"]})");
  ASSERT_TRUE(unsorted.has_value());
  EXPECT_TRUE(unsorted->Contains("db1", P::ReadData));
  EXPECT_TRUE(unsorted->Contains("db1", P::WriteData));

  // A long list in descending order (a meta node's reply may hold one) is
  // sorted whole, not one number at a time.
  json numbers = json::array();
  std::vector<P> ascending;
  for (std::int64_t n = 20000; n > 0; --n) numbers.push_back(n);
  for (std::int64_t n = 1; n <= 20000; ++n) ascending.push_back(static_cast<P>(n));
  const std::uint64_t moved = PermissionsSet::MovedByAdd();
  auto long_list = DecodeScopedPermissions(json{{"", numbers}});
  EXPECT_EQ(PermissionsSet::MovedByAdd(), moved);
  ASSERT_TRUE(long_list.has_value());
  EXPECT_EQ(long_list->Find("")->list(), ascending);
}

TEST(PermissionJSON, BadDocumentsFailWithoutAPartialMap) {
  struct Case {
    const char* in;
    std::string text;  // the whole message, or a prefix when it ends in "..."
  } cases[] = {
      {R"({"db1":["readdata"]})", "invalid permission: readdata"},
      {R"({"db1":[true]})", "cannot unmarshal \"true\" into Permission value"},
      {R"({"db1":[8.5]})", "cannot unmarshal \"8.5\" into Permission value"},
      {R"({"db1":[18446744073709551615]})",
       "cannot unmarshal \"18446744073709551615\" into Permission value"},
      {R"({"db1":[null]})", "cannot unmarshal \"null\" into Permission value"},
      {R"({"db1":"ReadData"})", "cannot unmarshal \"\\\"ReadData\\\"\" into PermissionsSet value"},
      {R"({"db1":{"a":1}})", "cannot unmarshal \"{\\\"a\\\":1}\" into PermissionsSet value"},
      {R"(["ReadData"])", "cannot unmarshal \"[\\\"ReadData\\\"]\" into ScopedPermissions value"},
      {R"({"db1":["ReadData"])", "scoped permissions: ..."},
      {"", "scoped permissions: ..."},
  };
  for (const auto& c : cases) {
    auto got = ParseScopedPermissionsJSON(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(got.error().Text().starts_with(c.text.substr(0, c.text.size() - 3)))
          << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.text) << c.in;
    }
  }
}

TEST(PermissionJSON, DecodePermissionMatchesUnmarshalJSON) {
  for (const char* raw : {"\"ReadData\"", "8", "99", "-1", "true", "\"x\"", "1.0", "{}"}) {
    Permission from_raw = P::Monitor;
    base::Error raw_err = UnmarshalJSON(raw, &from_raw);
    auto from_doc = DecodePermission(json::parse(raw));
    ASSERT_EQ(raw_err.ok(), from_doc.has_value()) << raw;
    if (raw_err.ok()) {
      EXPECT_EQ(*from_doc, from_raw) << raw;
    } else {
      EXPECT_EQ(from_doc.error().Text(), raw_err.Text()) << raw;
    }
  }
}

TEST(PermissionJSON, NameFormReadsObjectsOfNameLists) {
  auto got = DecodePermissions(json::parse(R"({"":["ViewAdmin"],"db1":null,"db2":["Nope"]})"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Names are kept as text; they are checked when converted.
  EXPECT_EQ(*got, (Permissions{{"", {"ViewAdmin"}}, {"db1", {}}, {"db2", {"Nope"}}}));
  EXPECT_EQ(got->ScopedPermissions().error().Text(), "invalid permission: Nope");
  EXPECT_TRUE(DecodePermissions(json(nullptr))->empty());
  for (const char* bad : {R"([])", R"({"db1":"ReadData"})", R"({"db1":[8]})"}) {
    EXPECT_FALSE(DecodePermissions(json::parse(bad)).has_value()) << bad;
  }
  // Written as a plain object of string arrays.
  EXPECT_EQ(json(Permissions{{"", {"ViewAdmin"}}, {"db1", {}}}).dump(),
            R"({"":["ViewAdmin"],"db1":[]})");
}

}  // namespace
}  // namespace dravenite::meta
