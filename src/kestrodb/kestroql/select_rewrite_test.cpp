/*
 * Checks the rewrites of a SELECT by parsing a query text, applying one rewrite and comparing the
 * text the statement then prints, or its nodes by pointer. Wildcard expansion runs against
 * FakeCreator, whose fields, tags and error a test can change between calls. The other rewrites
 * are methods called directly on the parsed statement, and several of them change it in place, so
 * table-driven tests parse a new statement for each case. Where the parser accepts no suitable
 * text, a test parses a near match and edits its nodes by hand.
 */
#include "kestrodb/kestroql/select_rewrite.h"

#include <gtest/gtest.h>

#include "kestrodb/kestroql/parser.h"

namespace kestrodb::kestroql {
namespace {

// A failed parse is recorded without ending the test, so the caller gets null and has to assert on
// it before use. The error text in the message is evaluated only when the expectation fails.
std::shared_ptr<SelectStatement> parseSelect(std::string_view text) {
  base::Result<StatementPtr> stmt = ParseStatement(text);
  EXPECT_TRUE(stmt) << text << ": " << stmt.error().Text();
  if (!stmt) return nullptr;
  return AsPtr<SelectStatement>(*stmt);
}

// Sources that hold the float field value, the string field msg and the
// tag host, unless told otherwise.
class FakeCreator final : public IteratorCreator {
 public:
  // Both containers are sorted by name, so msg comes before value whatever the order written here.
  // The expected texts depend on that order.
  FieldsAndDimensions held{{{"msg", TypeString}, {"value", TypeFloat}}, {"host"}};
  // Empty by default, which tests as false and lets FieldDimensions succeed.
  base::Error fail;

