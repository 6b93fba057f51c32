#include "kestrodb/kestroql/scanner.h"

#include <gtest/gtest.h>

#include <memory>

#include <string>
#include <vector>

#include "kestrodb/kestroql/errors.h"

namespace kestrodb::kestroql {
namespace {

// Name of a token for test output: its table text, or the enumerator name
// for the kinds without one.
std::string name(Token t) {
  switch (t) {
    case PARAMREF:
      return "PARAMREF";
    case INTNUMBER:
      return "INTNUMBER";
    case BADPATTERN:
      return "BADPATTERN";
    default:
      return std::string(String(t));
  }
}

std::string describe(const ScannedToken& t) {
  std::string s = name(t.tok);
  if (!t.lit.empty() || t.tok == PARAMREF || t.tok == BADSTRING) s += "(" + std::string(t.lit) + ")";
  return s;
}

// Every token of `text` up to and including the first EOF, with a bound so a
// scanner that stops advancing fails the test instead of hanging it.
// Literals are views into the scanner, so it is kept with the tokens.
struct Scanned {
  std::unique_ptr<Scanner> scanner;
  std::vector<ScannedToken> tokens;
};

Scanned scanAll(std::string_view text) {
  Scanned out{std::make_unique<Scanner>(text), {}};
  const std::size_t limit = text.size() * 2 + 8;
  while (out.tokens.size() < limit) {
    out.tokens.push_back(out.scanner->Scan());
    if (out.tokens.back().tok == EOF_) break;
  }
  return out;
}

std::string describeAll(std::string_view text) {
  std::string s;
  for (const ScannedToken& t : scanAll(text).tokens) {
    if (!s.empty()) s += " ";
    s += describe(t);
  }
  return s;
}

// Every token of `text` with its position, as "TOKEN@line:char ".
std::string describePositions(std::string_view text) {
  std::string s;
  for (const ScannedToken& t : scanAll(text).tokens) {
    s += describe(t) + "@" + std::to_string(t.pos.Line) + ":" + std::to_string(t.pos.Char) + " ";
  }
  return s;
}

TEST(Scanner, Tokens) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      // Identifiers and keywords.
      {"SELECT", "SELECT EOF"},
      {"sElEcT", "SELECT EOF"},
      {"\"select\"", "IDENT(select) EOF"},
      {"cpu_load2 _x", "IDENT(cpu_load2) WS( ) IDENT(_x) EOF"},
      {"abc\"def\"ghi", "IDENT(def) IDENT(ghi) EOF"},
      {"\"my \\\"db\\\"\\n\"", "IDENT(my \"db\"\n) EOF"},
      {"true FALSE", "TRUE WS( ) FALSE EOF"},
      // Operators and punctuation.
      {"+ - * / = != =~ !~ < <= > >= <>", "+ WS( ) - WS( ) * WS( ) / WS( ) = WS( ) != WS( ) =~ WS( ) !~ "
                                          "WS( ) < WS( ) <= WS( ) > WS( ) >= WS( ) != EOF"},
      {"()，", "( ) ILLEGAL(，) EOF"},
      {"(),:::;.", "( ) , :: : ; . EOF"},
      {"==", "= = EOF"},
      {"!", "ILLEGAL(!) EOF"},
      {"!x", "ILLEGAL(!) IDENT(x) EOF"},
      {"and OR", "AND WS( ) OR EOF"},
      // No comments.
      {"--1", "- INTNUMBER(-1) EOF"},
      {"/*x*/", "/ * IDENT(x) * / EOF"},
      // Numbers.
      {".5", "NUMBER(.5) EOF"},
      {"5. ", "NUMBER(5) WS( ) EOF"},
      {"5.x", "NUMBER(5) IDENT(x) EOF"},
      {"1.2.3", "NUMBER(1.2) NUMBER(.3) EOF"},
      {".a", ". IDENT(a) EOF"},
      {"-5", "INTNUMBER(-5) EOF"},
      {"+5", "INTNUMBER(+5) EOF"},
      {"-.5", "NUMBER(-.5) EOF"},
      {"- 5", "- WS( ) INTNUMBER(5) EOF"},
      {"a-1", "IDENT(a) INTNUMBER(-1) EOF"},
      {"a - 1", "IDENT(a) WS( ) - WS( ) INTNUMBER(1) EOF"},
      {"-", "- EOF"},
      {"-.", "- . EOF"},
      {"-.x", "- . IDENT(x) EOF"},
      {"1e5", "INTNUMBER(1) IDENT(e5) EOF"},
      {"007", "INTNUMBER(007) EOF"},
      // Durations.
      {"10ms", "DURATIONVAL(10ms) EOF"},
      {"10m", "DURATIONVAL(10m) EOF"},
      {"10min", "DURATIONVAL(10m) IN EOF"},  // "in" is a keyword
      {"10mix", "DURATIONVAL(10m) IDENT(ix) EOF"},
      {"5us", "DURATIONVAL(5u) IDENT(s) EOF"},
      {"3\xC2\xB5", "DURATIONVAL(3\xC2\xB5) EOF"},
      {"3\xCE\xBC", "INTNUMBER(3) ILLEGAL(\xCE\xBC) EOF"},  // Greek mu is no unit
      {"1s 2h 3d 4w -5m", "DURATIONVAL(1s) WS( ) DURATIONVAL(2h) WS( ) DURATIONVAL(3d) WS( ) "
                          "DURATIONVAL(4w) WS( ) DURATIONVAL(-5m) EOF"},
      {"1.5h", "NUMBER(1.5) IDENT(h) EOF"},
      {"10mss", "DURATIONVAL(10ms) IDENT(s) EOF"},
      // Parameters.
      {"$host", "PARAMREF(host) EOF"},
      {"$name", "NAME EOF"},
      {"$1x", "PARAMREF(1x) EOF"},
      {"$select", "SELECT EOF"},
      {"$SeLeCt", "SELECT EOF"},
      {"$\"my var\"", "PARAMREF(my var) EOF"},
      {"$", "PARAMREF() EOF"},
      {"$ x", "PARAMREF() WS( ) IDENT(x) EOF"},
      {"$'x'", "PARAMREF() STRING(x) EOF"},
      {"$\"x", "BADSTRING(x) EOF"},
      // Strings.
      {"'a\\nb'", "STRING(a\nb) EOF"},
      {"'it\\'s'", "STRING(it's) EOF"},
      {"'\\\"\\\\'", "STRING(\"\\) EOF"},
      {"'say \"hi\"'", "STRING(say \"hi\") EOF"},
      {"''", "STRING EOF"},
      {"'\\q'", "BADESCAPE(\\q) BADSTRING() EOF"},
      {"'abc", "BADSTRING(abc) EOF"},
      {"'abc\\", "BADSTRING(abc) EOF"},
      {"'ab\ncd'", "BADSTRING(ab) IDENT(cd) BADSTRING() EOF"},
      {"'ab\rcd", "BADSTRING(ab) IDENT(cd) EOF"},
      {"\"ab", "BADSTRING(ab) EOF"},
      // Characters that begin no token.
      {"\xC3\xA9", "ILLEGAL(\xC3\xA9) EOF"},
      {"#%?", "ILLEGAL(#) ILLEGAL(%) ILLEGAL(?) EOF"},
      {"\f\v", "ILLEGAL(\f) ILLEGAL(\v) EOF"},
      {"\xFF", "ILLEGAL(\xEF\xBF\xBD) EOF"},
      // Whitespace and line ends.
      {" \t\n x", "WS( \t\n ) IDENT(x) EOF"},
      {"a\r\nb\rc", "IDENT(a) WS(\n) IDENT(b) WS(\n) IDENT(c) EOF"},
      // A NUL ends the input.
      {std::string("a\0b", 3), "IDENT(a) EOF"},
      {std::string("'a\0b'", 5), "BADSTRING(a) EOF"},
  };
  for (const Case& c : cases) EXPECT_EQ(describeAll(c.in), c.want) << c.in;
}

