/*
 * These tests pin down how IteratorOptions answers questions about windows, seek order and derived
 * intervals, and how it survives its binary form. Options are filled field by field, then queried
 * directly or passed through MarshalBinary and UnmarshalBinary and compared. Query expressions
 * come from the real parser, so a syntax change can surface here too. Within a test, one options
 * object is often reused, so later checks depend on fields set by earlier lines.
 */
#include "kestrodb/kestroql/iterator_options.h"

#include <gtest/gtest.h>

#include <limits>

#include "kestrodb/kestroql/internal/kestroql.pb.h"
#include "kestrodb/kestroql/parser.h"

namespace kestrodb::kestroql {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A parse failure is recorded with the offending text but does not stop the test; the caller then
// gets a null expression.
ExprPtr expr(std::string_view text) {
  base::Result<ExprPtr> e = ParseExpr(text);
  EXPECT_TRUE(e) << text;
  return e ? *e : nullptr;
}

// Each row gives interval length, offset and time, then the expected half-open window. With length
// 10, offset 3 and t = 1, the start rounds down rather than toward zero: 1 - 3 = -2 goes to -10,
// and adding 3 gives -7. With offset 5 at kMin the true start lies below the type's range, so it
// clamps to kMin while the end stays exact at kMin + 3.
TEST(IteratorOptions, Window) {
  struct Case {
    std::int64_t d, o, t, start, end;
  } cases[] = {
      {10, 0, 25, 20, 30},
      {10, 3, 25, 23, 33},
      {10, 0, 20, 20, 30},    // a window start opens that window
      {10, 0, -5, -10, 0},    // before the offset: the window still holds t
      {10, 0, -10, -10, 0},
      {10, 3, 1, -7, 3},
      {-10, 0, 25, 20, 30},   // a negative length counts by its size
      {10, 0, kMax, kMax - 7, kMax},  // ends saturate
      {10, 5, kMin, kMin, kMin + 3},
      {1, 0, kMin, kMin, kMin + 1},
  };
  for (const Case& c : cases) {
    IteratorOptions opt;
    opt.Interval = {c.d, c.o};
    auto [start, end] = opt.Window(c.t);
    EXPECT_EQ(start, c.start) << c.d << " " << c.o << " " << c.t;
    EXPECT_EQ(end, c.end) << c.d << " " << c.o << " " << c.t;
    EXPECT_LE(start, c.t);
  }

  // Without an interval there is a single window over the whole time range, whatever t is: 1000
  // lies outside 5 to 50 and still gets it. EndTime is inclusive and the window end exclusive,
  // hence 51.
  IteratorOptions whole;
  whole.StartTime = 5;
  whole.EndTime = 50;
  EXPECT_EQ(whole.Window(1000), std::make_pair(std::int64_t{5}, std::int64_t{51}));
  whole.EndTime = kMax;
  EXPECT_EQ(whole.Window(0).second, kMax);  // no wrap to the minimum
}

TEST(IteratorOptions, SmallQuestions) {
  // Only the length decides whether an interval is zero; an offset of 5 alone does not make it
  // non-zero.
  EXPECT_TRUE((Interval{0, 5}).IsZero());
  EXPECT_FALSE((Interval{1, 0}).IsZero());

  IteratorOptions opt;
  opt.StartTime = 1;
  opt.EndTime = 2;
  // Iteration is descending by default, so seeking begins at EndTime; ascending order begins at
  // StartTime.
  EXPECT_EQ(opt.SeekTime(), 2);
  opt.Ascending = true;
  EXPECT_EQ(opt.SeekTime(), 1);

  // A null expression and a plain reference both allow a sorted merge, while the mean call does
  // not.
  EXPECT_TRUE(opt.MergeSorted());
  opt.Expr = expr("value");
  EXPECT_TRUE(opt.MergeSorted());
  opt.Expr = expr("mean(value)");
  EXPECT_FALSE(opt.MergeSorted());

  // The derivative unit is picked in order: the call's own duration (2s), then the group-by
  // length, then one second. The next checks walk down that order, and the 30s offset of the
  // group-by interval is dropped from the result.
  opt.Expr = expr("derivative(value, 2s)");
  EXPECT_EQ(opt.DerivativeInterval(), (Interval{2'000'000'000, 0}));
  opt.Expr = expr("derivative(value)");
  EXPECT_EQ(opt.DerivativeInterval(), (Interval{1'000'000'000, 0}));
  opt.Interval = {60'000'000'000, 30'000'000'000};
  EXPECT_EQ(opt.DerivativeInterval(), (Interval{60'000'000'000, 0}));
  opt.Expr = expr("derivative(value, 'x')");  // not a duration: the group-by interval
  EXPECT_EQ(opt.DerivativeInterval(), (Interval{60'000'000'000, 0}));
  opt.Expr = expr("elapsed(value)");
  // The 60s group-by interval is still set here, yet elapsed without an argument falls back to one
  // nanosecond, unlike derivative.
  EXPECT_EQ(opt.ElapsedInterval(), (Interval{1, 0}));
  opt.Expr = expr("elapsed(value, 1m)");
  EXPECT_EQ(opt.ElapsedInterval(), (Interval{60'000'000'000, 0}));

  IteratorStats stats{1, 2};
  stats.Add({10, 20});
  EXPECT_EQ(stats.SeriesN, 11);
  EXPECT_EQ(stats.PointN, 22);
}

TEST(IteratorOptions, BinaryRoundTrip) {
  IteratorOptions opt;
  opt.Expr = expr("mean(value)");
  opt.Aux = {std::make_shared<VarRef>("host", TypeTag), std::make_shared<VarRef>("v", TypeFloat)};
  auto cpu = std::make_shared<Measurement>();
  cpu->Database = "db";
  cpu->RetentionPolicy = "rp";
  cpu->Name = "cpu";
  auto pattern = std::make_shared<Measurement>();
  pattern->Database = "db";
  // This source has a regex and no Name, so the list covers both kinds of measurement.
  pattern->Regex = std::make_shared<RegexLiteral>(CompileRegex("^m.*").value());
  pattern->IsTarget = true;
  opt.Sources->push_back(cpu);
  opt.Sources->push_back(pattern);
  opt.Interval = {10, 3};
  opt.Dimensions = {"host", "region"};
  opt.Fill = FillNumber;
  opt.FillValue = 2.5;
  opt.Condition = expr("host = 'a' AND value > 1");
  opt.StartTime = -100;
  opt.EndTime = kMax;
  opt.Ascending = true;
  // The four limits get different values so that a mix-up between their wire fields shows in the
  // tuple comparison below.
  opt.Limit = 1;
  opt.Offset = 2;
  opt.SLimit = 3;
  opt.SOffset = 4;
  opt.Dedupe = true;

  base::Result<std::string> data = opt.MarshalBinary();
  ASSERT_TRUE(data) << data.error().Text();
  IteratorOptions got;
  // UnmarshalBinary returns an error that is true on failure, so ASSERT_FALSE means the decode
  // succeeded.
  ASSERT_FALSE(got.UnmarshalBinary(*data));
  EXPECT_EQ(got.Expr->String(), "mean(value)");
  ASSERT_EQ(got.Aux.size(), 2u);
  EXPECT_EQ(got.Aux[0]->String(), "host::tag");
  EXPECT_EQ(got.Aux[1]->String(), "v::float");
  EXPECT_EQ(got.Sources->String(), opt.Sources->String());
  auto* m = As<Measurement>(got.Sources->at(1));
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->IsTarget);
  ASSERT_TRUE(m->Regex && m->Regex->Val);
  EXPECT_NE(m->Regex->Val, pattern->Regex->Val);  // compiled afresh
  EXPECT_EQ(got.Interval, opt.Interval);
  EXPECT_EQ(got.Dimensions, opt.Dimensions);
  EXPECT_EQ(got.Fill, FillNumber);
  EXPECT_EQ(got.FillValue, FillValueType(2.5));
  EXPECT_EQ(got.Condition->String(), "host = 'a' AND value > 1");
  EXPECT_EQ(got.StartTime, -100);
  EXPECT_EQ(got.EndTime, kMax);
  EXPECT_TRUE(got.Ascending);
  EXPECT_EQ(std::make_tuple(got.Limit, got.Offset, got.SLimit, got.SOffset), std::make_tuple(1, 2, 3, 4));
  EXPECT_TRUE(got.Dedupe);

  // An integer fill value keeps its value (as the wire's double); an absent
  // one reads back as 0.
  opt.FillValue = std::int64_t{5};
  // Decoding into the already filled record must replace its old fill value of 2.5. The comparison
  // is against the double alternative, so a decoded integer 5 would not be equal.
  ASSERT_FALSE(got.UnmarshalBinary(opt.MarshalBinary().value()));
  EXPECT_EQ(got.FillValue, FillValueType(5.0));
  opt.FillValue = std::monostate{};
  ASSERT_FALSE(got.UnmarshalBinary(opt.MarshalBinary().value()));
  EXPECT_EQ(got.FillValue, FillValueType(0.0));
}

TEST(IteratorOptions, DecodingOlderAndBadMessages) {
  // Names without types (no field 17), no interval, no order.
  ::kestroql::IteratorOptions msg;
  msg.add_aux("x");
  msg.add_aux("y");
  IteratorOptions got;
  ASSERT_FALSE(got.UnmarshalBinary(msg.SerializeAsString()));
  ASSERT_EQ(got.Aux.size(), 2u);
  EXPECT_EQ(got.Aux[1]->Val, "y");
  EXPECT_EQ(got.Aux[1]->Type, TypeUnknown);
  EXPECT_TRUE(got.Interval.IsZero());
  EXPECT_FALSE(got.Ascending);
  EXPECT_EQ(got.Expr, nullptr);

  // Every failure leaves the record as it was.
  got.Limit = 77;
  ::kestroql::IteratorOptions badExpr;
  // The text is five characters long, so the missing argument is found at position 5 counted from
  // 0, shown as char 6.
  badExpr.set_expr("mean(");
  EXPECT_EQ(got.UnmarshalBinary(badExpr.SerializeAsString()).Text(),
            "found EOF, expected identifier, string, number, bool at line 1, char 6");
  ::kestroql::IteratorOptions badRegex;
  badRegex.add_sources()->set_regex("(");
  EXPECT_EQ(got.UnmarshalBinary(badRegex.SerializeAsString()).Text(),
            "invalid binary measurement regex: value=\"(\", err=missing ): (");
  ::kestroql::IteratorOptions missing;
  missing.add_fields();  // VarRef without its required Val
  // The partial form is needed because the message lacks a required field; the decoder has to be
  // the one that rejects it.
  EXPECT_FALSE(got.UnmarshalBinary(missing.SerializePartialAsString()).ok());
  EXPECT_FALSE(got.UnmarshalBinary("\xff\xff\xff").ok());
  EXPECT_EQ(got.Limit, 77);
  EXPECT_EQ(got.Aux.size(), 2u);
}

}  // namespace
}  // namespace kestrodb::kestroql
