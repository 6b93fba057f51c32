// The parser frame: statements separated by ";" and the dispatch on a
// statement's leading keywords.

#include <algorithm>

#include "base/utf8.h"
#include "kestrodb/kestroql/parse_error.h"
#include "kestrodb/kestroql/parser.h"

namespace kestrodb::kestroql {
namespace {

base::Error expected(const ScannedToken& t, std::vector<std::string> want) {
  return newParseError(tokstr(t.tok, t.lit), std::move(want), t.pos);
}

template <class T>
base::Result<StatementPtr> make() {
  return StatementPtr(std::make_shared<T>());
}

}  // namespace

base::Result<std::shared_ptr<Query>> Parser::ParseQuery() {
  auto query = std::make_shared<Query>();
  bool semi = true;
  for (;;) {
    ScannedToken t = scanIgnoreWhitespace();
    if (t.tok == EOF_) return query;
    if (t.tok == SEMICOLON) {
      semi = true;
      continue;
    }
    if (!semi) return base::Fail(expected(t, {";"}));
    unscan();
    base::Result<StatementPtr> stmt = ParseStatement();
    if (!stmt) return base::Fail(stmt.error());
    query->Statements->push_back(std::move(*stmt));
    semi = false;
  }
}

base::Result<StatementPtr> Parser::ParseStatement() {
  ScannedToken t = scanIgnoreWhitespace();
  switch (t.tok) {
    case SELECT:
      return unsupported("SELECT");
    case DELETE:
      return unsupported("DELETE");
    case SHOW:
      return parseShowStatement();
    case CREATE:
      return parseCreateStatement();
    case DROP:
      return parseDropStatement();
    case GRANT:
      return unsupported("GRANT");
    case REVOKE:
      return unsupported("REVOKE");
    case ALTER:
      return parseAlterStatement();
    case SET:
      return unsupported("SET PASSWORD");
    case KILL:
      return unsupported("KILL QUERY");
    default:
      return base::Fail(expected(
          t, {"SELECT", "DELETE", "SHOW", "CREATE", "DROP", "GRANT", "REVOKE", "ALTER", "SET", "KILL"}));
  }
}

base::Result<StatementPtr> Parser::parseShowStatement() {
  ScannedToken t = scanIgnoreWhitespace();
  switch (t.tok) {
    case CONTINUOUS:
      if (base::Error err = parseTokens({QUERIES})) return base::Fail(err);
      return make<ShowContinuousQueriesStatement>();
    case DATABASES:
      return make<ShowDatabasesStatement>();
    case DIAGNOSTICS:
      return unsupported("SHOW DIAGNOSTICS");
    case FIELD:
      if (base::Error err = parseTokens({KEYS})) return base::Fail(err);
      return unsupported("SHOW FIELD KEYS");
    case GRANTS:
      return unsupported("SHOW GRANTS");
    case MEASUREMENTS:
      return unsupported("SHOW MEASUREMENTS");
    case QUERIES:
      return make<ShowQueriesStatement>();
    case RETENTION:
      if (base::Error err = parseTokens({POLICIES})) return base::Fail(err);
      return unsupported("SHOW RETENTION POLICIES");
    case SERIES:
      return unsupported("SHOW SERIES");
    case SHARD:
      if (base::Error err = parseTokens({GROUPS})) return base::Fail(err);
      return make<ShowShardGroupsStatement>();
    case SHARDS:
      return make<ShowShardsStatement>();
    case STATS:
      return unsupported("SHOW STATS");
    case SUBSCRIPTIONS:
      return make<ShowSubscriptionsStatement>();
    case TAG: {
      ScannedToken k = scanIgnoreWhitespace();
      if (k.tok == KEYS) return unsupported("SHOW TAG KEYS");
      if (k.tok == VALUES) return unsupported("SHOW TAG VALUES");
      return base::Fail(expected(k, {"KEYS", "VALUES"}));
    }
    case USERS:
      return make<ShowUsersStatement>();
    default: {
      std::vector<std::string> words = {"CONTINUOUS", "DATABASES", "DIAGNOSTICS", "FIELD",  "GRANTS",
                                        "MEASUREMENTS", "QUERIES", "RETENTION", "SERIES", "SHARD",
                                        "SHARDS",       "STATS",   "SUBSCRIPTIONS", "TAG", "USERS"};
      std::sort(words.begin(), words.end());
      return base::Fail(expected(t, std::move(words)));
    }
  }
}

base::Result<StatementPtr> Parser::parseCreateStatement() {
  ScannedToken t = scanIgnoreWhitespace();
  switch (t.tok) {
    case CONTINUOUS:
      return unsupported("CREATE CONTINUOUS QUERY");
    case DATABASE:
      return unsupported("CREATE DATABASE");
    case USER:
      return unsupported("CREATE USER");
    case RETENTION:
      if (base::Error err = parseTokens({POLICY})) return base::Fail(err);
      return unsupported("CREATE RETENTION POLICY");
    case SUBSCRIPTION:
      return unsupported("CREATE SUBSCRIPTION");
    default:
      return base::Fail(expected(t, {"CONTINUOUS", "DATABASE", "USER", "RETENTION", "SUBSCRIPTION"}));
  }
}

base::Result<StatementPtr> Parser::parseDropStatement() {
  ScannedToken t = scanIgnoreWhitespace();
  switch (t.tok) {
    case CONTINUOUS:
      return unsupported("DROP CONTINUOUS QUERY");
    case DATABASE:
      return unsupported("DROP DATABASE");
    case MEASUREMENT:
      return unsupported("DROP MEASUREMENT");
    case RETENTION:
      if (base::Error err = parseTokens({POLICY})) return base::Fail(err);
      return unsupported("DROP RETENTION POLICY");
    case SERIES:
      return unsupported("DROP SERIES");
    case SHARD:
      return unsupported("DROP SHARD");
    case SUBSCRIPTION:
      return unsupported("DROP SUBSCRIPTION");
    case USER:
      return unsupported("DROP USER");
    default:
      return base::Fail(expected(t, {"CONTINUOUS", "DATABASE", "MEASUREMENT", "RETENTION", "SERIES",
                                     "SHARD", "SUBSCRIPTION", "USER"}));
  }
}

base::Result<StatementPtr> Parser::parseAlterStatement() {
  ScannedToken t = scanIgnoreWhitespace();
  if (t.tok != RETENTION) return base::Fail(expected(t, {"RETENTION"}));
  if (base::Error err = parseTokens({POLICY})) return base::Fail(err);
  return unsupported("ALTER RETENTION POLICY");
}

base::Result<StatementPtr> Parser::unsupported(std::string_view what) {
  return base::Fail(std::string(what) + " statements are not supported yet");
}

base::Result<std::shared_ptr<Query>> ParseQuery(std::string_view text) { return Parser(text).ParseQuery(); }

base::Result<StatementPtr> ParseStatement(std::string_view text) { return Parser(text).ParseStatement(); }

std::vector<char32_t> split(std::string_view text) {
  std::vector<char32_t> out;
  while (!text.empty()) {
    base::DecodedRune d = base::DecodeUtf8(text);
    out.push_back(d.rune);
    text.remove_prefix(d.size);
  }
  return out;
}

}  // namespace kestrodb::kestroql