TEST(Scanner, Positions) {
  // An identifier at the end reads the end twice: EOF sits one past the end
  // of input's first position.
  EXPECT_EQ(describePositions("SELECT"), "SELECT@0:0 EOF@0:7 ");
  EXPECT_EQ(describePositions("SELECT 1"), "SELECT@0:0 WS( )@0:6 INTNUMBER(1)@0:7 EOF@0:8 ");
  EXPECT_EQ(describePositions(""), "EOF@0:0 ");
  // Each line-end form counts once; the next character is at char 0.
  for (std::string nl : {"\n", "\r", "\r\n"}) {
    EXPECT_EQ(describePositions("ab" + nl + "cd"), "IDENT(ab)@0:0 WS(\n)@0:2 IDENT(cd)@1:0 EOF@1:3 ") << nl.size();
  }
  EXPECT_EQ(describePositions("x\n\r\n\ry"), "IDENT(x)@0:0 WS(\n\n\n)@0:1 IDENT(y)@3:0 EOF@3:2 ");
  // Code points, not bytes, are counted.
  EXPECT_EQ(describePositions("\xC3\xA9x"), "ILLEGAL(\xC3\xA9)@0:0 IDENT(x)@0:1 EOF@0:3 ");
  // Strings take the opening quote's position; a bad escape the escaped
  // character's; a parameter the dollar's; a quoted part of an identifier
  // the identifier's start.
  EXPECT_EQ(describePositions("x 'ab'"), "IDENT(x)@0:0 WS( )@0:1 STRING(ab)@0:2 EOF@0:6 ");
  EXPECT_EQ(describePositions("'a\\q"), "BADESCAPE(\\q)@0:3 EOF@0:4 ");
  EXPECT_EQ(describePositions(" $v"), "WS( )@0:0 PARAMREF(v)@0:1 EOF@0:4 ");
  EXPECT_EQ(describePositions("ab\"cd\""), "IDENT(cd)@0:0 EOF@0:6 ");
  EXPECT_EQ(describePositions("\n'ab"), "WS(\n)@0:0 BADSTRING(ab)@1:0 EOF@1:4 ");

  // After the end, every scan yields EOF at the same position.
  Scanner s("a");
  EXPECT_EQ(s.Scan().tok, IDENT);
  for (int i = 0; i < 3; ++i) {
    ScannedToken t = s.Scan();
    EXPECT_EQ(t.tok, EOF_);
    EXPECT_EQ(t.pos, (Pos{0, 2}));
  }
}

