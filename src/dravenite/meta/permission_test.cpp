/*
 * Tests the text and raw JSON forms of a single permission. Between them the cases cover every
 * named value, numbers outside the named range, near-miss spellings, and what the output variable
 * holds after a text failure. Expected error messages are compared whole, so a change of wording
 * breaks these tests.
 */
#include "dravenite/meta/permission.h"

#include <cstdint>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

namespace dravenite::meta {
namespace {

TEST(Permission, NamesRoundTripAndUnnamedNumbersReadNoPermissions) {
  // Walks the numbers rather than a list of names, so a name table that is out of step with
  // `kNamedPermissions` or holds a repeated name shows up here.
  for (int n = 0; n < kNamedPermissions; ++n) {
    auto p = static_cast<Permission>(n);
    auto back = ParsePermission(String(p));
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, p);
    EXPECT_EQ(MarshalText(p), String(p));
  }
  EXPECT_EQ(String(Permission::ReadData), "ReadData");
  EXPECT_EQ(String(Permission::BorrelantAPI), "BorrelantAPI");
  // 18 is the first number past the table and -1 the first before it; the int64 limits would
  // expose a check done after narrowing the number.
  for (std::int64_t n : std::initializer_list<std::int64_t>{18, 255, -1, INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(String(static_cast<Permission>(n)), "NoPermissions") << n;
  }
  EXPECT_EQ(MarshalText(static_cast<Permission>(18)), "NoPermissions");
}

TEST(Permission, ParseIsExactAndCarriesTheTextInItsError) {
  // Wrong case, blanks on either side, an empty text and a digit each have to fail, since names
  // are compared byte for byte.
  for (std::string bad : {"readdata", " ReadData", "ReadData ", "", "8", "READDATA"}) {
    auto p = ParsePermission(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_EQ(p.error().Text(), "invalid permission: " + bad);
  }
}

TEST(Permission, UnmarshalTextStoresNoPermissionsOnFailure) {
  Permission p = Permission::WriteData;
  EXPECT_TRUE(UnmarshalText("ReadData", &p).ok());
  EXPECT_EQ(p, Permission::ReadData);
  // `p` holds ReadData from the call before, so finding NoPermissions afterwards shows that the
  // failure overwrote it.
  auto err = UnmarshalText("nope", &p);
  EXPECT_EQ(err.Text(), "invalid permission: nope");
  EXPECT_EQ(p, Permission::NoPermissions);
}

TEST(Permission, UnmarshalJSONTakesNamesAndBareIntegers) {
  struct Case {
    std::string raw;
    std::int64_t want;
  } ok[] = {
      {"\"ReadData\"", 8},  {"8", 8},        {"99", 99},   {"-3", -3},
      {" 8 ", 8},           {"\"Monitor\"", 15}, {"\"Read\\u0044ata\"", 8},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : ok) {
    Permission p = Permission::NoPermissions;
    auto err = UnmarshalJSON(c.raw, &p);
    EXPECT_TRUE(err.ok()) << c.raw << ": " << err.Text();
    EXPECT_EQ(static_cast<std::int64_t>(p), c.want) << c.raw;
  }
  EXPECT_EQ(String(static_cast<Permission>(99)), "NoPermissions");

  struct Bad {
    std::string raw, text;
  } bad[] = {
      {"true", "cannot unmarshal \"true\" into Permission value"},
      {"8.0", "cannot unmarshal \"8.0\" into Permission value"},
      {"null", "cannot unmarshal \"null\" into Permission value"},
      {"[8]", "cannot unmarshal \"[8]\" into Permission value"},
      {"9223372036854775808", "cannot unmarshal \"9223372036854775808\" into Permission value"},
      {"\"ReadData", "cannot unmarshal \"\\\"ReadData\" into Permission value"},
      {"", "cannot unmarshal \"\" into Permission value"},
      // A string that names no permission fails as the text form does.
      {"\"readdata\"", "invalid permission: readdata"},
  };
  // 9223372036854775808 is one above the int64 maximum, so it must fail rather than wrap to a
  // negative number.
  for (const auto& c : bad) {
    Permission p = Permission::Monitor;
    auto err = UnmarshalJSON(c.raw, &p);
    ASSERT_FALSE(err.ok()) << c.raw;
    EXPECT_EQ(err.Text(), c.text);
  }
}

}  // namespace
}  // namespace dravenite::meta
