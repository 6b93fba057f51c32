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
#include <variant>
#include <vector>

#include "base/error.h"
#include "kestrodb/kestroql/ast.h"
#include "kestrodb/kestroql/scanner.h"

namespace kestrodb::kestroql {

// The value bound to a parameter name ($name in the text).
using ParamValue = std::variant<bool, double, std::int64_t, std::string>;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}
  explicit Parser(std::unique_ptr<RuneScanner> source) : s_(std::move(source)) {}

  // Replaces the parameter values with `params`.
  void SetParams(std::map<std::string, ParamValue> params) { params_ = std::move(params); }
  const std::map<std::string, ParamValue>& params() const { return params_; }

  // --- Entry points -------------------------------------------------------

  // Every statement of the text, separated by ";" (empty statements are
  // skipped). The first error ends the parse; no partial query is returned.
  base::Result<std::shared_ptr<Query>> ParseQuery();
  // One statement; what follows it is not looked at.
  base::Result<StatementPtr> ParseStatement();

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

 private:
  base::Result<StatementPtr> parseShowStatement();
  base::Result<StatementPtr> parseCreateStatement();
  base::Result<StatementPtr> parseDropStatement();
  base::Result<StatementPtr> parseAlterStatement();
  // The statement readers that are not built yet answer with this error.
  base::Result<StatementPtr> unsupported(std::string_view what);

  bufScanner s_;
  std::map<std::string, ParamValue> params_;
};

// Package-level entry points: a Parser over `text`.
base::Result<std::shared_ptr<Query>> ParseQuery(std::string_view text);
base::Result<StatementPtr> ParseStatement(std::string_view text);

// The characters of `text` as code points (invalid bytes as U+FFFD).
std::vector<char32_t> split(std::string_view text);

}  // namespace kestrodb::kestroql
