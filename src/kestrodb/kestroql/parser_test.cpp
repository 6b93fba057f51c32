/*
 * Drives the parser's token helpers and readers directly on short texts and compares each value,
 * or each full error message, with an expected string. Most tests build a fresh parser per input,
 * since a parser moves forward through its text with each read; where one parser is read several
 * times, the later checks depend on what the earlier calls consumed. Results pass through show,
 * which turns values and errors into one string, so a table row can expect either. The last test
 * looks for survival on cut-off input, not for particular values.
 */
#include "kestrodb/kestroql/parser.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kestrodb/kestroql/errors.h"
#include "kestrodb/kestroql/parse_error.h"

namespace kestrodb::kestroql {
namespace {

TEST(ParseError, Messages) {
  EXPECT_EQ(newParseError("FOO", {"SELECT", "DELETE"}, Pos{0, 0}).Text(),
            "found FOO, expected SELECT, DELETE at line 1, char 1");
  EXPECT_EQ(newParseErrorMessage("boom", Pos{2, 9}).Text(), "boom at line 3, char 10");
  // The general error still carries the concrete ParseError, so a caller can get the found text
  // and the zero-based position back without reading the message.
  base::Error err = newParseError("x", {"y"}, Pos{1, 2});
  const ParseError* pe = err.As<ParseError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Found, "x");
  EXPECT_EQ(pe->Pos, (Pos{1, 2}));
}

TEST(Parser, TokenOperations) {
  Parser p("SELECT  a ,b");
  // A false error means success. The empty list consumes nothing, which the next call relies on to
  // find SELECT.
  EXPECT_FALSE(p.parseTokens({}));
  EXPECT_FALSE(p.parseTokens({SELECT, IDENT}));
  EXPECT_TRUE(p.parseTokenMaybe(COMMA));
  EXPECT_FALSE(p.parseTokenMaybe(COMMA));  // pushed back
  // Plain scan does not skip whitespace, so this holds only if the failed COMMA attempt gave back
  // exactly the token after the comma.
  EXPECT_EQ(p.scan().lit, "b");
  EXPECT_EQ(p.scanIgnoreWhitespace().tok, EOF_);

  Parser q("SELECT FROM");
  // SELECT matches and is consumed, then FROM fails. The error names the one token expected at
  // that point, not the whole list, and its position is that of FROM: index 7, printed as char 8.
  base::Error err = q.parseTokens({SELECT, WHERE});
  EXPECT_EQ(err.Text(), "found FROM, expected WHERE at line 1, char 8");
  Parser e("SELECT");
  EXPECT_EQ(e.parseTokens({SELECT, FROM}).Text(), "found EOF, expected FROM at line 1, char 8");

  Parser w(" x");
  w.consumeWhitespace();
  w.consumeWhitespace();  // nothing to skip: x stays
  EXPECT_EQ(w.scan().lit, "x");

  Parser k("a.b");
  EXPECT_EQ(k.scan().tok, IDENT);
  EXPECT_EQ(k.scan().tok, DOT);
  // Peeking twice gives the same character and the following scan still returns it, so peekRune
  // consumes nothing. At the end of the text it gives 0.
  EXPECT_EQ(k.peekRune(), U'b');
  EXPECT_EQ(k.peekRune(), U'b');
  EXPECT_EQ(k.scan().lit, "b");
  EXPECT_EQ(k.peekRune(), 0u);
}

// Expected text of a failed reader, or the value rendered as text.
template <class T>
std::string show(const base::Result<T>& r) {
  // Tested first, because the branches below dereference the result and need a value there.
  if (!r) return "error: " + r.error().Text();
  // The branches must be chosen at compile time: std::to_string has no overload for strings or
  // vectors, so a plain if would not compile for them.
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string s;
    // Brackets keep element borders visible: an empty segment shows as [] and a name with a space
    // stays one element, as in [a][b c][d].
    for (const std::string& x : *r) s += "[" + x + "]";
    return s;
  } else {
    return std::to_string(*r);
  }
}

