/*
 * Exercises the parser mainly by turning each result into one short string and comparing it with
 * the expected one. Table-driven tests go through RunCases and ParseDump, which call Parse and
 * then print either the tree or the error text. Later tests read the tree nodes themselves to
 * check lines, positions and source text, which the dump leaves out. The last tests drive the
 * Matcher without Parse, so they build its code-point input and append the end marker themselves.
 */
#include "toml/parse.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "toml/grammar.h"

namespace toml {
namespace {

// Declared ahead because DumpTable, defined first, calls it.
std::string DumpValue(const ast::Value& v);

// Writes a table as {key=value ...} in the order Fields yields its entries. Keys are printed raw,
// without quotes or escaping, so the key "a b" appears as {a b=i(1)}.
std::string DumpTable(const ast::Table& t) {
  std::string s = "{";
  bool first = true;
  for (const auto& [key, f] : t.Fields) {
    if (!first) s += " ";
    first = false;
    s += key + "=";
    // An entry is a key/value pair, a single table or a list of tables; the last branch uses
    // std::get, which throws if the entry is none of these.
    if (auto* kv = std::get_if<std::unique_ptr<ast::KeyValue>>(&f)) {
      s += DumpValue(*(*kv)->Value);
    } else if (auto* tp = std::get_if<std::unique_ptr<ast::Table>>(&f)) {
      s += DumpTable(**tp);
    } else {
      s += "[";
      const auto& list = std::get<ast::TableList>(f);
      for (size_t i = 0; i < list.size(); ++i) s += (i ? " " : "") + DumpTable(*list[i]);
      s += "]";
    }
  }
  return s + "}";
}

// Prefixes each scalar with a letter for its kind, so that the string "1" gives s(1) and the
// integer gives i(1). The text inside is the node's stored Value, which lets the tests see what
// the builder kept. Arrays recurse; inline tables have no case here because they reach the dump
// through the table branches of DumpTable.
std::string DumpValue(const ast::Value& v) {
  switch (v.kind()) {
    case ast::ValueKind::String: return fmt::format("s({})", static_cast<const ast::String&>(v).Value);
    case ast::ValueKind::Integer: return fmt::format("i({})", static_cast<const ast::Integer&>(v).Value);
    case ast::ValueKind::Float: return fmt::format("f({})", static_cast<const ast::Float&>(v).Value);
    case ast::ValueKind::Boolean: return fmt::format("b({})", static_cast<const ast::Boolean&>(v).Value);
    case ast::ValueKind::Datetime: return fmt::format("d({})", static_cast<const ast::Datetime&>(v).Value);
    case ast::ValueKind::Array: {
      std::string s = "[";
      const auto& a = static_cast<const ast::Array&>(v);
      for (size_t i = 0; i < a.Value.size(); ++i) s += (i ? " " : "") + DumpValue(*a.Value[i]);
      return s + "]";
    }
  }
  return "?";
}

// Puts success and failure into one comparable string. A dumped tree begins with "{", so it cannot
// be mistaken for a message behind "ERR ".
std::string ParseDump(std::string_view text) {
  auto r = Parse(text);
  if (!r) return "ERR " + r.error().Text();
  return DumpTable(**r);
}

struct Case {
  std::string text;
  std::string want;  // the dumped tree, or "ERR " and the message
};

// Uses EXPECT_EQ so that one failing case does not hide the ones after it; the input is printed
// because the cases have no names.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDump(c.text), c.want) << "input: «" << c.text << "»";
  }
}

