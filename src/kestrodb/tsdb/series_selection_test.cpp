// Series selection by condition and tag sets, on one measurement: cpu with
// series 1 (host=a, region=east), 2 (host=b, region=east) and 3 (host=c),
// and the fields value and count.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrodb/kestroql/parser.h"
#include "kestrodb/kestroql/reduce.h"
#include "kestrodb/tsdb/database_index.h"
#include "kestrodb/tsdb/tag_sets.h"

namespace kestrodb::tsdb {
namespace {

using kestroql::ExprPtr;

// The keys ascend as text, so a sorted tag set lists the series as 1, 2, 3. select() compares
// against these same constants, so each must stay the exact key that its Series is built with.
const char* const kKey1 = "cpu,host=a,region=east";
const char* const kKey2 = "cpu,host=b,region=east";
const char* const kKey3 = "cpu,host=c";

// Each test gets a fresh index with three series, created in this order because the tests expect
// them to have the ids 1, 2 and 3. Only series 3 lacks the region tag, which makes it the case for
// a missing tag.
class SeriesSelection : public ::testing::Test {
 protected:
  SeriesSelection() {
    idx.CreateSeriesIndexIfNotExists("cpu", std::make_shared<Series>(kKey1, models::Tags{{"host", "a"}, {"region", "east"}}));
    idx.CreateSeriesIndexIfNotExists("cpu", std::make_shared<Series>(kKey2, models::Tags{{"host", "b"}, {"region", "east"}}));
    idx.CreateSeriesIndexIfNotExists("cpu", std::make_shared<Series>(kKey3, models::Tags{{"host", "c"}}));
    cpu = idx.Measurement("cpu");
    // Registering the two names makes them fields of the measurement. ValidateGroupBy relies on
    // this to reject them as dimensions.
    cpu->SetFieldName("value");
    cpu->SetFieldName("count");
  }

  static ExprPtr parse(const std::string& text) {
    // Null stands for "no condition", so a case table can write that as an empty text.
    if (text.empty()) return nullptr;
    auto e = kestroql::ParseExpr(text);
    // A text that does not parse fails the test here, but the run goes on with a null condition.
    EXPECT_TRUE(e.has_value()) << text;
    return e ? *e : nullptr;
  }

  // The canonical text of a condition reduced without a valuer.
  static std::string reduced(const std::string& text) { return kestroql::Reduce(parse(text), nullptr)->String(); }

  // "<series number>:<filter or none>" for each selected series, by key.
  std::string select(const std::string& condition) {
    // Without dimensions every selected series falls into the one group with the empty key, so a
    // result holds one set or none.
    auto sets = cpu->TagSets({}, parse(condition));
    // Errors come back as text too, so a table of cases can expect a failure in the same column as
    // a selection.
    if (!sets) return "error: " + sets.error().Text();
    // No selected series means no set at all, and front() must not be called on an empty vector.
    if (sets->empty()) return "";
    EXPECT_EQ(sets->size(), 1u);
    std::string out;
    const auto& set = sets->front();
    // SeriesKeys and Filters run in parallel: entry i of one belongs to entry i of the other.
    for (std::size_t i = 0; i < set.SeriesKeys.size(); ++i) {
      if (!out.empty()) out += ' ';
      const std::string& k = set.SeriesKeys[i];
      // A key that is none of the three is printed whole, so an unexpected series shows up in the
      // failure message.
      out += k == kKey1 ? "1" : k == kKey2 ? "2" : k == kKey3 ? "3" : k;
      out += ':' + (set.Filters[i] ? set.Filters[i]->String() : std::string("none"));
    }
    return out;
  }

