/*
 * Checks the expression language from text to tree and back: parsing, canonical rendering,
 * reduction with known values, and the name and source helpers of SELECT statements. Most cases
 * parse a short text, apply one operation and compare the resulting String(), so a change to the
 * canonical text shows up in many tests at once. Tree shape is inspected directly where text alone
 * could not tell two trees apart. The pattern cache is shared by the tests in the process, so its
 * tests use pointer identity to see whether a compiled pattern was reused.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kestrodb/kestroql/names.h"
#include "kestrodb/kestroql/parse_error.h"
#include "kestrodb/kestroql/parser.h"
#include "kestrodb/kestroql/pattern_cache.h"
#include "kestrodb/kestroql/reduce.h"

namespace kestrodb::kestroql {
namespace {

// An ASSERT cannot be used in a function that returns a value, so a failed parse is recorded and
// null comes back. Callers that go on to dereference the result rely on the text being valid.
ExprPtr mustParse(std::string_view text) {
  auto e = ParseExpr(text);
  EXPECT_TRUE(e) << text << ": " << (e ? "" : e.error().Text());
  return e ? *e : nullptr;
}

// Folds success and failure into one string, so a single comparison can check either the canonical
// text or the full error message. Parameters must be set before parsing, since they are bound
// while the text is read.
std::string parseText(std::string_view text, std::map<std::string, ParamValue> params = {}) {
  Parser p(text);
  if (!params.empty()) p.SetParams(std::move(params));
  auto e = p.ParseExpr();
  return e ? (*e)->String() : "error: " + e.error().Text();
}

TEST(ParseExpr, TreeShape) {
  ExprPtr e = mustParse("a + b * c");
  auto* top = As<BinaryExpr>(e);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->Op, PLUS);
  EXPECT_EQ(As<BinaryExpr>(top->RHS)->Op, STAR);

  e = mustParse("a - b - c");
  top = As<BinaryExpr>(e);
  // The lone c on the right shows that equal operators group to the left; a - (b - c) would have a
  // different value.
  EXPECT_EQ(top->RHS->String(), "c");
  EXPECT_EQ(top->LHS->String(), "a - b");

  e = mustParse("a AND b OR c");
  top = As<BinaryExpr>(e);
  EXPECT_EQ(top->Op, OR);
  EXPECT_EQ(As<BinaryExpr>(top->LHS)->Op, AND);

  // The parentheses survive as a node of their own, which is what lets the text be rendered again
  // with the same grouping.
  e = mustParse("(a + b) * c");
  EXPECT_NE(As<ParenExpr>(As<BinaryExpr>(e)->LHS), nullptr);

  e = mustParse("value::float");
  ASSERT_NE(As<VarRef>(e), nullptr);
  EXPECT_EQ(As<VarRef>(e)->Type, TypeFloat);
  e = mustParse("top(value, 3)");
  auto* call = As<Call>(e);
  ASSERT_NE(call, nullptr);
  ASSERT_EQ(call->Args.size(), 2u);
  EXPECT_EQ(As<IntegerLiteral>(call->Args[1])->Val, 3);
  e = mustParse("10m");
  // Durations are held in nanoseconds: 10 minutes is 600 seconds, or 600'000'000'000.
  EXPECT_EQ(As<DurationLiteral>(e)->Val, 600'000'000'000);
  // A quoted date stays a string at this stage; parsing alone does not turn it into a time
  // literal.
  EXPECT_NE(As<StringLiteral>(mustParse("'2016-01-01T00:00:00Z'").get()), nullptr);
  EXPECT_NE(As<Distinct>(mustParse("DISTINCT value").get()), nullptr);
  e = mustParse("*::tag");
  EXPECT_EQ(As<Wildcard>(e)->Type, TAG);
}

TEST(ParseExpr, BoundParameters) {
  EXPECT_EQ(parseText("$host", {{"host", std::string("a")}}), "'a'");
  // Bound values become ordinary literals, so they follow the rendering rules of their kind: the
  // integer stays -4 while the double 0.5 gains three decimals.
  EXPECT_EQ(parseText("$n + $f", {{"n", std::int64_t{-4}}, {"f", 0.5}}), "-4 + 0.500");
  EXPECT_EQ(parseText("$b", {{"b", true}}), "true");
  EXPECT_EQ(parseText("$\"my param\"", {{"my param", false}}), "false");
  EXPECT_EQ(parseText("$u", {{"u", std::uint64_t{1}}}), "error: unable to bind parameter with type uint64");
  EXPECT_EQ(parseText("$l", {{"l", std::vector<std::string>{"a"}}}),
            "error: unable to bind parameter with type []string");
  // A map without the wanted name and no map at all must give the same message.
  EXPECT_EQ(parseText("$host", {{"other", std::string("a")}}), "error: missing parameter: host");
  EXPECT_EQ(parseText("$host"), "error: missing parameter: host");
  // Characters that the canonical text cannot carry back are refused.
  EXPECT_EQ(parseText("$s", {{"s", std::string("a\rb")}}),
            "error: unable to bind parameter s: text holds a carriage return or NUL character");
  // The explicit length 3 is needed because the constructor from a plain C string would stop at
  // the NUL and pass just "a".
  EXPECT_EQ(parseText("$s", {{"s", std::string("a\0b", 3)}}),
            "error: unable to bind parameter s: text holds a carriage return or NUL character");
  EXPECT_EQ(parseText("$s", {{"s", std::string("a\nb")}}), "'a\\nb'");
}

TEST(ParseExpr, NestingIsBounded) {
  // Long operator chains, in both associativities, and deep parentheses
  // and calls end in a positioned error instead of exhausting the stack.
  std::string chain = "a";
  for (int i = 0; i < 100'000; ++i) chain += " + a";
  // Each further term takes four characters, so position 3999 falls at the 1000th plus sign: the
  // parser stops there rather than reading all 100'000 terms.
  EXPECT_EQ(parseText(chain), "error: expression nested more than 1000 levels deep at line 1, char 3999");

  std::string rightDeep = "a";
  for (int i = 0; i < 3000; ++i) rightDeep += (i % 2 == 0 ? " OR a AND a" : " AND a");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the reported position open.
  EXPECT_EQ(parseText(rightDeep).rfind("error: expression nested more than 1000 levels deep", 0), 0u);

  const std::string parens = std::string(100'000, '(') + "a" + std::string(100'000, ')');
  // One parenthesis is one level and one character, so the limit of 1000 is reached at char 1000.
  EXPECT_EQ(parseText(parens), "error: expression nested more than 1000 levels deep at line 1, char 1000");
  std::string calls;
  // The calls are never closed, so the depth error has to be raised on the way down, before the
  // end of the input is reached.
  for (int i = 0; i < 50'000; ++i) calls += "f(";
  EXPECT_EQ(parseText(calls).rfind("error: expression nested more than 1000 levels deep", 0), 0u);

  // Just below the limit parses, renders and walks.
  std::string ok = "a";
  // With 998 operators the chain must come back unchanged, both from String() and from Reduce,
  // which has no valuer here and therefore nothing to replace.
  for (int i = 0; i < 998; ++i) ok += " + a";
  ExprPtr e = mustParse(ok);
  EXPECT_EQ(e->String(), ok);
  EXPECT_EQ(Reduce(e, nullptr)->String(), ok);
}

// The compiled pattern of `text`, an expression "x =~ /pattern/".
std::shared_ptr<const re2::RE2> patternOf(std::string_view text) {
  // Null comes back for text that does not parse, is not a binary expression or has no regular
  // expression on the right. Two nulls compare equal, so an identity check means something only
  // once one side is known to be non-null.
  auto e = ParseExpr(text);
  if (!e) return nullptr;
  auto* b = As<BinaryExpr>(*e);
  auto* lit = b ? As<RegexLiteral>(b->RHS) : nullptr;
  return lit ? lit->Val : nullptr;
}

TEST(ParseExpr, RecentPatternsAreSharedWithinBounds) {
  // The same pattern parsed again gives the same compiled expression, and
  // it matches as compiled.
  auto first = patternOf("host =~ /^cpu-[0-9]+$/");
  ASSERT_NE(first, nullptr);
  // The other field name and the !~ operator show that the pattern text alone decides what is
  // shared.
  EXPECT_EQ(patternOf("region !~ /^cpu-[0-9]+$/"), first);
  EXPECT_TRUE(re2::RE2::FullMatch("cpu-12", *first));
  EXPECT_FALSE(re2::RE2::FullMatch("cpu-", *first));
  EXPECT_NE(CompileRegex("^cpu-[0-9]+$").value(), first);  // compiling directly keeps nothing

  // A bad pattern fails every time, with the compiler's message.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(parseText("a =~ /a(b/"), "error: missing ): a(b at line 1, char 5");

  // Long patterns are not kept, and as many new ones as are kept push the
  // oldest out.
  const std::string longPattern = "a =~ /" + std::string(kMaxCachedPatternSize + 1, 'x') + "/";
  // Both results stay alive until the comparison ends, so the second compilation cannot land on a
  // freed address and look like the first.
  EXPECT_NE(patternOf(longPattern), patternOf(longPattern));
  for (std::size_t i = 0; i < kCachedPatterns; ++i) ASSERT_NE(patternOf("a =~ /^p" + std::to_string(i) + "$/"), nullptr);
  auto again = patternOf("host =~ /^cpu-[0-9]+$/");
  ASSERT_NE(again, nullptr);
  // The variable first still owns the old expression after it has left the cache, so its address
  // cannot be reused and a different pointer proves a new compilation.
  EXPECT_NE(again, first);
  EXPECT_EQ(RegexSource(*again), "^cpu-[0-9]+$");
}

TEST(ParseExpr, ThreadsShareTheKeptPatterns) {
  // Threads parsing overlapping sets of patterns, more than are kept, each
  // get an expression of their own text.
  std::vector<std::thread> threads;
  // The four workers only count mismatches here; the expectation is checked once, after all of
  // them have been joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 400; ++i) {
        // The modulus is 16 above the cache size, so entries can be pushed out while other threads
        // ask for them. Adding t shifts the sequences against each other: at i = 1, thread 0 asks
        // for ^h7$ and thread 1 for ^h8$.
        const std::string pattern = "^h" + std::to_string((i * 7 + t) % (kCachedPatterns + 16)) + "$";
        auto re = patternOf("a =~ /" + pattern + "/");
        if (!re || RegexSource(*re) != pattern) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Render, Literals) {
  struct Case {
    ExprPtr expr;
    std::string want;
  };
  const base::Timestamp t0 = base::Timestamp::FromCivil({2016, 1, 2, 3, 4, 5, 0}, 0);
  auto re = CompileRegex("cpu/.*");
  // The table below dereferences re, so a failed compilation has to end the test here.
  ASSERT_TRUE(re);
  // The rows concentrate on edges: 1e21 must not switch to an exponent, -0.0 keeps its sign, and
  // the smallest int64 has no positive counterpart to format. A time with a 7200 second offset
  // prints the same UTC clock time, a regex literal without a pattern gives empty text, and a type
  // value with no name prints as unknown.
  const Case cases[] = {
      {std::make_shared<NumberLiteral>(1), "1.000"},
      {std::make_shared<NumberLiteral>(-2.25), "-2.250"},
      {std::make_shared<NumberLiteral>(1e21), "1000000000000000000000.000"},
      {std::make_shared<NumberLiteral>(-0.0), "-0.000"},
      {std::make_shared<NumberLiteral>(std::nan("")), "NaN"},
      {std::make_shared<NumberLiteral>(-std::numeric_limits<double>::infinity()), "-Inf"},
      {std::make_shared<NumberLiteral>(std::numeric_limits<double>::infinity()), "+Inf"},
      {std::make_shared<IntegerLiteral>(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {std::make_shared<TimeLiteral>(t0), "'2016-01-02T03:04:05Z'"},
      {std::make_shared<TimeLiteral>(base::Timestamp{t0.unix_seconds, 500'000'000, 0}), "'2016-01-02T03:04:05.5Z'"},
      {std::make_shared<TimeLiteral>(base::Timestamp{t0.unix_seconds, 123'456'789, 7200}),
       "'2016-01-02T03:04:05.123456789Z'"},
      {std::make_shared<TimeLiteral>(base::Timestamp::Zero()), "'0001-01-01T00:00:00Z'"},
      {std::make_shared<RegexLiteral>(*re), "/cpu\\/.*/"},
      {std::make_shared<RegexLiteral>(), ""},
      {std::make_shared<ListLiteral>(std::vector<std::string>{"a", "b c"}), "(a, \"b c\")"},
      {std::make_shared<ListLiteral>(), "()"},
      {std::make_shared<nilLiteral>(), "nil"},
      {std::make_shared<VarRef>("cpu", TypeTime), "cpu::time"},
      {std::make_shared<VarRef>("cpu", static_cast<DataType>(42)), "cpu::unknown"},
      {std::make_shared<StringLiteral>("it's"), "'it\\'s'"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expr->String(), c.want);

  // An operator tree built without parentheses renders without them.
  auto sum = std::make_shared<BinaryExpr>(PLUS, std::make_shared<VarRef>("a"), std::make_shared<VarRef>("b"));
  // The sum is the left operand of the product in this tree, yet parsing the text would put b * c
  // together, so it has to be built by hand.
  EXPECT_EQ(BinaryExpr(STAR, sum, std::make_shared<VarRef>("c")).String(), "a + b * c");
}