TEST(ParseTest, DocumentStructure) {
  RunCases({
      {"", "{}"},
      {"\n\n\r\n", "{}"},
      {"# one\n  # two\n", "{}"},
      {"a = 1", "{a=i(1)}"},
      {"a = 1 # note\n[t] # note\n", "{a=i(1) t={}}"},
      {"a =\n1", "ERR toml: line 2: parse error"},
      {"a =", "ERR toml: line 1: parse error"},
      {"a = \nb = 1", "ERR toml: line 2: parse error"},
      {"a = 1\nb = \n", "ERR toml: line 3: parse error"},
      {"[ a . b ]\nx = 1", "{a={b={x=i(1)}}}"},
      {"[a.]", "ERR toml: line 1: parse error"},
      {"[]", "ERR toml: line 1: parse error"},
      {"[ [a] ]", "ERR toml: line 1: parse error"},
      {"[ [a]]", "ERR toml: line 1: parse error"},
      {"[[a]]\nx = 1\n[[a]]\nx = 2", "{a=[{x=i(1)} {x=i(2)}]}"},
      {"# a\fb\n", "ERR toml: line 1: parse error"},
      {"a = 1\r\nb = 2", "{a=i(1) b=i(2)}"},
      {"\"\" = 1", "ERR toml: line 1: parse error"},
      {"\"a b\" = 1", "{a b=i(1)}"},
      {"\"a\\tb\" = 1", "{a\\tb=i(1)}"},
      {"1234 = true\n- = false", "{1234=b(true) -=b(false)}"},
  });
}

// A line break may separate two elements in place of a comma, a blank may not, and a comma may not
// open the line after an element. After a comment the next element must start in the first column:
// "2]" is accepted there and "  2]" fails.
TEST(ParseTest, Arrays) {
  RunCases({
      {"a = [1, 2]", "{a=[i(1) i(2)]}"},
      {"a = [ 1 , 2 ]", "{a=[i(1) i(2)]}"},
      {"a = [1, 2,]", "{a=[i(1) i(2)]}"},
      {"a = [\n  1,\n  2,\n]", "{a=[i(1) i(2)]}"},
      {"a = [1\n2]", "{a=[i(1) i(2)]}"},
      {"a = [\n1, # one\n2]", "{a=[i(1) i(2)]}"},
      {"a = [\n1, # one\n  2]", "ERR toml: line 3: parse error"},
      {"a = [1 2]", "ERR toml: line 1: parse error"},
      {"a = [1\n,2]", "ERR toml: line 2: parse error"},
      {"a = [[1, 2], [\"x\"]]", "{a=[[i(1) i(2)] [s(x)]]}"},
      {"a = []", "{a=[]}"},
  });
}

// Pairs in an inline table may follow each other with no comma when nothing stands between them,
// yet a lone blank between them fails, and so does a line break. An array of inline tables is
// stored as a list of tables, which is why it cannot also hold plain values, at any of the nesting
// levels tried here.
TEST(ParseTest, InlineTables) {
  RunCases({
      {"p = {}", "{p={}}"},
      {"p = {a = 1, b = 2,}", "{p={a=i(1) b=i(2)}}"},
      {"p = {a=1b=2}", "{p={a=i(1) b=i(2)}}"},
      {"p = {a=1 b=2}", "ERR toml: line 1: parse error"},
      {"p = {a = 1\n}", "ERR toml: line 2: parse error"},
      {"p = { x = 1 }", "{p={x=i(1)}}"},
      {"p = [ { x = 1 }, { x = 2 } ]", "{p=[{x=i(1)} {x=i(2)}]}"},
      {"p = { q = { r = 1 } }", "{p={q={r=i(1)}}}"},
      {"p = [ { x = { y = 1 } } ]", "{p=[{x=[{y=i(1)}]}]}"},
      // Values beside inline tables in one array would be lost: refused.
      {"p = [ { x = 1 }, 2 ]", "ERR toml: line 1: array cannot contain multiple types"},
      {"p = [ 2, { x = 1 } ]", "ERR toml: line 1: array cannot contain multiple types"},
      {"q = [ [ { x = 1 } ], 5 ]", "ERR toml: line 1: array cannot contain multiple types"},
  });
}

