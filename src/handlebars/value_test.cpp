/*
 * Checks the Value type from construction through lookup, text output and equality, then through
 * ParseJson, which builds the same values from text. Expectations are literal results, so a change
 * in formatting, member order or truthiness shows up here first. The tests share no state and can
 * run in any order.
 */
#include "handlebars/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "handlebars/json.h"

namespace handlebars {
namespace {

TEST(ValueTest, TruthinessAndEmptiness) {
  struct Case {
    Value v;
    bool truthy;
    bool empty;
  };
  // Emptiness and truthiness are separate columns because neither is the negation of the other: {}
  // is truthy here, yet 0 is falsy without being empty. An array holding one null is truthy, since
  // its length counts and not its contents.
  const Case cases[] = {
      {Value(), false, true},
      {Value(false), false, true},
      {Value(true), true, false},
      {Value(0), false, false},  // 0 is falsy but not "empty" for with/each
      {Value(0.0), false, false},
      {Value(std::nan("")), false, true},
      {Value(-1), true, false},
      {Value(0.5), true, false},
      {Value(""), false, true},
      {Value::Safe(""), false, true},
      {Value("0"), true, false},
      {Value(Array{}), false, true},
      {Value(Array{Value()}), true, false},
      {Value(Object{}), true, false},
      {Value::Func([](const HelperOptions&) -> base::Result<Value> { return Value(); }), true, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].v.Truthy(), cases[i].truthy) << i;
    EXPECT_EQ(cases[i].v.IsEmpty(), cases[i].empty) << i;
  }
}

TEST(ValueTest, TextForms) {
  // Written as a subtraction because 9223372036854775808 does not fit in int64_t before the minus
  // sign applies.
  EXPECT_EQ(Value(int64_t{-9223372036854775807 - 1}).ToString(), "-9223372036854775808");
  EXPECT_EQ(Value(2.0).ToString(), "2");
  EXPECT_EQ(Value(-0.25).ToString(), "-0.25");
  EXPECT_EQ(Value(0.1).ToString(), "0.1");
  EXPECT_EQ(Value(1e300).ToString(), "1e+300");
  EXPECT_EQ(Value(std::numeric_limits<double>::infinity()).ToString(), "Infinity");
  EXPECT_EQ(Value(std::nan("")).ToString(), "NaN");
  // The inner array adds its own joined text, so nesting disappears, and the null leaves nothing
  // between two commas.
  EXPECT_EQ(Value(Array{1, "a", Value(), Array{2, 3}}).ToString(), "1,a,,2,3");
  EXPECT_EQ(Value(Object{{"a", 1}}).ToString(), "[object Object]");
  EXPECT_EQ(Value().ToString(), "");
}

TEST(ValueTest, ObjectsKeepOrderAndReplaceInPlace) {
  Object o{{"b", 1}, {"a", 2}};
  o.Set("c", 3);
  // "b" keeps its first position, so it still leads the iteration below with its new value.
  o.Set("b", 10);
  std::string keys;
  for (const auto& [k, v] : o) keys += k + "=" + v.ToString() + ";";
  EXPECT_EQ(keys, "b=10;a=2;c=3;");
  EXPECT_TRUE(o.Erase("a"));
  EXPECT_FALSE(o.Erase("a"));
  EXPECT_EQ(o.size(), 2u);

  // Large objects switch to a hash index; lookups, replacement and removal
  // must agree with the small form.
  Object big;
  for (int i = 0; i < 100; ++i) big.Set("k" + std::to_string(i), i);
  big.Set("k50", "fifty");
  EXPECT_EQ(big.size(), 100u);
  EXPECT_EQ(big.Find("k50")->AsString(), "fifty");
  EXPECT_EQ(big.Find("k99")->AsInt(), 99);
  // Removing the first member moves every later one down by one: "k1" goes from position 1 to 0.
  // Positions left stale in the index would make the lookups below fail.
  EXPECT_TRUE(big.Erase("k0"));
  EXPECT_EQ(big.Find("k0"), nullptr);
  EXPECT_EQ(big.Find("k1")->AsInt(), 1);
  EXPECT_EQ(big.entries().front().first, "k1");
}

TEST(ValueTest, CopiesShareStorage) {
  Value a = Array{1, 2, 3};
  Value b = a;
  EXPECT_TRUE(a.SameAs(b));
  // Equal addresses prove that the copy refers to the same array; equal contents alone would not.
  EXPECT_EQ(&a.AsArray(), &b.AsArray());
  Value c = Array{1, 2, 3};
  EXPECT_FALSE(a.SameAs(c));
  EXPECT_EQ(a, c);
  EXPECT_FALSE(Value("x") == Value::Safe("x"));
  EXPECT_EQ(Value(Object{{"a", Array{1}}}), Value(Object{{"a", Array{1}}}));
}

TEST(ValueTest, FindAndAccessors) {
  Value v = Object{{"list", Array{"x", "y"}}, {"n", 2.9}};
  EXPECT_EQ(v.Find("list")->Find("1")->AsString(), "y");
  EXPECT_EQ(v.Find("list")->Find("2"), nullptr);
  // A negative index finds nothing; it does not count from the end.
  EXPECT_EQ(v.Find("list")->Find("-1"), nullptr);
  EXPECT_EQ(v.Get("list").Get("length").AsInt(), 2);
  EXPECT_TRUE(v.Get("missing").IsNull());
  EXPECT_EQ(v.Get("n").AsInt(), 2);
  EXPECT_EQ(Value(3).AsDouble(), 3.0);
  EXPECT_EQ(Value("s").AsInt(), 0);
  EXPECT_TRUE(Value(5).AsArray().empty());
  EXPECT_EQ(Value(5).AsFunction(), nullptr);
  // A Helper without a target becomes null, so IsFunction is false for it.
  EXPECT_TRUE(Value(Helper()).IsNull());
}

TEST(ValueTest, DebugString) {
  Object user{{"Email", "a\"b\\c\n"}, {"ID", 7}, {"Admin", false}};
  user.set_type_name("models.User");
  Value v = Object{{"user", user}, {"tags", Array{"x", 1.5, Value()}}};
  // Only the object with a type name prints its keys bare; the outer one, which has none, quotes
  // them.
  EXPECT_EQ(DebugString(v),
            "{\"user\": models.User{Email: \"a\\\"b\\\\c\\n\", ID: 7, Admin: false}, \"tags\": [\"x\", 1.5, nil]}");
  EXPECT_EQ(DebugString(Value("\x01")), "\"\\x01\"");
}

TEST(ValueTest, FromJson) {
  // 18446744073709551615 is 2^64 - 1, above the int64_t maximum, so it is expected as a double,
  // while -3 stays an integer.
  auto v = ParseJson(R"({"z": 1, "a": [true, null, 1.5, "s", 18446744073709551615, -3], "o": {}})");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->AsObject().entries().front().first, "z");  // text order kept
  const Value list = v->Get("a");  // named: AsArray refers into it
  const Array& a = list.AsArray();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_TRUE(a[0].AsBool());
  EXPECT_TRUE(a[1].IsNull());
  EXPECT_EQ(a[2].AsDouble(), 1.5);
  EXPECT_EQ(a[3].AsString(), "s");
  EXPECT_TRUE(a[4].IsDouble());
  EXPECT_EQ(a[5].AsInt(), -3);
  EXPECT_TRUE(v->Get("o").IsObject());

  EXPECT_FALSE(ParseJson("{\"a\": }"));
  // Nesting this deep must come back as an error, not exhaust the stack.
  EXPECT_FALSE(ParseJson(std::string(100000, '[')));
  EXPECT_FALSE(ParseJson(""));
}

}  // namespace
}  // namespace handlebars