// Both bounds are inclusive and a leading sign is accepted. A number outside the bounds is
// reported with the allowed range, while one too large for the integer conversion itself gives
// "value out of range", as the twenty nines do. The column is that of the number, so a leading
// space moves it to char 2.
TEST(Parser, ParseInt) {
  struct Case {
    const char* in;
    std::string want;
  };
  const Case cases[] = {
      {"3", "3"},
      {" 2147483647", "2147483647"},
      {"+7", "7"},
      {"0", "error: invalid value 0: must be 1 <= n <= 2147483647 at line 1, char 1"},
      {"-3", "error: invalid value -3: must be 1 <= n <= 2147483647 at line 1, char 1"},
      {"2147483648", "error: invalid value 2147483648: must be 1 <= n <= 2147483647 at line 1, char 1"},
      {" 99999999999999999999",
       "error: parsing \"99999999999999999999\": value out of range at line 1, char 2"},
      {"1.5", "error: found 1.5, expected integer at line 1, char 1"},
      {"abc", "error: found abc, expected integer at line 1, char 1"},
      {"", "error: found EOF, expected integer at line 1, char 1"},
      {"5s", "error: found 5s, expected integer at line 1, char 1"},
  };
  for (const Case& c : cases) {
    Parser p(c.in);
    EXPECT_EQ(show(p.parseInt(1, 2147483647)), c.want) << c.in;
  }
}

// The unsigned readers take digits alone: "+1" is invalid syntax here, though parseInt reads "+7"
// as 7. Each width is tested at its largest value and one above it.
TEST(Parser, ParseUnsigned) {
  {
    Parser p("18446744073709551615");
    EXPECT_EQ(show(p.parseUInt64()), "18446744073709551615");
  }
  {
    Parser p("18446744073709551616");
    EXPECT_EQ(show(p.parseUInt64()),
              "error: parsing \"18446744073709551616\": value out of range at line 1, char 1");
  }
  {
    Parser p("-1");
    EXPECT_EQ(show(p.parseUInt64()), "error: parsing \"-1\": invalid syntax at line 1, char 1");
  }
  {
    Parser p("+1");
    EXPECT_EQ(show(p.parseUInt64()), "error: parsing \"+1\": invalid syntax at line 1, char 1");
  }
  {
    // Three reads share one parser, so a failed read must consume its token for the next to move
    // on. Each number and its space take 11 characters, which puts the second number at char 12
    // and x at char 23.
    Parser p("4294967295 4294967296 x");
    EXPECT_EQ(show(p.parseUInt32()), "4294967295");
    EXPECT_EQ(show(p.parseUInt32()),
              "error: parsing \"4294967296\": value out of range at line 1, char 12");
    EXPECT_EQ(show(p.parseUInt32()), "error: found x, expected integer at line 1, char 23");
  }
}

// Durations come back in nanoseconds: 7d is 7 * 86400 * 1000000000 = 604800000000000. INF in any
// letter case gives 0, but in double quotes it is a name and is refused. A number without a unit
// is refused too, and so is a count of weeks that overflows 64 bits.
TEST(Parser, ParseDuration) {
  struct Case {
    const char* in;
    std::string want;
  };
  const Case cases[] = {
      {"INF", "0"},
      {"iNf", "0"},
      {"7d", "604800000000000"},
      {" 10ms", "10000000"},
      {"-1h", "-3600000000000"},
      {"7", "error: found 7, expected duration at line 1, char 1"},
      {"\"INF\"", "error: found INF, expected duration at line 1, char 1"},
      {"99999999999w", "error: invalid duration at line 1, char 1"},
  };
  for (const Case& c : cases) {
    Parser p(c.in);
    EXPECT_EQ(show(p.parseDuration()), c.want) << c.in;
  }
}

TEST(Parser, IdentsAndStrings) {
  struct Case {
    const char* in;
    int reader;  // 0 ident, 1 ident list, 2 string, 3 string list
    std::string want;
  };
  // Double quotes turn a keyword into a name, single quotes make a string. In a list, a comma
  // commits the reader to another element, so "a," fails at the end of input, while "d e" ends the
  // list after d without an error.
  const Case cases[] = {
      {" cpu", 0, "cpu"},
      {"\"select\"", 0, "select"},
      {"select", 0, "error: found SELECT, expected identifier at line 1, char 1"},
      {"'x'", 0, "error: found x, expected identifier at line 1, char 1"},
      {"a, \"b c\" ,d e", 1, "[a][b c][d]"},
      {"a,", 1, "error: found EOF, expected identifier at line 1, char 3"},
      {"a, 1", 1, "error: found 1, expected identifier at line 1, char 4"},
      {"'it\\'s'", 2, "it's"},
      {"x", 2, "error: found x, expected string at line 1, char 1"},
      {"'abc", 2, "error: found abc, expected string at line 1, char 1"},
      {"'a','b' , 'c' d", 3, "[a][b][c]"},
      {"'a', b", 3, "error: found b, expected string at line 1, char 6"},
  };
  for (const Case& c : cases) {
    Parser p(c.in);
    std::string got;
    switch (c.reader) {
      case 0: got = show(p.parseIdent()); break;
      case 1: got = show(p.parseIdentList()); break;
      case 2: got = show(p.parseString()); break;
      default: got = show(p.parseStringList()); break;
    }
    EXPECT_EQ(got, c.want) << c.in;
  }

  // A list stops before the first token that is not a comma.
  Parser p("a, b FROM");
  ASSERT_TRUE(p.parseIdentList());
  EXPECT_EQ(p.scanIgnoreWhitespace().tok, FROM);
}

