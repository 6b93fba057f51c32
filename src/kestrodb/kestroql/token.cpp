#include "kestrodb/kestroql/token.h"

#include <array>
#include <string>
#include <unordered_map>

#include "base/utf8.h"

namespace kestrodb::kestroql {
namespace {

constexpr std::array<std::string_view, kTokenCount> kTokens = {
    // 0 to 2: special tokens.
    "ILLEGAL", "EOF", "WS",
    // 3 to 16: literals and their bounds.
    "", "IDENT", "", "NUMBER", "", "DURATIONVAL", "STRING", "BADSTRING", "BADESCAPE",
    "TRUE", "FALSE", "REGEX", "", "",
    // 17 to 32: operators and their bounds.
    "", "+", "-", "*", "/", "AND", "OR", "=", "!=", "=~", "!~", "<", "<=", ">", ">=", "",
    // 33 to 39: punctuation.
    "(", ")", ",", ":", "::", ";", ".",
    // 40: bound; 41 to 113: keywords.
    "", "ALL", "ALTER", "ANY", "AS", "ASC", "BEGIN", "BY", "CREATE", "CONTINUOUS",
    "DATABASE", "DATABASES", "DEFAULT", "DELETE", "DESC", "DESTINATIONS", "DIAGNOSTICS",
    "DISTINCT", "DROP", "DURATION", "END", "EVERY", "EXPLAIN", "FIELD", "FOR", "FROM",
    "GRANT", "GRANTS", "GROUP", "GROUPS", "IN", "INF", "INSERT", "INTO", "KEY", "KEYS",
    "KILL", "LIMIT", "MEASUREMENT", "MEASUREMENTS", "NAME", "OFFSET", "ON", "ORDER",
    "PASSWORD", "POLICY", "POLICIES", "PRIVILEGES", "QUERIES", "QUERY", "READ",
    "REPLICATION", "RESAMPLE", "RETENTION", "REVOKE", "SELECT", "SERIES", "SET", "SHOW",
    "SHARD", "SHARDS", "SLIMIT", "SOFFSET", "STATS", "SUBSCRIPTION", "SUBSCRIPTIONS",
    "TAG", "TO", "USER", "USERS", "VALUES", "WHERE", "WITH", "WRITE",
};

static_assert(kTokens[ILLEGAL] == "ILLEGAL" && kTokens[EOF_] == "EOF");
static_assert(kTokens[IDENT] == "IDENT" && kTokens[BADPATTERN].empty());
static_assert(kTokens[PLUS] == "+" && kTokens[GREATEREQUALS] == ">=");
static_assert(kTokens[LEFTPAREN] == "(" && kTokens[DOT] == ".");
static_assert(kTokens[ALL] == "ALL" && kTokens[SELECT] == "SELECT" && kTokens[WRITE] == "WRITE");

// The keyword table: lower-case text to token. Built on first use from the
// token table (keywords first, then the word operators, then the booleans)
// and only read afterwards.
const std::unordered_map<std::string, Token>& keywords() {
  static const std::unordered_map<std::string, Token> table = [] {
    std::unordered_map<std::string, Token> m;
    auto add = [&m](Token tok) {
      std::string lower(kTokens[tok]);
      for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
      m.emplace(std::move(lower), tok);
    };
    for (std::int64_t t = keywordBeg + 1; t < kTokenCount; ++t) add(static_cast<Token>(t));
    add(AND);
    add(OR);
    add(TRUE);
    add(FALSE);
    return m;
  }();
  return table;
}

}  // namespace

std::string_view String(Token tok) {
  if (tok >= 0 && tok < kTokenCount) return kTokens[static_cast<std::size_t>(tok)];
  return {};
}

int Precedence(Token tok) {
  switch (tok) {
    case OR:
      return 1;
    case AND:
      return 2;
    case EQUALS:
    case NOTEQUALS:
    case MATCHES:
    case NOTMATCHES:
    case LESS:
    case LESSEQUALS:
    case GREATER:
    case GREATEREQUALS:
      return 3;
    case PLUS:
    case MINUS:
      return 4;
    case STAR:
    case SLASH:
      return 5;
    default:
      return 0;
  }
}

bool isOperator(Token tok) { return tok > operatorBeg && tok < operatorEnd; }

Token Lookup(std::string_view ident) {
  // Every keyword is ASCII, so a text can only name one when each of its
  // code points lower-cases to an ASCII letter. Besides the ASCII letters
  // only two code points do: KELVIN SIGN (to "k") and LATIN CAPITAL LETTER I
  // WITH DOT ABOVE (to "i").
  std::string lower;
  lower.reserve(ident.size());
  while (!ident.empty()) {
    base::DecodedRune d = base::DecodeUtf8(ident);
    ident.remove_prefix(d.size);
    char32_t c = d.rune;
    if (c >= U'A' && c <= U'Z') {
      c = c - U'A' + U'a';
    } else if (c == 0x212A) {
      c = U'k';
    } else if (c == 0x0130) {
      c = U'i';
    } else if (c >= 0x80) {
      return IDENT;
    }
    lower.push_back(static_cast<char>(c));
  }
  const auto& table = keywords();
  auto it = table.find(lower);
  return it == table.end() ? IDENT : it->second;
}

}  // namespace kestrodb::kestroql