// Each kind of token read straight from the text, followed by the end, a
// NUL, a line end or a multi-byte character: positions count characters,
// and the end sits where the character-wise reading puts it (an identifier
// or a blank run meets it once more than a number or an operator).
TEST(Scanner, PositionsWhereRunsEnd) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      // The end right after the token.
      {"a", "IDENT(a)@0:0 EOF@0:2 "},
      {" ", "WS( )@0:0 EOF@0:2 "},
      {"1", "INTNUMBER(1)@0:0 EOF@0:1 "},
      {"5.", "NUMBER(5)@0:0 EOF@0:2 "},
      {"1.5", "NUMBER(1.5)@0:0 EOF@0:3 "},
      {"10ms", "DURATIONVAL(10ms)@0:0 EOF@0:4 "},
      {"3\xC2\xB5", "DURATIONVAL(3\xC2\xB5)@0:0 EOF@0:2 "},
      {"'a'", "STRING(a)@0:0 EOF@0:3 "},
      {"\"a\"", "IDENT(a)@0:0 EOF@0:3 "},
      {"a\"b\"", "IDENT(b)@0:0 EOF@0:4 "},
      {"=", "=@0:0 EOF@0:1 "},
      {"-", "-@0:0 EOF@0:1 "},
      {"$a", "PARAMREF(a)@0:0 EOF@0:3 "},
      // A NUL ends the input wherever it stands.
      {std::string("ab\0cd", 5), "IDENT(ab)@0:0 EOF@0:3 "},
      {std::string("12\0", 3), "INTNUMBER(12)@0:0 EOF@0:2 "},
      {std::string("-\0" "5", 3), "-@0:0 EOF@0:1 "},
      {std::string(" \0x", 3), "WS( )@0:0 EOF@0:2 "},
      // Multi-byte characters after runs of ASCII count once.
      {"ab\xC3\xA9x", "IDENT(ab)@0:0 ILLEGAL(\xC3\xA9)@0:2 IDENT(x)@0:3 EOF@0:5 "},
      {"5\xC2\xA0", "INTNUMBER(5)@0:0 ILLEGAL(\xC2\xA0)@0:1 EOF@0:2 "},
      {"\xC3\xA9" "5", "ILLEGAL(\xC3\xA9)@0:0 INTNUMBER(5)@0:1 EOF@0:2 "},
      {"'\xC3\xA9' x", "STRING(\xC3\xA9)@0:0 WS( )@0:3 IDENT(x)@0:4 EOF@0:6 "},
      // Line ends inside a blank run.
      {"ab\r\n\r\ncd", "IDENT(ab)@0:0 WS(\n\n)@0:2 IDENT(cd)@2:0 EOF@2:3 "},
      {"a \t\r\n\tb", "IDENT(a)@0:0 WS( \t\n\t)@0:1 IDENT(b)@1:1 EOF@1:3 "},
      {"a" + std::string(20, ' ') + "\r\n" + std::string(9, ' ') + "b",
       "IDENT(a)@0:0 WS(" + std::string(20, ' ') + "\n" + std::string(9, ' ') + ")@0:1 IDENT(b)@1:9 EOF@1:11 "},
      {"x" + std::string(16, ' '), "IDENT(x)@0:0 WS(" + std::string(16, ' ') + ")@0:1 EOF@0:18 "},
      {std::string(8, ' ') + "\t\n", "WS(" + std::string(8, ' ') + "\t\n)@0:0 EOF@1:1 "},
      {"x::y", "IDENT(x)@0:0 ::@0:1 IDENT(y)@0:3 EOF@0:5 "},
      {"-.5s", "NUMBER(-.5)@0:0 IDENT(s)@0:3 EOF@0:5 "},
  };
  for (const Case& c : cases) EXPECT_EQ(describePositions(c.in), c.want) << c.in;
}