  // Expansion has no need of iterators or source expansion. An error from these two would show up
  // in the compared text if RewriteFields came to call them.
  base::Result<std::unique_ptr<Iterator>> CreateIterator(const IteratorOptions&) override {
    return base::Fail("not here");
  }
  base::Result<std::shared_ptr<Sources>> ExpandSources(const Sources&) override { return base::Fail("not here"); }
  base::Result<FieldsAndDimensions> FieldDimensions(const Sources&) override {
    // The error wins over held, so a test can switch to failure without clearing the fields.
    if (fail) return base::Fail(fail);
    return held;
  }
};

// A bare wildcard yields fields and tags merged by name, but a GROUP BY on the tag leaves host out
// of the fields. Inside a call the wildcard becomes one call per field the function accepts: mean
// and max skip the string msg, count takes it. The new alias is the outermost function name, or
// the given alias, plus the field name: max(*) AS m gives m_value, and derivative(mean(*), 1s)
// gives derivative_value. Duplicates from GROUP BY *, host are kept.
TEST(RewriteFields, ExpandsWildcards) {
  struct Case {
    const char* query;
    const char* want;  // text of the rewritten statement, or "error: ..."
  } cases[] = {
      {"SELECT * FROM cpu", "SELECT host::tag, msg::string, value::float FROM cpu"},
      {"SELECT *::field FROM cpu", "SELECT msg::string, value::float FROM cpu"},
      {"SELECT *::tag FROM cpu", "SELECT host::tag FROM cpu"},
      {"SELECT * FROM cpu GROUP BY host", "SELECT msg::string, value::float FROM cpu GROUP BY host"},
      {"SELECT * FROM cpu GROUP BY *", "SELECT msg::string, value::float FROM cpu GROUP BY host"},
      {"SELECT value FROM cpu GROUP BY *, host", "SELECT value::float FROM cpu GROUP BY host, host"},
      {"SELECT mean(*) FROM cpu", "SELECT mean(value::float) AS mean_value FROM cpu"},
      {"SELECT count(*) FROM cpu", "SELECT count(msg::string) AS count_msg, count(value::float) AS count_value FROM cpu"},
      {"SELECT max(*) AS m FROM cpu", "SELECT max(value::float) AS m_value FROM cpu"},
      {"SELECT derivative(mean(*), 1s) FROM cpu WHERE time > now() - 1h GROUP BY time(1m)",
       "SELECT derivative(mean(value::float), 1s) AS derivative_value FROM cpu WHERE time > now() - 1h GROUP BY time(1m)"},
      {"SELECT mean(*::tag) FROM cpu", "error: unable to use tag wildcard in mean()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::shared_ptr<SelectStatement> stmt = parseSelect(c.query);
    ASSERT_NE(stmt, nullptr);
    FakeCreator ic;
    base::Result<std::shared_ptr<SelectStatement>> got = RewriteFields(stmt, ic);
    // The prefix lets one expected column hold both outcomes, and an unexpected error is printed
    // instead of being dereferenced.
    EXPECT_EQ(got ? (*got)->String() : "error: " + got.error().Text(), c.want);
  }
}

TEST(RewriteFields, PatternsStandAsTheyAre) {
  // The parser takes no pattern as a field; a query engine may put one.
  std::shared_ptr<SelectStatement> stmt = parseSelect("SELECT x, * FROM cpu WHERE host = 'a'");
  ASSERT_NE(stmt, nullptr);
  // Returns a new node at each call, so the field and the call argument below do not share one.
  auto pattern = [] { return std::make_shared<RegexLiteral>(CompileRegex("v").value()); };
  // The parsed x merely reserves a field slot whose expression is replaced here.
  stmt->Fields->at(0)->Expr = pattern();
  // Inserting at index 1 puts the call between the first pattern and the wildcard, which shows
  // that expansion keeps the positions of its neighbours.
  stmt->Fields->insert(stmt->Fields->begin() + 1,
                       std::make_shared<Field>(std::make_shared<Call>("mean", std::vector<ExprPtr>{pattern()})));
  FakeCreator ic;
  base::Result<std::shared_ptr<SelectStatement>> got = RewriteFields(stmt, ic);
  ASSERT_TRUE(got);
  // The pattern would match value, yet it is neither expanded nor typed. The wildcard beside it
  // expands as usual, and host in the condition gets its tag type.
  EXPECT_EQ((*got)->String(),
            "SELECT /v/, mean(/v/), host::tag, msg::string, value::float FROM cpu WHERE host::tag = 'a'");
}

TEST(RewriteFields, TypesInPlaceAndSharesWhatItDoesNotExpand) {
  FakeCreator ic;
  std::shared_ptr<SelectStatement> plain = parseSelect("SELECT value FROM cpu WHERE host = 'a'");
  base::Result<std::shared_ptr<SelectStatement>> same = RewriteFields(plain, ic);
  ASSERT_TRUE(same);
  // Pointer equality: without a wildcard no copy is made, and the types appear in the caller's own
  // statement.
  EXPECT_EQ(*same, plain);
  EXPECT_EQ(plain->String(), "SELECT value::float FROM cpu WHERE host::tag = 'a'");

  std::shared_ptr<SelectStatement> mixed = parseSelect("SELECT value, * FROM cpu");
  base::Result<std::shared_ptr<SelectStatement>> expanded = RewriteFields(mixed, ic);
  ASSERT_TRUE(expanded);
  EXPECT_NE(*expanded, mixed);
  EXPECT_EQ((*expanded)->Fields->at(0), mixed->Fields->at(0));  // the same field object

  // A name that is both a field and a tag is offered twice, the field first.
  ic.held = {{{"host", TypeString}}, {"host"}};
  auto both = RewriteFields(parseSelect("SELECT * FROM cpu"), ic);
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)->String(), "SELECT host::string, host::tag FROM cpu");

  // Sources without fields: the wildcard stands for nothing, tags included.
  ic.held = {{}, {"host"}};
  // The explicit value stays in the result, but prints without a type because the sources no
  // longer hold a field of that name.
  auto none = RewriteFields(parseSelect("SELECT *, value FROM cpu"), ic);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->String(), "SELECT value FROM cpu");

  ic.fail = base::Error::New("shard gone");
  auto failed = RewriteFields(parseSelect("SELECT * FROM cpu"), ic);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "shard gone");
}

// RewriteDistinct turns the DISTINCT keyword into a distinct() call, also inside another call. At
// the top level the query then holds a call and so stops being raw.
TEST(SelectRewrites, DistinctAndTimeFields) {
  auto stmt = parseSelect("SELECT DISTINCT host FROM cpu");
  ASSERT_NE(stmt, nullptr);
  stmt->RewriteDistinct();
  EXPECT_EQ(stmt->String(), "SELECT distinct(host) FROM cpu");
  EXPECT_FALSE(stmt->IsRawQuery);

  auto nested = parseSelect("SELECT count(DISTINCT host) FROM cpu");
  ASSERT_NE(nested, nullptr);
  nested->RewriteDistinct();
  EXPECT_EQ(nested->String(), "SELECT count(distinct(host)) FROM cpu");

  // Both time fields are removed, and the alias of the last one, t2, replaces ts.
  auto timed = parseSelect("SELECT time AS ts, value, time AS t2 FROM cpu");
  ASSERT_NE(timed, nullptr);
  timed->RewriteTimeFields();
  EXPECT_EQ(timed->String(), "SELECT value FROM cpu");
  EXPECT_EQ(timed->TimeAlias, "t2");
  // A time field without an alias is removed too, but leaves TimeAlias empty.
  auto bare = parseSelect("SELECT time, value FROM cpu");
  bare->RewriteTimeFields();
  EXPECT_EQ(bare->TimeAlias, "");
  EXPECT_EQ(bare->Fields->size(), 1u);
}

