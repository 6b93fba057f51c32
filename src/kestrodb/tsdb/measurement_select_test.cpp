// Selection of measurements and tag keys: cpu (host a and b, region east),
// mem (host a) and disk (no tags).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrodb/kestroql/parser.h"
#include "kestrodb/tsdb/database_index.h"

namespace kestrodb::tsdb {
namespace {

// The data separates cases that look alike. Two hosts in cpu distinguish "has some other value"
// from "lacks this value", and disk, without tags, shows that a negated tag filter skips
// measurements without the key.
class MeasurementSelect : public ::testing::Test {
 protected:
  MeasurementSelect() {
    add("cpu", "cpu,host=a,region=east", {{"host", "a"}, {"region", "east"}});
    add("cpu", "cpu,host=b", {{"host", "b"}});
    add("mem", "mem,host=a", {{"host", "a"}});
    add("disk", "disk", {});
  }
  void add(const char* m, const char* key, models::Tags tags) {
    // The key text and the tags are passed separately, so an added series must state the same
    // pairs in both.
    idx.CreateSeriesIndexIfNotExists(m, std::make_shared<Series>(key, std::move(tags)));
  }
  // Query text; the two mismatched comparisons the parser refuses are
  // built by hand.
  static kestroql::ExprPtr parse(const std::string& text) {
    // Empty text stands for no condition at all, passed on as a null expression.
    if (text.empty()) return nullptr;
    auto ref = [](const char* name) { return std::make_shared<kestroql::VarRef>(name); };
    if (text == "host = /a/" || text == "_tagKey = /x/") {
      // The pattern is always "a", even for _tagKey = /x/. That does not matter, since the
      // expected error names only the operator.
      return std::make_shared<kestroql::BinaryExpr>(kestroql::EQUALS, ref(text == "host = /a/" ? "host" : "_tagKey"),
                                                    std::make_shared<kestroql::RegexLiteral>(*kestroql::CompileRegex("a")));
    }
    if (text == "host =~ 'a'") {
      return std::make_shared<kestroql::BinaryExpr>(kestroql::MATCHES, ref("host"),
                                                    std::make_shared<kestroql::StringLiteral>("a"));
    }
    auto e = kestroql::ParseExpr(text);
    EXPECT_TRUE(e.has_value()) << text;
    // A text that does not parse fails the test here but does not stop it; the case goes on with a
    // null expression.
    return e ? *e : nullptr;
  }
  DatabaseIndex idx{"db"};
};

TEST_F(MeasurementSelect, MeasurementsByExpr) {
  struct Case {
    std::string condition, want;  // names joined by commas, "-" for flag false, or the error
  };
  // An empty want is a selection that matches nothing, and "-" is one without a constraint. host
  // != 'a' gives the former, because both cpu and mem have a series with host a; _series = 'x'
  // gives the latter.
  const Case cases[] = {
      {"host = 'a'", "cpu,mem"},
      {"host = 'b'", "cpu"},
      {"host != 'b'", "mem"},
      {"host != 'a'", ""},
      {"region != 'west'", "cpu"},  // only measurements that have the key
      {"host =~ /b/", "cpu"},
      {"host !~ /z/", "cpu,mem"},
      {"host !~ /a/", ""},
      {"_name = 'cpu'", "cpu"},
      {"_name != 'cpu'", "disk,mem"},
      {"_name =~ /m/", "mem"},
      {"_name !~ /m/", "cpu,disk"},
      {"_name = 'cpu' OR host = 'a'", "cpu,mem"},
      {"_name = 'cpu' AND host = 'a'", "cpu"},
      {"(_name = 'cpu')", "cpu"},
      {"_series = 'x'", "-"},
      {"_series = 'x' AND host = 'a'", "cpu,mem"},
      {"_series = 'x' OR _tagKey = 'y'", "-"},
      {"", "-"},
      {"value > 5", "error: invalid tag comparison operator"},
      {"'a' = host", "error: left side of '=' must be a tag key"},
      {"host = /a/", "error: right side of '=' must be a tag value string"},
      {"host =~ 'a'", "error: right side of '=~' must be a regular expression"},
      {"host = 1", "error: right side of '=' must be a tag value string"},
      {"host = 'a' AND value > 5", "error: invalid tag comparison operator"},
      {"host", "error: &kestroql.VarRef{host}"},
  };
  for (const Case& c : cases) {
    auto got = idx.MeasurementsByExpr(parse(c.condition));
    std::string text;
    // Checked first, because a failed result has no selection to look into.
    if (!got) {
      text = "error: " + got.error().Text();
    } else if (!got->Constrained) {
      text = "-";
      EXPECT_TRUE(got->Items.empty());
    } else {
      // Joined in the order returned, so the cases also check that the names come out ascending.
      for (const auto& m : got->Items) text += (text.empty() ? "" : ",") + m->Name;
    }
    EXPECT_EQ(text, c.want) << c.condition;
  }
}

TEST_F(MeasurementSelect, MeasurementsByRegex) {
  auto re = kestroql::CompileRegex("^c");
  ASSERT_TRUE(re.has_value());
  auto got = idx.MeasurementsByRegex(**re);
  // Asserted rather than expected, because the next line reads the first element.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Name, "cpu");
}

TEST_F(MeasurementSelect, TagKeysByExpr) {
  // The conditions below apply to the tag keys of cpu alone, which are host and region.
  auto cpu = idx.Measurement("cpu");
  struct Case {
    std::string condition, want;
  };
  // Each comparison yields a set of keys, and AND intersects the sets: {host} and {region} share
  // nothing, so the result is empty. With host = 'a' on the right, that side has no constraint and
  // {host} remains. Both keys contain an "o", so =~ /o/ selects both and !~ /o/ neither.
  const Case cases[] = {
      {"_tagKey = 'host'", "host"},
      {"_tagKey != 'host'", "region"},
      {"_tagKey =~ /o/", "host,region"},
      {"_tagKey !~ /o/", ""},
      {"(_tagKey = 'region')", "region"},
      {"host = 'a'", "-"},
      {"_tagKey = 'host' AND _tagKey = 'region'", ""},
      {"_tagKey = 'host' OR _tagKey = 'region'", "host,region"},
      {"_tagKey = 'host' AND host = 'a'", "host"},
      {"_tagKey < 'x'", "error: invalid operator"},
      {"'x' = _tagKey", "error: left side of '=' must be a tag key"},
      {"_tagKey = /x/", "error: right side of '=' must be a tag value string"},
      {"", "error: <nil>"},
  };
  for (const Case& c : cases) {
    auto got = cpu->TagKeysByExpr(parse(c.condition));
    std::string text;
    if (!got) {
      text = "error: " + got.error().Text();
    } else if (!got->Constrained) {
      text = "-";
    } else {
      // Relies on list() giving the keys in ascending order, as the expected "host,region"
      // requires.
      for (const auto& k : got->Keys.list()) text += (text.empty() ? "" : ",") + k;
    }
    EXPECT_EQ(text, c.want) << c.condition;
  }
}

}  // namespace
}  // namespace kestrodb::tsdb
