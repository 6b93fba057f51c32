// The SELECT reader: what each clause fills in the tree. Messages and
// canonical texts of whole statements are in testdata/corpus.txt.
#include <gtest/gtest.h>

#include <limits>

#include "kestrodb/kestroql/parser.h"

namespace kestrodb::kestroql {
namespace {

// Parses statements from text and checks the tree fields, or the exact error message, that the
// SELECT reader produces. Success cases go through mustSelect, which records a failure and returns
// null if the text is not a valid SELECT, so callers assert on the pointer before using it. Error
// cases compare the whole text from errorOf. Many tests loop over a table and stream the statement
// text into the expectation, so that a failing row can be identified.
std::shared_ptr<SelectStatement> mustSelect(std::string_view text) {
  auto stmt = ParseStatement(text);
  EXPECT_TRUE(stmt.has_value()) << text << ": " << stmt.error().Text();
  if (!stmt) return nullptr;
  auto select = AsPtr<SelectStatement>(*stmt);
  EXPECT_NE(select, nullptr) << text;
  return select;
}

// Parses a whole query and not one statement, so leftover words after a statement show up as
// errors. An empty string means the text was accepted.
std::string errorOf(std::string_view text) {
  auto q = ParseQuery(text);
  return q ? "" : q.error().Text();
}

TEST(SelectParser, PlainStatementFillsOnlyFieldsAndSource) {
  auto s = mustSelect("SELECT value FROM cpu");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Fields->size(), 1u);
  EXPECT_EQ((*s->Fields)[0]->Name(), "value");
  ASSERT_EQ(s->Sources->size(), 1u);
  auto* m = As<Measurement>((*s->Sources)[0]);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Name, "cpu");
  EXPECT_FALSE(m->IsTarget);
  EXPECT_EQ(s->Target, nullptr);
  EXPECT_EQ(s->Condition, nullptr);
  EXPECT_TRUE(s->Dimensions->empty());
  EXPECT_TRUE(s->SortFields->empty());
  EXPECT_EQ(s->Fill, FillNull);
  // The value variant is empty unless fill was given a number.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s->FillValue));
  // Negative counts are rejected by the reader, so a sum of 0 means that all four are 0.
  EXPECT_EQ(s->Limit + s->Offset + s->SLimit + s->SOffset, 0);
  EXPECT_TRUE(s->IsRawQuery);
}

// The calls appear alone, inside an operator and inside parentheses, since the flag must react at
// any depth. DISTINCT value without parentheses counts as raw because the reader does not produce
// a call for it.
TEST(SelectParser, RawQueryMeansNoCallAnywhereInTheFields) {
  struct Case {
    const char* text;
    bool raw;
  } cases[] = {
      {"SELECT value FROM cpu", true},
      {"SELECT DISTINCT value FROM cpu", true},
      {"SELECT a + b * 2 FROM cpu", true},
      {"SELECT mean(value) FROM cpu", false},
      {"SELECT mean(value) * 2 FROM cpu", false},
      {"SELECT (max(value)) FROM cpu", false},
  };
  for (const Case& c : cases) {
    auto s = mustSelect(c.text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->IsRawQuery, c.raw) << c.text;
  }
}

// Covers one to three segments, an empty middle segment, quoted names with spaces, and the
// :MEASUREMENT suffix with and without a dot before it.
TEST(SelectParser, IntoTargets) {
  struct Case {
    const char* text;
    const char *db, *rp, *name;
  } cases[] = {
      {"SELECT a INTO m FROM cpu", "", "", "m"},
      {"SELECT a INTO rp.m FROM cpu", "", "rp", "m"},
      {"SELECT a INTO db.rp.m FROM cpu", "db", "rp", "m"},
      {"SELECT a INTO db..m FROM cpu", "db", "", "m"},
      {"SELECT a INTO rp.:MEASUREMENT FROM cpu", "", "rp", ""},
      {"SELECT a INTO rp :MEASUREMENT FROM cpu", "", "rp", ""},
      {"SELECT a INTO db.rp.:MEASUREMENT FROM cpu", "db", "rp", ""},
      {"SELECT a INTO \"my db\".\"rp\".\"m m\" FROM cpu", "my db", "rp", "m m"},
  };
  for (const Case& c : cases) {
    auto s = mustSelect(c.text);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->Target, nullptr) << c.text;
    const Measurement& m = *s->Target->Measurement;
    EXPECT_EQ(m.Database, c.db) << c.text;
    EXPECT_EQ(m.RetentionPolicy, c.rp) << c.text;
    // For the :MEASUREMENT rows the expected name is empty, which is how the tree marks that form.
    EXPECT_EQ(m.Name, c.name) << c.text;
    EXPECT_TRUE(m.IsTarget) << c.text;
  }
}