TEST(ParseTest, Strings) {
  RunCases({
      {"s = \"a\tb\"", "ERR toml: line 1: parse error"},
      {"s = \"a\\tb\"", "{s=s(a\tb)}"},
      {"s = \"\\u00e9\\U0001F600\"", "{s=s(\xC3\xA9\xF0\x9F\x98\x80)}"},
      {"s = \"\\x41\"", "ERR toml: line 1: parse error"},
      {"s = \"\\u12\"", "ERR toml: line 1: parse error"},
      {"s = \"\\U00110000\"", "ERR toml: line 1: invalid syntax"},
      {"a = 1\ns = \"\\U00110000\"", "ERR toml: line 2: invalid syntax"},
      {"s = \"\\uD800\"", "{s=s(\xEF\xBF\xBD)}"},
      {"s = \"a\\/b\"", "{s=s(a/b)}"},
      {"s = \"\"", "{s=s()}"},
      {"s = \"\"\"\"\"\"", "{s=s()}"},
      {"s = ''", "{s=s()}"},
      {"s = ''''''", "{s=s()}"},
      {"s = \"\"\"\nline one\\\n   line two\"\"\"", "{s=s(line oneline two)}"},
      {"s = \"\"\"\n\nx\ny\"\"\"", "{s=s(x\ny)}"},
      {"s = \"\"\"a\\\"b\"\"\"", "{s=s(a\"b)}"},
      {"s = \"\"\"a\"b\"\"\"", "ERR toml: line 1: parse error"},
      {"s = \"\"\"a\\ \nb\"\"\"", "ERR toml: line 1: parse error"},
      {"s = 'C:\\path'", "{s=s(C:\\path)}"},
      {"s = 'it's'", "ERR toml: line 1: parse error"},
      {"s = '''\n\na'b\nc'''", "{s=s(a'b\nc)}"},
      {"s = '''a''''", "ERR toml: line 1: parse error"},
      {"s = \"\xFF\"", "{s=s(\xEF\xBF\xBD)}"},
      {"# \xC0\xAF comment\na = 1", "{a=i(1)}"},
  });
}

// Numbers stay text with the underscores removed and the sign kept: 1_0.5_5 becomes 10.55 and +0
// stays +0. Dates are matched by shape only, so month 13 passes; the "T" and a zone are both
// required.
TEST(ParseTest, NumbersBooleansDates) {
  RunCases({
      {"n = 1_000", "{n=i(1000)}"},
      {"n = -17", "{n=i(-17)}"},
      {"n = +0", "{n=i(+0)}"},
      {"n = 01", "ERR toml: line 1: parse error"},
      {"n = 1__0", "ERR toml: line 1: parse error"},
      {"n = 1_", "ERR toml: line 1: parse error"},
      {"n = _1", "ERR toml: line 1: parse error"},
      {"f = 3.14", "{f=f(3.14)}"},
      {"f = -0.5", "{f=f(-0.5)}"},
      {"f = 1e6", "{f=f(1e6)}"},
      {"f = 6.02E+23", "{f=f(6.02E+23)}"},
      {"f = 1_0.5_5", "{f=f(10.55)}"},
      {"f = .5", "ERR toml: line 1: parse error"},
      {"f = 5.", "ERR toml: line 1: parse error"},
      {"f = 1.e5", "ERR toml: line 1: parse error"},
      {"d = 1979-05-27T07:32:00Z", "{d=d(1979-05-27T07:32:00Z)}"},
      {"d = 1979-05-27T00:32:00.999999-07:00", "{d=d(1979-05-27T00:32:00.999999-07:00)}"},
      {"d = 1979-13-27T07:32:00Z", "{d=d(1979-13-27T07:32:00Z)}"},
      {"d = 1979-05-27", "ERR toml: line 1: parse error"},
      {"d = 07:32:00", "ERR toml: line 1: parse error"},
      {"d = 1979-05-27T07:32:00", "ERR toml: line 1: parse error"},
      {"d = 1979-05-27 07:32:00Z", "ERR toml: line 1: parse error"},
      {"b = true\nc = false", "{b=b(true) c=b(false)}"},
      {"b = True", "ERR toml: line 1: parse error"},
      {"b = TRUE", "ERR toml: line 1: parse error"},
  });
}

