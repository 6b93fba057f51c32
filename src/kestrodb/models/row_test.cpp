/*
 * Checks how Row compares, reads and writes, and how Statistic writes. The JSON tests compare
 * whole texts, so key order, number form and the wording of errors are all fixed by them. Parsed
 * rows are checked with ASSERT before they are dereferenced, which ends a test early instead of
 * reading an absent value.
 */
#include "kestrodb/models/row.h"

#include <cmath>

#include <gtest/gtest.h>

#include "kestrodb/models/statistic.h"

namespace kestrodb::models {
namespace {

TEST(Row, SameSeriesComparesTagHashAndName) {
  Row a{.Name = "cpu", .Tags = {{"a", "bc"}}};
  Row b{.Name = "cpu", .Tags = {{"ab", "c"}}};
  // Keys and values are hashed without separators, so these collide.
  EXPECT_EQ(a.tagsHash(), b.tagsHash());
  // Both tag sets feed the bytes "abc" to the hash, so rows a and b count as one series even
  // though their maps differ.
  EXPECT_TRUE(a.SameSeries(b));
  Row c{.Name = "mem", .Tags = {{"a", "bc"}}};
  EXPECT_FALSE(a.SameSeries(c));
  Row d{.Name = "cpu", .Tags = {{"a", "bd"}}};
  EXPECT_FALSE(a.SameSeries(d));
  // With no tags nothing is mixed in, and the hash is the FNV-1a starting value.
  EXPECT_EQ(Row{}.tagsHash(), 14695981039346656037ull);
  Row e{.Tags = {{"b", "1"}, {"a", "2"}}};
  EXPECT_EQ(e.tagsKeys(), (std::vector<std::string>{"a", "b"}));
}

TEST(Row, ReadsADataNodeSeries) {
  auto row = Row::ParseJSON(
      R"({"name":"shard","tags":{"id":"1"},"columns":["time","diskBytes"],"values":[[0,1024],[1,null,"x",true]],"extra":[1]})");
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  EXPECT_EQ(row->Name, "shard");
  EXPECT_EQ(row->Tags, (std::map<std::string, std::string>{{"id", "1"}}));
  EXPECT_EQ(row->Columns, (std::vector<std::string>{"time", "diskBytes"}));
  ASSERT_EQ(row->Values.size(), 2u);
  // The right side needs doubles: Value equality compares the held type too, so an int64_t 0 would
  // not equal the parsed 0.0.
  EXPECT_EQ(row->Values[0], (std::vector<Value>{0.0, 1024.0}));
  EXPECT_EQ(row->Values[1], (std::vector<Value>{1.0, Value(), "x", true}));
  EXPECT_FALSE(row->Err);
}

TEST(Row, KeysMatchWithoutCaseAndLaterMembersWin) {
  auto row = Row::ParseJSON(R"({"NAME":"a","Name":"b","Tags":{"x":"1"},"tags":{"y":"2"},"Err":"boom"})");
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  // A later name replaces the earlier one, while a second tags object adds to the first.
  EXPECT_EQ(row->Name, "b");
  EXPECT_EQ(row->Tags, (std::map<std::string, std::string>{{"x", "1"}, {"y", "2"}}));
  EXPECT_EQ(row->Err.Text(), "boom");

  auto nulls = Row::ParseJSON(R"({"name":null,"tags":null,"columns":null,"values":[null],"err":null})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().Text();
  EXPECT_EQ(nulls->Name, "");
  // A null inside the list still counts as one row of values.
  EXPECT_EQ(nulls->Values.size(), 1u);
  EXPECT_TRUE(Row::ParseJSON("null").has_value());
}

TEST(Row, RefusesMembersOfTheWrongKind) {
  // A wrong tags member names the map type, while a wrong value inside it names string, the
  // element type.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "json: cannot unmarshal array into value of type models.Row"},
      {R"({"name":1})", "json: cannot unmarshal number into models.Row field name of type string"},
      {R"({"tags":{"a":1}})", "json: cannot unmarshal number into models.Row field tags of type string"},
      {R"({"tags":[]})", "json: cannot unmarshal array into models.Row field tags of type map[string]string"},
      {R"({"columns":[true]})", "json: cannot unmarshal bool into models.Row field columns of type string"},
      {R"({"values":[1]})", "json: cannot unmarshal number into models.Row field values of type []interface {}"},
      {R"({"err":{}})", "json: cannot unmarshal object into models.Row field err of type error"},
  };
  for (const auto& [text, msg] : cases) {
    auto row = Row::ParseJSON(text);
    ASSERT_FALSE(row.has_value()) << text;
    EXPECT_EQ(row.error().Text(), msg);
  }
}

TEST(Row, WritesJSONLeavingEmptyFieldsOut) {
  EXPECT_EQ(Row{}.MarshalJSON().value(), "{}");
  Row r{.Name = "cpu",
        .Tags = {{"host", "a"}},
        .Columns = {"time", "v"},
        .Values = {{int64_t{1}, 2.5}, {}},
        .Err = base::Error::New("partial")};
  const std::string text = r.MarshalJSON().value();
  EXPECT_EQ(text,
            R"({"name":"cpu","tags":{"host":"a"},"columns":["time","v"],"values":[[1,2.5],[]],"err":"partial"})");
  auto back = Row::ParseJSON(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Err.Text(), "partial");
  // The int64_t 1 was written as 1 and returns as the double 1.0, so comparing the whole of
  // `*back` with `r` would fail.
  EXPECT_EQ(back->Values[0], (std::vector<Value>{1.0, 2.5}));

  Row bad{.Values = {{std::nan("")}}};
  EXPECT_FALSE(bad.MarshalJSON().has_value());
}

TEST(Statistic, WritesAllThreeKeys) {
  EXPECT_EQ(Statistic{}.MarshalJSON().value(), R"({"name":"","tags":{},"values":{}})");
  // The values are given as writes, ok and come out as ok, writes, in map order.
  Statistic s{.Name = "shard", .Tags = {{"id", "1"}}, .Values = {{"writes", int64_t{3}}, {"ok", true}}};
  EXPECT_EQ(s.MarshalJSON().value(), R"({"name":"shard","tags":{"id":"1"},"values":{"ok":true,"writes":3}})");
}

}  // namespace
}  // namespace kestrodb::models
