// The Parser's readers of the SHOW statements that take arguments, and of
// DROP MEASUREMENT and DROP SHARD. Each runs after the dispatch has consumed
// the statement's leading keywords.

#include "kestrodb/kestroql/parse_error.h"
#include "kestrodb/kestroql/parser.h"
#include "kestrodb/kestroql/statement_reader.h"

namespace kestrodb::kestroql {
namespace {

// SHOW STATS and SHOW DIAGNOSTICS: an optional "FOR 'module'".
template <class T>
base::Result<StatementPtr> parseModuleStatement(Parser& p) {
  auto stmt = std::make_shared<T>();
  if (p.parseTokenMaybe(FOR)) {
    base::Result<std::string> module = p.parseString();
    if (!module) return base::Fail(module.error());
    stmt->Module = std::move(*module);
  }
  return StatementPtr(std::move(stmt));
}

}  // namespace

base::Result<StatementPtr> Parser::parseShowStatsStatement() {
  return parseModuleStatement<ShowStatsStatement>(*this);
}

base::Result<StatementPtr> Parser::parseShowDiagnosticsStatement() {
  return parseModuleStatement<ShowDiagnosticsStatement>(*this);
}

base::Result<StatementPtr> Parser::parseGrantsForUserStatement() {
  if (base::Error err = parseTokens({FOR})) return base::Fail(err);
  base::Result<std::string> name = parseIdent();
  if (!name) return base::Fail(name.error());
  auto stmt = std::make_shared<ShowGrantsForUserStatement>();
  stmt->Name = std::move(*name);
  return StatementPtr(std::move(stmt));
}

base::Result<StatementPtr> Parser::parseShowRetentionPoliciesStatement() {
  if (base::Error err = parseTokens({ON})) return base::Fail(err);
  base::Result<std::string> db = parseIdent();
  if (!db) return base::Fail(db.error());
  auto stmt = std::make_shared<ShowRetentionPoliciesStatement>();
  stmt->Database = std::move(*db);
  return StatementPtr(std::move(stmt));
}

base::Result<StatementPtr> Parser::parseDropMeasurementStatement() {
  return parseNamedStatement<DropMeasurementStatement>(*this);
}

base::Result<StatementPtr> Parser::parseDropShardStatement() {
  base::Result<std::uint64_t> id = parseUInt64();
  if (!id) return base::Fail(id.error());
  auto stmt = std::make_shared<DropShardStatement>();
  stmt->ID = *id;
  return StatementPtr(std::move(stmt));
}

}  // namespace kestrodb::kestroql