// Each message carries two lines: the prefix gives the line where the clash was found, the end
// gives the earlier definition. A table that exists only because a longer header named it, like a
// in [a.b.c], may still be opened later by [a]. A repeated [a.b] adds to the first one, while a
// repeated [t] is refused. The last case shows that a quoted key holding an inline table is split
// at its dot.
TEST(ParseTest, BuilderConflicts) {
  RunCases({
      {"a = 1\na = 2", "ERR toml: line 2: key `a' is in conflict with line 1"},
      {"a = 1\n[a]", "ERR toml: line 2: key `a' is in conflict with line 1"},
      {"[a]\nx = 1\n[a.x]", "ERR toml: line 3: key `x' is in conflict with line 2"},
      {"[a.b.c]\n[a]\nx = 1", "{a={b={c={}} x=i(1)}}"},
      {"[[p]]\n[[p]]\n[p.q]\nx = 1", "{p=[{} {q={x=i(1)}}]}"},
      {"[[p]]\n[p]", "ERR toml: line 2: table `p' is in conflict with array table in line 1"},
      {"[p]\n[[p]]", "ERR toml: line 2: table `p' is in conflict with normal table in line 1"},
      {"[p.q]\n[[p]]", "ERR toml: line 2: BUG: key `p' is in conflict but it's unknown type `*ast.Table'"},
      {"p = [ { x = 1 } ]\np = 2", "ERR toml: line 2: BUG: key `p' is in conflict but it's unknown type `[]*ast.Table'"},
      {"[t]\nx = 1\n[t.u]\n[t]\nx = 2", "ERR toml: line 4: table `t' is in conflict with normal table in line 1"},
      {"[a.b]\nx = 1\n[a.b]\ny = 2", "{a={b={x=i(1) y=i(2)}}}"},
      {"[t]\nu = 1\n[t.u]", "ERR toml: line 3: key `u' is in conflict with line 2"},
      {"t = 1\n[[t]]", "ERR toml: line 2: key `t' is in conflict with line 1"},
      {"[t]\nx = 1\n[t]\n", "ERR toml: line 3: table `t' is in conflict with normal table in line 1"},
      {"[t.x]\n[t]\nx = 1", "ERR toml: line 3: key `x' is in conflict with normal table in line 1"},
      {"\"a.b\" = {x = 1}", "{a={b={x=i(1)}}}"},
  });
}

// In a header, a dot inside quotes belongs to the name, so this gives two levels, "a.b" and c, and
// not three.
TEST(ParseTest, QuotedHeaderNamesSplitOutsideQuotes) {
  EXPECT_EQ(ParseDump("[\"a.b\" . c]\nx = 1"), "{a.b={c={x=i(1)}}}");
}

TEST(ParseTest, LineCountingTreatsCrLfAsOneBreak) {
  // A CR LF pair is one line break for the builder's messages, like LF alone.
  EXPECT_EQ(ParseDump("a = 1\r\nb = 2\r\na = 3"), "ERR toml: line 3: key `a' is in conflict with line 1");
  // A carriage return alone also ends a line.
  EXPECT_EQ(ParseDump("a = 1\rb = 2\ra = 3"), "ERR toml: line 3: key `a' is in conflict with line 1");
  EXPECT_EQ(ParseDump("s = \"\"\"\r\nx\r\n\"\"\"\r\ns = 1"),
            "ERR toml: line 4: key `s' is in conflict with line 3");
  EXPECT_EQ(ParseDump("a = 1\r\nb = \r\n"), "ERR toml: line 2: parse error");
}

TEST(ParseTest, EndMarkerInsideTextIsRefused) {
  // A final U+0004 is the end marker; one anywhere else must not cut the
  // document short silently.
  EXPECT_EQ(ParseDump("a = 1\x04"), "{a=i(1)}");
  EXPECT_EQ(ParseDump("a = 1\n\x04"), "{a=i(1)}");
  EXPECT_EQ(ParseDump(std::string("a = 1\n\x04\nb = 2")), "ERR toml: line 2: parse error");
  EXPECT_EQ(ParseDump(std::string("a = 1\x04\nb = 2\n")), "ERR toml: line 1: parse error");
  // The length is passed because the literal contains a NUL, which would otherwise end the string:
  // six characters, the NUL and five more make 12. A NUL is refused both between lines and, below,
  // inside a string.
  EXPECT_EQ(ParseDump(std::string("a = 1\n\0b = 2", 12)), "ERR toml: line 2: parse error");
  EXPECT_EQ(ParseDump(std::string("s = \"a\0b\"", 9)), "ERR toml: line 1: parse error");
}