  DatabaseIndex idx{"db"};
  std::shared_ptr<Measurement> cpu;
};

TEST_F(SeriesSelection, ConditionsSelectSeriesWithTheirFilters) {
  // The members are std::string, not const char*, because some expected texts are put together at
  // run time from reduced().
  struct Case {
    std::string condition, want;
  };
  const std::string all = "1:none 2:none 3:none";
  // A missing tag compares as the empty text, so series 3 matches both region = '' and region !=
  // 'east'. Comparisons on tags and time are settled during selection and leave no filter, while
  // those on fields stay behind as the filter. For host = 'a' OR value > 5, series 1 is settled by
  // its tag, but 2 and 3 keep the field test, whose expected text comes from the same reducer.
  const Case cases[] = {
      {"", all},
      {"host = 'a'", "1:none"},
      {"'a' = host", "1:none"},
      {"(host = 'a')", "1:none"},
      {"region = ''", "3:none"},
      {"region != ''", "1:none 2:none"},
      {"region != 'east'", "3:none"},
      {"host != 'z'", all},
      {"host =~ /a|b/", "1:none 2:none"},
      {"host =~ /.*/", all},  // matches the empty text: series without the tag stay
      {"host !~ /a/", "2:none 3:none"},
      {"region =~ /^$/", "3:none"},
      {"region !~ /.*/", ""},
      {"region !~ /s/", "3:none"},
      {"value > 5", "1:value > 5 2:value > 5 3:value > 5"},
      {"value::field > 5", "1:value::field > 5 2:value::field > 5 3:value::field > 5"},
      {"host::tag = 'a'", "1:none"},
      {"host = 'a' AND value > 5", "1:" + reduced("true AND value > 5")},
      // (true OR value > 5) reduces to true: no filter.
      {"host = 'a' OR value > 5", "1:none 2:" + reduced("false OR value > 5") + " 3:" + reduced("false OR value > 5")},
      {"host = 'a' AND host = 'b'", ""},
      {"host = 'a' OR host = 'b'", "1:none 2:none"},
      {"time > now() - 1h", all},
      {"time > '2020-01-01T00:00:00Z' AND host = 'a'", "1:none"},
      // The time column in any letter case.
      {"TIME > '2020-01-01T00:00:00Z'", all},
      {"Time > '2020-01-01T00:00:00Z' AND host = 'b'", "2:none"},
      {"_name = 'cpu'", all},
      {"_name = 'mem'", ""},
      {"_name != 'mem'", all},
      {"_name =~ /^c/", all},
      {"_name !~ /^c/", ""},
      {"host = region", ""},
      {"host != region", all},
      {"host < 'b'", ""},
      {"host != 5", all},
      {"host = 5", ""},
      {"zone = 'x'", ""},
      {"zone != 'x'", all},
      // An arithmetic operator at the top keeps the expression as the
      // series' filter rather than letting them match untested.
      {"value + count", "1:value + count 2:value + count 3:value + count"},
      {"'a' = 'b'", "error: invalid expression: 'a' = 'b'"},
      {"host = 'a' AND 1 = 2", "error: invalid expression: 1 = 2"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the streamed
  // condition tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(select(c.condition), c.want) << c.condition;
}

// Works on bare ids, without filters: a condition on a field cannot rule out a series here, so
// value > 1 yields all three.
TEST_F(SeriesSelection, SeriesIDsAllOrByExpr) {
  EXPECT_EQ(*cpu->SeriesIDsAllOrByExpr(nullptr), (SeriesIDs{1, 2, 3}));
  EXPECT_EQ(*cpu->SeriesIDsAllOrByExpr(parse("region = 'east'")), (SeriesIDs{1, 2}));
  EXPECT_EQ(*cpu->SeriesIDsAllOrByExpr(parse("value > 1")), (SeriesIDs{1, 2, 3}));
  EXPECT_EQ(cpu->SeriesIDsAllOrByExpr(parse("'a' = 'b'")).error().Text(), "invalid expression: 'a' = 'b'");
  // A measurement without series answers a tag condition with an empty list, not with an error.
  Measurement empty("mem");
  EXPECT_TRUE(empty.SeriesIDsAllOrByExpr(parse("host = 'a'"))->empty());
}

// Covers grouping by a tag that some series lack, no grouping, grouping after a condition, and
// filters kept in step with their series.
TEST_F(SeriesSelection, TagSetsGroupByDimensions) {
  auto sets = cpu->TagSets({"region"}, nullptr);
  ASSERT_TRUE(sets.has_value());
  ASSERT_EQ(sets->size(), 2u);
  // Series 3 has no region and is grouped under the empty value. Its key "region|" is a prefix of
  // "region|east" and therefore sorts first.
  EXPECT_EQ((*sets)[0].Tags, (std::map<std::string, std::string>{{"region", ""}}));
  EXPECT_EQ((*sets)[0].Key, "region|");
  EXPECT_EQ((*sets)[0].SeriesKeys, (std::vector<std::string>{kKey3}));
  EXPECT_EQ((*sets)[1].Tags, (std::map<std::string, std::string>{{"region", "east"}}));
  EXPECT_EQ((*sets)[1].Key, "region|east");
  EXPECT_EQ((*sets)[1].SeriesKeys, (std::vector<std::string>{kKey1, kKey2}));
  for (const auto& s : *sets) {
    // A null filter means that the series is selected without a further test on its fields.
    for (const auto& f : s.Filters) EXPECT_EQ(f, nullptr);
  }

  auto none = cpu->TagSets({}, nullptr);
  ASSERT_EQ(none->size(), 1u);
  EXPECT_TRUE((*none)[0].Tags.empty());
  EXPECT_EQ((*none)[0].Key, "");
  EXPECT_EQ((*none)[0].SeriesKeys, (std::vector<std::string>{kKey1, kKey2, kKey3}));

  // The condition is applied before the grouping, so hosts b and c leave no empty groups behind.
  auto byHost = cpu->TagSets({"host"}, parse("host = 'a'"));
  ASSERT_EQ(byHost->size(), 1u);
  EXPECT_EQ((*byHost)[0].Key, "host|a");
  EXPECT_EQ((*byHost)[0].SeriesKeys, (std::vector<std::string>{kKey1}));

  // Filters travel with their series through the sort.
  auto filtered = cpu->TagSets({"region"}, parse("host = 'c' OR value > 1"));
  ASSERT_EQ(filtered->size(), 2u);
  EXPECT_EQ((*filtered)[0].SeriesKeys, (std::vector<std::string>{kKey3}));
  EXPECT_EQ((*filtered)[0].Filters[0], nullptr);  // (true OR value > 1) is true
  // Index 1 is series 2, the second key of the east group. Its host is not c, so the field test
  // remains.
  EXPECT_EQ((*filtered)[1].Filters[1]->String(), reduced("false OR value > 1"));

  EXPECT_EQ(cpu->TagSets({"host"}, parse("'a' = 'b'")).error().Text(), "invalid expression: 'a' = 'b'");
}

// A dimension is refused only if it is a plain reference to a field name. Tags, calls such as
// time(...) and an empty list pass, which shows as an empty error text.
TEST_F(SeriesSelection, ValidateGroupBy) {
  using kestroql::Dimension;
  auto ref = [](const char* name) { return std::make_shared<Dimension>(std::make_shared<kestroql::VarRef>(name)); };
  auto timeCall = std::make_shared<Dimension>(std::make_shared<kestroql::Call>(
      "time", std::vector<ExprPtr>{std::make_shared<kestroql::DurationLiteral>(60'000'000'000)}));
  struct Case {
    std::vector<std::shared_ptr<Dimension>> dims;
    const char* want;
  };
  // The second case names two fields and expects count, the first of them in dimension order,
  // because checking stops at the first hit.
  const Case cases[] = {
      {{ref("value")}, "can not use field in GROUP BY clause: value"},
      {{ref("host"), ref("count"), ref("value")}, "can not use field in GROUP BY clause: count"},
      {{ref("host")}, ""},
      {{timeCall, ref("region")}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    kestroql::SelectStatement stmt;  // GROUP BY <dims>
    for (const auto& d : c.dims) stmt.Dimensions->push_back(d);
    EXPECT_EQ(cpu->ValidateGroupBy(stmt).Text(), c.want) << stmt.Dimensions->String();
  }
}

// Neither an unknown key nor an unknown id is an error: zone gets no entry, and id 99 is passed
// over.
TEST_F(SeriesSelection, TagValuesByKeyAndSeriesID) {
  auto some = cpu->tagValuesByKeyAndSeriesID({"host", "zone"}, {1, 3, 99});
  // The size is checked before the look-ups, since operator[] on the map would itself add an entry
  // for a missing key.
  EXPECT_EQ(some.size(), 1u);
  EXPECT_EQ(some["host"].list(), (std::vector<std::string>{"a", "c"}));
  // An empty key list asks for every tag key of the measurement. Series 3 adds nothing to region,
  // so east is its only value.
  auto every = cpu->tagValuesByKeyAndSeriesID({}, {1, 3});
  EXPECT_EQ(every.size(), 2u);
  EXPECT_EQ(every["host"].list(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(every["region"].list(), (std::vector<std::string>{"east"}));
}

TEST(ConditionExpansion, UniqueTagValues) {
  // Mixes both operand orders, a nested OR, a repeated comparison and two operators other than =.
  // Only the = comparisons count, so z and value yield nothing, and x lists y once.
  auto e = kestroql::ParseExpr("host = 'b' AND ('a' = host OR x = 'y') AND x = 'y' AND z != 'q' AND value > 1");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(uniqueTagValues(e->get()), (std::map<std::string, std::vector<std::string>>{
                                            {"host", {"a", "b"}}, {"x", {"y"}}}));
  EXPECT_TRUE(uniqueTagValues(nullptr).empty());
}

// Writes combinations as "host=a region!=e => true", joined by " | ". The values of one tag are
// separated by commas, and a combination without tags starts directly with the arrow.
std::string describe(const std::vector<tagSetExpr>& exprs) {
  std::string out;
  for (const auto& e : exprs) {
    if (!out.empty()) out += " | ";
    for (const auto& t : e.values) {
      out += t.key + std::string(kestroql::String(t.op));
      for (std::size_t i = 0; i < t.values.size(); ++i) out += (i ? "," : "") + t.values[i];
      out += ' ';
    }
    out += "=> " + e.expr->String();
  }
  return out;
}

// For host = 'a' OR region = 'e' there are 2 * 2 = 4 combinations. The one with neither value
// reduces to false and is dropped, which leaves three. A condition without an = on a string, such
// as host != 'a', gives a single combination without tags and keeps its text.
TEST(ConditionExpansion, ExpandExpr) {
  struct Case {
    const char* condition;
    const char* want;
  };
  const Case cases[] = {
      // Where host is neither a nor b the condition reduces to false.
      {"host = 'a' OR host = 'b'", "host=a => true | host=b => true"},
      {"value > 5", "=> value > 5"},
      {"host = 'a' AND value > 5", "host=a => value > 5"},
      {"host != 'a'", "=> host != 'a'"},
      {"host = 'a' OR region = 'e'",
       "host=a region=e => true | host=a region!=e => true | host!=a region=e => true"},
  };
  for (const Case& c : cases) {
    auto e = kestroql::ParseExpr(c.condition);
    ASSERT_TRUE(e.has_value());
    auto exprs = expandExpr(*e);
    ASSERT_TRUE(exprs.has_value()) << c.condition;
    EXPECT_EQ(describe(*exprs), c.want) << c.condition;
  }
}

TEST(ConditionExpansion, TooManyCombinationsAreRefused) {
  // Two tags with 100 values each: 101 * 101 combinations.
  std::string text;
  for (const char* key : {"a", "b"}) {
    // The separator is left out only before the very first term, so the terms of both keys form
    // one chain of ORs.
    for (int i = 0; i < 100; ++i) text += (text.empty() ? "" : " OR ") + std::string(key) + " = 'v" + std::to_string(i) + "'";
  }
  auto e = kestroql::ParseExpr(text);
  ASSERT_TRUE(e.has_value());
  auto exprs = expandExpr(*e);
  // 101 * 101 is 10201, just over the limit of 10000.
  ASSERT_FALSE(exprs.has_value());
  EXPECT_EQ(exprs.error().Text(), "condition names too many tag values: more than 10000 combinations to expand");

  // One tag with 100 values is fine: 101 combinations, 100 kept.
  auto one = kestroql::ParseExpr(text.substr(0, text.find(" OR b")));
  ASSERT_TRUE(one.has_value());
  auto kept = expandExpr(*one);
  ASSERT_TRUE(kept.has_value());
  // The dropped combination is the one where the tag holds none of the 100 values, as every
  // comparison is then false.
  EXPECT_EQ(kept->size(), 100u);
}

TEST(ConditionExpansion, TagValuer) {
  // An entry without a value and a missing entry must stay distinct: region is found and gives an
  // empty Value, while zone is not found at all.
  tagValuer v({{"host", "a"}, {"region", std::nullopt}});
  EXPECT_EQ(v.Value("host"), std::optional<kestroql::Value>(kestroql::Value{std::string("a")}));
  EXPECT_EQ(v.Value("region"), std::optional<kestroql::Value>(kestroql::Value{}));
  EXPECT_EQ(v.Value("zone"), std::nullopt);
}

}  // namespace
}  // namespace kestrodb::tsdb
