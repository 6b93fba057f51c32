#include "http/client/reply_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "http/client/exchange.h"
#include "http/client/fake_peer_test_util.h"

namespace http::client {
namespace {

using http::client::testing::FakePeer;

// Sets a budget for one test and puts the process's back afterwards.
class BudgetFor {
 public:
  BudgetFor(std::size_t total, std::size_t unregistered)
      : total_(ReplyBudgetTotal()), unregistered_(ReplyBudgetUnregistered()) {
    SetReplyBudget(total, unregistered);
  }
  ~BudgetFor() { SetReplyBudget(total_, unregistered_); }

 private:
  std::size_t total_, unregistered_;
};

// What a cluster keeps moves into the share when nobody claims it any more,
// only when the share has room, and out of it again once claimed.
TEST(ReplyReservation, MovesIntoTheShareOnlyWithRoomAndOutOfItAlways) {
  BudgetFor budget(1000, 300);
  ReplyReservation other(true);
  ASSERT_TRUE(other.Grow(100));
  {
    ReplyReservation big(false), small(false);
    ASSERT_TRUE(big.Grow(250));
    ASSERT_TRUE(small.Grow(200));
    EXPECT_FALSE(big.MoveToUnregistered());  // 100 + 250 > 300
    EXPECT_FALSE(big.unregistered());
    EXPECT_EQ(UnregisteredReplyBytesHeld(), 100u);
    ASSERT_TRUE(small.MoveToUnregistered());
    EXPECT_TRUE(small.MoveToUnregistered());  // there already: nothing more
    EXPECT_EQ(UnregisteredReplyBytesHeld(), 300u);
    EXPECT_EQ(ReplyBytesHeld(), 550u);
    small.Shrink(50);
    EXPECT_EQ(UnregisteredReplyBytesHeld(), 250u);
    small.MoveToRegistered();
    EXPECT_FALSE(small.unregistered());
    EXPECT_EQ(UnregisteredReplyBytesHeld(), 100u);
    EXPECT_EQ(ReplyBytesHeld(), 500u);
  }
  EXPECT_EQ(UnregisteredReplyBytesHeld(), 100u);
  EXPECT_EQ(ReplyBytesHeld(), 100u);
}

TEST(ReplyReservation, TakesUpToTheBudgetAndItsShareAndGivesBackAtTheEnd) {
  BudgetFor budget(1000, 300);
  {
    ReplyReservation a;
    EXPECT_FALSE(a.unregistered());
    ASSERT_TRUE(a.Grow(600));
    {
      UnregisteredScope scope;
      ReplyReservation b;
      EXPECT_TRUE(b.unregistered());
      ASSERT_TRUE(b.Grow(250));
      EXPECT_FALSE(b.Grow(51)) << "beyond the share of unregistered clusters";
      EXPECT_EQ(UnregisteredReplyBytesHeld(), 250u) << "a refused growth takes nothing";
      EXPECT_TRUE(a.Grow(150)) << "the registered ones keep the rest of the budget";
      EXPECT_FALSE(b.Grow(1)) << "beyond the budget";
      EXPECT_EQ(UnregisteredReplyBytesHeld(), 250u);
      EXPECT_EQ(ReplyBytesHeld(), 1000u);
      b.Shrink(50);  // a buffer freed: its bytes are back in the budget and the share
      EXPECT_EQ(b.held(), 200u);
      EXPECT_EQ(UnregisteredReplyBytesHeld(), 200u);
      EXPECT_EQ(ReplyBytesHeld(), 950u);
      EXPECT_TRUE(b.Grow(50));
    }
    EXPECT_FALSE(UnregisteredScope::Active()) << "the scope ends on its thread";
    EXPECT_EQ(UnregisteredReplyBytesHeld(), 0u);
    EXPECT_EQ(ReplyBytesHeld(), 750u);
    EXPECT_FALSE(a.Grow(251));
    EXPECT_TRUE(a.Grow(250));
    EXPECT_FALSE(a.Grow(std::size_t(-1))) << "no overflow";
    a.Shrink(5000);
    EXPECT_EQ(a.held(), 0u) << "never more than it holds";
    EXPECT_EQ(ReplyBytesHeld(), 0u);
  }
  EXPECT_EQ(ReplyBytesHeld(), 0u);
}

// A large release at once (a reply read, decoded or answered) is told, so
// that the freed memory can be handed back; small ones are not.
TEST(ReplyReservation, ALargeReleaseIsTold) {
  BudgetFor budget(10000, 10000);
  int told = 0;
  SetAfterLargeRelease(1000, [&told] { ++told; });
  {
    ReplyReservation large, small;
    ASSERT_TRUE(large.Grow(3000));
    ASSERT_TRUE(small.Grow(999));
    large.Shrink(999);
    EXPECT_EQ(told, 0);
    large.Shrink(1000);
    EXPECT_EQ(told, 1);
  }
  EXPECT_EQ(told, 2);  // the large one's last 1001 bytes; the small one's 999 are not told
  SetAfterLargeRelease(1000, nullptr);
  {
    ReplyReservation large;
    ASSERT_TRUE(large.Grow(3000));
  }
  EXPECT_EQ(told, 2);
}

TEST(ReplyReservation, ThreadsAtOnceNeverPassTheBudget) {
  BudgetFor budget(64 << 10, 16 << 10);
  std::atomic<bool> passed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        std::optional<UnregisteredScope> scope;
        if (t % 2 == 0) scope.emplace();
        ReplyReservation r;
        for (int k = 0; k < 16; ++k) {
          if (!r.Grow(1024)) break;
          if (ReplyBytesHeld() > (64u << 10) || UnregisteredReplyBytesHeld() > (16u << 10)) passed = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(passed);
  EXPECT_EQ(ReplyBytesHeld(), 0u);
  EXPECT_EQ(UnregisteredReplyBytesHeld(), 0u);
}

// A peer whose reply is larger than the budget: Send stops reading with an
// error that names the URL and the bound, and holds nothing afterwards.
TEST(Send, AReplyBeyondTheBudgetOrItsShareStopsWithAClearError) {
  FakePeer peer;
  const std::string big(4 << 20, 'x');
  peer.Answer([&big](web::Request& r, web::ResponseWriter& w) {
    w.WriteHeader(200);
    w.Write(r.path == "/small" ? std::string_view("fits") : std::string_view(big));
  });
  BudgetFor budget(1 << 20, 256 << 10);
  Request req;
  req.method = "GET";
  req.url = peer.url("/big");
  struct Case {
    bool unregistered;
    std::string want;
  } cases[] = {
      {false, "Get \"" + peer.url("/big") +
                  "\": reading stopped after 1048576 bytes: the replies being read hold the whole reply budget of "
                  "1048576 bytes"},
      {true, "Get \"" + peer.url("/big") +
                 "\": reading stopped after 262144 bytes: the replies being read for clusters not registered yet "
                 "hold their whole share of the reply budget, 262144 bytes"},
  };
  for (const auto& c : cases) {
    std::optional<UnregisteredScope> scope;
    if (c.unregistered) scope.emplace();
    auto reply = Send(req);
    ASSERT_FALSE(reply) << c.unregistered;
    EXPECT_TRUE(reply.error().Is(kErrReplyBudget));
    EXPECT_TRUE(reply.error().Is(kErrReplyBound));
    EXPECT_TRUE(reply.error().Is(kErrPeerExchange));
    // The count stops where the next growth would not fit: at most the bound.
    const std::string& text = reply.error().Text();
    EXPECT_EQ(text.substr(0, text.find(" after ")), c.want.substr(0, c.want.find(" after ")));
    EXPECT_EQ(text.substr(text.find(": the replies")), c.want.substr(c.want.find(": the replies")));
    EXPECT_EQ(ReplyBytesHeld(), 0u);
    EXPECT_EQ(UnregisteredReplyBytesHeld(), 0u);
  }

  // A reply within the bounds is read whole; its own bound still holds.
  req.url = peer.url("/small");
  auto small = Send(req);
  ASSERT_TRUE(small) << small.error().Text();
  EXPECT_EQ(small->body, "fits");
  BudgetFor roomy(64 << 20, 64 << 20);
  req.url = peer.url("/big");
  req.max_reply_bytes = 1 << 20;
  auto capped = Send(req);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(capped.error().Is(kErrReplyTooLarge));
  EXPECT_FALSE(capped.error().Is(kErrReplyBudget));
  EXPECT_EQ(capped.error().Text(), "Get \"" + peer.url("/big") + "\": reply body larger than 1048576 bytes");
  req.max_reply_bytes = 0;
  auto whole = Send(req);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->body.size(), big.size());
  EXPECT_EQ(ReplyBytesHeld(), 0u);
}

}  // namespace
}  // namespace http::client