// The parser peeks at the next character through the reader (read, then
// push back unless it is the end). Scanning after such a peek gives the same
// tokens as scanning without one, whatever the previous token pushed back.
TEST(Scanner, ScanAfterPeekingAtTheNextCharacter) {
  const std::string texts[] = {
      "SELECT mean(\"v\")::float AS m FROM \"db\".\"rp\".cpu WHERE host =~ /a.*/ AND x >= -1.5e "
      "OR t > now() - 10ms\r\nGROUP BY time(1h) LIMIT 10; SHOW TAG KEYS",
      "a\xC3\xA9 5\xC2\xB5 $p 'x\\'y' !x <> 5. -.5 'open",
      std::string("ab \0 cd", 7),
  };
  for (const std::string& text : texts) {
    const Scanned plain = scanAll(text);
    Scanner s(text);
    for (std::size_t i = 0; i + 1 < plain.tokens.size(); ++i) {
      reader& r = s.r();
      if (r.read().ch != 0) r.unread();
      const ScannedToken t = s.Scan();
      const ScannedToken& want = plain.tokens[i];
      EXPECT_EQ(describe(t), describe(want)) << i << " in " << text;
      EXPECT_EQ(t.pos, want.pos) << i << " in " << text;
    }
    EXPECT_EQ(s.Scan().tok, EOF_);
  }

  // Pushing the end itself back moves nothing: the end stays where it is.
  Scanner s("a");
  EXPECT_EQ(s.Scan().tok, IDENT);
  EXPECT_EQ(s.Scan().pos, (Pos{0, 2}));
  reader& r = s.r();
  EXPECT_EQ(r.read().ch, U'\0');
  r.unread();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.Scan().pos, (Pos{0, 2}));
}

TEST(Scanner, ScanRegex) {
  struct Case {
    std::string in;
    Token tok;
    std::string lit;
  };
  const Case cases[] = {
      {"/cpu.*/", REGEX, "cpu.*"},
      {"/a\\/b\\.c\\d/", REGEX, "a/b\\.c\\d"},
      {"//", REGEX, ""},
      {"/a\\\\/b/", REGEX, "a\\/b"},    // a backslash does not protect the next one
      {"/a\\\\/", BADPATTERN, ""},       // ... so the slash was escaped: not closed
      {"/ab", BADPATTERN, ""},
      {"/a\nb/", BADPATTERN, ""},
      {"/a\\", BADPATTERN, ""},
      {"x/", BADPATTERN, ""},
      {"", BADPATTERN, ""},
  };
  for (const Case& c : cases) {
    Scanner s(c.in);
    ScannedToken t = s.ScanRegex();
    EXPECT_EQ(t.tok, c.tok) << c.in;
    EXPECT_EQ(t.lit, c.lit) << c.in;
  }

  // The position is that of the character read last: the one before the
  // slash the caller peeked at.
  Scanner s("a =~ /x/ b");
  EXPECT_EQ(s.Scan().tok, IDENT);
  EXPECT_EQ(s.Scan().tok, WS);
  EXPECT_EQ(s.Scan().tok, MATCHES);
  EXPECT_EQ(s.Scan().tok, WS);
  ScannedToken t = s.ScanRegex();
  EXPECT_EQ(t.tok, REGEX);
  EXPECT_EQ(t.lit, "x");
  EXPECT_EQ(t.pos, (Pos{0, 4}));
  EXPECT_EQ(describe(s.Scan()), "WS( )");
  EXPECT_EQ(describe(s.Scan()), "IDENT(b)");

  // After a run of blanks, or one that ends with a line end, that is the
  // run's last character.
  for (const auto& [text, want] : {std::pair{"a =~\n" + std::string(9, ' ') + "/x/", Pos{1, 8}},
                                   std::pair{std::string("=~ \r\n/x/"), Pos{0, 3}}}) {
    Scanner after(text);
    for (int i = 0; i < 5 && after.Scan().tok != MATCHES; ++i) {
    }
    EXPECT_EQ(after.Scan().tok, WS);
    const ScannedToken re = after.ScanRegex();
    EXPECT_EQ(re.tok, REGEX) << text;
    EXPECT_EQ(re.pos, want) << text;
  }
}