// The time column comes first. A repeated name gets the next free suffix: with mean_1 taken by an
// alias, the two plain calls become mean and mean_2. The tag argument of top adds a column of its
// own, and a field aliased time keeps that name beside the time column.
TEST(SelectRewrites, ColumnNames) {
  struct Case {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"SELECT mean(value), mean(value), mean(value) FROM cpu", {"time", "mean", "mean_1", "mean_2"}},
      {"SELECT mean(value) AS mean_1, mean(value), mean(value) FROM cpu", {"time", "mean_1", "mean", "mean_2"}},
      {"SELECT top(value, host, 3) FROM cpu", {"time", "top", "host"}},
      {"SELECT value AS time, value FROM cpu", {"time", "time", "value"}},
  };
  for (const Case& c : cases) {
    auto stmt = parseSelect(c.query);
    ASSERT_NE(stmt, nullptr) << c.query;
    EXPECT_EQ(stmt->ColumnNames(), c.want) << c.query;
  }
  auto stmt = parseSelect("SELECT value FROM cpu");
  stmt->TimeAlias = "ts";
  EXPECT_EQ(stmt->ColumnNames(), (std::vector<std::string>{"ts", "value"}));
  // OmitTime drops the leading column even though TimeAlias is still set.
  stmt->OmitTime = true;
  EXPECT_EQ(stmt->ColumnNames(), (std::vector<std::string>{"value"}));
}

TEST(SelectRewrites, GroupByOffset) {
  // Durations are in nanoseconds.
  constexpr std::int64_t kMinute = 60'000'000'000;
  struct Case {
    const char* query;
    std::int64_t want;
    // Null when the call has to succeed; otherwise want is not compared.
    const char* error;
  } cases[] = {
      {"SELECT mean(v) FROM cpu WHERE time > now() - 1d GROUP BY time(1h, 75m)", 15 * kMinute, nullptr},
      {"SELECT mean(v) FROM cpu WHERE time > now() - 1d GROUP BY time(1h, -15m)", -15 * kMinute, nullptr},
      {"SELECT mean(v) FROM cpu WHERE time > now() - 1d GROUP BY time(1h)", 0, nullptr},
      {"SELECT mean(v) FROM cpu WHERE time > now() - 1d GROUP BY time(1h, now())", 0,
       "invalid time dimension offset: now()"},
  };
  for (const Case& c : cases) {
    auto stmt = parseSelect(c.query);
    ASSERT_NE(stmt, nullptr) << c.query;
    // The offset is reduced by the interval and keeps its sign: 75m over 1h leaves 15m, and -15m
    // stays -15m.
    base::Result<std::int64_t> got = stmt->GroupByOffset();
    if (c.error) {
      ASSERT_FALSE(got) << c.query;
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got) << c.query << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.query;
    }
  }

  // Instants count from the first instant of year 1 (a Monday).
  auto stmt = parseSelect("SELECT mean(v) FROM cpu WHERE time > now() - 1d GROUP BY time(1h)");
  // Points into the live statement, so the argument appended below becomes its offset.
  auto* time = As<Call>(stmt->Dimensions->at(0)->Expr);
  time->Args.push_back(std::make_shared<TimeLiteral>(base::Timestamp{20 * 60, 0, 0}));
  EXPECT_EQ(stmt->GroupByOffset().value(), 20 * kMinute);
  auto week = parseSelect("SELECT mean(v) FROM cpu WHERE time > now() - 1d GROUP BY time(7d)");
  // Second 0 is 1970-01-01, a Thursday. Weeks counted from a Monday put it three days into its
  // week, hence the 72 hours expected.
  As<Call>(week->Dimensions->at(0)->Expr)->Args.push_back(std::make_shared<TimeLiteral>(base::Timestamp{0, 0, 0}));
  EXPECT_EQ(week->GroupByOffset().value(), 72 * 60 * kMinute);

  // The SELECT checks refuse a text offset; a statement built otherwise
  // gets the error.
  auto text = parseSelect("SELECT mean(v) FROM cpu WHERE time > now() - 1d GROUP BY time(1h)");
  As<Call>(text->Dimensions->at(0)->Expr)->Args.push_back(std::make_shared<StringLiteral>("1970-01-01T00:20:00Z"));
  ASSERT_FALSE(text->GroupByOffset());
  EXPECT_EQ(text->GroupByOffset().error().Text(), "invalid time dimension offset: '1970-01-01T00:20:00Z'");
}

