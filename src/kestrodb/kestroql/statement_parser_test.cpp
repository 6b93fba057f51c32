// Fields the statement readers fill that the canonical text does not show.
// Texts and errors of every statement are in testdata/statement_corpus.txt.
#include <gtest/gtest.h>

#include "kestrodb/kestroql/parser.h"

namespace kestrodb::kestroql {
namespace {

// Parses statements from text and checks the fields the readers filled, above all how a clause
// left out differs from one given. The tests go through parseAs, which records a failure and
// returns null when the text does not parse or gives another statement type, so callers test the
// pointer before using it.
template <class T>
std::shared_ptr<T> parseAs(std::string_view text) {
  base::Result<StatementPtr> stmt = ParseStatement(text);
  // The streamed operands are evaluated on failure alone, so error() is not asked of a successful
  // result.
  EXPECT_TRUE(stmt) << text << ": " << stmt.error().Text();
  // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
  // hence the explicit return before the dereference.
  if (!stmt) return nullptr;
  std::shared_ptr<T> typed = AsPtr<T>(*stmt);
  EXPECT_NE(typed, nullptr) << text;
  return typed;
}

TEST(DefinitionParsers, CreateDatabaseDefaultsOnlyWithWith) {
  auto bare = parseAs<CreateDatabaseStatement>("CREATE DATABASE db");
  ASSERT_NE(bare, nullptr);
  EXPECT_FALSE(bare->RetentionPolicyCreate);
  EXPECT_EQ(bare->RetentionPolicyReplication, 0);

  auto inf = parseAs<CreateDatabaseStatement>("CREATE DATABASE db WITH DURATION INF");
  ASSERT_NE(inf, nullptr);
  EXPECT_TRUE(inf->RetentionPolicyCreate);
  // INF is stored as 0. RetentionPolicyCreate tells this apart from the bare statement, and the
  // replication default becomes 1 instead of 0 once WITH is present.
  EXPECT_EQ(inf->RetentionPolicyDuration, 0);
  EXPECT_EQ(inf->RetentionPolicyReplication, 1);
  EXPECT_EQ(inf->RetentionPolicyShardGroupDuration, 0);
  EXPECT_EQ(inf->RetentionPolicyName, "");
}

TEST(DefinitionParsers, AlterRetentionPolicyOptionsPresentOnlyWhenGiven) {
  auto stmt = parseAs<AlterRetentionPolicyStatement>("ALTER RETENTION POLICY rp ON db REPLICATION 2 DEFAULT");
  ASSERT_NE(stmt, nullptr);
  // An optional keeps "not given" apart from a given zero. An empty one does not equal 0, so the
  // INF comparison below also proves presence.
  EXPECT_FALSE(stmt->Duration.has_value());
  EXPECT_EQ(stmt->Replication, 2);
  EXPECT_FALSE(stmt->ShardGroupDuration.has_value());
  EXPECT_TRUE(stmt->Default);

  auto inf = parseAs<AlterRetentionPolicyStatement>("ALTER RETENTION POLICY rp ON db DURATION INF");
  ASSERT_NE(inf, nullptr);
  EXPECT_EQ(inf->Duration, 0);  // present, zero
}

TEST(UserParsers, PrivilegesAndHosts) {
  auto grant = parseAs<GrantStatement>("GRANT WRITE ON db TO bob");
  ASSERT_NE(grant, nullptr);
  EXPECT_EQ(grant->Privilege, PrivilegeWrite);
  EXPECT_EQ(grant->On, "db");
  EXPECT_EQ(grant->User, "bob");

  // Without an ON clause, REVOKE ALL yields the admin statement.
  auto revoke = parseAs<RevokeAdminStatement>("REVOKE ALL FROM bob");
  ASSERT_NE(revoke, nullptr);
  EXPECT_EQ(revoke->User, "bob");

  auto kill = parseAs<KillQueryStatement>("KILL QUERY 7");
  ASSERT_NE(kill, nullptr);
  EXPECT_EQ(kill->Host, "");

  // The raw string hands the backslash to the parser, which must drop it and keep the quote. A
  // null result has already been recorded as a failure by parseAs.
  auto pw = parseAs<SetPasswordUserStatement>(R"(SET PASSWORD FOR bob = 'it\'s')");
  if (pw) {
    EXPECT_EQ(pw->Password, "it's");
  }
}

TEST(ShowParsers, TagKeyConditions) {
  struct Case {
    const char* text;
    Token op;
    NodeKind key;
  } cases[] = {
      {"SHOW TAG VALUES WITH KEY = host", EQUALS, NodeKind::StringLiteral},
      {"SHOW TAG VALUES WITH KEY != host", NOTEQUALS, NodeKind::StringLiteral},
      {"SHOW TAG VALUES FROM cpu WITH KEY IN (host, region)", IN, NodeKind::ListLiteral},
      {"SHOW TAG VALUES WITH KEY =~ /h.*/", MATCHES, NodeKind::RegexLiteral},
      {"SHOW TAG VALUES WITH KEY !~ /h.*/", NOTMATCHES, NodeKind::RegexLiteral},
  };
  // The operator is kept in Op, and the kind of literal follows from it: a name gives a string, IN
  // a list and a pattern a regex.
  for (const Case& c : cases) {
    auto stmt = parseAs<ShowTagValuesStatement>(c.text);
    ASSERT_NE(stmt, nullptr);
    EXPECT_EQ(stmt->Op, c.op) << c.text;
    ASSERT_NE(stmt->TagKeyExpr, nullptr);
    EXPECT_EQ(stmt->TagKeyExpr->kind(), c.key) << c.text;
  }
  // The table checks the kind alone; this checks the listed names and their order.
  auto in = parseAs<ShowTagValuesStatement>("SHOW TAG VALUES WITH KEY IN (host, region)");
  EXPECT_EQ(As<ListLiteral>(in->TagKeyExpr)->Vals, (std::vector<std::string>{"host", "region"}));
  EXPECT_EQ(in->Sources, nullptr);
}

TEST(ShowParsers, AbsentClausesStayEmpty) {
  auto del = parseAs<DeleteSeriesStatement>("DELETE WHERE host = 'a'");
  ASSERT_NE(del, nullptr);
  // An absent FROM leaves a null pointer, not an empty list. Either clause is enough for DELETE
  // and DROP SERIES.
  EXPECT_EQ(del->Sources, nullptr);
  ASSERT_NE(del->Condition, nullptr);

  auto drop = parseAs<DropSeriesStatement>("DROP SERIES FROM cpu");
  ASSERT_NE(drop, nullptr);
  ASSERT_NE(drop->Sources, nullptr);
  EXPECT_EQ(drop->Condition, nullptr);

  auto keys = parseAs<ShowTagKeysStatement>("SHOW TAG KEYS");
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->Sources, nullptr);
  EXPECT_EQ(keys->Condition, nullptr);
  EXPECT_EQ(keys->SLimit, 0);

