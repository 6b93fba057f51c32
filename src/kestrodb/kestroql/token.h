// Token: the kinds of lexical token of the query language, their texts, the
// binding strength of the binary operators and the keyword table.
//
// The numbering is fixed (syntax-tree nodes store tokens, and the operator
// test works on a numeric range). Values 3, 16, 17, 32 and 40 only mark the
// bounds of the groups and are never produced by the scanner.
//
// The end-of-input token is spelled `EOF_` because <cstdio> owns the name
// EOF as a macro; its text is still "EOF".
//
// Thread safety: constant tables and pure functions, callable from any
// thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrodb::kestroql {

enum Token : std::int64_t {
  // Special tokens.
  ILLEGAL = 0,
  EOF_ = 1,
  WS = 2,

  literalBeg = 3,
  IDENT = 4,       // identifier, bare or double-quoted
  PARAMREF = 5,    // $name
  NUMBER = 6,      // 12.5
  INTNUMBER = 7,   // 12
  DURATIONVAL = 8, // 12h
  STRING = 9,      // 'abc'
  BADSTRING = 10,  // 'abc (not closed on its line)
  BADESCAPE = 11,  // '\q'
  TRUE = 12,
  FALSE = 13,
  REGEX = 14,      // /re/
  BADPATTERN = 15,
  literalEnd = 16,

  operatorBeg = 17,
  PLUS = 18,
  MINUS = 19,
  STAR = 20,
  SLASH = 21,
  AND = 22,
  OR = 23,
  EQUALS = 24,
  NOTEQUALS = 25,
  MATCHES = 26,
  NOTMATCHES = 27,
  LESS = 28,
  LESSEQUALS = 29,
  GREATER = 30,
  GREATEREQUALS = 31,
  operatorEnd = 32,

  LEFTPAREN = 33,
  RIGHTPAREN = 34,
  COMMA = 35,
  COLON = 36,
  DOUBLECOLON = 37,
  SEMICOLON = 38,
  DOT = 39,

  keywordBeg = 40,
  ALL = 41,
  ALTER = 42,
  ANY = 43,
  AS = 44,
  ASC = 45,
  BEGIN = 46,
  BY = 47,
  CREATE = 48,
  CONTINUOUS = 49,
  DATABASE = 50,
  DATABASES = 51,
  DEFAULT = 52,
  DELETE = 53,
  DESC = 54,
  DESTINATIONS = 55,
  DIAGNOSTICS = 56,
  DISTINCT = 57,
  DROP = 58,
  DURATION = 59,
  END = 60,
  EVERY = 61,
  EXPLAIN = 62,
  FIELD = 63,
  FOR = 64,
  FROM = 65,
  GRANT = 66,
  GRANTS = 67,
  GROUP = 68,
  GROUPS = 69,
  IN = 70,
  INF = 71,
  INSERT = 72,
  INTO = 73,
  KEY = 74,
  KEYS = 75,
  KILL = 76,
  LIMIT = 77,
  MEASUREMENT = 78,
  MEASUREMENTS = 79,
  NAME = 80,
  OFFSET = 81,
  ON = 82,
  ORDER = 83,
  PASSWORD = 84,
  POLICY = 85,
  POLICIES = 86,
  PRIVILEGES = 87,
  QUERIES = 88,
  QUERY = 89,
  READ = 90,
  REPLICATION = 91,
  RESAMPLE = 92,
  RETENTION = 93,
  REVOKE = 94,
  SELECT = 95,
  SERIES = 96,
  SET = 97,
  SHOW = 98,
  SHARD = 99,
  SHARDS = 100,
  SLIMIT = 101,
  SOFFSET = 102,
  STATS = 103,
  SUBSCRIPTION = 104,
  SUBSCRIPTIONS = 105,
  TAG = 106,
  TO = 107,
  USER = 108,
  USERS = 109,
  VALUES = 110,
  WHERE = 111,
  WITH = 112,
  WRITE = 113,
};

// Number of entries in the token text table (values 0 to 113).
inline constexpr std::int64_t kTokenCount = 114;

// The token's text: the symbol of an operator or punctuation mark, the
// upper-case word of a keyword, the name of a special or literal token. Empty
// for the group bounds, PARAMREF, INTNUMBER, BADPATTERN and every value
// outside 0 to 113.
std::string_view String(Token tok);

// Binding strength of a binary operator: OR 1, AND 2, comparisons 3, PLUS and
// MINUS 4, STAR and SLASH 5, every other token 0.
int Precedence(Token tok);

// True exactly for the fourteen operators PLUS to GREATEREQUALS.
bool isOperator(Token tok);

// The keyword token spelled by `ident` in any letter case (Unicode
// lower-casing), including AND, OR, TRUE and FALSE; IDENT for anything else.
Token Lookup(std::string_view ident);

// Lookup for a bare name as the scanner reads one: ASCII letters, digits
// and "_" only, which the caller guarantees.
Token lookupName(std::string_view name);

}  // namespace kestrodb::kestroql
