#include "metamaster/registration_places.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/wait_test_util.h"

namespace metamaster {
namespace {

using base::testing::Eventually;
using Clock = RegistrationPlaces::Clock;
using Place = RegistrationPlaces::Place;
using Turn = RegistrationPlaces::Turn;

// A turn that holds its place at once.
Place TakeNow(RegistrationPlaces& p, const std::string& from, const RegistrationPlaces::Bounds& b) {
  auto turn = p.Ask(from, b);
  EXPECT_TRUE(turn.has_value()) << from << ": " << turn.error().Text();
  EXPECT_TRUE(turn->Granted()) << from << " waits";
  auto place = turn->Wait(Clock::time_point{});
  EXPECT_TRUE(place.has_value());
  return std::move(*place);
}

// A turn that waits in the room.
Turn WaitFor(RegistrationPlaces& p, const std::string& from, const RegistrationPlaces::Bounds& b) {
  auto turn = p.Ask(from, b);
  EXPECT_TRUE(turn.has_value()) << from << ": " << turn.error().Text();
  EXPECT_FALSE(turn->Granted()) << from << " holds a place at once";
  return std::move(*turn);
}

// Each place given back goes to the waiting address that holds the fewest;
// among those, to the one handed a place longest ago (never, for a new
// address), whatever the order they came in; then to the first that came.
TEST(RegistrationPlaces, AFreedPlaceGoesToTheWaitingAddressThatHoldsTheFewest) {
  RegistrationPlaces p;
  const RegistrationPlaces::Bounds b{.places = 2, .per_address = 2, .waits = 8};
  std::optional<Place> g1 = TakeNow(p, "g", b);
  std::optional<Place> f1 = TakeNow(p, "f", b);
  Turn f = WaitFor(p, "f", b);
  Turn g = WaitFor(p, "g", b);
  Turn n = WaitFor(p, "n", b);  // a new address, last to come
  Turn m = WaitFor(p, "m", b);  // another, after it
  EXPECT_EQ(p.Waiting(), 4u);

  g1.reset();  // g holds none now, as do n and m; n and m were never handed one, n came first
  EXPECT_TRUE(n.Granted());
  EXPECT_FALSE(f.Granted() || g.Granted() || m.Granted());
  auto placed = n.Wait(Clock::time_point{});
  ASSERT_TRUE(placed.has_value());
  f1.reset();  // f, g and m hold none; m was never handed one
  EXPECT_TRUE(m.Granted());
  EXPECT_FALSE(f.Granted() || g.Granted());
  *placed = Place();  // n's given back: f and g hold none; g was handed its place before f
  EXPECT_TRUE(g.Granted());
  EXPECT_FALSE(f.Granted());
  EXPECT_EQ(p.Held(), 2u);
  EXPECT_EQ(p.Waiting(), 1u);
}

// An address at its share is refused at once, and waits with one
// registration at a time; the room holds `waits`, and one that comes while
// it is full takes the room of the last in order when it ranks before it.
TEST(RegistrationPlaces, TheRoomIsBoundedAndGivesWayToAnAddressThatHoldsFewer) {
  RegistrationPlaces p;
  const RegistrationPlaces::Bounds b{.places = 3, .per_address = 2, .waits = 2};
  Place f1 = TakeNow(p, "f", b);
  Place f2 = TakeNow(p, "f", b);
  Place g1 = TakeNow(p, "g", b);
  auto at_share = p.Ask("f", b);
  ASSERT_FALSE(at_share.has_value());
  EXPECT_EQ(at_share.error(), ErrTooManyFromAddress);

  Turn g = WaitFor(p, "g", b);
  auto again = p.Ask("g", b);  // g waits already
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ErrTooManyFromAddress);
  Turn h = WaitFor(p, "h", b);
  EXPECT_EQ(p.Waiting(), 2u);

