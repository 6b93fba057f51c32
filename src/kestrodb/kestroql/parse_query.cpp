// The parser frame: statements separated by ";" and the dispatch on a
// statement's leading keywords.

#include <algorithm>

#include "base/utf8.h"
#include "kestrodb/kestroql/parse_error.h"
#include "kestrodb/kestroql/parser.h"

namespace kestrodb::kestroql {
namespace {

// Takes the token already read, so the error points at that token rather than at the next one.
base::Error expected(const ScannedToken& t, std::vector<std::string> want) {
  return newParseErrorAt(t, std::move(want));
}

// Builds a statement that needs no further input, converting it to the base pointer the
// dispatchers return.
template <class T>
base::Result<StatementPtr> make() {
  return StatementPtr(std::make_shared<T>());
}

}  // namespace

base::Result<std::shared_ptr<Query>> Parser::ParseQuery() {
  auto query = std::make_shared<Query>();
  // Starts true so that the first statement needs no separator before it. It also lets runs of
  // semicolons and a trailing one pass.
  bool semi = true;
  for (;;) {
    ScannedToken t = scanIgnoreWhitespace();
    if (t.tok == EOF_) return query;
    if (t.tok == SEMICOLON) {
      semi = true;
      continue;
    }
    // Two statements without a separator fail here: in SHOW USERS SHOW STATS the second SHOW is
    // reported as found where ";" was expected.
    if (!semi) return base::Fail(expected(t, {";"}));
    // ParseStatement reads the leading keyword itself, so the token peeked at above has to go back
    // first.
    unscan();
    base::Result<StatementPtr> stmt = ParseStatement();
    if (!stmt) return base::Fail(stmt.error());
    query->Statements->push_back(std::move(*stmt));
    semi = false;
  }
}

// Consumes the leading keyword and hands over to the reader for the rest. That reader must not
// expect the keyword again, and an unknown one is consumed before the error is returned.
base::Result<StatementPtr> Parser::ParseStatement() {
  ScannedToken t = scanIgnoreWhitespace();
  switch (t.tok) {
    case SELECT: {
      // INTO may be left out of a statement that begins with SELECT. The reader returns a
      // SelectStatement pointer, so its error and value are rewrapped for the common statement
      // type.
      auto stmt = parseSelectStatement(targetOptional);
      if (!stmt) return base::Fail(stmt.error());
      return StatementPtr(std::move(*stmt));
    }
    case DELETE:
      return parseDeleteStatement();
    case SHOW:
      return parseShowStatement();
    case CREATE:
      return parseCreateStatement();
    case DROP:
      return parseDropStatement();
    case GRANT:
      return parseGrantStatement();
    case REVOKE:
      return parseRevokeStatement();
    case ALTER:
      return parseAlterStatement();
    case SET:
      return parseSetPasswordUserStatement();
    case KILL:
      return parseKillQueryStatement();
    default:
      return base::Fail(expected(
          t, {"SELECT", "DELETE", "SHOW", "CREATE", "DROP", "GRANT", "REVOKE", "ALTER", "SET", "KILL"}));
  }
}

// Three kinds of branch meet here: statements complete after their keyword are built at once,
// those with a fixed second word check it through parseTokens, and the rest go to their own
// reader. An error from parseTokens is true on failure, so the if body runs only when the word is
// wrong.
base::Result<StatementPtr> Parser::parseShowStatement() {
  ScannedToken t = scanIgnoreWhitespace();
  switch (t.tok) {
    case CONTINUOUS:
      if (base::Error err = parseTokens({QUERIES})) return base::Fail(err);
      return make<ShowContinuousQueriesStatement>();
    case DATABASES:
      return make<ShowDatabasesStatement>();
    case DIAGNOSTICS:
      return parseShowDiagnosticsStatement();
    case FIELD:
      // KEYS is consumed here because the reader begins after the full SHOW FIELD KEYS.
      if (base::Error err = parseTokens({KEYS})) return base::Fail(err);
      return parseShowFieldKeysStatement();
    case GRANTS:
      return parseGrantsForUserStatement();
    case MEASUREMENTS:
      return parseShowMeasurementsStatement();
    case QUERIES:
      return make<ShowQueriesStatement>();
    case RETENTION:
      if (base::Error err = parseTokens({POLICIES})) return base::Fail(err);
      return parseShowRetentionPoliciesStatement();
    case SERIES:
      return parseShowSeriesStatement();
    case SHARD:
      if (base::Error err = parseTokens({GROUPS})) return base::Fail(err);
      return make<ShowShardGroupsStatement>();
    case SHARDS:
      return make<ShowShardsStatement>();
    case STATS:
      return parseShowStatsStatement();
    case SUBSCRIPTIONS:
      return make<ShowSubscriptionsStatement>();
    // Two different words may follow TAG, which parseTokens cannot express, so the second token is
    // read by hand. A mismatch is reported at that second token, not at TAG.
    case TAG: {
      ScannedToken k = scanIgnoreWhitespace();
      if (k.tok == KEYS) return parseShowTagKeysStatement();
      if (k.tok == VALUES) return parseShowTagValuesStatement();
      return base::Fail(expected(k, {"KEYS", "VALUES"}));
    }
    case USERS:
      return make<ShowUsersStatement>();
    default: {
      std::vector<std::string> words = {"CONTINUOUS", "DATABASES", "DIAGNOSTICS", "FIELD",  "GRANTS",
                                        "MEASUREMENTS", "QUERIES", "RETENTION", "SERIES", "SHARD",
                                        "SHARDS",       "STATS",   "SUBSCRIPTIONS", "TAG", "USERS"};
      // Sorting keeps the message alphabetical wherever a new word is put into the list above. The
      // other dispatchers report their words in the order written.
      std::sort(words.begin(), words.end());
      return base::Fail(expected(t, std::move(words)));
    }
  }
}

base::Result<StatementPtr> Parser::parseCreateStatement() {
  ScannedToken t = scanIgnoreWhitespace();
  switch (t.tok) {
    // Only CONTINUOUS has been consumed at this point; the word after it is left to the reader.
    // RETENTION below differs, since its POLICY is checked here.
    case CONTINUOUS:
      return parseCreateContinuousQueryStatement();
    case DATABASE:
      return parseCreateDatabaseStatement();
    case USER:
      return parseCreateUserStatement();
    case RETENTION:
      if (base::Error err = parseTokens({POLICY})) return base::Fail(err);
      return parseCreateRetentionPolicyStatement();
    case SUBSCRIPTION:
      return parseCreateSubscriptionStatement();
    default:
      return base::Fail(expected(t, {"CONTINUOUS", "DATABASE", "USER", "RETENTION", "SUBSCRIPTION"}));
  }
}

base::Result<StatementPtr> Parser::parseDropStatement() {
  ScannedToken t = scanIgnoreWhitespace();
  switch (t.tok) {
    // As with CREATE, the reader takes over right after CONTINUOUS, whereas POLICY is consumed
    // before the retention policy reader runs.
    case CONTINUOUS:
      return parseDropContinuousQueryStatement();
    case DATABASE:
      return parseDropDatabaseStatement();
    case MEASUREMENT:
      return parseDropMeasurementStatement();
    case RETENTION:
      if (base::Error err = parseTokens({POLICY})) return base::Fail(err);
      return parseDropRetentionPolicyStatement();
    case SERIES:
      return parseDropSeriesStatement();
    case SHARD:
      return parseDropShardStatement();
    case SUBSCRIPTION:
      return parseDropSubscriptionStatement();
    case USER:
      return parseDropUserStatement();
    default:
      return base::Fail(expected(t, {"CONTINUOUS", "DATABASE", "MEASUREMENT", "RETENTION", "SERIES",
                                     "SHARD", "SUBSCRIPTION", "USER"}));
  }
}

// Retention policies are the one thing ALTER accepts, so a plain comparison replaces the switch.
base::Result<StatementPtr> Parser::parseAlterStatement() {
  ScannedToken t = scanIgnoreWhitespace();
  if (t.tok != RETENTION) return base::Fail(expected(t, {"RETENTION"}));
  if (base::Error err = parseTokens({POLICY})) return base::Fail(err);
  return parseAlterRetentionPolicyStatement();
}

// The temporary parser has no bound parameter values; a text that uses them needs a Parser with
// SetParams called first.
base::Result<std::shared_ptr<Query>> ParseQuery(std::string_view text) { return Parser(text).ParseQuery(); }

base::Result<StatementPtr> ParseStatement(std::string_view text) { return Parser(text).ParseStatement(); }

// A parse error replaces the whole result, since no partial query exists. A failure to work out
// one statement's privileges only fills that statement's place, and the loop goes on with the
// next.
std::string PrivilegesText(std::string_view text) {
  auto query = ParseQuery(text);
  if (!query) return "error: " + query.error().Text();
  std::string out;
  for (const StatementPtr& stmt : *(*query)->Statements) {
    if (!out.empty()) out += " | ";
    auto privileges = stmt->RequiredPrivileges();
    out += privileges ? String(*privileges) : "error: " + privileges.error().Text();
  }
  return out;
}

std::vector<char32_t> split(std::string_view text) {
  std::vector<char32_t> out;
  while (!text.empty()) {
    // Each pass cuts off the bytes just decoded, so the loop relies on a size of at least 1 for
    // non-empty text. A two-byte character such as é becomes one element.
    base::DecodedRune d = base::DecodeUtf8(text);
    out.push_back(d.rune);
    text.remove_prefix(d.size);
  }
  return out;
}

}  // namespace kestrodb::kestroql
