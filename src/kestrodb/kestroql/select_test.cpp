// Operations of a parsed SELECT (copying, column names, questions) and the
// privileges and checks of the statements that the corpus cannot reach.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "kestrodb/kestroql/parser.h"

namespace kestrodb::kestroql {
namespace {

// Drives the parser directly so that a test can choose whether INTO is required. The SELECT token
// has to be consumed first, because parseSelectStatement begins after it. Returns null after
// recording a failure, so callers assert before they use the result.
std::shared_ptr<SelectStatement> mustSelect(std::string_view text, targetRequirement tr = targetOptional) {
  Parser p(text);
  EXPECT_EQ(p.scanIgnoreWhitespace().tok, SELECT) << text;
  auto s = p.parseSelectStatement(tr);
  EXPECT_TRUE(s.has_value()) << text << ": " << s.error().Text();
  return s ? *s : nullptr;
}

// An empty db leaves the measurement without a database, which the privilege tests rely on.
std::shared_ptr<Measurement> measurement(std::string db, std::string name) {
  auto m = std::make_shared<Measurement>();
  m->Database = std::move(db);
  m->Name = std::move(name);
  return m;
}

// Uses a query with nearly all clauses filled, then edits nodes of the copy. A node shared by the
// two statements would change the text of the original.
TEST(SelectStatement, CloneSharesNoNode) {
  auto s = mustSelect(
      "SELECT mean(value) AS m FROM db.rp./^c/, cpu WHERE time > now() - 1h AND host =~ /a/ "
      "GROUP BY time(1m), host fill(1) ORDER BY time DESC LIMIT 2 OFFSET 1 SLIMIT 3 SOFFSET 4");
  ASSERT_NE(s, nullptr);
  // Neither value comes from the query, so both are set by hand to differ from their defaults
  // before the copy is made.
  s->TimeAlias = "t";
  s->OmitTime = true;
  auto c = s->Clone();
  // Taken before the edits, so it serves both as the expected text of the copy and as the
  // reference for the original afterwards.
  const std::string text = s->String();
  EXPECT_EQ(c->String(), text);
  EXPECT_EQ(c->TimeAlias, "t");
  EXPECT_TRUE(c->OmitTime);
  EXPECT_EQ(c->groupByInterval, s->groupByInterval);
  EXPECT_FALSE(c->IsRawQuery);

  (*c->Fields)[0]->Alias = "other";
  (*c->Dimensions)[1] = std::make_shared<Dimension>(std::make_shared<VarRef>("region"));
  // Changes the root of the condition in place; replacing the whole pointer would not reveal a
  // shared tree.
  As<BinaryExpr>(c->Condition)->Op = OR;
  (*c->SortFields)[0]->Ascending = true;
  As<Measurement>((*c->Sources)[1])->Name = "mem";
  // Alias, dimension, operator, sort direction and source name have all changed in the copy by
  // now, and none of it may reach the original.
  EXPECT_EQ(s->String(), text);

  auto* src = As<Measurement>((*s->Sources)[0]);
  auto* copy = As<Measurement>((*c->Sources)[0]);
  ASSERT_NE(copy->Regex, nullptr);
  // The pattern object has to be separate too, and the checks below show that the copy still
  // matches by ^c: cpu passes, mem does not.
  EXPECT_NE(copy->Regex.get(), src->Regex.get());
  EXPECT_TRUE(RE2::PartialMatch("cpu", *copy->Regex->Val));
  EXPECT_FALSE(RE2::PartialMatch("mem", *copy->Regex->Val));
}

// Clone makes a new target measurement and clears its IsTarget flag. The printed text is the same
// either way, so the flag has to be checked directly.
TEST(SelectStatement, CloneOfTargetIsNoLongerATarget) {
  auto s = mustSelect("SELECT a INTO db.rp.:MEASUREMENT FROM cpu");
  ASSERT_NE(s, nullptr);
  auto c = s->Clone();
  ASSERT_NE(c->Target, nullptr);
  EXPECT_NE(c->Target->Measurement, s->Target->Measurement);
  EXPECT_TRUE(s->Target->Measurement->IsTarget);
  EXPECT_FALSE(c->Target->Measurement->IsTarget);
  EXPECT_EQ(c->String(), "SELECT a INTO db.rp.:MEASUREMENT FROM cpu");
  // A statement without INTO has a null Target, which Clone has to accept and keep.
  EXPECT_EQ(mustSelect("SELECT a FROM cpu")->Clone()->Target, nullptr);
}

TEST(SelectStatement, FieldNamesAndOrdering) {
  // Built by hand: the checks would refuse aggregates beside raw fields.
  auto s = std::make_shared<SelectStatement>();
  for (auto [expr, alias] : std::vector<std::pair<const char*, const char*>>{
           {"value", ""}, {"a + b", ""}, {"max(c)", "m"}, {"derivative(mean(d))", ""}}) {
    s->Fields->push_back(std::make_shared<Field>(*ParseExpr(expr), alias));
  }
  // One name per field: the alias if there is one, otherwise a name derived from the expression.
  // The operands of a + b are joined to a_b, and a call gives its outermost function, so
  // derivative(mean(d)) is derivative.
  EXPECT_EQ(s->Fields->AliasNames(), (std::vector<std::string>{"value", "a_b", "m", "derivative"}));
  // Names ignores aliases and lists both references of a + b separately, so four fields give five
  // names and its indexes do not line up with the fields.
  EXPECT_EQ(s->Fields->Names(), (std::vector<std::string>{"value", "a", "b", "max", "derivative"}));
  EXPECT_EQ(s->Fields->Len(), 4u);
  // Ordering goes by the resolved name, so the alias m is compared here and not max.
  EXPECT_TRUE(s->Fields->Less(1, 0));   // a_b < value
  EXPECT_FALSE(s->Fields->Less(0, 2));  // value > m
  s->Fields->Swap(0, 1);
  EXPECT_EQ((*s->Fields)[0]->Name(), "a_b");
  EXPECT_FALSE(s->HasTimeFieldSpecified());
  // An alias of time counts as a time field even though the expression reads v.
  EXPECT_TRUE(mustSelect("SELECT v AS time, w FROM cpu")->HasTimeFieldSpecified());
}

// Normalize splits the dimensions into the time() interval in nanoseconds, 10m being 600 * 10^9,
// and the tag names in their written order. Without dimensions it gives 0 and an empty list.
TEST(SelectStatement, DimensionsNormalize) {
  auto s = mustSelect("SELECT mean(v) FROM cpu WHERE time > now() - 1h GROUP BY time(10m), host, region");
  ASSERT_NE(s, nullptr);
  auto [interval, tags] = s->Dimensions->Normalize();
  EXPECT_EQ(interval, 600'000'000'000);
  EXPECT_EQ(tags, (std::vector<std::string>{"host", "region"}));
  auto [none, empty] = Dimensions().Normalize();
  EXPECT_EQ(none, 0);
  EXPECT_TRUE(empty.empty());
}

// A wildcard is found inside a call as well, and those in fields and in GROUP BY are reported
// separately. A derivative is simple when it is applied directly to a field; over mean(v) it is
// still a derivative but no longer simple. Without ORDER BY, time is ascending.
TEST(SelectStatement, Questions) {
  struct Case {
    const char* text;
    bool fieldWildcard, dimensionWildcard, derivative, simpleDerivative, ascending;
  } cases[] = {
      {"SELECT a FROM cpu", false, false, false, false, true},
      {"SELECT count(*) FROM cpu", true, false, false, false, true},
      {"SELECT *::tag FROM cpu", true, false, false, false, true},
      {"SELECT mean(v) FROM cpu WHERE time > now() - 1h GROUP BY time(1m), *", false, true, false, false, true},
      {"SELECT derivative(v) FROM cpu ORDER BY time DESC", false, false, true, true, false},
      {"SELECT non_negative_derivative(mean(v)) FROM cpu WHERE time > now() - 1h GROUP BY time(1m)", false, false,
       true, false, true},
  };
  for (const Case& c : cases) {
    auto s = mustSelect(c.text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->HasFieldWildcard(), c.fieldWildcard) << c.text;
    EXPECT_EQ(s->HasDimensionWildcard(), c.dimensionWildcard) << c.text;
    EXPECT_EQ(s->HasWildcard(), c.fieldWildcard || c.dimensionWildcard) << c.text;
    EXPECT_EQ(s->HasDerivative(), c.derivative) << c.text;
    EXPECT_EQ(s->IsSimpleDerivative(), c.simpleDerivative) << c.text;
    EXPECT_EQ(s->TimeAscending(), c.ascending) << c.text;
  }
  SelectStatement s;
  EXPECT_EQ(s.TimeFieldName(), "time");
  s.TimeAlias = "ts";
  EXPECT_EQ(s.TimeFieldName(), "ts");
}

// Reading is needed on the query's own database and writing on the target's. A target that names
// no database falls back to the query's, so INTO m writes to db while INTO other..m writes to
// other.
TEST(StatementPrivileges, ContinuousQueryWritesIntoItsTarget) {
  struct Case {
    const char* select;
    const char* want;
  } cases[] = {
      {"SELECT mean(v) INTO m FROM cpu GROUP BY time(1m)", "READ ON db, WRITE ON db"},
      {"SELECT mean(v) INTO other..m FROM cpu GROUP BY time(1m)", "READ ON db, WRITE ON other"},
      {"SELECT mean(v) INTO db.rp.m FROM cpu GROUP BY time(1m)", "READ ON db, WRITE ON db"},
  };
  for (const Case& c : cases) {
    CreateContinuousQueryStatement cq;
    cq.Name = "cq";
    cq.Database = "db";
    // RequiredPrivileges is called on a source that is present and has a target; targetRequired
    // makes the parse fail when INTO is absent.
    cq.Source = mustSelect(c.select, targetRequired);
    ASSERT_NE(cq.Source, nullptr);
    auto got = cq.RequiredPrivileges();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(String(*got), c.want) << c.select;
  }
}

TEST(StatementPrivileges, SeriesRemovalNamesItsDatabases) {
  DeleteSeriesStatement del;
  // Sources is still null here, which yields one WRITE without a database.
  EXPECT_EQ(String(*del.RequiredPrivileges()), "WRITE");
  // Four sources give three privileges: the second db1 merges into the first, and the source
  // without a database keeps its place as a plain WRITE.
  del.Sources = std::make_shared<Sources>(std::vector<SourcePtr>{measurement("db1", "cpu"), measurement("", "mem"),
                                                                 measurement("db1", "disk"), measurement("db2", "x")});
  EXPECT_EQ(String(*del.RequiredPrivileges()), "WRITE ON db1, WRITE, WRITE ON db2");

  DropSeriesStatement drop;
  drop.Sources = std::make_shared<Sources>(std::vector<SourcePtr>{measurement("db", "cpu")});
  EXPECT_EQ(String(*drop.RequiredPrivileges()), "WRITE ON db");
  drop.Sources = nullptr;
  EXPECT_EQ(String(*drop.RequiredPrivileges()), "WRITE");

  // Reading statements need read, without a database of their own.
  for (const Statement* s : std::initializer_list<const Statement*>{
           new ShowSeriesStatement, new ShowMeasurementsStatement, new ShowTagKeysStatement,
           new ShowTagValuesStatement, new ShowFieldKeysStatement}) {
    EXPECT_EQ(String(*s->RequiredPrivileges()), "READ") << s->String();
    // The list holds raw pointers and frees nothing, so each statement is deleted here through its
    // base class, which needs a virtual destructor.
    delete s;
  }
}

// FOR has to reach the longer of the GROUP BY interval and EVERY. With a 1h interval and EVERY 2h,
// 90m is refused although it covers the interval. A FOR of 0 counts as unset and passes. Without
// GROUP BY time, EVERY alone sets the minimum, and with neither of them a FOR of 1h passes.
TEST(ContinuousQueryCheck, ForMustCoverTheInterval) {
  struct Case {
    const char* select;
    // In nanoseconds, with 0 for a clause that was not given.
    std::int64_t every, forDuration;
    const char* want;  // empty: passes
  } cases[] = {
      {"SELECT mean(v) INTO m FROM cpu GROUP BY time(1h)", 0, 30 * 60'000'000'000LL,
       "FOR duration must be >= GROUP BY time duration: must be a minimum of 1h, got 30m"},
      {"SELECT mean(v) INTO m FROM cpu GROUP BY time(1h)", 0, 3'600'000'000'000LL, ""},
      {"SELECT mean(v) INTO m FROM cpu GROUP BY time(1h)", 7'200'000'000'000LL, 90 * 60'000'000'000LL,
       "FOR duration must be >= GROUP BY time duration: must be a minimum of 2h, got 90m"},
      {"SELECT mean(v) INTO m FROM cpu GROUP BY time(1h)", 7'200'000'000'000LL, 0, ""},
      {"SELECT v INTO m FROM cpu", 0, 3'600'000'000'000LL, ""},
      {"SELECT v INTO m FROM cpu", 7'200'000'000'000LL, 3'600'000'000'000LL,
       "FOR duration must be >= GROUP BY time duration: must be a minimum of 2h, got 1h"},
  };
  for (const Case& c : cases) {
    CreateContinuousQueryStatement cq;
    cq.Source = mustSelect(c.select, targetRequired);
    ASSERT_NE(cq.Source, nullptr);
    cq.ResampleEvery = c.every;
    cq.ResampleFor = c.forDuration;
    // An error that holds nothing has empty text, so passing and failing cases share one
    // comparison.
    EXPECT_EQ(cq.validate().Text(), c.want) << c.select << " every " << c.every << " for " << c.forDuration;
  }
}

TEST(StatementText, NamesReadBackTheSame) {
  EXPECT_EQ(SortField("my field", false).String(), "\"my field\" DESC");
  // Without a name just the direction is printed, with no empty quotes and no leading space.
  EXPECT_EQ(SortField("", true).String(), "ASC");

  ShowTagValuesStatement tags;
  tags.Op = EQUALS;
  // The key is a string literal but has to print as an identifier, in double quotes; single quotes
  // would make it read back as a string value.
  tags.TagKeyExpr = std::make_shared<StringLiteral>("host name");
  EXPECT_EQ(tags.String(), "SHOW TAG VALUES WITH KEY = \"host name\"");
  tags.Op = IN;
  // Quoting is decided for each key separately: a stays bare, while b c needs quotes for its
  // space.
  tags.TagKeyExpr = std::make_shared<ListLiteral>(std::vector<std::string>{"a", "b c"});
  EXPECT_EQ(tags.String(), "SHOW TAG VALUES WITH KEY IN (a, \"b c\")");

  CreateContinuousQueryStatement cq;
  cq.Name = "cq";
  cq.Database = "db";
  cq.Source = mustSelect("SELECT mean(v) INTO m FROM cpu GROUP BY time(1m)", targetRequired);
  // The part after the RESAMPLE clause is the same in all four texts below, so they differ in that
  // clause alone.
  const std::string body = "BEGIN SELECT mean(v) INTO m FROM cpu GROUP BY time(1m) END";
  EXPECT_EQ(cq.String(), "CREATE CONTINUOUS QUERY cq ON db " + body);
  // The fields are set one after another on the same statement to cover the combinations: 60 *
  // 10^9 ns prints as 1m and 7200 * 10^9 ns as 2h.
  cq.ResampleEvery = 60'000'000'000;
  EXPECT_EQ(cq.String(), "CREATE CONTINUOUS QUERY cq ON db RESAMPLE EVERY 1m " + body);
  cq.ResampleFor = 7'200'000'000'000;
  EXPECT_EQ(cq.String(), "CREATE CONTINUOUS QUERY cq ON db RESAMPLE EVERY 1m FOR 2h " + body);
  // Setting EVERY back to 0 removes its word as well as its value, and RESAMPLE stays because FOR
  // is still set.
  cq.ResampleEvery = 0;
  EXPECT_EQ(cq.String(), "CREATE CONTINUOUS QUERY cq ON db RESAMPLE FOR 2h " + body);
}

}  // namespace
}  // namespace kestrodb::kestroql
