/*
 * Checks the tree operations on hand-built nodes, without going through the parser. Walks and
 * rewrites are recorded as lists of short texts or kinds and compared with the expected order,
 * which pins down both the sequence and the nodes that are not reached. Further tests cover
 * copying, the questions about time conditions, the destruction of very deep trees, and the text
 * and helper methods of sources, tag sets, statements and queries.
 */
#include "kestrodb/kestroql/walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrodb/kestroql/tag_set.h"

namespace kestrodb::kestroql {
namespace {

ExprPtr ref(std::string name) { return std::make_shared<VarRef>(std::move(name)); }
ExprPtr integer(std::int64_t v) { return std::make_shared<IntegerLiteral>(v); }
ExprPtr bin(Token op, ExprPtr l, ExprPtr r) { return std::make_shared<BinaryExpr>(op, std::move(l), std::move(r)); }

std::shared_ptr<Measurement> measurement(std::string name, std::string db = "", std::string rp = "") {
  auto m = std::make_shared<Measurement>();
  m->Name = std::move(name);
  m->Database = std::move(db);
  m->RetentionPolicy = std::move(rp);
  return m;
}

// SELECT a, b FROM m WHERE x = 1
std::shared_ptr<SelectStatement> selectABFromM() {
  auto s = std::make_shared<SelectStatement>();
  s->Fields->push_back(std::make_shared<Field>(ref("a")));
  s->Fields->push_back(std::make_shared<Field>(ref("b")));
  s->Sources->push_back(measurement("m"));
  s->Condition = bin(EQUALS, ref("x"), integer(1));
  return s;
}

// A short description of a node for order checks.
std::string describe(Node* n) {
  switch (n->kind()) {
    case NodeKind::SelectStatement:
      return "select";
    case NodeKind::Fields:
      return "fields";
    case NodeKind::Field:
      return "field";
    case NodeKind::Target:
      // An absent INTO and a Target without a measurement both read as "no-target"; what follows
      // in the walk tells them apart.
      return As<Target>(n)->Measurement ? "target" : "no-target";
    case NodeKind::Dimensions:
      return "dimensions";
    case NodeKind::Sources:
      return "sources";
    case NodeKind::SortFields:
      return "sortfields";
    case NodeKind::SortField:
      return "sortfield";
    case NodeKind::Measurement:
      return "measurement " + As<Measurement>(n)->Name;
    default:
      // Expressions and statements are described by their full text, so "x = 1" appears before its
      // operands "x" and "1".
      return n->String();
  }
}

// The text is taken during the visit because some nodes handed over are temporary and are gone
// once the walk moves on.
std::vector<std::string> walkOrder(Node* root) {
  std::vector<std::string> seen;
  WalkFunc(root, [&seen](Node* n) {
    EXPECT_NE(n, nullptr);
    seen.push_back(describe(n));
  });
  return seen;
}

TEST(Walk, SelectOrder) {
  auto s = selectABFromM();
  // The missing target shows up as a single "no-target" followed at once by "dimensions". The
  // lists without members appear as well.
  EXPECT_EQ(walkOrder(s.get()),
            (std::vector<std::string>{"select", "fields", "field", "a", "field", "b", "no-target", "dimensions",
                                      "sources", "measurement m", "x = 1", "x", "1", "sortfields"}));

  // A target without a measurement hands over an empty measurement node.
  s->Target = std::make_shared<Target>();
  s->SortFields->push_back(std::make_shared<SortField>("time", false));
  auto seen = walkOrder(s.get());
  // Positions 0 to 5 hold the select, the field list and the two fields with their references, so
  // the target comes at 6. The trailing blank in "measurement " is the empty name.
  EXPECT_EQ(seen[6], "no-target");
  EXPECT_EQ(seen[7], "measurement ");
  EXPECT_EQ(seen.back(), "sortfield");
}

TEST(Walk, CutOffAndLeaves) {
  struct Counting : Visitor {
    int calls = 0;
    Visitor* Visit(Node*) override {
      ++calls;
      // Null stops the descent, so the count stays at one for the whole SELECT.
      return nullptr;
    }
  } v;
  auto s = selectABFromM();
  Walk(&v, s.get());
  EXPECT_EQ(v.calls, 1);
  // A null root returns before the visitor is called, which leaves the count unchanged.
  Walk(&v, nullptr);
  EXPECT_EQ(v.calls, 1);

  // SHOW SERIES never reaches its sort fields; SHOW TAG VALUES never its
  // key expression; SHOW MEASUREMENTS is a leaf; absent lists are handed
  // over empty.
  ShowSeriesStatement series;
  series.SortFields = std::make_shared<SortFields>();
  series.SortFields->push_back(std::make_shared<SortField>("x", true));
  // The ORDER BY is in the statement's text, which shows that the sort field was set although the
  // walk does not hand it over.
  EXPECT_EQ(walkOrder(&series), (std::vector<std::string>{"SHOW SERIES ORDER BY x ASC", "sources"}));

  ShowTagValuesStatement values;
  values.TagKeyExpr = std::make_shared<StringLiteral>("host");
  EXPECT_EQ(walkOrder(&values).size(), 3u);  // statement, sources, sort fields

  ShowMeasurementsStatement measurements;
  measurements.Condition = bin(EQUALS, ref("a"), integer(1));
  EXPECT_EQ(walkOrder(&measurements).size(), 1u);
}

TEST(Rewrite, BottomUpInPlace) {
  // Kept in its own variable so that the change made inside the tree can be seen from outside.
  auto sum = bin(PLUS, ref("a"), ref("b"));
  auto paren = std::make_shared<ParenExpr>(sum);
  std::vector<std::string> calls;
  NodePtr out = RewriteFunc(paren, [&calls](NodePtr n) -> NodePtr {
    calls.push_back(n->String());
    // "a" is replaced before its parent is handed over, which is why the third recorded text is
    // already "7 + b".
    if (auto* r = As<VarRef>(n); r != nullptr && r->Val == "a") return integer(7);
    return n;
  });
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "7 + b", "(7 + b)"}));
  // The callback returned the outer node itself, so the result is the same object and not a copy.
  EXPECT_EQ(out, paren);
  EXPECT_EQ(sum->String(), "7 + b");  // the node passed in changed

  // Over a SELECT: no target or sort fields; the Sources list but not its
  // members; a wrong kind for a list slot leaves the slot alone.
  auto s = selectABFromM();
  s->Target = std::make_shared<Target>();
  s->Target->Measurement = measurement("out");
  s->SortFields->push_back(std::make_shared<SortField>("time", true));
  std::vector<NodeKind> kinds;
  RewriteFunc(s, [&kinds](NodePtr n) -> NodePtr {
    kinds.push_back(n->kind());
    // An integer does not fit the Sources slot. The statement must keep its old list, which the
    // size check at the end confirms.
    if (n->kind() == NodeKind::Sources) return integer(1);
    return n;
  });
  // Measurement is absent on two counts: the one in the target and the one in the source list are
  // both passed over.
  for (NodeKind k : {NodeKind::Target, NodeKind::SortFields, NodeKind::SortField, NodeKind::Measurement}) {
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), k), 0) << static_cast<int>(k);
  }
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), NodeKind::Sources), 1);
  EXPECT_EQ(s->Sources->size(), 1u);
}

