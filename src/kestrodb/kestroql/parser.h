// Parser: a recursive-descent parser over the token stream of one query
// text.
//
// This holds the parser's frame: the token operations every statement
// reader builds on (scan with and without whitespace, push back, expect a
// fixed token sequence, raw character look-ahead), the bound-parameter
// values, and the readers of single values (integers, durations, names,
// dotted names, strings and lists of them). Every reader skips one
// whitespace token first unless said otherwise and fails with a ParseError
// (see parse_error.h) positioned at the offending token.
//
// Thread safety: a Parser belongs to one text and one thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "kestrodb/kestroql/ast.h"
#include "kestrodb/kestroql/scanner.h"

namespace kestrodb::kestroql {

// The value bound to a parameter name ($name in the text). Only the first
// four kinds can be bound; the others are refused with "unable to bind
// parameter with type <kind>".
using ParamValue = std::variant<bool, double, std::int64_t, std::string, std::monostate, std::uint64_t,
                                std::int32_t, std::vector<std::string>>;

// How deep parentheses and calls may nest, and how deep an expression tree
// may grow, in parsed text.
inline constexpr int kMaxExprDepth = 1000;

class Parser {
 public:
  // `text` must outlive the parser and the tokens it returns.
  explicit Parser(std::string_view text) : s_(text) {}

  // Replaces the parameter values with `params`.
  void SetParams(std::map<std::string, ParamValue> params) { params_ = std::move(params); }
  const std::map<std::string, ParamValue>& params() const { return params_; }

  // --- Entry points -------------------------------------------------------

  // Every statement of the text, separated by ";" (empty statements are
  // skipped). The first error ends the parse; no partial query is returned.
  base::Result<std::shared_ptr<Query>> ParseQuery();
  // One statement; what follows it is not looked at.
  base::Result<StatementPtr> ParseStatement();
  // One expression; what follows it is not looked at. Operators bind by
  // precedence (OR, AND, comparisons, + -, * /), all left-associative.
  base::Result<ExprPtr> ParseExpr();

  // --- Token operations ---------------------------------------------------

  // The next token, whitespace included.
  ScannedToken scan() { return s_.Scan(); }
  // The next token that is not whitespace.
  ScannedToken scanIgnoreWhitespace();
  // Skips one whitespace token if one comes next.
  void consumeWhitespace();
  // Pushes the last token back (at most three pending).
  void unscan() { s_.Unscan(); }
  // Reads `tokens` in order, each after whitespace; the first mismatch is an
  // expectation error naming the expected token. The mismatched token is
  // consumed.
  base::Error parseTokens(std::initializer_list<Token> tokens);
  // Reads one token after whitespace: true when it is `tok`, else pushes it
  // back and returns false.
  bool parseTokenMaybe(Token tok);
  // The next raw character after the last token scanned, without consuming
  // it; 0 at the end of the text. Tokens pushed back are not seen.
  char32_t peekRune();

  // A pattern /.../ starting at the next character (see Scanner::ScanRegex).
  ScannedToken scanRegex() { return s_.ScanRegex(); }

  // --- Expression parts ---------------------------------------------------

  // One operand: a parenthesised expression, call, reference, bound
  // parameter, literal, wildcard or DISTINCT form.
  base::Result<ExprPtr> parseUnaryExpr();
  // A dotted name with an optional "::type" cast.
  base::Result<std::shared_ptr<VarRef>> parseVarRef();
  // A /pattern/ at the next character (after one run of whitespace); null
  // without error when no "/" comes next.
  base::Result<std::shared_ptr<RegexLiteral>> parseRegex();
  // The arguments and ")" of a call whose "(" was read.
  base::Result<std::shared_ptr<Call>> parseCall(std::string_view name);

  // --- SELECT and its clauses ---------------------------------------------
  // Every clause reader below pushes back the token it does not want, so an
  // absent optional clause consumes nothing.

  // Everything after SELECT, checked (SelectStatement::validate) before it
  // is returned. Clauses are read in their one order; a clause out of
  // order is left for the caller, who rejects it.
  base::Result<std::shared_ptr<SelectStatement>> parseSelectStatement(targetRequirement tr);
  // INTO db.rp.m, with ":MEASUREMENT" for the back-reference; null when
  // optional and absent.
  base::Result<std::shared_ptr<Target>> parseTarget(targetRequirement tr);
  base::Result<std::shared_ptr<Fields>> parseFields();
  base::Result<std::shared_ptr<Field>> parseField();
  // AS name, or the empty text.
  base::Result<std::string> parseAlias();
  base::Result<std::shared_ptr<Sources>> parseSources();
  // m, rp.m, db.rp.m, db..m, /p/, rp./p/, db.rp./p/, db../p/.
  base::Result<SourcePtr> parseSource();
  // WHERE expr, or null.
  base::Result<ExprPtr> parseCondition();
  // GROUP BY expr, ...; empty without the clause.
  base::Result<std::shared_ptr<Dimensions>> parseDimensions();
  base::Result<std::shared_ptr<Dimension>> parseDimension();
  // fill(none | null | previous | number); FillNull without the clause.
  base::Result<std::pair<FillOption, FillValueType>> parseFill();
  // `tok` followed by a non-negative integer; 0 without the clause.
  base::Result<std::int64_t> parseOptionalTokenAndInt(Token tok);
  // ORDER BY time [ASC|DESC] or ORDER BY ASC|DESC; empty without it.
  base::Result<std::shared_ptr<SortFields>> parseOrderBy();
  base::Result<std::shared_ptr<SortFields>> parseSortFields();
  base::Result<std::shared_ptr<SortField>> parseSortField();

  // --- Value readers ------------------------------------------------------