// Each qualifier form appears once with a plain name and once with a regex, because the same
// segment changes its role: rp is the policy in both rp.cpu and rp./^c/, though the second has
// just one segment.
TEST(SelectParser, SourceForms) {
  struct Case {
    const char* text;
    const char *db, *rp, *name, *regex;  // regex: source text, or null
  } cases[] = {
      {"cpu", "", "", "cpu", nullptr},
      {"rp.cpu", "", "rp", "cpu", nullptr},
      {"db.rp.cpu", "db", "rp", "cpu", nullptr},
      {"db..cpu", "db", "", "cpu", nullptr},
      {"/^c/", "", "", "", "^c"},
      {"rp./^c/", "", "rp", "", "^c"},
      {"db.rp./^c/", "db", "rp", "", "^c"},
      {"db../^c/", "db", "", "", "^c"},
  };
  for (const Case& c : cases) {
    // The second source shows that the reader stops exactly at the end of the first form and goes
    // on after the comma. A regex that took too much would lose it.
    const std::string text = std::string("SELECT a FROM ") + c.text + ", other";
    auto s = mustSelect(text);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->Sources->size(), 2u) << text;
    auto* m = As<Measurement>((*s->Sources)[0]);
    EXPECT_EQ(m->Database, c.db) << text;
    EXPECT_EQ(m->RetentionPolicy, c.rp) << text;
    EXPECT_EQ(m->Name, c.name) << text;
    if (c.regex == nullptr) {
      EXPECT_EQ(m->Regex, nullptr) << text;
    } else {
      // Asserted before the pattern is read, since the next line dereferences the pointer.
      ASSERT_NE(m->Regex, nullptr) << text;
      EXPECT_EQ(RegexSource(*m->Regex->Val), c.regex) << text;
    }
    EXPECT_EQ(As<Measurement>((*s->Sources)[1])->Name, "other") << text;
  }
}

TEST(SelectParser, FillClause) {
  // The time condition is needed because a grouped aggregate without one is rejected, which would
  // hide what the fill clause does.
  const std::string head = "SELECT mean(a) FROM cpu WHERE time > now() - 1h GROUP BY time(1m) ";
  struct Case {
    const char* fill;
    FillOption option;
    FillValueType value;
  } cases[] = {
      {"fill(none)", FillNone, {}},         {"FILL(previous)", FillPrevious, {}},
      {"fill(null)", FillNull, {}},         {"fill(\"none\")", FillNone, {}},
      {"fill(1.5)", FillNumber, 1.5},       {"fill(10)", FillNumber, std::int64_t{10}},
      {"fill(-3)", FillNumber, std::int64_t{-3}},
  };
  for (const Case& c : cases) {
    auto s = mustSelect(head + c.fill);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Fill, c.option) << c.fill;
    // Variant equality compares the held type as well, so fill(10) has to store an int64; a double
    // of 10.0 would fail.
    EXPECT_EQ(s->FillValue, c.value) << c.fill;
  }
}

