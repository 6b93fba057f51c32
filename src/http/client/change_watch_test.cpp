#include "http/client/change_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/loopback.h"
#include "base/wait_test_util.h"
#include "http/client/call_deadline.h"
#include "http/client/exchange.h"
#include "http/client/fake_peer_test_util.h"

namespace http::client {
namespace {

using http::client::testing::FakePeer;

// An exchange is counted as a change sent when its method may change
// something and any of it went out on the connection; not when it failed
// before (no connection, its time limit gone, a bad header field).
TEST(ChangeWatch, CountsTheChangesThatWentOut) {
  FakePeer answers;
  answers.Answer([](web::Request&, web::ResponseWriter& w) { w.WriteHeader(204); });
  // A peer that holds the request until the exchange is given up.
  auto received = std::make_shared<base::testing::Gate>();
  auto release = std::make_shared<base::testing::Gate>();
  FakePeer holds;
  holds.Answer([received, release](web::Request&, web::ResponseWriter& w) {
    received->Open();
    release->Wait();
    w.WriteHeader(204);
  });
  const std::string closed = "http://127.0.0.1:" + std::to_string(base::FreeLoopbackPort()) + "/x";

  enum class Way { kAnswered, kHeld, kRefused, kLate, kBadField };
  struct Case {
    const char* name;
    std::string method;
    Way way;
    bool seen;
  } cases[] = {
      {"a change answered", "POST", Way::kAnswered, true},
      {"a change the peer holds", "PUT", Way::kHeld, true},
      {"a change to a port nobody listens on", "DELETE", Way::kRefused, false},
      {"a change after the call's time limit", "POST", Way::kLate, false},
      {"a change with a bad header field", "POST", Way::kBadField, false},
      {"a read answered", "GET", Way::kAnswered, false},
      {"a read the peer holds", "GET", Way::kHeld, false},
      {"a HEAD answered", "HEAD", Way::kAnswered, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    req.url = c.way == Way::kHeld ? holds.url("/x") : c.way == Way::kRefused ? closed : answers.url("/x");
    if (c.method == "POST" || c.method == "PUT") req.body = "x=1";
    if (c.way == Way::kBadField) req.headers.emplace_back("Bad Name", "1");
    std::atomic<bool> cancel{false};
    std::thread canceler;
    if (c.way == Way::kHeld) {
      // Given up once the peer has the request, whatever the time.
      req.cancel = &cancel;
      canceler = std::thread([&] {
        received->Wait();
        cancel = true;
      });
    }
    const ChangeWatch watch;
    {
      std::optional<CallDeadline> limit;
      if (c.way == Way::kLate) limit.emplace(std::chrono::steady_clock::now());
      (void)Send(req);
    }
    if (canceler.joinable()) canceler.join();
    EXPECT_EQ(watch.Seen(), c.seen);
  }
  release->Open();
}

// A watch sees its own thread's exchanges only, and every watch made
// before a change sees it.
TEST(ChangeWatch, SeesItsThreadsChangesOnly) {
  const ChangeWatch outer;
  std::thread([] { CountChangeSent(); }).join();
  EXPECT_FALSE(outer.Seen());
  const ChangeWatch inner;
  CountChangeSent();
  EXPECT_TRUE(inner.Seen());
  EXPECT_TRUE(outer.Seen());
  EXPECT_FALSE(ChangeWatch().Seen());
}

}  // namespace
}  // namespace http::client