TEST(Render, CallHelpers) {
  auto call = [](std::string_view text) { return AsPtr<Call>(mustParse(text)); };
  EXPECT_EQ(call("top(value, host, value, 3)")->Fields(), (std::vector<std::string>{"top", "host", "value"}));
  EXPECT_EQ(call("max(value, value)")->Fields(), (std::vector<std::string>{"value"}));
  EXPECT_TRUE(call("mean(1)")->Fields().empty());
  EXPECT_TRUE(call("count(x)")->Fields().empty());
  EXPECT_EQ(Distinct("value").NewCall()->String(), "distinct(value)");

  VarRef b("b", TypeFloat), as("a", TypeString), ai("a", TypeInteger);
  // VarRefs holds plain pointers, so the three variables must outlive the list.
  VarRefs refs{&b, &as, &ai};
  std::vector<std::size_t> order = {0, 1, 2};
  std::sort(order.begin(), order.end(), [&refs](std::size_t i, std::size_t j) { return refs.Less(i, j); });
  // Both a entries sort before b, and the integer one precedes the string one by type, which gives
  // positions 2, 1, 0. Only the index list was sorted, so Strings() still returns the names in
  // their original order.
  EXPECT_EQ(order, (std::vector<std::size_t>{2, 1, 0}));
  EXPECT_EQ(refs.Strings(), (std::vector<std::string>{"b", "a", "a"}));
}