TEST(CloneExpr, DeepCopy) {
  auto call = std::make_shared<Call>("count", std::vector<ExprPtr>{ref("x")});
  ExprPtr src = bin(PLUS, call, integer(1));
  ExprPtr copy = CloneExpr(src);
  ASSERT_EQ(copy->String(), "count(x) + 1");
  auto* copiedCall = As<Call>(As<BinaryExpr>(copy)->LHS);
  ASSERT_NE(copiedCall, nullptr);
  EXPECT_NE(copiedCall, call.get());
  // Changing an argument inside the copy must leave the source text alone; a shared call or
  // argument list would show "y" in both.
  copiedCall->Args[0] = ref("y");
  EXPECT_EQ(src->String(), "count(x) + 1");
  EXPECT_EQ(CloneExpr(nullptr), nullptr);

  auto re = CompileRegex("cpu.*");
  ASSERT_TRUE(re);
  auto lit = std::make_shared<RegexLiteral>(*re);
  EXPECT_EQ(As<RegexLiteral>(CloneExpr(lit))->Val, lit->Val);  // shared, not recompiled
  auto again = CloneRegexLiteral(lit.get());
  // The literal node is new, while the compiled expression inside it is the same as the source's.
  EXPECT_NE(again, lit);
  EXPECT_EQ(again->Val, lit->Val);
  EXPECT_EQ(again->String(), "/cpu.*/");
}