  // An integer in [min, max]. "invalid value <n>: must be <min> <= n <= <max>"
  // when out of bounds.
  base::Result<std::int64_t> parseInt(std::int64_t min, std::int64_t max);
  // Unsigned integers (no sign allowed).
  base::Result<std::uint32_t> parseUInt32();
  base::Result<std::uint64_t> parseUInt64();
  // A duration literal such as 7d, or INF (0).
  base::Result<std::int64_t> parseDuration();
  // An identifier; a keyword only when double-quoted.
  base::Result<std::string> parseIdent();
  // Identifiers separated by commas.
  base::Result<std::vector<std::string>> parseIdentList();
  // A dotted name of one to three segments (db.rp.name, db..name). Stops
  // without consuming further when a dot is followed by "/" or ":" (the dot
  // itself stays consumed).
  base::Result<std::vector<std::string>> parseSegmentedIdents();
  // A single-quoted string's content.
  base::Result<std::string> parseString();
  // Strings separated by commas.
  base::Result<std::vector<std::string>> parseStringList();

  // --- Statement readers ---------------------------------------------------
  // Each reads what follows the keywords that the dispatch consumed.

  // Users, privileges and running queries.
  base::Result<StatementPtr> parseSetPasswordUserStatement();  // after SET
  base::Result<StatementPtr> parseKillQueryStatement();        // after KILL
  base::Result<StatementPtr> parseGrantStatement();            // after GRANT
  base::Result<StatementPtr> parseRevokeStatement();           // after REVOKE
  base::Result<StatementPtr> parseCreateUserStatement();       // after CREATE USER
  base::Result<StatementPtr> parseDropUserStatement();         // after DROP USER
  // READ, WRITE or ALL [PRIVILEGES].
  base::Result<Privilege> parsePrivilege();

  // Databases, retention policies, subscriptions and continuous queries.
  base::Result<StatementPtr> parseCreateDatabaseStatement();         // after CREATE DATABASE
  base::Result<StatementPtr> parseDropDatabaseStatement();           // after DROP DATABASE
  base::Result<StatementPtr> parseCreateRetentionPolicyStatement();  // after CREATE RETENTION POLICY
  base::Result<StatementPtr> parseAlterRetentionPolicyStatement();   // after ALTER RETENTION POLICY
  base::Result<StatementPtr> parseDropRetentionPolicyStatement();    // after DROP RETENTION POLICY
  base::Result<StatementPtr> parseCreateSubscriptionStatement();     // after CREATE SUBSCRIPTION
  base::Result<StatementPtr> parseDropSubscriptionStatement();       // after DROP SUBSCRIPTION
  base::Result<StatementPtr> parseDropContinuousQueryStatement();    // after DROP CONTINUOUS

  base::Result<StatementPtr> parseCreateContinuousQueryStatement();  // after CREATE CONTINUOUS
  // After RESAMPLE: the EVERY and FOR durations (0 when not given).
  base::Result<std::pair<std::int64_t, std::int64_t>> parseResample();

  // SHOW statements with arguments, DELETE and the DROP statements of
  // series, measurements and shards.
  base::Result<StatementPtr> parseShowSeriesStatement();             // after SHOW SERIES
  base::Result<StatementPtr> parseShowTagKeysStatement();            // after SHOW TAG KEYS
  base::Result<StatementPtr> parseShowTagValuesStatement();          // after SHOW TAG VALUES
  base::Result<StatementPtr> parseShowFieldKeysStatement();          // after SHOW FIELD KEYS
  base::Result<StatementPtr> parseShowMeasurementsStatement();       // after SHOW MEASUREMENTS
  // WITH KEY and its operator: IN (list), = or != name, =~ or !~ /pattern/.
  base::Result<std::pair<Token, std::shared_ptr<Literal>>> parseTagKeyExpr();
  base::Result<StatementPtr> parseDeleteStatement();                 // after DELETE
  base::Result<StatementPtr> parseDropSeriesStatement();             // after DROP SERIES
  base::Result<StatementPtr> parseShowStatsStatement();              // after SHOW STATS
  base::Result<StatementPtr> parseShowDiagnosticsStatement();        // after SHOW DIAGNOSTICS
  base::Result<StatementPtr> parseGrantsForUserStatement();          // after SHOW GRANTS
  base::Result<StatementPtr> parseShowRetentionPoliciesStatement();  // after SHOW RETENTION POLICIES
  base::Result<StatementPtr> parseDropMeasurementStatement();        // after DROP MEASUREMENT
  base::Result<StatementPtr> parseDropShardStatement();              // after DROP SHARD

 private:
  // The optional "::type" cast after the name `name`, which was read.
  base::Result<std::shared_ptr<VarRef>> parseVarRefType(std::string name);
  base::Result<StatementPtr> parseShowStatement();
  base::Result<StatementPtr> parseCreateStatement();
  base::Result<StatementPtr> parseDropStatement();
  base::Result<StatementPtr> parseAlterStatement();
  base::Result<ExprPtr> bindParam(const std::string& name);

  bufScanner s_;
  std::map<std::string, ParamValue> params_;
  int nesting_ = 0;    // ParseExpr and call frames active
  int lastDepth_ = 0;  // depth bound of the operand or expression just read
};

// Package-level entry points: a Parser over `text`.
base::Result<std::shared_ptr<Query>> ParseQuery(std::string_view text);
base::Result<StatementPtr> ParseStatement(std::string_view text);
// The first expression of `text`; trailing words are not looked at.
base::Result<ExprPtr> ParseExpr(std::string_view text);

// The privileges each statement of the query `text` needs (String of
// each list, statements separated by " | "), or "error: <message>".
std::string PrivilegesText(std::string_view text);

// The characters of `text` as code points (invalid bytes as U+FFFD).
std::vector<char32_t> split(std::string_view text);

}  // namespace kestrodb::kestroql