TEST(BufScanner, UnscanReplaysUpToThreeTokens) {
  bufScanner b("a, b c");
  std::vector<std::string> first;
  for (int i = 0; i < 3; ++i) first.push_back(describe(b.Scan()));
  EXPECT_EQ(first, (std::vector<std::string>{"IDENT(a)", ",", "WS( )"}));
  b.Unscan();
  b.Unscan();
  b.Unscan();
  std::vector<std::string> again;
  for (int i = 0; i < 3; ++i) again.push_back(describe(b.Scan()));
  EXPECT_EQ(again, first);
  EXPECT_EQ(describe(b.curr()), "WS( )");
  b.Unscan();
  EXPECT_EQ(describe(b.curr()), ",");
  EXPECT_EQ(describe(b.Scan()), "WS( )");
  EXPECT_EQ(describe(b.Scan()), "IDENT(b)");

  // A pushed-back token is returned by ScanRegex instead of a pattern.
  bufScanner r("x /y/");
  EXPECT_EQ(r.Scan().tok, IDENT);
  r.Unscan();
  EXPECT_EQ(describe(r.ScanRegex()), "IDENT(x)");
  EXPECT_EQ(r.Scan().tok, WS);
  ScannedToken re = r.ScanRegex();
  EXPECT_EQ(re.tok, REGEX);
  EXPECT_EQ(re.lit, "y");

  // Pushing back more than the ring holds stays harmless.
  bufScanner over("a");
  over.Scan();
  for (int i = 0; i < 10; ++i) over.Unscan();
  for (int i = 0; i < 10; ++i) over.Scan();
  EXPECT_EQ(over.Scan().tok, EOF_);
}

TEST(ScanFunctions, ReadFromAnyRuneSource) {
  {
    TextRuneSource src("'ab\\'c' rest");
    ScanResult r = ScanString(src);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.text, "ab'c");
  }
  {
    TextRuneSource src("|a\\|b|");  // any first character is the quote
    ScanResult r = ScanString(src);
    EXPECT_EQ(r.err, errBadEscape);
    EXPECT_EQ(r.text, "\\|");
  }
  {
    TextRuneSource src("");
    EXPECT_EQ(ScanString(src).err, errBadString);
  }
  {
    TextRuneSource src("'abc");
    ScanResult r = ScanString(src);
    EXPECT_EQ(r.err, errBadString);
    EXPECT_EQ(r.text, "abc");
  }

  const std::unordered_map<char32_t, char32_t> esc = {{U']', U']'}};
  {
    TextRuneSource src("[a\\]b\\c]");
    ScanResult r = ScanDelimited(src, U'[', U']', esc, true);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.text, "a]b\\c");
  }
  {
    TextRuneSource src("[a\\c]");
    ScanResult r = ScanDelimited(src, U'[', U']', esc, false);
    EXPECT_EQ(r.err, errBadEscape);
    EXPECT_EQ(r.text, "\\c");
  }
  {
    TextRuneSource src("x]");
    ScanResult r = ScanDelimited(src, U'[', U']', esc, true);
    EXPECT_EQ(r.err.Text(), "expected [; found x");
  }
  {
    TextRuneSource src("[a\nb]");
    ScanResult r = ScanDelimited(src, U'[', U']', esc, true);
    EXPECT_EQ(r.err.Text(), "delimited text contains new line");
    EXPECT_EQ(r.text, "");
  }
  {
    TextRuneSource src("[ab");
    ScanResult r = ScanDelimited(src, U'[', U']', esc, true);
    EXPECT_EQ(r.err, ErrEndOfInput);
    EXPECT_EQ(r.text, "ab");
  }
  {
    TextRuneSource src("");
    EXPECT_EQ(ScanDelimited(src, U'[', U']', esc, true).err, ErrEndOfInput);
  }
  {
    TextRuneSource src("ab_1-c");
    EXPECT_EQ(ScanBareIdent(src), "ab_1");
    EXPECT_EQ(*src.ReadRune(), U'-');
    TextRuneSource end("xyz");
    EXPECT_EQ(ScanBareIdent(end), "xyz");
  }
}

