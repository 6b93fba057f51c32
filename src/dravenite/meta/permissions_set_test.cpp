/*
 * Tests that permission sets stay sorted and unique however they are built or changed, and that
 * privileges map to the right sets. Expected contents are written as plain numbers and compared
 * with the set's inner list, so order and repeats are checked along with membership. Sets built
 * through `Nums` serve as the reference for whole-list adds, which makes the one-at-a-time tests
 * the base for the others.
 */
#include "dravenite/meta/permissions_set.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace dravenite::meta {
namespace {

using P = Permission;

// Adds one number at a time on purpose, which exercises `Add` and raises the process-wide move
// counter.
PermissionsSet Nums(std::vector<std::int64_t> nums) {
  PermissionsSet s;
  for (auto n : nums) s.Add(static_cast<P>(n));
  return s;
}

// Keeps the order and repeats of its input, unlike `Nums`, so it can serve both as an unsorted
// input and as an exact expected list.
std::vector<P> List(std::vector<std::int64_t> nums) {
  std::vector<P> out;
  for (auto n : nums) out.push_back(static_cast<P>(n));
  return out;
}

TEST(PermissionsSet, AddAndDeleteKeepAscendingOrderWithoutDuplicates) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> start;
    bool add;
    std::int64_t p;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"add in the middle", {3, 8}, true, 5, {3, 5, 8}},
      {"add again", {3, 5, 8}, true, 8, {3, 5, 8}},
      {"add first", {3, 8}, true, 1, {1, 3, 8}},
      {"add last", {3, 8}, true, 17, {3, 8, 17}},
      {"add to empty", {}, true, 9, {9}},
      {"add unnamed numbers by value", {3}, true, -1, {-1, 3}},
      {"add large unnamed", {3, 8}, true, 99, {3, 8, 99}},
      {"delete absent", {3, 5, 8}, false, 4, {3, 5, 8}},
      {"delete present", {3, 5, 8}, false, 5, {3, 8}},
      {"delete first", {3, 5, 8}, false, 3, {5, 8}},
      {"delete last", {3, 5, 8}, false, 8, {3, 5}},
      {"delete from empty", {}, false, 8, {}},
  };
  for (const auto& c : cases) {
    PermissionsSet s = Nums(c.start);
    if (c.add) {
      s.Add(static_cast<P>(c.p));
    } else {
      s.Delete(static_cast<P>(c.p));
    }
    EXPECT_EQ(s.list(), List(c.want)) << c.what;
    // A list in the right order is not enough on its own: each expected number is looked up too,
    // which goes through the binary search.
    for (auto n : c.want) EXPECT_TRUE(s.Contains(static_cast<P>(n))) << c.what << " " << n;
    if (!c.add) {
      // Holds for numbers that were absent from the start as well, because deleting those changes
      // nothing.
      EXPECT_FALSE(s.Contains(static_cast<P>(c.p))) << c.what;
    }
  }
}

TEST(PermissionsSet, ContainsOnlyWhatIsHeld) {
  PermissionsSet s{P::CreateDatabase, P::ReadData};
  EXPECT_TRUE(s.Contains(P::CreateDatabase));
  EXPECT_TRUE(s.Contains(P::ReadData));
  // These fall below, between and above the held 3 and 8, so the search ends at the front, in the
  // middle and at the end of the list.
  for (auto p : {P::NoPermissions, P::ViewAdmin, P::AddRemoveNode, P::WriteData, P::BorrelantAPI}) {
    EXPECT_FALSE(s.Contains(p)) << p;
  }
  // In an empty set the search returns the end position, which must not be read.
  EXPECT_FALSE(PermissionsSet().Contains(P::NoPermissions));
}

