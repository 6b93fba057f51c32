/*
 * Checks the key text and merging of Tags and the escaping rules behind them.
 */
#include "kestrodb/models/tags.h"

#include <gtest/gtest.h>

#include "kestrodb/models/escape.h"

namespace kestrodb::models {
namespace {

TEST(Tags, HashKey) {
  struct Case {
    Tags tags;
    std::string key;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"b", "2"}, {"a", "1"}}, ",a=1,b=2"},
      {{{"a", ""}}, ""},
      {{{"host", "a b"}, {"region", "us=1"}, {"rack", ""}}, ",host=a\\ b,region=us\\=1"},
      {{{"x,y", "1"}}, ",x\\,y=1"},
      {{{"k", "a\\b"}}, ",k=a\\b"},  // a backslash stays as it is
      // Sorted by the escaped keys: "a\=" comes after "a>".
      {{{"a=", "1"}, {"a>", "2"}}, ",a>=2,a\\==1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tags.HashKey(), c.key) << c.key;
}

TEST(Tags, MergeLetsTheOtherTableWinAndChangesNeither) {
  const Tags a{{"a", "1"}, {"b", "2"}};
  const Tags b{{"b", "3"}};
  EXPECT_EQ(a.Merge(b), (Tags{{"a", "1"}, {"b", "3"}}));
  EXPECT_EQ(a, (Tags{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(b, (Tags{{"b", "3"}}));
  EXPECT_EQ(Tags{}.Merge(b), b);
}

TEST(Escape, TagsAndStringFields) {
  // The quote and the backslash before e pass through escapeTag unchanged; a string field has the
  // opposite rule, escaping those two and leaving blanks alone.
  EXPECT_EQ(escapeTag("a,b c=d\\e\"f"), "a\\,b\\ c\\=d\\e\"f");
  EXPECT_EQ(EscapeStringField("say \"hi\" \\o/"), "say \\\"hi\\\" \\\\o/");
  EXPECT_EQ(measurementEscapeCodes().size(), 2u);
  EXPECT_EQ(tagEscapeCodes().size(), 3u);
  EXPECT_EQ(tagEscapeCodes().at('='), "\\=");
}

}  // namespace
}  // namespace kestrodb::models
