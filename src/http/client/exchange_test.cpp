/*
 * Runs Send against in-process peers and checks both sides of each exchange: the reply or error
 * the caller gets, and the requests the peer recorded. Failures are told apart by what they unwrap
 * to, with IsTimeout separating time-outs from other failures, and by their text, which must name
 * method and URL without credentials. Peers that answer at once serve the ordinary cases, while
 * one that holds its requests lets a cancel flag, a time-out or a thread's CallDeadline end the
 * exchange. The nesting of deadlines and the spelling of method names are checked without any
 * peer.
 */
#include "http/client/exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/wait_test_util.h"
#include "http/client/call_deadline.h"
#include "http/client/fake_peer_test_util.h"

namespace http::client {
namespace {

using http::client::testing::FakePeer;

TEST(Send, SendsTheFieldsAndReadsTheReply) {
  FakePeer peer;
  peer.Answer([](web::Request&, web::ResponseWriter& w) {
    w.Header().Set("Location", "  /next  ");
    w.Header().Set("X-Reply", "1");
    // Redirects are not followed, so the 307 itself is the reply, with its own body and Location.
    w.WriteHeader(307);
    w.Write("moved");
  });
  Request req;
  req.method = "POST";
  req.url = peer.url("/a?b=1");
  req.content_type = "application/x-www-form-urlencoded";
  req.body = "a=1";
  req.headers = {{"X-Custom", "v"}};
  auto reply = Send(req);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 307);
  // The status line is kept from after its first space, without the line end: "HTTP/1.1 307
  // Temporary Redirect" leaves "307 Temporary Redirect".
  EXPECT_EQ(reply->status_text, "307 Temporary Redirect");
  EXPECT_EQ(reply->location, "/next");
  EXPECT_EQ(reply->body, "moved");
  bool found = false;
  for (const auto& [k, v] : reply->headers) found = found || (k == "X-Reply" && v == "1");
  EXPECT_TRUE(found);