TEST(Parser, ParseSegmentedIdents) {
  struct Case {
    const char* in;
    std::string want;
    std::string rest;  // the next token after the name, as literal or text
  };
  // Dots separate at most three segments, and two dots in a row leave an empty one between them.
  // Whitespace after a dot is skipped, but whitespace before a dot ends the name: "db .cpu" yields
  // only db and leaves the space as the next token.
  const Case cases[] = {
      {"db.rp.cpu", "[db][rp][cpu]", "EOF"},
      {"db..cpu", "[db][][cpu]", "EOF"},
      {"\"my db\".\"rp\".\"c.p.u\"", "[my db][rp][c.p.u]", "EOF"},
      {"db. cpu", "[db][cpu]", "EOF"},
      {"db .cpu", "[db]", " "},
      {"cpu WHERE", "[cpu]", " "},
      {"a.b.c.d", "error: too many segments in \"a\".\"b\".\"c\".d at line 1, char 1", ""},
      {"a...b", "error: too many segments in \"a\"...b at line 1, char 1", ""},
      {"db.", "error: found EOF, expected identifier at line 1, char 5", ""},
      {"db.select", "error: found SELECT, expected identifier at line 1, char 4", ""},
      {"1.x", "error: found 1, expected identifier at line 1, char 1", ""},
  };
  for (const Case& c : cases) {
    Parser p(c.in);
    EXPECT_EQ(show(p.parseSegmentedIdents()), c.want) << c.in;
    // An empty rest marks the failing rows, where the next token is not checked. The others use
    // scan, not scanIgnoreWhitespace, so that a space left behind is seen.
    if (!c.rest.empty()) {
      ScannedToken t = p.scan();
      EXPECT_EQ(tokstr(t.tok, t.lit), c.rest) << c.in;
    }
  }

  // A dot before "/" or ":" stays consumed and the rest is left to the
  // caller: here a pattern.
  Parser re("rp./cpu.*/ x");
  EXPECT_EQ(show(re.parseSegmentedIdents()), "[rp]");
  // scanRegex carries on at the slash and returns the pattern without its delimiters.
  ScannedToken t = re.scanRegex();
  EXPECT_EQ(t.tok, REGEX);
  EXPECT_EQ(t.lit, "cpu.*");
  Parser colon("db.:MEASUREMENT");
  EXPECT_EQ(show(colon.parseSegmentedIdents()), "[db]");
  EXPECT_EQ(colon.scan().tok, COLON);
}

// Every reader on every prefix of a realistic statement either yields a
// value or an error; none crashes or stalls.
TEST(Parser, ReadersSurviveTruncatedInput) {
  const std::string text =
      "\"db\".\"rp\".cpu, 'it\\'s', 10ms, INF, 42, \"a\\\"b\"..c, -7, /x\\/y/ \xFF \r\n";
  // Runs from the empty text up to and including the full one, so cuts fall inside quotes,
  // escapes, numbers and the pattern.
  for (std::size_t n = 0; n <= text.size(); ++n) {
    const std::string prefix = text.substr(0, n);
    for (int reader = 0; reader < 8; ++reader) {
      Parser p(prefix);
      // Caps the reads per parser, so this loop ends even if the input is never seen to end.
      for (int step = 0; step < 40; ++step) {
        bool ok = true;
        switch (reader) {
          case 0: ok = p.parseSegmentedIdents().has_value(); break;
          case 1: ok = p.parseStringList().has_value(); break;
          case 2: ok = p.parseDuration().has_value(); break;
          case 3: ok = p.parseInt(1, 100).has_value(); break;
          case 4: ok = p.parseUInt64().has_value(); break;
          case 5: ok = p.parseIdentList().has_value(); break;
          case 6: ok = p.scanRegex().tok != EOF_; break;
          default: ok = p.parseTokenMaybe(COMMA) || p.scanIgnoreWhitespace().tok != EOF_; break;
        }
        // After a failed read one more token is dropped, which moves the next attempt further
        // along; the end of input stops the loop.
        if (!ok && p.scanIgnoreWhitespace().tok == EOF_) break;
      }
    }
  }
}

}  // namespace
}  // namespace kestrodb::kestroql
