// Fields the statement readers fill that the canonical text does not show.
// Texts and errors of every statement are in testdata/statement_corpus.txt.
#include <gtest/gtest.h>

#include "kestrodb/kestroql/parser.h"

namespace kestrodb::kestroql {
namespace {

template <class T>
std::shared_ptr<T> parseAs(std::string_view text) {
  base::Result<StatementPtr> stmt = ParseStatement(text);
  EXPECT_TRUE(stmt) << text << ": " << stmt.error().Text();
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
  EXPECT_EQ(inf->RetentionPolicyDuration, 0);
  EXPECT_EQ(inf->RetentionPolicyReplication, 1);
  EXPECT_EQ(inf->RetentionPolicyShardGroupDuration, 0);
  EXPECT_EQ(inf->RetentionPolicyName, "");
}

TEST(DefinitionParsers, AlterRetentionPolicyOptionsPresentOnlyWhenGiven) {
  auto stmt = parseAs<AlterRetentionPolicyStatement>("ALTER RETENTION POLICY rp ON db REPLICATION 2 DEFAULT");
  ASSERT_NE(stmt, nullptr);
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

  auto revoke = parseAs<RevokeAdminStatement>("REVOKE ALL FROM bob");
  ASSERT_NE(revoke, nullptr);
  EXPECT_EQ(revoke->User, "bob");

  auto kill = parseAs<KillQueryStatement>("KILL QUERY 7");
  ASSERT_NE(kill, nullptr);
  EXPECT_EQ(kill->Host, "");

  auto pw = parseAs<SetPasswordUserStatement>(R"(SET PASSWORD FOR bob = 'it\'s')");
  if (pw) EXPECT_EQ(pw->Password, "it's");
}

}  // namespace
}  // namespace kestrodb::kestroql