// SetTimeRange removes the old time comparisons, whichever side time is on, and appends an
// inclusive start and an exclusive end joined by AND. What is left of the condition comes first,
// in parentheses if it is an OR, since AND would otherwise bind tighter.
TEST(SelectRewrites, SetTimeRange) {
  const base::Timestamp start{1451606400, 0, 3600};  // 2016-01-01T00:00:00Z, written from +01:00
  // One day after start plus half a second; the fraction prints as .5 without trailing zeros.
  const base::Timestamp end{1451692800, 500'000'000, 0};
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"SELECT v FROM cpu", "time >= '2016-01-01T00:00:00Z' AND time < '2016-01-02T00:00:00.5Z'"},
      {"SELECT v FROM cpu WHERE time > now() - 1h AND host = 'a'",
       "host = 'a' AND time >= '2016-01-01T00:00:00Z' AND time < '2016-01-02T00:00:00.5Z'"},
      // An OR of the old condition binds as a whole.
      {"SELECT v FROM cpu WHERE host = 'a' OR host = 'b'",
       "(host = 'a' OR host = 'b') AND time >= '2016-01-01T00:00:00Z' AND time < '2016-01-02T00:00:00.5Z'"},
      {"SELECT v FROM cpu WHERE now() - 1h < time AND v > 1",
       "v > 1 AND time >= '2016-01-01T00:00:00Z' AND time < '2016-01-02T00:00:00.5Z'"},
  };
  for (const Case& c : cases) {
    auto stmt = parseSelect(c.query);
    ASSERT_NE(stmt, nullptr) << c.query;
    // Keeps the old tree alive after the statement moves to its new condition, so that its text
    // can be compared below.
    ExprPtr old = stmt->Condition;
    const std::string oldText = old ? old->String() : "";
    // An error converts to false when there is none, so this expects success.
    EXPECT_FALSE(stmt->SetTimeRange(start, end));
    EXPECT_EQ(stmt->Condition->String(), c.want) << c.query;
    if (old) {
      EXPECT_EQ(old->String(), oldText) << "the old tree is left alone";
    }
  }
  auto stmt = parseSelect("SELECT v FROM cpu WHERE host = 'a' AND time > now() - 1h");
  // Gives text only: the time comparison becomes true and is not folded away, and the statement's
  // own condition stays as it was.
  EXPECT_EQ(stmt->rewriteWithoutTimeDimensions(), "host = 'a' AND true");
  EXPECT_EQ(stmt->Condition->String(), "host = 'a' AND time > now() - 1h");
}

TEST(SelectRewrites, Substatement) {
  auto one = parseSelect("SELECT a, b FROM cpu WHERE host = 'x' GROUP BY host LIMIT 3");
  ASSERT_NE(one, nullptr);
  auto ref = std::make_shared<VarRef>("a");
  // With a single source the new statement takes the given reference as its one field and shares
  // sources and dimensions with the original, so changing those through either statement affects
  // both.
  auto sub = one->Substatement(ref);
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)->String(), "SELECT a FROM cpu WHERE host = 'x' GROUP BY host LIMIT 3");
  EXPECT_EQ((*sub)->Fields->at(0)->Expr, ref);
  EXPECT_EQ((*sub)->Sources, one->Sources);
  EXPECT_EQ((*sub)->Dimensions, one->Dimensions);

  auto two = parseSelect("SELECT cpu.v, mem.v FROM cpu, mem WHERE cpu.v > 1 AND mem.v > 2");
  ASSERT_NE(two, nullptr);
  // With several sources the prefix of the reference picks the source, and the comparison on cpu.v
  // is dropped from the condition. The name prints in quotes because it contains a dot.
  auto mem = two->Substatement(std::make_shared<VarRef>("mem.v"));
  ASSERT_TRUE(mem);
  EXPECT_EQ((*mem)->String(), "SELECT \"mem.v\" FROM mem WHERE \"mem.v\" > 2");
  // No source is named disk, so the lookup fails instead of falling back to another one.
  auto missing = two->Substatement(std::make_shared<VarRef>("disk.v"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "field source not found: disk.v");
}

}  // namespace
}  // namespace kestrodb::kestroql
