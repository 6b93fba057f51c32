#include "kestrodb/kestroql/token.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace kestrodb::kestroql {
namespace {

TEST(Token, StringCoversTheTableAndNothingElse) {
  EXPECT_EQ(String(NOTEQUALS), "!=");
  EXPECT_EQ(String(EOF_), "EOF");
  EXPECT_EQ(String(AND), "AND");
  EXPECT_EQ(String(DOUBLECOLON), "::");
  EXPECT_EQ(String(SELECT), "SELECT");
  EXPECT_EQ(String(WRITE), "WRITE");
  for (std::int64_t v : {-1L, 3L, 5L, 7L, 15L, 16L, 17L, 32L, 40L, 114L, 1000L}) {
    EXPECT_EQ(String(static_cast<Token>(v)), "") << v;
  }
}

TEST(Token, PrecedenceOrdersTheOperators) {
  EXPECT_EQ(Precedence(OR), 1);
  EXPECT_EQ(Precedence(AND), 2);
  for (Token t : {EQUALS, NOTEQUALS, MATCHES, NOTMATCHES, LESS, LESSEQUALS, GREATER, GREATEREQUALS}) {
    EXPECT_EQ(Precedence(t), 3) << String(t);
  }
  EXPECT_EQ(Precedence(PLUS), 4);
  EXPECT_EQ(Precedence(MINUS), 4);
  EXPECT_EQ(Precedence(STAR), 5);
  EXPECT_EQ(Precedence(SLASH), 5);
  for (Token t : {LEFTPAREN, DOT, SELECT, IDENT, EOF_, static_cast<Token>(-5)}) {
    EXPECT_EQ(Precedence(t), 0) << t;
  }
}

TEST(Token, IsOperatorIsExactlyTheOperatorRange) {
  int count = 0;
  for (std::int64_t v = -2; v < kTokenCount + 2; ++v) {
    if (isOperator(static_cast<Token>(v))) {
      ++count;
      EXPECT_GT(v, 17);
      EXPECT_LT(v, 32);
    }
  }
  EXPECT_EQ(count, 14);
  EXPECT_TRUE(isOperator(AND));
  EXPECT_TRUE(isOperator(OR));
  EXPECT_TRUE(isOperator(MATCHES));
}

TEST(Token, LookupFoldsCaseOfEveryKeyword) {
  struct Case {
    const char* text;
    Token want;
  };
  const Case cases[] = {
      {"select", SELECT}, {"SeLeCt", SELECT}, {"SELECT", SELECT}, {"True", TRUE},
      {"false", FALSE},   {"Or", OR},         {"aNd", AND},       {"inf", INF},
      {"ident", IDENT},   {"", IDENT},        {"selects", IDENT}, {"ws", IDENT},
      {"+", IDENT},       {"eof", IDENT},     {"illegal", IDENT}, {"regex", IDENT},
      {"s\xC3\xA9lect", IDENT},               // non-ASCII letter
      {"\xE2\x84\xAA" "ey", KEY},             // KELVIN SIGN lower-cases to "k"
      {"\xC4\xB0N", IN},                      // I WITH DOT ABOVE lower-cases to "i"
      {"sel\xFF" "ect", IDENT},               // invalid UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(Lookup(c.text), c.want) << c.text;
  EXPECT_EQ(Lookup(std::string_view("in\0", 3)), IDENT);

  // Every keyword, in upper, lower and mixed case, and nothing outside the
  // keyword group, AND, OR, TRUE and FALSE.
  std::set<Token> found;
  for (std::int64_t v = 0; v < kTokenCount; ++v) {
    std::string text(String(static_cast<Token>(v)));
    if (text.empty()) continue;
    std::string lower = text, mixed = text;
    for (std::size_t i = 0; i < text.size(); ++i) {
      lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
      if (i % 2 == 1) mixed[i] = lower[i];
    }
    Token t = Lookup(text);
    if (t == IDENT) continue;
    EXPECT_EQ(t, v) << text;
    EXPECT_EQ(Lookup(lower), t) << lower;
    EXPECT_EQ(Lookup(mixed), t) << mixed;
    found.insert(t);
  }
  EXPECT_EQ(found.size(), 77u);
  for (Token t : found) EXPECT_TRUE(t > keywordBeg || t == AND || t == OR || t == TRUE || t == FALSE);
}

// The scanner's lookup of bare names agrees with Lookup on every keyword in
// every case and on near misses of each length: one letter more or less, a
// letter replaced by "_" or a digit, a name that only differs past byte 8.
TEST(Token, LookupNameAgreesWithLookup) {
  std::vector<std::string> names = {"a", "x1", "_", "__", "cpu", "usage_idle", "in_", "as1", "9s"};
  for (std::int64_t v = 0; v < kTokenCount; ++v) {
    const std::string text(String(static_cast<Token>(v)));
    if (Lookup(text) == IDENT) continue;
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(text);
    names.push_back(lower);
    names.push_back(lower + "s");
    names.push_back(lower + "_");
    names.push_back(lower.substr(0, lower.size() - 1));
    for (std::size_t i = 0; i < lower.size(); ++i) {
      std::string under = lower, digit = text;
      under[i] = '_';
      digit[i] = '7';
      names.push_back(under);
      names.push_back(digit);
    }
  }
  names.push_back("measurementz");
  names.push_back("SUBSCRIPTIONX");
  for (const std::string& name : names) EXPECT_EQ(lookupName(name), Lookup(name)) << name;
}

}  // namespace
}  // namespace kestrodb::kestroql
