// The Parser's readers of the SHOW statements that take arguments, of
// DELETE, and of DROP SERIES, DROP MEASUREMENT and DROP SHARD. Each runs
// after the dispatch has consumed the statement's leading keywords. The
// clauses they share with SELECT are read by the SELECT clause readers.

#include <utility>
#include <vector>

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


// FROM sources, when the next token is FROM; the list stays null otherwise.
template <class T>
base::Error parseFrom(Parser& p, T& stmt) {
  if (!p.parseTokenMaybe(FROM)) return {};
  base::Result<std::shared_ptr<Sources>> sources = p.parseSources();
  if (!sources) return sources.error();
  stmt.Sources = std::move(*sources);
  return {};
}

// The clauses that end the SHOW statements, in their one order: WHERE (for
// statements with a condition), ORDER BY, LIMIT, OFFSET, and SLIMIT and
// SOFFSET for those that have them.
template <class T>
base::Error parseClauseTail(Parser& p, T& stmt) {
  if constexpr (requires { stmt.Condition; }) {
    base::Result<ExprPtr> cond = p.parseCondition();
    if (!cond) return cond.error();
    stmt.Condition = std::move(*cond);
  }
  base::Result<std::shared_ptr<SortFields>> sortFields = p.parseOrderBy();
  if (!sortFields) return sortFields.error();
  stmt.SortFields = std::move(*sortFields);

  std::vector<std::pair<Token, std::int64_t*>> counts = {{LIMIT, &stmt.Limit}, {OFFSET, &stmt.Offset}};
  if constexpr (requires { stmt.SLimit; }) {
    counts.push_back({SLIMIT, &stmt.SLimit});
    counts.push_back({SOFFSET, &stmt.SOffset});
  }
  for (auto [tok, field] : counts) {
    base::Result<std::int64_t> n = p.parseOptionalTokenAndInt(tok);
    if (!n) return n.error();
    *field = *n;
  }
  return {};
}

// SHOW SERIES, SHOW TAG KEYS and SHOW FIELD KEYS: FROM and the tail.
template <class T>
base::Result<StatementPtr> parseSourcesStatement(Parser& p) {
  auto stmt = std::make_shared<T>();
  if (base::Error err = parseFrom(p, *stmt)) return base::Fail(err);
  if (base::Error err = parseClauseTail(p, *stmt)) return base::Fail(err);
  return StatementPtr(std::move(stmt));
}

// DELETE and DROP SERIES: FROM, WHERE or both.
template <class T>
base::Result<StatementPtr> parseSeriesStatement(Parser& p) {
  auto stmt = std::make_shared<T>();
  const ScannedToken first = p.scanIgnoreWhitespace();
  p.unscan();
  if (base::Error err = parseFrom(p, *stmt)) return base::Fail(err);
  base::Result<ExprPtr> cond = p.parseCondition();
  if (!cond) return base::Fail(cond.error());
  stmt->Condition = std::move(*cond);
  if (!stmt->Sources && !stmt->Condition) return base::Fail(newParseErrorAt(first, {"FROM", "WHERE"}));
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

base::Result<StatementPtr> Parser::parseShowSeriesStatement() {
  return parseSourcesStatement<ShowSeriesStatement>(*this);
}

base::Result<StatementPtr> Parser::parseShowTagKeysStatement() {
  return parseSourcesStatement<ShowTagKeysStatement>(*this);
}

base::Result<StatementPtr> Parser::parseShowFieldKeysStatement() {
  return parseSourcesStatement<ShowFieldKeysStatement>(*this);
}

base::Result<StatementPtr> Parser::parseShowMeasurementsStatement() {
  auto stmt = std::make_shared<ShowMeasurementsStatement>();
  if (parseTokenMaybe(WITH)) {
    if (base::Error err = parseTokens({MEASUREMENT})) return base::Fail(err);
    // Either operator may take a name or a pattern; the operator itself is
    // not kept (the text writes the one that fits the source).
    ScannedToken op = scanIgnoreWhitespace();
    if (op.tok != EQUALS && op.tok != MATCHES) return base::Fail(newParseErrorAt(op, {"=", "=~"}));
    base::Result<SourcePtr> source = parseSource();
    if (!source) return base::Fail(source.error());
    stmt->Source = std::move(*source);
  }
  if (base::Error err = parseClauseTail(*this, *stmt)) return base::Fail(err);
  return StatementPtr(std::move(stmt));
}

base::Result<StatementPtr> Parser::parseShowTagValuesStatement() {
  auto stmt = std::make_shared<ShowTagValuesStatement>();
  if (base::Error err = parseFrom(*this, *stmt)) return base::Fail(err);
  base::Result<std::pair<Token, std::shared_ptr<Literal>>> key = parseTagKeyExpr();
  if (!key) return base::Fail(key.error());
  stmt->Op = key->first;
  stmt->TagKeyExpr = std::move(key->second);
  if (base::Error err = parseClauseTail(*this, *stmt)) return base::Fail(err);
  return StatementPtr(std::move(stmt));
}

base::Result<std::pair<Token, std::shared_ptr<Literal>>> Parser::parseTagKeyExpr() {
  using KeyExpr = std::pair<Token, std::shared_ptr<Literal>>;
  if (base::Error err = parseTokens({WITH, KEY})) return base::Fail(err);
  ScannedToken op = scanIgnoreWhitespace();
  switch (op.tok) {
    case IN: {
      if (base::Error err = parseTokens({LEFTPAREN})) return base::Fail(err);
      base::Result<std::vector<std::string>> keys = parseIdentList();
      if (!keys) return base::Fail(keys.error());
      if (base::Error err = parseTokens({RIGHTPAREN})) return base::Fail(err);
      return KeyExpr{IN, std::make_shared<ListLiteral>(std::move(*keys))};
    }
    case EQUALS:
    case NOTEQUALS: {
      base::Result<std::string> key = parseIdent();
      if (!key) return base::Fail(key.error());
      return KeyExpr{op.tok, std::make_shared<StringLiteral>(std::move(*key))};
    }
    case MATCHES:
    case NOTMATCHES: {
      base::Result<std::shared_ptr<RegexLiteral>> re = parseRegex();
      if (!re) return base::Fail(re.error());
      if (!*re) return base::Fail(newParseErrorAt(scanIgnoreWhitespace(), {"regex"}));
      return KeyExpr{op.tok, std::move(*re)};
    }
    default:
      return base::Fail(newParseErrorAt(op, {"IN", "=", "=~"}));
  }
}

base::Result<StatementPtr> Parser::parseDeleteStatement() {
  return parseSeriesStatement<DeleteSeriesStatement>(*this);
}

base::Result<StatementPtr> Parser::parseDropSeriesStatement() {
  return parseSeriesStatement<DropSeriesStatement>(*this);
}

}  // namespace kestrodb::kestroql