TEST(PermissionsSet, BuiltFromAListIsSortedAndUnique) {
  // A list that arrives out of order or repeated must still answer lookups.
  std::vector<P> raw = List({9, 8, 9, 3, 8});
  PermissionsSet s(raw);
  EXPECT_EQ(s.list(), List({3, 8, 9}));
  EXPECT_TRUE(s.Contains(P::ReadData));
  EXPECT_TRUE(s.Contains(P::CreateDatabase));
  // `Clone` gives a temporary, so `Delete` changes the copy and `s` keeps all three. Both sides
  // come to {8, 9}.
  EXPECT_EQ((PermissionsSet{P::WriteData, P::ReadData, P::WriteData}), s.Clone().Delete(P::CreateDatabase));
}

// AddAll gives what adding one at a time gives, whatever the order and the
// repeats, and moves nothing one element at a time.
TEST(PermissionsSet, AddAllGivesWhatAddingOneAtATimeGives) {
  std::vector<std::int64_t> descending;
  // Multiples of 7 are divided by 7, so 21 becomes 3, which also occurs by itself further down the
  // list. That gives repeats far apart in a list that is mostly descending.
  for (std::int64_t n = 3000; n > 0; --n) descending.push_back(n % 7 == 0 ? n / 7 : n);  // repeats too
  struct Case {
    const char* what;
    std::vector<std::int64_t> start, added;
  } cases[] = {
      {"into an empty set", {}, {9, 8, 9, 3, 8}},
      {"all after", {1, 2}, {5, 4, 3}},
      {"all before", {7, 8}, {3, 1, 2, 1}},
      {"interleaved with held ones", {2, 4, 6}, {6, 5, 3, 1, 4, -2}},
      {"nothing", {2, 4}, {}},
      {"a long descending list with repeats", {5, 1500, 4000}, descending},
  };
  for (const auto& c : cases) {
    PermissionsSet want = Nums(c.start);
    for (auto n : c.added) want.Add(static_cast<P>(n));
    PermissionsSet got = Nums(c.start);
    // Read only after both sets have been built with `Add`, so the difference covers the `AddAll`
    // call alone. The counter is process-wide, so an `Add` on another thread at this point would
    // upset the comparison.
    const std::uint64_t moved = PermissionsSet::MovedByAdd();
    got.AddAll(List(c.added));
    EXPECT_EQ(PermissionsSet::MovedByAdd(), moved) << c.what;
    EXPECT_EQ(got, want) << c.what;
    // Searches for every added number, repeats included, to show that the merged list is still in
    // an order the binary search can use.
    for (auto n : c.added) EXPECT_TRUE(got.Contains(static_cast<P>(n))) << c.what << " " << n;
  }
}

TEST(PermissionsSet, CloneAndChainedCallsAreIndependentCopies) {
  PermissionsSet a{P::ReadData};
  PermissionsSet b = a.Clone();
  b.Add(P::WriteData);
  // `a` still holds only 8 after the write to `b`, so the clone does not share its list.
  EXPECT_EQ(a.list(), List({8}));
  EXPECT_EQ(b.list(), List({8, 9}));
  // Each call works on the same temporary: {15}, then {1, 15}, then {1}. The finished set is moved
  // into `c` before the temporary ends.
  PermissionsSet c = PermissionsSet{}.Add(P::Monitor).Add(P::ViewAdmin).Delete(P::Monitor);
  EXPECT_EQ(c.list(), List({1}));
}

TEST(ParsePrivilege, MapsEachPrivilegeAndRefusesOtherNumbers) {
  using kestrodb::kestroql::Privilege;
  struct Case {
    Privilege in;
    std::vector<std::int64_t> want;
  } cases[] = {
      {Privilege::PrivilegeNone, {0}},
      {Privilege::PrivilegeRead, {8}},
      {Privilege::PrivilegeWrite, {9}},
      {Privilege::PrivilegeAll, {8, 9}},
  };
  for (const auto& c : cases) {
    auto got = ParsePrivilege(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->list(), List(c.want)) << c.in;
  }
  // None of these numbers matches a privilege, so each has to reach the error after the switch,
  // with its sign kept in the message.
  for (int bad : {4, -1, 100}) {
    auto got = ParsePrivilege(static_cast<Privilege>(bad));
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Text(), "invalid KestroQL value: " + std::to_string(bad));
  }
}

}  // namespace
}  // namespace dravenite::meta