// The input never closes its brackets, so it would fail in any case; the exact message proves that
// the depth limit stopped the matcher before the end of the text or the stack was reached. Arrays
// and inline tables are both tried because each nests through its own syntax.
TEST(ParseTest, DeepNestingFailsCleanly) {
  for (std::string open : {"[", "{a="}) {
    std::string text = "x = ";
    for (int i = 0; i < 200000; ++i) text += open;
    auto r = Parse(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "toml: line 1: nesting too deep") << open;
  }
  // Moderate nesting still parses.
  std::string text = "x = ";
  for (int i = 0; i < 500; ++i) text += "[";
  for (int i = 0; i < 500; ++i) text += "]";
  EXPECT_TRUE(Parse(text).has_value());
}

// The name has 5001 parts in only 10001 characters, so a short document must not be able to ask
// for a tree that deep.
TEST(ParseTest, LongTableNamesAreBounded) {
  std::string name = "a";
  for (int i = 0; i < 5000; ++i) name += ".a";
  EXPECT_EQ(ParseDump("[" + name + "]"), "ERR toml: line 1: table name has too many parts");
}

// Parsing must not convert numbers: 100000 digits and 1e400, which is beyond a double, are both
// accepted as text. The range error appears only when Int() is called on the node.
TEST(ParseTest, HugeNumbersParseAsText) {
  std::string digits(100000, '9');
  auto r = Parse("n = " + digits + "\nf = 1e400");
  ASSERT_TRUE(r.has_value());
  const auto* n = std::get_if<std::unique_ptr<ast::KeyValue>>((*r)->Fields.Find("n"));
  ASSERT_NE(n, nullptr);
  auto v = static_cast<const ast::Integer&>(*(*n)->Value).Int();
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().Text().find("value out of range"), std::string::npos);
}

// Grows the token count far beyond the other cases and checks that the last table is still intact.
TEST(ParseTest, ManyTokensParseLikeFew) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += fmt::format("[[meta]]\nurls = [\"http://host{}:8091\"]\n", i);
  auto r = Parse(text);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const auto* list = std::get_if<ast::TableList>((*r)->Fields.Find("meta"));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->size(), 3000u);
  EXPECT_EQ(DumpTable(*list->back()), "{urls=[s(http://host2999:8091)]}");
  EXPECT_EQ(list->back()->Line, 5999);
}

// Checks the source text, offsets and lines kept in the nodes. Offsets start at 0 and the end is
// exclusive.
TEST(ParseTest, SourcesAndPositions) {
  const std::string text = "a = 1\n  [t]\na = 1\n# c\nb = 2\n";
  auto r = Parse(text);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const ast::Table& root = **r;
  EXPECT_EQ(root.Source(), text);
  EXPECT_EQ(root.Line, 1);
  const auto& t = *std::get<std::unique_ptr<ast::Table>>(*root.Fields.Find("t"));
  // The header expression ends after «a = 1»; «b = 2» is a pair of its own,
  // stored in the same table.
  EXPECT_EQ(t.Source(), "  [t]\na = 1");
  // The first line with its break takes offsets 0 to 5, so the header starts at 6, and its two
  // leading blanks belong to it. Five characters, a break and five more lead to the end at 17.
  EXPECT_EQ(t.Pos(), 6);
  EXPECT_EQ(t.End(), 17);
  EXPECT_EQ(t.Line, 2);
  EXPECT_EQ(DumpTable(t), "{a=i(1) b=i(2)}");
  const auto& b = *std::get<std::unique_ptr<ast::KeyValue>>(*t.Fields.Find("b"));
  EXPECT_EQ(b.Line, 5);
  EXPECT_EQ(b.Value->Source(), "2");

  // Positions count code points, not bytes.
  auto r2 = Parse("s = \"\xC3\xA9t\xC3\xA9\"\nn = 7");
  ASSERT_TRUE(r2.has_value());
  const auto& n = *std::get<std::unique_ptr<ast::KeyValue>>(*(*r2)->Fields.Find("n"));
  // The first line has nine code points and a break, so n is at 10 and its value at 14; counting
  // bytes would give 16, as each é takes two.
  EXPECT_EQ(n.Value->Pos(), 14);
  const auto& s = *std::get<std::unique_ptr<ast::KeyValue>>(*(*r2)->Fields.Find("s"));
  EXPECT_EQ(s.Value->Source(), "\"\xC3\xA9t\xC3\xA9\"");
  EXPECT_EQ(s.Value->Pos(), 4);
  EXPECT_EQ(s.Value->End(), 9);
}