// A fill call that does not parse, or words after the statement, are
// errors: nothing is dropped or read as a statement of its own.
TEST(SelectParser, NothingAfterTheStatementIsDropped) {
  // The text up to and including the space after cpu is 18 characters long, which puts the next
  // word at char 19.
  EXPECT_EQ(errorOf("SELECT a FROM cpu foo "), "found foo, expected ; at line 1, char 19");
  // The fill call itself is complete here, so the error falls on the operator behind it.
  EXPECT_EQ(errorOf("SELECT a FROM cpu fill(previous) + 2"), "found +, expected ; at line 1, char 34");
  // The argument ends at none, so the parser wants the closing parenthesis and must not start a
  // new statement at SHOW.
  EXPECT_EQ(errorOf("SELECT a FROM cpu fill(none SHOW DATABASES"),
            "found SHOW, expected ) at line 1, char 29");
  // A semicolon inside the parentheses is an error at that point and does not end the statement.
  EXPECT_EQ(errorOf("SELECT a FROM cpu fill(;SHOW DATABASES"),
            "found ;, expected identifier, string, number, bool at line 1, char 24");
  // Without a parenthesis the word is given back, so it is reported like an ordinary stray word at
  // its own position.
  EXPECT_EQ(errorOf("SELECT a FROM cpu fill"), "found fill, expected ; at line 1, char 19");

  // The counterpart: a semicolon after a complete fill call does separate two statements.
  auto q = ParseQuery("SELECT a FROM cpu fill(none);SHOW DATABASES");
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  EXPECT_EQ((*q)->Statements->size(), 2u);
}

TEST(SelectParser, CountedClausesAndOrder) {
  // The limit exceeds int64 and is clamped to its maximum instead of failing. The other three
  // counts differ from one another, so a mix-up between members would show.
  auto s = mustSelect("SELECT a FROM cpu ORDER BY time DESC LIMIT 99999999999999999999 OFFSET 2 SLIMIT 3 SOFFSET 4");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Limit, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(s->Offset, 2);
  EXPECT_EQ(s->SLimit, 3);
  EXPECT_EQ(s->SOffset, 4);
  ASSERT_EQ(s->SortFields->size(), 1u);
  EXPECT_EQ((*s->SortFields)[0]->Name, "time");
  EXPECT_FALSE((*s->SortFields)[0]->Ascending);
  EXPECT_FALSE(s->TimeAscending());

  // A direction without a column is accepted and leaves the name empty.
  s = mustSelect("SELECT a FROM cpu ORDER BY ASC");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->SortFields->size(), 1u);
  EXPECT_EQ((*s->SortFields)[0]->Name, "");
  EXPECT_TRUE((*s->SortFields)[0]->Ascending);
}

// The operator message counts lines and characters from 1, at the start
// of the field that holds the operator.
TEST(SelectParser, OperatorMessagePosition) {
  // The field b AND c starts at char 3 of the second line, while AND itself stands at char 5, so
  // the expected 3 pins the message to the field.
  EXPECT_EQ(errorOf("SELECT a,\n  b AND c FROM cpu"),
            "invalid operator AND in SELECT clause at line 2, char 3; operator is intended for WHERE clause");
  // Arithmetic is allowed in a field, so the operator check must let it pass.
  EXPECT_EQ(errorOf("SELECT a + 1 FROM cpu"), "");
}

// The body of a continuous query must name a target and is exempt from
// the WHERE time rule of grouped aggregates.
TEST(SelectParser, TargetRequirement) {
  // The text starts behind the SELECT keyword, because parseSelectStatement expects it to be
  // consumed already. That makes FROM char 3 here.
  Parser noInto("a FROM cpu");
  auto r = noInto.parseSelectStatement(targetRequired);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "found FROM, expected INTO at line 1, char 3");

  // This text has a target and a time grouping but no WHERE, so the outcome depends on the
  // requirement passed in.
  const char* grouped = "mean(x) INTO m FROM cpu GROUP BY time(1m)";
  Parser body(grouped);
  auto ok = body.parseSelectStatement(targetRequired);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  // One minute in nanoseconds, already stored on the statement when parsing returns.
  EXPECT_EQ((*ok)->groupByInterval, 60'000'000'000);

  // A parser consumes its input, so the second attempt on the same text needs a new one.
  Parser alone(grouped);
  auto bad = alone.parseSelectStatement(targetOptional);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "aggregate functions with GROUP BY time require a WHERE time clause");
}

}  // namespace
}  // namespace kestrodb::kestroql