  Turn n = WaitFor(p, "n", b);  // full: g holds a place, n none
  auto pushed = g.Wait(Clock::time_point::max());
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error(), ErrTooManyRegistrations);
  auto refused = p.Ask("k", b);  // h and n hold none and came first
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrTooManyRegistrations);
  EXPECT_EQ(refused.error().HttpStatus(), 503);
  EXPECT_EQ(p.Waiting(), 2u);
  EXPECT_EQ(p.Addresses(), 4u);  // f, g, h, n: k is not kept
}

// However a turn ends, what it held goes back: a wait past its deadline
// leaves the room (and its address is forgotten), a turn dropped while
// waiting leaves it too, and a place handed to a turn that is dropped before
// it took it goes on to the next.
TEST(RegistrationPlaces, PlacesAndRoomComeBackHoweverATurnEnds) {
  RegistrationPlaces p;
  const RegistrationPlaces::Bounds b{.places = 1, .per_address = 1, .waits = 4};
  std::optional<Place> f = TakeNow(p, "f", b);
  auto late = p.Take("a", b, Clock::now() - std::chrono::seconds(1));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), ErrTooManyRegistrations);
  EXPECT_EQ(p.Waiting(), 0u);
  EXPECT_EQ(p.Addresses(), 1u);
  {
    Turn dropped = WaitFor(p, "b", b);
    EXPECT_EQ(p.Waiting(), 1u);
  }
  EXPECT_EQ(p.Waiting(), 0u);
  EXPECT_EQ(p.Addresses(), 1u);

  std::optional<Turn> handed = WaitFor(p, "c", b);
  Turn next = WaitFor(p, "d", b);
  f.reset();
  EXPECT_TRUE(handed->Granted());
  handed.reset();
  EXPECT_TRUE(next.Granted());
  {
    auto place = next.Wait(Clock::time_point{});
    ASSERT_TRUE(place.has_value());
    Place moved = std::move(*place);
    EXPECT_EQ(p.Held(), 1u);
  }
  EXPECT_EQ(p.Held(), 0u);
  EXPECT_EQ(p.Addresses(), 3u);  // f, c and d were handed a place

  // Of the addresses that hold none, the places + waits handed one last are
  // remembered.
  for (int i = 0; i < 20; ++i) (void)TakeNow(p, "x" + std::to_string(i), b);
  EXPECT_EQ(p.Addresses(), 5u);
  EXPECT_EQ(p.Held(), 0u);
}

// An address whose registration just ended, and which so holds no place and
// has none waiting, still ranks after one never handed a place.
TEST(RegistrationPlaces, AnAddressWhoseRegistrationsEndedRanksAfterANewOne) {
  RegistrationPlaces p;
  const RegistrationPlaces::Bounds b{.places = 1, .per_address = 1, .waits = 4};
  (void)TakeNow(p, "f", b);  // taken and given back
  std::optional<Place> x = TakeNow(p, "x", b);
  Turn f = WaitFor(p, "f", b);
  Turn n = WaitFor(p, "n", b);
  x.reset();
  EXPECT_TRUE(n.Granted());
  EXPECT_FALSE(f.Granted());
}

// Take blocks until a place is handed to it.
TEST(RegistrationPlaces, TakeWaitsUntilAPlaceIsHandedToIt) {
  RegistrationPlaces p;
  const RegistrationPlaces::Bounds b{.places = 1, .per_address = 1, .waits = 1};
  std::optional<Place> f = TakeNow(p, "f", b);
  base::Result<Place> got = base::Fail(base::Error::New("not yet"));
  std::thread t([&] { got = p.Take("n", b, Clock::now() + base::testing::kTestWaitLimit); });
  ASSERT_TRUE(Eventually([&] { return p.Waiting() == 1; }));
  f.reset();
  t.join();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(p.Held(), 1u);
  *got = Place();
  EXPECT_EQ(p.Held(), 0u);
}

}  // namespace
}  // namespace metamaster
