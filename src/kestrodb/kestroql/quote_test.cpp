/*
 * Pins the exact text the quoting functions produce, then feeds such text to a Scanner to show
 * that it survives the round trip. The first three tests compare results with fixed strings; the
 * last one checks the scanner's literal against the original input, so it needs no expected quoted
 * form.
 */
#include "kestrodb/kestroql/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrodb/kestroql/scanner.h"

namespace kestrodb::kestroql {
namespace {

TEST(QuoteString, EscapesOnlyLineFeedBackslashAndQuote) {
  EXPECT_EQ(QuoteString("it's"), "'it\\'s'");
  EXPECT_EQ(QuoteString("a\nb"), "'a\\nb'");
  EXPECT_EQ(QuoteString("a\\n"), "'a\\\\n'");  // the replacement is not re-examined
  EXPECT_EQ(QuoteString("say \"hi\"\t\r"), "'say \"hi\"\t\r'");
  EXPECT_EQ(QuoteString(""), "''");
}

TEST(IdentNeedsQuotes, KeywordsAndCharacters) {
  // Keywords match whole names only, so "selects" stays bare although it begins with one.
  for (const char* bare : {"cpu", "_x", "a1_b", "", "Cpu", "selects", "ident"}) {
    EXPECT_FALSE(IdentNeedsQuotes(bare)) << bare;
  }
  // "inf" has only letters, so it is here as a keyword; "a\n" shows that a bad last character
  // counts too.
  for (const char* quoted : {"1a", "my host", "h\xC3\xA9llo", "select", "SELECT", "and", "True",
                             "inf", "a-b", "a.b", "\xC3\xA9", "a\n"}) {
    EXPECT_TRUE(IdentNeedsQuotes(quoted)) << quoted;
  }
}

TEST(QuoteIdent, Segments) {
  EXPECT_EQ(QuoteIdent({"cpu"}), "cpu");
  EXPECT_EQ(QuoteIdent({"db", "rp", "cpu"}), "\"db\".\"rp\".cpu");
  EXPECT_EQ(QuoteIdent({"db", "", "cpu"}), "\"db\"..cpu");
  EXPECT_EQ(QuoteIdent({"my db"}), "\"my db\"");
  EXPECT_EQ(QuoteIdent({"a\"b"}), "\"a\\\"b\"");
  EXPECT_EQ(QuoteIdent({"db", "select"}), "\"db\".\"select\"");
  EXPECT_EQ(QuoteIdent({"db", ""}), "\"db\".");
  EXPECT_EQ(QuoteIdent({""}), "\"\"");  // a lone empty name reads back as one
  EXPECT_EQ(QuoteIdent(std::initializer_list<std::string_view>{}), "");
  const std::vector<std::string> segs = {"x", "y"};
  EXPECT_EQ(QuoteIdent(segs), "\"x\".y");
}

// What the quoting writes, the scanner reads back as the same text.
TEST(Quote, ScannerReadsQuotedTextBack) {
  const std::string texts[] = {"plain", "it's", "a\nb", "back\\slash", "dq\"inside", "\\n",
                               "select", "h\xC3\xA9llo", "tab\there", "1abc", "\\'\\\""};
  for (const std::string& text : texts) {
    const std::string quoted = QuoteString(text);  // the scanner reads it in place
    Scanner s(quoted);
    ScannedToken t = s.Scan();
    EXPECT_EQ(t.tok, STRING) << text;
    EXPECT_EQ(t.lit, text);
    // Reaching EOF_ at once proves that the token took the whole quoted text and no escape closed
    // it early.
    EXPECT_EQ(s.Scan().tok, EOF_);

    // A single segment is quoted only where needed: "plain" is read back bare, while "select" must
    // return as IDENT, not as its keyword.
    const std::string ident = QuoteIdent({text});
    Scanner i(ident);
    ScannedToken id = i.Scan();
    EXPECT_EQ(id.tok, IDENT) << text;
    EXPECT_EQ(id.lit, text);
    EXPECT_EQ(i.Scan().tok, EOF_);
  }
}

}  // namespace
}  // namespace kestrodb::kestroql