TEST(Reduce, WithValuer) {
  const base::Timestamp now = base::Timestamp::FromCivil({2020, 6, 1, 12, 0, 0, 0}, 0);
  // The current time is looked up under the key "now()", parentheses included.
  MapValuer v({{"now()", now},
               {"host", std::string("a")},
               {"n", std::int64_t{3}},
               {"f", 1.5},
               {"d", DurationValue{60'000'000'000}},
               {"ok", true}});
  auto reduce = [&v](std::string_view text) { return Reduce(mustParse(text), &v)->String(); };
  EXPECT_EQ(reduce("now() - 1h"), "'2020-06-01T11:00:00Z'");
  // No value is known for time, so the comparison stays and only its right side is folded to an
  // instant.
  EXPECT_EQ(reduce("time > now() - 1h"), "time > '2020-06-01T11:00:00Z'");
  EXPECT_EQ(reduce("host = 'a'"), "true");
  EXPECT_EQ(reduce("f * 2"), "3.000");
  // 60'000'000'000 ns is one minute, and adding a second gives 61s.
  EXPECT_EQ(reduce("d + 1s"), "61s");
  // A true operand of AND disappears and leaves the other side, even though that side cannot be
  // evaluated.
  EXPECT_EQ(reduce("ok AND region = 'x'"), "region = 'x'");
  // An integer value has no literal kind: it becomes nil.
  EXPECT_EQ(reduce("n = 'a'"), "false");
  EXPECT_EQ(reduce("n =~ /a/"), "nil =~ /a/");
  // A name missing from the map stays a reference, unlike n, which is present but has no literal
  // to become.
  EXPECT_EQ(reduce("unknown + 1"), "unknown + 1");
  EXPECT_EQ(reduce("now() - now()"), "0s");

  // A "now()" that is not an instant gives the zero instant; NOW is no call
  // to now.
  MapValuer bad({{"now()", std::string("x")}});
  EXPECT_EQ(Reduce(mustParse("now()"), &bad)->String(), "'0001-01-01T00:00:00Z'");
  // Building the call directly makes sure the upper-case name reaches Reduce exactly as written.
  auto upper = std::make_shared<Call>("NOW", std::vector<ExprPtr>{});
  EXPECT_EQ(Reduce(upper, &v)->String(), "NOW()");

  // Time arithmetic saturates and keeps year 1.
  MapValuer far({{"t", base::Timestamp::Zero()}, {"u", base::Timestamp{std::numeric_limits<std::int64_t>::max() - 1, 0, 0}}});
  EXPECT_EQ(Reduce(mustParse("t + 1d"), &far)->String(), "'0001-01-02T00:00:00Z'");
  // The distance between the two instants does not fit in int64 nanoseconds and is held at
  // 9223372036854775807. The rendered duration is in whole microseconds, so the last 807 ns do not
  // show.
  EXPECT_EQ(Reduce(mustParse("u - t"), &far)->String(), "9223372036854775u");
  EXPECT_EQ(Reduce(mustParse("t - u"), &far)->String(), "-9223372036854775u");
  // The order of the instants is still found correctly, although their difference saturates.
  EXPECT_EQ(Reduce(mustParse("t < u"), &far)->String(), "true");
}

TEST(Reduce, LeavesInputAlone) {
  ExprPtr in = mustParse("(1 + 2) * x AND true");
  const std::string before = in->String();
  ExprPtr out = Reduce(in, nullptr);
  ASSERT_EQ(out->String(), "3 * x");
  EXPECT_EQ(in->String(), before);
  // Changing the result is a probe for shared nodes: if Reduce had handed back the input's own
  // operator node, the input's text would change too.
  As<BinaryExpr>(out)->Op = MINUS;
  EXPECT_EQ(in->String(), before);
  EXPECT_EQ(Reduce(nullptr, nullptr), nullptr);

  // Regular expressions are shared, not compiled again.
  ExprPtr re = mustParse("host =~ /a.*/");
  ExprPtr copy = Reduce(re, nullptr);
  EXPECT_EQ(As<RegexLiteral>(As<BinaryExpr>(copy)->RHS)->Val, As<RegexLiteral>(As<BinaryExpr>(re)->RHS)->Val);
}

TEST(Names, WalksAndSourceMatching) {
  auto select = std::make_shared<SelectStatement>();
  // The five fields cover a call, plain references, a call over an operator, a nested call and a
  // call inside arithmetic.
  for (const char* f : {"mean(value)", "value + other", "count(a + b)", "derivative(mean(x), 1s)", "max(a) * 2"}) {
    select->Fields->push_back(std::make_shared<Field>(mustParse(f)));
  }
  // Repeated names are kept. Neither count(a + b) nor derivative(mean(x), 1s) contributes, because
  // their arguments are not plain references.
  EXPECT_EQ(select->NamesInSelect(), (std::vector<std::string>{"value", "value", "other", "a"}));
  std::vector<std::string> calls;
  for (auto& c : select->FunctionCalls()) calls.push_back(c->Name);
  // Only the outermost call of each field is listed: the mean inside derivative is absent, while
  // max is found beneath the multiplication.
  EXPECT_EQ(calls, (std::vector<std::string>{"mean", "count", "derivative", "max"}));
  auto byPos = select->FunctionCallsByPosition();
  // There is one entry per field, and value + other holds an empty one, so positions keep matching
  // the field list.
  ASSERT_EQ(byPos.size(), 5u);
  EXPECT_EQ(byPos[1].size(), 0u);
  EXPECT_EQ(byPos[4][0]->Name, "max");
  EXPECT_TRUE(select->NamesInWhere().empty());
  select->Condition = mustParse("host = 'a' AND region =~ /x/");
  EXPECT_EQ(select->NamesInWhere(), (std::vector<std::string>{"host", "region"}));

  Sources sources;
  for (const char* n : {"cpu", "mem"}) {
    auto m = std::make_shared<Measurement>();
    m->Name = n;
    sources.push_back(m);
  }
  EXPECT_EQ(MatchSource(sources, "mem.free"), "mem");
  // The name only has to begin with the source name; no dot is needed after it.
  EXPECT_EQ(MatchSource(sources, "cpu_load"), "cpu");
  EXPECT_EQ(MatchSource(sources, "disk"), "");
  auto regex = std::make_shared<Measurement>();
  // With an unnamed measurement in front the answer turns empty although cpu is still listed, so
  // the order of the sources matters.
  sources.insert(sources.begin(), regex);
  EXPECT_EQ(MatchSource(sources, "cpu"), "");

  // A filter that removes everything returns null, which is shown as a marker so that it can be
  // compared like any other text.
  auto filter = [](std::string_view text) {
    ExprPtr out = filterExprBySource("cpu", mustParse(text));
    return out ? out->String() : "<absent>";
  };
  EXPECT_EQ(filter("cpu.host = 'a'"), "\"cpu.host\" = 'a'");
  EXPECT_EQ(filter("mem.x = 1"), "<absent>");
  // An AND keeps whichever side belongs to the source, while a single comparison that touches
  // another source is dropped whole. A comparison without references is kept.
  EXPECT_EQ(filter("cpu.a = 1 AND mem.b = 2"), "\"cpu.a\" = 1");
  EXPECT_EQ(filter("(mem.b = 2)"), "<absent>");
  EXPECT_EQ(filter("cpu.a + mem.b > 1"), "<absent>");
  EXPECT_EQ(filter("1 = 1"), "1 = 1");
}

TEST(Render, SelectAndStatements) {
  auto select = std::make_shared<SelectStatement>();
  select->Fields->push_back(std::make_shared<Field>(mustParse("value")));
  select->Fields->push_back(std::make_shared<Field>(mustParse("max(value)"), "m"));
  auto cpu = std::make_shared<Measurement>();
  cpu->Name = "cpu";
  select->Sources->push_back(cpu);
  EXPECT_EQ(select->String(), "SELECT value, max(value) AS m FROM cpu");
  select->Fill = FillNumber;
  // Whole numbers lose their decimals and small ones are written without an exponent. The value
  // 1e19 lies above the int64 maximum of about 9.2e18 and is written with a trailing .0.
  for (auto [value, want] : std::vector<std::pair<FillValueType, std::string>>{
           {1.0, " fill(1)"},
           {0.5, " fill(0.5)"},
           {1e6, " fill(1000000)"},
           {1.5e-5, " fill(0.000015)"},
           {1e19, " fill(10000000000000000000.0)"},
           {std::int64_t{-3}, " fill(-3)"}}) {
    select->FillValue = value;
    EXPECT_EQ(select->String(), "SELECT value, max(value) AS m FROM cpu" + want);
  }
  // FillValue still holds -3 from the loop, so this also checks that the number is ignored for
  // other fill modes. The Limit of -1 must produce no LIMIT clause.
  select->Fill = FillPrevious;
  select->Offset = 5;
  select->SLimit = 2;
  select->Limit = -1;
  EXPECT_EQ(select->String(), "SELECT value, max(value) AS m FROM cpu fill(previous) OFFSET 5 SLIMIT 2");
  EXPECT_EQ((*select->Fields)[1]->Name(), "m");
  // Without an alias the name comes from the calls, joined by an underscore. Parentheses are
  // looked through, and an expression of constants has no name.
  EXPECT_EQ(Field(mustParse("mean(value) + max(other)")).Name(), "mean_max");
  EXPECT_EQ(Field(mustParse("((value))")).Name(), "value");
  EXPECT_EQ(Field(mustParse("1 + 2")).Name(), "");

  auto target = std::make_shared<Target>();
  // Name is left empty here, which is what renders as :MEASUREMENT.
  target->Measurement = std::make_shared<Measurement>();
  target->Measurement->Database = "db";
  target->Measurement->RetentionPolicy = "rp";
  EXPECT_EQ(target->String(), "INTO db.rp.:MEASUREMENT");

  CreateUserStatement user;
  user.Name = "alice";
  // The password must not appear in the text, whatever its value.
  user.Password = "secret";
  user.Admin = true;
  EXPECT_EQ(user.String(), "CREATE USER alice WITH PASSWORD [REDACTED] WITH ALL PRIVILEGES");
  CreateDatabaseStatement db;
  db.Name = "db";
  db.RetentionPolicyCreate = true;
  // Seven days are 168 hours, which is how the clause writes them. The shard group duration is
  // still zero, so its clause is absent until it is set below.
  db.RetentionPolicyDuration = 7 * 86'400'000'000'000;
  db.RetentionPolicyReplication = 1;
  db.RetentionPolicyName = "rp";
  EXPECT_EQ(db.String(), "CREATE DATABASE db WITH DURATION 168h0m0s REPLICATION 1 NAME rp");
  db.RetentionPolicyDuration = 1'500'000'000;
  db.RetentionPolicyShardGroupDuration = 2'000'000;
  EXPECT_EQ(db.String(), "CREATE DATABASE db WITH DURATION 1.5s REPLICATION 1 SHARD DURATION 2ms NAME rp");
  ShowStatsStatement stats;
  EXPECT_EQ(stats.String(), "SHOW STATS ");
  GrantStatement grant;
  grant.Privilege = PrivilegeAll;
  grant.On = "db";
  // This user name is a keyword, so it has to be quoted to be read back as a name.
  grant.User = "select";
  EXPECT_EQ(grant.String(), "GRANT ALL PRIVILEGES ON db TO \"select\"");
  KillQueryStatement kill;
  // The largest uint64 would come out as -1 if the id passed through a signed type.
  kill.QueryID = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(kill.String(), "KILL QUERY 18446744073709551615");
}

}  // namespace
}  // namespace kestrodb::kestroql
