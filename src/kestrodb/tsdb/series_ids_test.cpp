// Series ID lists, measurement lists and string sets: the merges and the
// ordered removal.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrodb/tsdb/measurements.h"
#include "kestrodb/tsdb/series_ids.h"
#include "kestrodb/tsdb/string_set.h"

namespace kestrodb::tsdb {
namespace {

TEST(SeriesIDs, Merges) {
  struct Case {
    SeriesIDs a, b;
    SeriesIDs intersect, union_, reject;
  };
  // In the first row Reject keeps 1, passes the shared 3, skips 4, passes the shared 5 and takes 7
  // from the tail. The later rows cover each side empty, then both.
  const Case cases[] = {
      {{1, 3, 5, 7}, {3, 4, 5}, {3, 5}, {1, 3, 4, 5, 7}, {1, 7}},
      {{1, 4}, {2, 4, 9}, {4}, {1, 2, 4, 9}, {1}},
      {{1, 2, 3, 4}, {2, 4, 6}, {2, 4}, {1, 2, 3, 4, 6}, {1, 3}},
      {{1, 2}, {}, {}, {1, 2}, {1, 2}},
      {{}, {2, 3}, {}, {2, 3}, {}},
      {{}, {}, {}, {}, {}},
      // Unsigned order: the top bit set sorts last.
      {{1, 0x8000000000000000}, {0x8000000000000000}, {0x8000000000000000}, {1, 0x8000000000000000}, {1}},
  };
  for (const Case& c : cases) {
    const SeriesIDs a0 = c.a, b0 = c.b;
    EXPECT_EQ(c.a.Intersect(c.b), c.intersect);
    // Lists of unequal length make the merge swap its inputs, so both call orders are checked.
    EXPECT_EQ(c.b.Intersect(c.a), c.intersect);
    EXPECT_EQ(c.a.Union(c.b), c.union_);
    // Reject depends on the direction: the first row reversed would give {4}, not {1, 7}.
    EXPECT_EQ(c.a.Reject(c.b), c.reject);
    EXPECT_EQ(c.a, a0);  // inputs unchanged
    EXPECT_EQ(c.b, b0);
  }
}

TEST(SeriesIDs, Equals) {
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_TRUE((SeriesIDs{1, 2}).Equals({1, 2}));
  EXPECT_FALSE((SeriesIDs{1, 2}).Equals({1, 2, 3}));
  // Positions are compared, so the same IDs in another order are not equal.
  EXPECT_FALSE((SeriesIDs{1, 2}).Equals({2, 1}));
  EXPECT_TRUE(SeriesIDs{}.Equals({}));
}

TEST(SeriesIDs, FilterRemovesInPlace) {
  struct Case {
    SeriesIDs in;
    std::uint64_t id;
    SeriesIDs out;
  };
  // Removes a middle ID, misses between two IDs and past the end, removes the first and the last,
  // and searches an empty list.
  const Case cases[] = {
      {{2, 5, 9}, 5, {2, 9}}, {{2, 5, 9}, 4, {2, 5, 9}}, {{2, 5, 9}, 10, {2, 5, 9}},
      {{2, 5, 9}, 2, {5, 9}}, {{2, 5, 9}, 9, {2, 5}},    {{}, 1, {}},
  };
  for (const Case& c : cases) {
    SeriesIDs ids = c.in;
    // Taken before the call, so an unchanged pointer afterwards shows that the elements moved
    // within the same buffer.
    const std::uint64_t* storage = ids.data();
    SeriesIDs& got = filter(ids, c.id);
    EXPECT_EQ(&got, &ids);
    EXPECT_EQ(ids, c.out);
    if (!ids.empty()) {
      EXPECT_EQ(ids.data(), storage);  // no new allocation
    }
  }
}

// Keeps the given order without sorting, so tests that merge must pass names already in order.
// Every call makes new objects, even for a name used before.
Measurements list(std::vector<std::string> names) {
  Measurements out;
  for (auto& n : names) out.push_back(std::make_shared<Measurement>(n));
  return out;
}

std::vector<std::string> names(const Measurements& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m->Name);
  return out;
}

TEST(Measurements, MergesByName) {
  // Both lists name "mem" through different objects, which lets the pointer comparisons below show
  // whose element was taken.
  const Measurements a = list({"cpu", "mem"}), b = list({"disk", "mem"});
  EXPECT_EQ(names(a.union_(b)), (std::vector<std::string>{"cpu", "disk", "mem"}));
  EXPECT_EQ(names(a.intersect(b)), (std::vector<std::string>{"mem"}));
  // The receiver's element where both name it, for union and (on equal
  // lengths) intersection.
  EXPECT_EQ(a.union_(b)[2], a[1]);
  // Holds because both lists have two elements; a shorter argument would supply its own element
  // instead.
  EXPECT_EQ(a.intersect(b)[0], a[1]);
  EXPECT_TRUE(a.intersect({}).empty());
  EXPECT_EQ(names(Measurements{}.union_(b)), (std::vector<std::string>{"disk", "mem"}));

  Measurements unsorted = list({"mem", "cpu", "disk"});
  // Less takes positions, not names: "cpu" at 1 comes before "mem" at 0.
  EXPECT_TRUE(unsorted.Less(1, 0));
  unsorted.Sort();
  EXPECT_EQ(names(unsorted), (std::vector<std::string>{"cpu", "disk", "mem"}));
}

TEST(StringSet, ListAndMerges) {
  stringSet s;
  // Added out of order and with "a" repeated below, so the expected list checks both ordering and
  // uniqueness.
  s.add("b", "a", "c");
  s.add("a");
  EXPECT_EQ(s.list(), (std::vector<std::string>{"a", "b", "c"}));
  const stringSet t{"c", "d"};
  EXPECT_EQ(s.union_(t).list(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(s.intersect(t).list(), (std::vector<std::string>{"c"}));
  // Intersects the other way round as well, since the two sets differ in size.
  EXPECT_EQ(t.intersect(s).list(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(s.list().size(), 3u);  // inputs unchanged
  EXPECT_TRUE(s.intersect(stringSet{}).empty());
}

}  // namespace
}  // namespace kestrodb::tsdb