// Such a table does not report its place in the text: the range runs from 0 to the length of the
// key, here 2 for "pp", although its brace stands at offset 7. Its Data is empty as well.
TEST(ParseTest, InlineTableInArrayGetsKeyLengthPosition) {
  auto r = Parse("pp = [ { x = 1 } ]");
  ASSERT_TRUE(r.has_value());
  const auto& list = std::get<ast::TableList>(*(*r)->Fields.Find("pp"));
  EXPECT_EQ(list[0]->Pos(), 0);
  EXPECT_EQ(list[0]->End(), 2);
  EXPECT_EQ(list[0]->Type, ast::TableType::Array);
  EXPECT_TRUE(list[0]->Data.empty());
}

// The order of the replayed actions: inner parts first.
TEST(MatcherTest, ActionOrder) {
  // Matches a text and lists the numbers of its actions in token order. Widening byte by byte is
  // right only for ASCII input, which is all that is passed here.
  auto actions = [](std::string_view text) {
    std::u32string in(text.begin(), text.end());
    in.push_back(4);
    Matcher m(in);
    EXPECT_TRUE(m.Match());
    std::string out;
    for (int i = 0; i < m.token_count(); ++i) {
      Rule r = m.tokens()[i].rule;
      // The capture rule lies inside the range of action rules and has no number, so it is left
      // out; substr(6) then cuts the word "Action" from the name.
      if (r >= ruleAction0 && r != rulePegText && r <= ruleAction23) out += std::string(RuleName(r)).substr(6) + " ";
    }
    return out;
  };
  // Action 22 opens each array, 23 follows each element and 12 closes the array. The inner [2]
  // therefore gives 22 9 23 12, and the 23 after it belongs to the outer array.
  EXPECT_EQ(actions("a = [1, [2]]"), "5 22 9 23 22 9 23 12 23 12 4 0 ");
  // The inner pair b = 1 gives 5 9 4 between 15 and 16, before the 4 of the outer pair.
  EXPECT_EQ(actions("[t]\na = {b = 1}"), "5 13 3 5 15 5 9 4 16 4 1 0 ");
}

// The lean match (used for documents that parse) records exactly the capture
// and action tokens of the full one.
TEST(MatcherTest, LeanMatchRecordsTheReplayTokensOfTheFullOne) {
  for (std::string_view text : {"a = [1, [2.5, 3e2], \"x\"]\n[t.u] # c\nb = {c = 1979-05-27T07:32:00Z}\n",
                                "s = \"\"\"\nx\\\n  y\"\"\"\nl = '''\nz'''\n[[p]]\nq = [ {r = true} ]\n"}) {
    std::u32string in(text.begin(), text.end());
    in.push_back(4);
    Matcher full(in), lean(in);
    ASSERT_TRUE(full.Match(true)) << text;
    ASSERT_TRUE(lean.Match(false)) << text;
    std::vector<std::tuple<int, int, int>> a, b;
    for (int i = 0; i < full.token_count(); ++i) {
      const Token& t = full.tokens()[i];
      // Captures are kept here, unlike in the test above, because the lean match records them too.
      if (t.rule >= ruleAction0 && t.rule <= ruleAction23) a.emplace_back(t.rule, t.begin, t.end);
    }
    // The lean tokens are not filtered, so a token of any other rule among them makes the
    // comparison fail.
    for (int i = 0; i < lean.token_count(); ++i) {
      const Token& t = lean.tokens()[i];
      b.emplace_back(t.rule, t.begin, t.end);
    }
    EXPECT_EQ(a, b) << text;
  }
}

}  // namespace
}  // namespace toml