  // A bodiless POST still sends an empty body; "Accept" given as a field
  // replaces ours.
  req.body.reset();
  req.headers = {{"Accept", "text/plain"}};
  ASSERT_TRUE(Send(req));
  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/a?b=1");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  // Send lists a bare "Expect:" field, which makes libcurl leave the field out.
  EXPECT_EQ(seen[0].expect, "");
  EXPECT_EQ(seen[0].header.Get("X-Custom"), "v");
  EXPECT_EQ(seen[0].body, "a=1");
  EXPECT_EQ(seen[1].accept, "text/plain");
  EXPECT_EQ(seen[1].body, "");
}

TEST(Send, BadHeaderFieldsAreRefusedBeforeAnythingIsSent) {
  FakePeer peer;
  peer.Answer([](web::Request&, web::ResponseWriter& w) { w.WriteHeader(204); });
  // The NUL case gives its length, 7, because a string built from the bare literal would stop at
  // "se" and be a valid value.
  struct Case {
    std::string name, value, want;
  } cases[] = {
      {"", "v", "invalid header field name \"\""},
      {"Bad Name", "v", "invalid header field name \"Bad Name\""},
      {"X-Token", "secret\r\nX-Other: 1", "invalid header field value for \"X-Token\""},
      {"X-Token", std::string("se\0cret", 7), "invalid header field value for \"X-Token\""},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    req.url = peer.url("/");
    req.headers = {{c.name, c.value}};
    auto reply = Send(req);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_NE(reply.error().Text().find(c.want), std::string::npos) << reply.error().Text();
    EXPECT_EQ(reply.error().Text().find("secret"), std::string::npos) << reply.error().Text();
  }
  // CheckHeaders runs before a handle is even fetched, so none of the cases reaches the peer.
  EXPECT_TRUE(peer.seen().empty());
}

TEST(Send, FailuresNameTheMethodAndTheURLWithoutItsSecrets) {
  FakePeer peer;
  peer.Answer([](web::Request&, web::ResponseWriter& w) {
    w.WriteHeader(200);
    w.Write(std::string(4096, 'x'));
  });
  Request req;
  req.method = "PATCH";
  req.url = peer.url("/p?token=t0k");
  // The 4096-byte body passes this cap, so OnBody aborts the transfer. Send looks at the sink's
  // flags before libcurl's result, which is why the error gives the bound and not a write failure.
  req.max_reply_bytes = 1024;
  req.hide_query_in_errors = true;
  // The user info goes too.
  req.url.insert(req.url.find("127.0.0.1"), "user:pw@");
  auto reply = Send(req);
  ASSERT_FALSE(reply);
  const base::Error& err = reply.error();
  EXPECT_TRUE(err.Is(kErrPeerExchange));
  EXPECT_FALSE(IsTimeout(err));
  EXPECT_EQ(err.Text(), "Patch \"" + peer.url("/p").insert(7, "xxxxx@") + "\": reply body larger than 1024 bytes");
}

// A peer that holds every request until it ends.
struct HeldPeer {
  std::shared_ptr<base::testing::Gate> release = std::make_shared<base::testing::Gate>();
  FakePeer peer;
  HeldPeer() {
    // The handler holds its own reference to the gate, so the gate lasts as long as any handler
    // waiting on it.
    peer.Answer([release = release](web::Request&, web::ResponseWriter& w) {
      release->Wait();
      w.WriteHeader(204);
    });
  }
  // A destructor's body runs before the members are destroyed, so held requests are let go before
  // the peer is torn down.
  ~HeldPeer() { release->Open(); }
  std::string url(std::string_view path) const { return peer.url(path); }
  auto seen() { return peer.seen(); }
};

TEST(Send, ACancelFlagEndsAnExchangeThePeerHolds) {
  HeldPeer peer;
  std::atomic<bool> cancel{false};
  std::thread stopper([&] {
    // The flag is raised only once the request has arrived. Raised earlier, it could be seen
    // before the first transfer step, and the exchange would end without having been held.
    ASSERT_TRUE(base::testing::Eventually([&] { return !peer.seen().empty(); }));
    cancel = true;
  });
  Request req;
  req.method = "GET";
  req.url = peer.url("/poll");
  // With a flag and no time-out of its own, the request gets no total time limit, so it is the
  // flag that has to end it.
  req.cancel = &cancel;
  auto reply = Send(req);
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(kErrPeerExchange));
  EXPECT_NE(reply.error().Text().find("Get \"" + peer.url("/poll") + "\": request canceled"), std::string::npos)
      << reply.error().Text();
}

TEST(Send, APeerThatDoesNotAnswerInTimeIsATimeout) {
  HeldPeer peer;
  Request req;
  req.method = "GET";
  req.url = peer.url("/slow");
  req.timeout = 50 * base::kMillisecond;
  auto reply = Send(req);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(IsTimeout(reply.error())) << reply.error().Text();
  EXPECT_TRUE(reply.error().Is(kErrPeerExchange));
}