// Malformed and truncated input: every text scans to EOF without crashing
// or stalling, positions never go backwards, and patterns can be requested
// at any point.
TEST(Scanner, NeverCrashesOrStalls) {
  std::vector<std::string> texts = {
      "", "'", "\"", "$", "$\"", "'\\", "\"\\", "/", "\\", "'\n'", "\r", "\r\r\n\n",
      std::string(1, '\0'), std::string("\0\0'", 3), "\xFF\xFE", "\xC3", "\xE2\x82",
      "\xF0\x9F\x98", "\xED\xA0\x80", "\xC0\xAF", "-", "+.", "-.", ".", "..", "1.", "1..",
      "1m", "1\xC2", "1\xC2\xB5", "$$$$", "!!!", "<<>>", "::::", "'''''", "\"\"\"\"\"",
      "'\\q\\r\\t'", "\"a\\", "/\\/", "//\\", std::string(10000, '\''),
      std::string(10000, '"'), std::string(10000, '-') + "1", std::string(100000, 'a'),
      std::string(10000, '\\'), std::string(10000, '/'),
  };
  const std::string query =
      "SELECT mean(\"value\") AS \"m\", max(v)::float FROM \"db\".\"rp\".cpu, /disk.*/ "
      "WHERE host =~ /ser\\/ver.*/ AND region != 'us-\\'west' AND time > now() - 1h30m "
      "AND x <> -1.5 OR y >= $param\r\nGROUP BY time(10ms), * fill(none) LIMIT 10; "
      "SHOW TAG VALUES WITH KEY IN (\"a\", b) -- \xC3\xA9 \xFF";
  for (std::size_t n = 0; n <= query.size(); ++n) texts.push_back(query.substr(0, n));

  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::Message() << "text of " << text.size() << " bytes: " << text.substr(0, 40));
    const Scanned scanned = scanAll(text);
    const std::vector<ScannedToken>& toks = scanned.tokens;
    ASSERT_FALSE(toks.empty());
    EXPECT_EQ(toks.back().tok, EOF_);
    for (std::size_t i = 1; i < toks.size(); ++i) {
      const Pos a = toks[i - 1].pos, b = toks[i].pos;
      EXPECT_TRUE(b.Line > a.Line || (b.Line == a.Line && b.Char >= a.Char));
    }

    // Alternate plain scans with pattern requests.
    Scanner s(text);
    bool done = false;
    for (std::size_t i = 0; i < text.size() * 2 + 8 && !done; ++i) {
      ScannedToken t = (i % 3 == 2) ? s.ScanRegex() : s.Scan();
      done = t.tok == EOF_;
    }
    EXPECT_TRUE(done);
  }
}

// Short texts drawn from the characters that steer the scanner's branches
// (quotes, escapes, signs, dots, units, line ends, NUL, broken UTF-8): each
// scans to EOF within a bound, with and without pattern requests.
TEST(Scanner, RandomTextsOfTrickyCharacters) {
  const std::string alphabet[] = {"'", "\"", "\\", "/", "$", ".", "-", "+", "1", "m", "s",
                                  "a", " ", "\n", "\r", std::string(1, '\0'), "\xC2", "\xB5",
                                  "\xFF", "!", "<", "=", ":", "~", "u", "_"};
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t len = next() % 24;
    for (std::size_t i = 0; i < len; ++i) text += alphabet[next() % std::size(alphabet)];
    SCOPED_TRACE(testing::Message() << "round " << round);
    EXPECT_EQ(scanAll(text).tokens.back().tok, EOF_);
    Scanner s(text);
    bool done = false;
    for (std::size_t i = 0; i < text.size() * 2 + 8 && !done; ++i) {
      done = ((next() & 1) ? s.ScanRegex() : s.Scan()).tok == EOF_;
    }
    // Pattern requests alone never yield EOF; finish with plain scans.
    for (std::size_t i = 0; i < text.size() + 2 && !done; ++i) done = s.Scan().tok == EOF_;
    EXPECT_TRUE(done);
  }
}

}  // namespace
}  // namespace kestrodb::kestroql
