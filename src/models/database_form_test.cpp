/*
 * Exercises the models' in-memory parts without a store: form parsing and checks, role lookup by
 * name and slug, and the e-mail pattern. Forms are built from a map through a lookup callback, so
 * the cases need no HTTP request. Lookups return a result holding either a role or an error, and
 * the tests pin the error's text or status as well as its presence.
 */
#include "models/database_form.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>

#include "models/role.h"
#include "models/user.h"

namespace models {
namespace {

using Table = std::map<std::string, std::vector<std::string>>;

// A field absent from the map reads as an empty string, so leaving a key out and giving it an
// empty value are the same case here.
DatabaseForm Form(std::map<std::string, std::string> values) {
  return NewDatabaseForm([&](std::string_view name) {
    auto it = values.find(std::string(name));
    return it == values.end() ? std::string() : it->second;
  });
}

TEST(DatabaseForm, ReadsParsesAndValidates) {
  DatabaseForm empty = Form({});
  // Compares the whole table, so an extra message fails too. The two texts are keyed in lower case
  // with underscores, the two parsed values by their labels.
  EXPECT_EQ(empty.Errors.Table(), (Table{{"name", {"Name can not be blank."}},
                                         {"retention_policy", {"Retention Policy can not be blank."}},
                                         {"Duration", {"is not valid"}},
                                         {"Replication Factor", {"is not an integer"}}}));

  // The quote and semicolon in the name must be accepted and come back unchanged.
  DatabaseForm ok = Form({{"name", "db'; DROP"}, {"retention-policy", "rp"}, {"duration", "168h"},
                          {"replication-factor", "3"}});
  EXPECT_FALSE(ok.Errors.HasAny()) << ok.Errors.String();
  EXPECT_EQ(ok.Name, "db'; DROP");
  EXPECT_EQ(ok.RententionPolicy, "rp");
  EXPECT_EQ(ok.Duration, 168 * base::kHour);
  EXPECT_EQ(ok.ReplicationFactor, 3);

  struct Case {
    std::string duration, factor;
    bool duration_ok, factor_ok;
  };
  // "0" passes without a unit but "10" does not, and "7d" fails on its day unit. A sign is
  // accepted on the factor, even a minus; 99999999999 is a well-formed number but exceeds the
  // 32-bit maximum of 2147483647.
  for (const Case& c : std::vector<Case>{{"72h", "1", true, true},
                                         {"1h30m", "-2", true, true},
                                         {"90m", "+4", true, true},
                                         {"0", "0", true, true},
                                         {"7d", "3.5", false, false},
                                         {"10", "x", false, false},
                                         {"", "99999999999", false, false}}) {
    DatabaseForm f = Form({{"name", "n"}, {"retention-policy", "r"}, {"duration", c.duration},
                           {"replication-factor", c.factor}});
    EXPECT_EQ(f.Errors.Get("Duration").empty(), c.duration_ok) << c.duration;
    EXPECT_EQ(f.Errors.Get("Replication Factor").empty(), c.factor_ok) << c.factor;
  }
}

TEST(Roles, FindByNameIgnoresCaseFindBySlugDoesNot) {
  Roles roles;
  roles.push_back(std::make_shared<Role>(Role{.ID = 1, .Name = "Admin", .Slug = "global-admin", .Users = {"a", "b"}}));
  roles.push_back(std::make_shared<Role>(Role{.ID = 2, .Name = "Reader", .Slug = "reader"}));
  for (const char* n : {"admin", "ADMIN", "Admin"}) {
    auto r = roles.FindByName(n);
    ASSERT_TRUE(r.has_value()) << n;
    EXPECT_EQ((*r)->ID, 1);
  }
  EXPECT_EQ((*roles.FindByName("admin"))->UserCount(), 2u);
  EXPECT_TRUE(roles.FindBySlug("global-admin").has_value());
  // Differs from the stored slug in letter case alone, which is enough to miss.
  auto miss = roles.FindBySlug("Global-Admin");
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error().Text(), "Role not found");
  EXPECT_EQ(roles.FindByName("nobody").error().Text(), "Role not found");
}

// A slug that two roles give ("ops team" and "ops-team") names neither.
TEST(Roles, FindBySlugRefusesASlugOfTwoRoles) {
  Roles roles;
  roles.push_back(std::make_shared<Role>(Role{.Name = "ops team", .Slug = "ops-team"}));
  roles.push_back(std::make_shared<Role>(Role{.Name = "ops-team", .Slug = "ops-team"}));
  // A third role with its own slug shows that the clash spoils just the shared one.
  roles.push_back(std::make_shared<Role>(Role{.Name = "night shift", .Slug = "night-shift"}));
  auto both = roles.FindBySlug("ops-team");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error(), kErrAmbiguousSlug);
  EXPECT_EQ(both.error().HttpStatus(), 409);
  auto one = roles.FindBySlug("night-shift");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ((*one)->Name, "night shift");
}

TEST(EmailPattern, MatchesAddressesAsTheFormatDescribes) {
  re2::RE2 re(EmailPattern());
  ASSERT_TRUE(re.ok()) << re.error();
  EXPECT_EQ(EmailPattern().size(), 1079u);
  for (const char* good : {"a@b.co", "first.last+tag@sub.example.com", "o'brien@x.io",
                           "\xc3\xa9l\xc3\xa8ve@\xc3\xa9" "cole.fr", "a@b.co.", "x_y~z@a-b.c_d.org"})
    EXPECT_TRUE(re2::RE2::PartialMatch(good, re)) << good;
  for (const char* bad : {"", "a@b", "@b.co", "a@-b.co", "a b@c.co", "a@b.co\n", "a@b..co", "a@b.c1", ".a@b.co"})
    EXPECT_FALSE(re2::RE2::PartialMatch(bad, re)) << bad;
}

}  // namespace
}  // namespace models