  auto measurements = parseAs<ShowMeasurementsStatement>("SHOW MEASUREMENTS WITH MEASUREMENT =~ /c/");
  ASSERT_NE(measurements, nullptr);
  const auto* m = As<Measurement>(measurements->Source);
  ASSERT_NE(m, nullptr);
  // The operator is not stored for this statement, so the pattern shows in the source itself.
  EXPECT_NE(m->Regex, nullptr);
}

TEST(DefinitionParsers, ContinuousQueries) {
  auto cq = parseAs<CreateContinuousQueryStatement>(
      "CREATE CONTINUOUS QUERY cq ON db RESAMPLE EVERY 1m FOR 2h BEGIN SELECT mean(v) INTO c FROM cpu "
      "GROUP BY time(1h) END");
  ASSERT_NE(cq, nullptr);
  // Durations are counted in nanoseconds: 1m is 60 * 10^9 and 2h is 7200 * 10^9. The FOR span also
  // exceeds the minimum of 1h that the GROUP BY sets.
  EXPECT_EQ(cq->ResampleEvery, 60'000'000'000);
  EXPECT_EQ(cq->ResampleFor, 7'200'000'000'000);
  ASSERT_NE(cq->Source, nullptr);
  ASSERT_NE(cq->Source->Target, nullptr);
  EXPECT_EQ(cq->Source->Target->Measurement->Name, "c");

  // A raw query needs no GROUP BY time().
  auto raw = parseAs<CreateContinuousQueryStatement>("CREATE CONTINUOUS QUERY cq ON db BEGIN SELECT v INTO c FROM cpu END");
  ASSERT_NE(raw, nullptr);
  // Without RESAMPLE the duration stays 0, which validate reads as not given.
  EXPECT_EQ(raw->ResampleEvery, 0);
  EXPECT_TRUE(raw->Source->IsRawQuery);
}

}  // namespace
}  // namespace kestrodb::kestroql
