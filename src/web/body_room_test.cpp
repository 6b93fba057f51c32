#include "web/body_room.h"

#include <gtest/gtest.h>

namespace web {
namespace {

TEST(BodyRoom, EachShareBoundsItsOwnRequests) {
  // 1000 in all, 600 per address, 700 for requests not signed in.
  BodyRoom room({.most = 1000, .per_address = 600, .unsigned_most = 700});
  BodyRoom::Hold a1, a2, b1, signed_c;
  signed_c.signed_in = true;
  ASSERT_TRUE(room.Take(a1, "10.0.0.1", 400));
  // Growing counts only the growth; asking for less keeps what is held.
  ASSERT_TRUE(room.Take(a1, "10.0.0.1", 500));
  ASSERT_TRUE(room.Take(a1, "10.0.0.1", 100));
  EXPECT_EQ(a1.bytes, 500u);
  // The address's share: 500 + 200 > 600; another address still fits.
  EXPECT_FALSE(room.Take(a2, "10.0.0.1", 200));
  EXPECT_EQ(a2.bytes, 0u);
  ASSERT_TRUE(room.Take(a2, "10.0.0.1", 100));
  // The share of requests not signed in: 600 held, 150 more do not fit.
  EXPECT_FALSE(room.Take(b1, "10.0.0.2", 150));
  ASSERT_TRUE(room.Take(b1, "10.0.0.2", 100));
  // A signed-in request still fits, up to the room in all.
  EXPECT_FALSE(room.Take(signed_c, "10.0.0.3", 301));
  ASSERT_TRUE(room.Take(signed_c, "10.0.0.3", 300));
  // Given back, the room is there again for everyone.
  room.Give(a1, "10.0.0.1");
  room.Give(a2, "10.0.0.1");
  EXPECT_EQ(a1.bytes, 0u);
  EXPECT_TRUE(room.Take(a1, "10.0.0.1", 600));
  room.Give(a1, "10.0.0.1");
  room.Give(b1, "10.0.0.2");
  room.Give(signed_c, "10.0.0.3");
  EXPECT_TRUE(room.Take(signed_c, "10.0.0.3", 600));
  EXPECT_TRUE(room.Take(b1, "10.0.0.4", 400));
}

TEST(BodyRoom, NoLimitsTakeAnything) {
  BodyRoom room({});
  BodyRoom::Hold h;
  EXPECT_TRUE(room.Take(h, "a", std::size_t{1} << 40));
  room.Give(h, "a");
  EXPECT_EQ(h.bytes, 0u);
}

}  // namespace
}  // namespace web