// A call deadline cuts the exchange's own (longer) time-out short, and an
// exchange started once it has passed sends nothing and is a time-out.
TEST(Send, ACallDeadlineEndsTheExchangesOfItsThread) {
  HeldPeer peer;
  Request req;
  req.method = "GET";
  req.url = peer.url("/slow?secret=1");
  req.hide_query_in_errors = true;
  req.timeout = 600 * base::kSecond;
  {
    // Send takes the smaller of the request's 600 s and what is left here, at most 50 ms.
    CallDeadline limit(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    EXPECT_TRUE(CallDeadline::Left().has_value());
    auto reply = Send(req);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(IsTimeout(reply.error())) << reply.error().Text();

    // This peer would answer at once, so a failure here can only come from the deadline, which is
    // still in scope and has already passed.
    FakePeer quick;
    quick.Answer([](web::Request&, web::ResponseWriter& w) { w.WriteHeader(204); });
    req.url = quick.url("/quick?secret=1");
    auto after = Send(req);
    ASSERT_FALSE(after);
    EXPECT_TRUE(IsTimeout(after.error())) << after.error().Text();
    EXPECT_EQ(after.error().Text(),
              "Get \"" + quick.url("/quick") + "\": the call's time limit passed before it was sent");
    EXPECT_TRUE(quick.seen().empty()) << "nothing was sent";
  }
  EXPECT_FALSE(CallDeadline::Left().has_value()) << "the deadline ends with its scope";
}

// The transport's own clock may end an exchange a little before the
// deadline it was cut to; the time-out is told only once the deadline has
// passed, so a caller that finds time left knows the failure was another.
TEST(Send, ATimeOutCutToTheCallDeadlineIsToldOnceItHasPassed) {
  HeldPeer peer;
  Request req;
  req.method = "POST";
  req.url = peer.url("/held");
  req.timeout = 600 * base::kSecond;
  // Whether the transport's clock fires early varies from run to run, so several tries are made,
  // each with a fresh deadline.
  for (int i = 0; i < 20; i++) {
    CallDeadline limit(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    auto reply = Send(req);
    ASSERT_FALSE(reply);
    ASSERT_TRUE(IsTimeout(reply.error())) << reply.error().Text();
    // Send sleeps through whatever is left before it reports the time-out; without that, a few
    // tries could still find time here.
    ASSERT_LE(*CallDeadline::Left(), 0) << "try " << i;
  }
}

TEST(CallDeadline, NestedScopesKeepTheEarlierDeadline) {
  const auto now = std::chrono::steady_clock::now();
  CallDeadline outer(now + std::chrono::hours(1));
  {
    // A later inner deadline must not extend the outer one: at most one hour is left, not two.
    CallDeadline inner(now + std::chrono::hours(2));
    EXPECT_LE(*CallDeadline::Left(), 3600 * base::kSecond);
  }
  {
    CallDeadline inner(now);
    EXPECT_LE(*CallDeadline::Left(), 0);
  }
  // The expired inner deadline went with its scope and the outer hour counts again; the wide
  // margin keeps a slow run from failing.
  EXPECT_GT(*CallDeadline::Left(), 60 * base::kSecond);
}

TEST(CallDeadline, SoonerTakesTheThreadsDeadlineOnlyWhenItComesFirst) {
  using TimePoint = CallDeadline::TimePoint;
  const auto now = std::chrono::steady_clock::now();
  const TimePoint own = now + std::chrono::hours(1);
  EXPECT_EQ(CallDeadline::Sooner(own), own) << "no deadline on the thread";
  EXPECT_FALSE(CallDeadline::Sooner(std::optional<TimePoint>{}).has_value()) << "no limit at all";
  {
    CallDeadline thread(now + std::chrono::hours(2));
    EXPECT_EQ(CallDeadline::Sooner(own), own);
    // With no limit of the caller's own, the thread's deadline is the answer.
    EXPECT_EQ(CallDeadline::Sooner(std::optional<TimePoint>{}), now + std::chrono::hours(2));
  }
  {
    CallDeadline thread(now - std::chrono::seconds(1));  // passed already
    EXPECT_EQ(CallDeadline::Sooner(own), now - std::chrono::seconds(1));
    EXPECT_EQ(CallDeadline::Sooner(std::optional<TimePoint>{own}), now - std::chrono::seconds(1));
    // Time left is not cut off at zero: a deadline one second past gives a negative value.
    EXPECT_LT(LeftUntil(*CallDeadline::Sooner(std::optional<TimePoint>{})), 0);
  }
  EXPECT_GT(LeftUntil(own), 59 * 60 * base::kSecond);
}

TEST(MethodTitle, FirstLetterKeptTheRestSmall) {
  EXPECT_EQ(MethodTitle("GET"), "Get");
  // The first letter is not raised to a capital, only the rest is lowered.
  EXPECT_EQ(MethodTitle("post"), "post");
  EXPECT_EQ(MethodTitle("M-SEARCH"), "M-search");
  // An empty method skips the lowering step, where taking the text from position 1 would throw.
  EXPECT_EQ(MethodTitle(""), "");
}

}  // namespace
}  // namespace http::client
