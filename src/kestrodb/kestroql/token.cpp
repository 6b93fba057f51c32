#include "kestrodb/kestroql/token.h"

#include <array>
#include <string>
#include <vector>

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

// The lower-case texts of the keywords, kept for the life of the program
// (the keyword table's keys are views of them).
constexpr std::size_t kMaxKeywordLength = 13;  // "subscriptions"

// The keyword table: lower-case text to token, grouped by length so that a
// lookup compares a text with the few keywords of its length. Built on first
// use from the token table (keywords first, then the word operators, then
// the booleans) and only read afterwards.
struct KeywordTable {
  struct Entry {
    std::string_view text;
    Token tok;
  };
  std::array<std::vector<Entry>, kMaxKeywordLength + 1> byLength;
};

const KeywordTable& keywords() {
  static const std::array<std::string, kTokenCount> lower = [] {
    std::array<std::string, kTokenCount> out;
    for (std::size_t t = 0; t < out.size(); ++t) {
      for (char c : kTokens[t]) out[t].push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
  }();
  static const KeywordTable table = [] {
    KeywordTable k;
    auto add = [&k](Token tok) {
      const std::string& text = lower[static_cast<std::size_t>(tok)];
      k.byLength[text.size()].push_back({text, tok});
    };
    for (std::int64_t t = keywordBeg + 1; t < kTokenCount; ++t) add(static_cast<Token>(t));
    add(AND);
    add(OR);
    add(TRUE);
    add(FALSE);
    return k;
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
  // WITH DOT ABOVE (to "i"). The lower-cased text is built on the stack.
  char lower[kMaxKeywordLength];
  std::size_t n = 0;
  while (!ident.empty()) {
    if (n == kMaxKeywordLength) return IDENT;
    char32_t c = static_cast<unsigned char>(ident.front());
    if (c < 0x80) {
      ident.remove_prefix(1);
    } else {
      base::DecodedRune d = base::DecodeUtf8(ident);
      ident.remove_prefix(d.size);
      c = d.rune;
    }
    if (c >= U'A' && c <= U'Z') {
      c = c - U'A' + U'a';
    } else if (c == 0x212A) {
      c = U'k';
    } else if (c == 0x0130) {
      c = U'i';
    } else if (c >= 0x80) {
      return IDENT;
    }
    lower[n++] = static_cast<char>(c);
  }
  const std::string_view text(lower, n);
  for (const KeywordTable::Entry& e : keywords().byLength[n]) {
    if (e.text == text) return e.tok;
  }
  return IDENT;
}

}  // namespace kestrodb::kestroql