TEST(TimeExpr, HasAndOnly) {
  auto now = std::make_shared<Call>("now", std::vector<ExprPtr>{});
  auto recent = bin(GREATER, ref("time"), bin(MINUS, now, std::make_shared<DurationLiteral>(3600'000'000'000)));
  EXPECT_TRUE(HasTimeExpr(recent.get()));
  // The time reference is on the right here, and the left operand alone is examined.
  EXPECT_FALSE(HasTimeExpr(bin(LESS, now, ref("time")).get()));
  // The first branch has no time reference, so HasTimeExpr depends on the second, whose upper-case
  // name must match as well. That same first branch makes OnlyTimeExpr false.
  auto hostOrTime = bin(OR, bin(EQUALS, ref("host"), std::make_shared<StringLiteral>("a")),
                        bin(GREATER, ref("TIME"), integer(0)));
  EXPECT_TRUE(HasTimeExpr(hostOrTime.get()));
  EXPECT_FALSE(OnlyTimeExpr(hostOrTime.get()));
  // The second comparison is in parentheses, which have to be looked through for the answer to be
  // true.
  auto both = bin(AND, bin(GREATER, ref("time"), integer(0)),
                  std::make_shared<ParenExpr>(bin(LESS, ref("time"), integer(10))));
  EXPECT_TRUE(OnlyTimeExpr(both.get()));
  EXPECT_FALSE(OnlyTimeExpr(nullptr));
  EXPECT_FALSE(HasTimeExpr(nullptr));
}

TEST(Tree, DeepChainsAreDestroyedWithoutRecursion) {
  // A left-deep chain far deeper than any stack could recurse through.
  ExprPtr chain = ref("a");
  // Moving the chain into each new node leaves one owner per level, so dropping the root releases
  // the whole chain at once.
  for (int i = 0; i < 200'000; ++i) chain = bin(PLUS, std::move(chain), ref("a"));
  ExprPtr parens = ref("b");
  for (int i = 0; i < 200'000; ++i) parens = std::make_shared<ParenExpr>(std::move(parens));
  // Calls nested in calls, each beside a plain argument, mixed with sums.
  ExprPtr calls = ref("c");
  for (int i = 0; i < 200'000; ++i) {
    calls = std::make_shared<Call>("f", std::vector<ExprPtr>{ref("d"), std::move(calls)});
    // Every third level is wrapped in a sum, so the release has to pass between calls and binary
    // nodes and not follow one kind alone.
    if (i % 3 == 0) calls = bin(PLUS, ref("e"), std::move(calls));
  }
  chain.reset();
  parens.reset();
  calls.reset();
  // Reaching this point is the check itself: a release that recursed once per level would exhaust
  // the stack in one of the resets.
  SUCCEED();
}

TEST(Sources, TextAndQuestions) {
  Sources s;
  EXPECT_EQ(s.String(), "");
  s.push_back(measurement("cpu"));
  s.push_back(measurement("mem", "db", "rp"));
  s.push_back(measurement("cpu", "my db"));
  s.push_back(measurement("_tagKeys"));
  auto re = measurement("", "db");
  re->Regex = std::make_shared<RegexLiteral>(*CompileRegex("^c"));
  s.push_back(re);
  // An empty retention policy after a database keeps its place as two dots, and "my db" is quoted
  // because of its blank.
  EXPECT_EQ(s.String(), "cpu, db.rp.mem, \"my db\"..cpu, _tagKeys, db../^c/");
  // A regex source has no name but still takes an entry, so the names line up with the sources.
  EXPECT_EQ(s.Names(), (std::vector<std::string>{"cpu", "mem", "cpu", "_tagKeys", ""}));
  EXPECT_TRUE(s.HasSystemSource());
  EXPECT_TRUE(s.HasRegex());
  // Empty arguments match empty fields and are not wildcards: just "cpu" and "_tagKeys" have
  // neither database nor policy.
  auto plain = s.Filter("", "");
  ASSERT_EQ(plain->size(), 2u);
  // The filtered list holds the same measurement nodes as the original, not copies.
  EXPECT_EQ((*plain)[0], s[0]);
  EXPECT_EQ(s.Filter("db", "rp")->size(), 1u);
  EXPECT_EQ(measurement("cpu", "", "rp")->String(), "rp.cpu");

  EXPECT_TRUE(IsSystemName("_tagKeys"));
  EXPECT_FALSE(IsSystemName("_TAGKEYS"));
  // A leading underscore alone does not make a system name, and the line before shows that case
  // matters.
  EXPECT_FALSE(IsSystemName("_fields"));
}

TEST(TagSet, SortCarriesFilters) {
  TagSet ts;
  EXPECT_EQ(ts.Len(), 0);
  // Sorting an empty set must be harmless.
  ts.Sort();
  auto f1 = ref("f1");
  auto f2 = ref("f2");
  ts.AddFilter("cpu,host=b", f1);
  ts.AddFilter("cpu,host=a", f2);
  ts.AddFilter("cpu,host=c", nullptr);
  ts.Sort();
  EXPECT_EQ(ts.SeriesKeys, (std::vector<std::string>{"cpu,host=a", "cpu,host=b", "cpu,host=c"}));
  // Each filter follows its key: f2 came with host=a and moves to the front. A null filter keeps
  // its place beside its key.
  EXPECT_EQ(ts.Filters, (std::vector<ExprPtr>{f2, f1, nullptr}));

  TagSet bytes;
  bytes.SeriesKeys = {"B", "a", "ab", "\xc3\xa9"};
  // The filters run parallel to the keys, so both need the same length before entries are swapped.
  bytes.Filters.resize(4);
  EXPECT_TRUE(bytes.Less(0, 1));
  EXPECT_TRUE(bytes.Less(1, 2));
  // The last key starts with byte 0xC3. Compared as a signed char it would be negative and sort
  // before "ab".
  EXPECT_TRUE(bytes.Less(2, 3));  // bytes compare unsigned
  bytes.Swap(0, 3);
  EXPECT_EQ(bytes.SeriesKeys[0], "\xc3\xa9");

  std::set<std::string> set = {"b", "a", "c"};
  EXPECT_EQ(stringSetSlice(&set), (std::vector<std::string>{"a", "b", "c"}));
  std::set<std::string> none;
  EXPECT_EQ(stringSetSlice(&none), std::vector<std::string>{});
  // A null set gives no list, which is kept distinct from the empty list of an empty set.
  EXPECT_EQ(stringSetSlice(nullptr), std::nullopt);
}

TEST(SelectStatement, GroupByInterval) {
  auto timeCall = [](std::vector<ExprPtr> args, std::string name = "time") {
    return std::make_shared<Dimension>(std::make_shared<Call>(std::move(name), std::move(args)));
  };
  auto dur = [](std::int64_t v) { return std::make_shared<DurationLiteral>(v); };
  const std::int64_t minute = 60'000'000'000;

  SelectStatement s;
  s.Dimensions->push_back(std::make_shared<Dimension>(ref("host")));
  // Without a time dimension the interval is 0, and that is not an error.
  EXPECT_EQ(s.GroupByInterval().value(), 0);
  s.Dimensions->push_back(timeCall({dur(10 * minute)}));
  // The 0 from the earlier call was not kept, since adding a time dimension now gives ten minutes.
  EXPECT_EQ(s.GroupByInterval().value(), 10 * minute);
  (*s.Dimensions)[1] = timeCall({dur(5 * minute)});
  // The dimension was replaced with five minutes, yet the interval found before is returned. Code
  // that edits the dimensions after the first nonzero result will not see the change here.
  EXPECT_EQ(s.GroupByInterval().value(), 10 * minute);  // cached

  // Each of the remaining cases uses a new statement, so no interval from before can hide the
  // result.
  SelectStatement three;
  three.Dimensions->push_back(timeCall({dur(minute), dur(minute), dur(minute)}));
  EXPECT_EQ(three.GroupByInterval().error().Text(), "time dimension expected 1 or 2 arguments");
  SelectStatement notDuration;
  notDuration.Dimensions->push_back(timeCall({ref("x")}));
  EXPECT_EQ(notDuration.GroupByInterval().error().Text(), "time dimension must have duration argument");
  SelectStatement upper;
  upper.Dimensions->push_back(timeCall({dur(minute)}, "TIME"));
  // The call name is matched by case, unlike the time reference in HasTimeExpr, so "TIME" is not a
  // time dimension and gives 0.
  EXPECT_EQ(upper.GroupByInterval().value(), 0);
}

TEST(Statements, TextOfAQuery) {
  Query q;
  EXPECT_EQ(q.String(), "");
  q.Statements->push_back(std::make_shared<ShowDatabasesStatement>());
  q.Statements->push_back(std::make_shared<ShowUsersStatement>());
  // The separator stands between statements and not after the last one.
  EXPECT_EQ(q.String(), "SHOW DATABASES;\nSHOW USERS");
}

}  // namespace
}  // namespace kestrodb::kestroql
