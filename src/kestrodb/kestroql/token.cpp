#include "kestrodb/kestroql/token.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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

constexpr std::size_t kMaxKeywordLength = 13;  // "subscriptions"

// The keyword table: a perfect hash over the lower-case keywords, the word
// operators and the booleans. A text's key is its first eight bytes (as a
// little-endian word) mixed with its length; the multiplier below was chosen
// so that no two keywords share a slot, which the table's construction
// checks when it is compiled.
constexpr std::uint64_t kKeywordMul = 0x14d673434ec314a5ULL;
constexpr std::size_t kKeywordSlots = 256;

constexpr std::size_t keywordSlot(std::uint64_t lo, std::size_t n) { return ((lo ^ n) * kKeywordMul) >> 56; }

struct Keyword {
  std::uint64_t lo = 0;  // bytes 0 to 7 of the lower-case text, zero-padded
  std::uint64_t hi = 0;  // bytes 8 to 15
  std::size_t len = 0;   // 0 marks a free slot
  Token tok = IDENT;
};

constexpr std::array<Keyword, kKeywordSlots> kKeywords = [] {
  std::array<Keyword, kKeywordSlots> table{};
  auto add = [&table](Token tok) {
    const std::string_view text = kTokens[static_cast<std::size_t>(tok)];
    Keyword k;
    k.len = text.size();
    k.tok = tok;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<std::uint64_t>(static_cast<unsigned char>(text[i]) | 0x20);
      if (i < 8) {
        k.lo |= c << (8 * i);
      } else {
        k.hi |= c << (8 * (i - 8));
      }
    }
    Keyword& slot = table[keywordSlot(k.lo, k.len)];
    if (slot.len != 0 || k.len > kMaxKeywordLength) throw "keyword hash collision";
    slot = k;
  };
  for (std::int64_t t = keywordBeg + 1; t < kTokenCount; ++t) add(static_cast<Token>(t));
  add(AND);
  add(OR);
  add(TRUE);
  add(FALSE);
  return table;
}();

// The keyword spelled by the `n` lower-case ASCII letters packed in `lo`
// and `hi`, else IDENT.
Token findKeyword(std::uint64_t lo, std::uint64_t hi, std::size_t n) {
  const Keyword& k = kKeywords[keywordSlot(lo, n)];
  return (k.len == n && k.lo == lo && k.hi == hi) ? k.tok : IDENT;
}

// Lookup for texts holding non-ASCII bytes. Every keyword is ASCII, so a
// text can only name one when each of its code points lower-cases to an
// ASCII letter. Besides the ASCII letters only two code points do: KELVIN
// SIGN (to "k") and LATIN CAPITAL LETTER I WITH DOT ABOVE (to "i").
Token lookupUnicode(std::string_view ident) {
  std::uint64_t word[2] = {0, 0};
  std::size_t n = 0;
  while (!ident.empty()) {
    if (n == kMaxKeywordLength) return IDENT;
    const base::DecodedRune d = base::DecodeUtf8(ident);
    ident.remove_prefix(d.size);
    char32_t c = d.rune;
    if (c >= U'A' && c <= U'Z') {
      c = c - U'A' + U'a';
    } else if (c == 0x212A) {
      c = U'k';
    } else if (c == 0x0130) {
      c = U'i';
    } else if (c < U'a' || c > U'z') {
      return IDENT;
    }
    word[n / 8] |= static_cast<std::uint64_t>(c) << (8 * (n % 8));
    ++n;
  }
  return findKeyword(word[0], word[1], n);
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
  // ASCII texts are packed and lower-cased in one pass; anything that is
  // not a letter ends the lookup, as no keyword holds one.
  const std::size_t n = ident.size();
  if (n == 0) return IDENT;
  if (n > kMaxKeywordLength) return lookupUnicode(ident);
  std::uint64_t word[2] = {0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(ident[i]);
    if (b >= 0x80) return lookupUnicode(ident);
    const unsigned c = b | 0x20u;
    if (c - 'a' >= 26) return IDENT;
    word[i / 8] |= static_cast<std::uint64_t>(c) << (8 * (i % 8));
  }
  return findKeyword(word[0], word[1], n);
}

Token lookupName(std::string_view name) {
  // The bytes are packed with overlapping loads that stay inside the name
  // (the table packs byte i at bits 8i, as a little-endian load does).
  // Setting bit 5 lower-cases the letters, keeps the digits and turns "_"
  // into a byte no keyword holds.
  static_assert(std::endian::native == std::endian::little);
  const std::size_t n = name.size();
  if (n < 2 || n > kMaxKeywordLength) return IDENT;  // every keyword has 2 to 13 letters
  const char* s = name.data();
  constexpr std::uint64_t kBit5 = 0x2020202020202020ULL;
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  if (n >= 8) {
    std::memcpy(&lo, s, 8);
    lo |= kBit5;
    if (n > 8) {
      std::memcpy(&hi, s + n - 8, 8);
      hi = (hi | kBit5) >> (8 * (16 - n));
    }
  } else {
    if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, s, 4);
      std::memcpy(&b, s + n - 4, 4);
      lo = a | (static_cast<std::uint64_t>(b) << (8 * (n - 4)));
    } else {
      std::uint16_t a, b;
      std::memcpy(&a, s, 2);
      std::memcpy(&b, s + n - 2, 2);
      lo = a | (static_cast<std::uint64_t>(b) << (8 * (n - 2)));
    }
    lo |= kBit5 >> (8 * (8 - n));
  }
  return findKeyword(lo, hi, n);
}

}  // namespace kestrodb::kestroql
