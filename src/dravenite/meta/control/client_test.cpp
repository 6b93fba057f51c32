/*
 * Checks the control client's retry loop, the requests its operations send, how replies and
 * failures are read, and the redirect and size limits. The first two tests drive the loop
 * directly; most others set a reply with Answer on a loopback peer, run an operation, then look at
 * seen() and the collected log lines. The client's clock is a fake that moves by sleeping, so a
 * failure retried under the 10 s default takes no real waiting and makes five attempts, the count
 * that recurs below. The checks count on Answer starting a new record of requests, so it has to
 * come before the calls whose requests are examined.
 */
#include "dravenite/meta/control/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/loopback.h"
#include "base/wait_test_util.h"
#include "http/client/fake_peer_test_util.h"
#include "web/server.h"

namespace dravenite::meta::control {
namespace {

// A clock that only moves when the client sleeps (or a test advances it).
struct FakeClock {
  std::atomic<base::Duration> t{0};
  std::vector<base::Duration> sleeps;
  // Both functions capture this, so the FakeClock must stay in place and outlive every client that
  // was given its ClientClock. Copying the ClientClock does not copy the time: all copies read and
  // move the same t.
  ClientClock Get() {
    return {[this] { return t.load(); },
            [this](base::Duration d) {
              // The full wait is recorded and added to t at once, without blocking the thread.
              // Time spent inside an attempt therefore counts as zero unless the test adds to t
              // itself.
              sleeps.push_back(d);
              t += d;
            }};
  }
};

// Collects the lines of a logger.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The logger's sink points back to this object, so Lines has to outlive the logger and the
  // clients that hold it. The empty prefix and the disabled date and time leave only the message
  // and its newline, which lets tests compare whole lines.
  std::shared_ptr<base::Logger> Logger() {
    return std::make_shared<base::Logger>(
        [this](std::string_view l) {
          // Guards the append only. Tests read lines without the lock, which works because they do
          // so after the operation has returned.
          std::lock_guard lock(mu);
          lines.emplace_back(l);
        },
        "", /*date_time=*/false);
  }
};

TEST(ControlRetry, PausesGrowThenCapAndTheTimeOutEndsTheLoop) {
  FakeClock clock;
  Lines log;
  Client c = NewClient("meta:8091", {WithClock(clock.Get()), WithErrorLogger(log.Logger())});
  std::vector<base::Duration> starts;
  const base::Error boom = base::Error::New("boom");
  base::Error err = c.RetryWithBackoff([&] {
    // Each attempt records its start time, so the list shows the pauses between attempts: 20 ms,
    // 400 ms, then twice 3.333333333 s.
    starts.push_back(clock.t.load());
    return boom;
  });
  // Attempts at 0, 20 ms, 420 ms, 3.753 s and 7.086 s; the loop ends at 10 s.
  EXPECT_EQ(starts, (std::vector<base::Duration>{0, 20'000'000, 420'000'000, 3'753'333'333, 7'086'666'666}));
  // A full fifth pause would end at 10.419999999 s. The clock stops at exactly 10 s, so the last
  // wait is cut to the 2.913333334 s that are left, and no sixth attempt follows it.
  EXPECT_EQ(clock.t.load(), 10 * base::kSecond);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "operation timed out with error: boom");
  ASSERT_NE(err.As<TimeoutError>(), nullptr);
  // The time-out error keeps the attempt's own error as its Context, so callers can still find the
  // cause beneath the added text.
  EXPECT_TRUE(err.As<TimeoutError>()->Context == boom);
  // There are five lines for five attempts, because the last failure is logged before the final
  // wait. That line names the full 3.333333333 s although the wait itself is shortened.
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Error: boom. Retrying after 20ms\n",
                           "Error: boom. Retrying after 400ms\n",
                           "Error: boom. Retrying after 3.333333333s\n",
                           "Error: boom. Retrying after 3.333333333s\n",
                           "Error: boom. Retrying after 3.333333333s\n",
                       }));
}

TEST(ControlRetry, SuccessFatalAndSlowAttempts) {
  FakeClock clock;
  Lines log;
  Client c = NewClient("meta:8091", {WithClock(clock.Get()), WithErrorLogger(log.Logger())});

  // First-try success: no pause, no log line.
  EXPECT_FALSE(c.RetryWithBackoff([] { return base::Error(); }));
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_TRUE(log.lines.empty());

  // A FatalError ends the loop at once, unchanged; one that is merely wrapped
  // is retried like any other error.
  const base::Error fatal = NewFatalError(base::Error::New("no"));
  int n = 0;
  // The comma operator counts the call and then returns the error, so n is the number of attempts
  // made.
  EXPECT_TRUE(c.RetryWithBackoff([&] { return ++n, fatal; }) == fatal);
  EXPECT_EQ(n, 1);
  n = 0;
  base::Error wrapped = c.RetryWithBackoff([&] { return ++n, base::Error::Wrap(fatal, "outer"); });
  // Nothing has moved the clock so far, since a success and a FatalError both end the loop without
  // a pause. This run is the first to sleep, and its five attempts show that a FatalError is
  // recognised only as the outermost error.
  EXPECT_EQ(n, 5);
  EXPECT_NE(wrapped.As<TimeoutError>(), nullptr);

  // An attempt that starts at 7.09 s and runs 5 s still counts when it succeeds.
  clock.t = 0;
  n = 0;
  EXPECT_FALSE(c.RetryWithBackoff([&]() -> base::Error {
    // Four failures put the start of the fifth attempt at 20 ms + 400 ms + 2 × 3.333333333 s =
    // 7.086666666 s. Adding 5 s gives 12.086666666 s, beyond the 10 s limit, yet the result counts
    // because a running attempt is not cut off by the time-out.
    if (++n < 5) return base::Error::New("not yet");
    clock.t += 5 * base::kSecond;
    return {};
  }));
  EXPECT_EQ(clock.t.load(), 12'086'666'666);
  // ... and when it fails, the loop ends without a further pause.
  clock.t = 0;
  n = 0;
  base::Error err = c.RetryWithBackoff([&]() -> base::Error {
    // Only the fifth attempt is slow. It fails at 12.086666666 s, when no time is left, so its
    // text "try 5" is the one the time-out error carries.
    if (++n == 5) clock.t += 5 * base::kSecond;
    return base::Error::New(fmt::format("try {}", n));
  });
  EXPECT_EQ(n, 5);
  EXPECT_EQ(err.Text(), "operation timed out with error: try 5");
}

// A fake meta node on a loopback port: records every request and answers
// with the handler of the test.
using FakeMeta = http::client::testing::FakePeer;

class ControlClientTest : public ::testing::Test {
 protected:
  // Options are applied in order, so those in `more` come after the fake clock and logger and can
  // override them. The returned client refers to clock_ and log_ of this fixture and must not be
  // used after the test has ended.
  Client NewFor(const std::string& addr, std::vector<ClientOption> more = {}) {
    std::vector<ClientOption> o = {WithClock(clock_.Get()), WithErrorLogger(log_.Logger())};
    o.insert(o.end(), more.begin(), more.end());
    return NewClient(addr, o);
  }
  FakeClock clock_;
  Lines log_;
  FakeMeta meta_;
};

TEST_F(ControlClientTest, ConsoleOperationsSendTheirRequestsAndReadTheReplies) {
  Client c = NewFor(meta_.addr());

  meta_.Answer(200, R"({"data":[{"tcpAddr":"d1:8088","httpAddr":"d1:8091","id":4,"status":"joined"}],"meta":[{"addr":"m1:8091"}]})");
  auto cluster = c.ShowCluster();
  // The assertion has to precede the uses of `->` below, since a failed result holds an error in
  // place of a cluster.
  ASSERT_TRUE(cluster) << cluster.error().Text();
  ASSERT_EQ(cluster->DataNodes.size(), 1u);
  EXPECT_EQ(cluster->DataNodes[0], (DataNode{"d1:8088", "d1:8091", 4, "joined"}));
  EXPECT_EQ(cluster->MetaNodes, (std::vector<Node>{{"m1:8091"}}));
  auto seen = meta_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/show-cluster");
  EXPECT_EQ(seen[0].accept, "application/json");
  // A GET without a body still carries a JSON content type; the form posts further down replace it
  // with the form type.
  EXPECT_EQ(seen[0].content_type, "application/json");

  // Shard and owner IDs travel as JSON strings here, while node IDs in the cluster reply above are
  // plain numbers. The expected values are integers in both cases.
  meta_.Answer(200, R"([{"id":"12","database":"db","replica-n":2,"owners":[{"id":"4","tcpAddr":"d1:8088"}]}])");
  auto shards = c.ShowShards();
  ASSERT_TRUE(shards) << shards.error().Text();
  ASSERT_EQ(shards->size(), 1u);
  EXPECT_EQ((*shards)[0].ID, 12u);
  EXPECT_EQ((*shards)[0].Owners, (std::vector<ShardOwner>{{4, "d1:8088"}}));
  EXPECT_EQ(meta_.seen()[0].target, "/show-shards");

  // The keys deliberately mix their letter case: "source", "DEST" and "shardID" must still fill
  // Source, Dest and ShardID.
  meta_.Answer(200, R"([{"source":"a:1","DEST":"b:1","shardID":7,"TotalSize":10,"CurrentSize":3,"StartedAt":"2020-01-02T03:04:05Z"}])");
  auto copies = c.CopyShardStatus();
  ASSERT_TRUE(copies) << copies.error().Text();
  ASSERT_EQ(copies->size(), 1u);
  EXPECT_EQ((*copies)[0].Source, "a:1");
  EXPECT_EQ((*copies)[0].Dest, "b:1");
  EXPECT_EQ((*copies)[0].ShardID, 7u);
  // With no copies running the node may answer 204 without a body. That is a success with an empty
  // list, reached in one request, and not a decoding failure.
  meta_.Answer(204);
  copies = c.CopyShardStatus();
  ASSERT_TRUE(copies) << copies.error().Text();
  EXPECT_TRUE(copies->empty());
  EXPECT_EQ(meta_.seen().size(), 1u);

  // Each call is stored as a function so that it runs after its own Answer in the loop below. Form
  // is a sorted map, so the body lists dest, shard, src whatever the order of the arguments. The
  // first shard ID is the largest 64-bit unsigned value and must come out without a sign or loss,
  // and "a b&c" becomes "a+b%26c" so that the ampersand cannot start a new field.
  struct FormCase {
    std::string name;
    std::function<base::Error()> call;
    std::string target, body;
  } cases[] = {
      {"copy", [&] { return c.CopyShard("a:8088", "b:8088", 18446744073709551615ull); }, "/copy-shard",
       "dest=b%3A8088&shard=18446744073709551615&src=a%3A8088"},
      {"kill", [&] { return c.KillCopyShard("a:8088", "b:8088", 3); }, "/kill-copy-shard", "dest=b%3A8088&shard=3&src=a%3A8088"},
      {"remove", [&] { return c.RemoveShard("a b&c", 9); }, "/remove-shard", "shard=9&src=a+b%26c"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    meta_.Answer(204);
    EXPECT_FALSE(k.call());
    seen = meta_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, k.target);
    EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].body, k.body);
  }
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(ControlClientTest, EmptyRequiredArgumentsFailAtOnce) {
  Client c = NewFor(meta_.addr());
  meta_.Answer(204);
  // The calls already run while this array is being built. The peer would answer 204, so a missing
  // argument check would leave a request in seen(), which the line after the loop requires to be
  // empty.
  struct Case {
    std::string name;
    base::Error got, want;
  } cases[] = {
      {"copy src", c.CopyShard("", "b", 1), ErrAddressMissing},
      {"copy dest", c.CopyShard("a", "", 1), ErrAddressMissing},
      {"kill", c.KillCopyShard("a", "", 1), ErrAddressMissing},
      {"remove shard", c.RemoveShard("", 1), ErrAddressMissing},
      {"remove data", c.RemoveDataNode("", true), ErrAddressMissing},
      {"update", c.UpdateDataNode("a", "").error(), ErrAddressMissing},
      {"add data", c.AddDataNode("").error(), ErrTCPAddressMissing},
      {"add meta", c.AddMetaNode("").error(), ErrHTTPAddressMissing},
      {"remove meta", c.RemoveMetaNode("", "t"), ErrHTTPAddressMissing},
      {"lease", c.Lease("", 1).error(), ErrLeaseNameMissing},
  };
  for (const auto& k : cases) EXPECT_TRUE(k.got == k.want) << k.name << ": " << k.got.Text();
  EXPECT_TRUE(meta_.seen().empty());
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(ControlClientTest, FailedAttemptsAreRetriedUntilTheTimeOut) {
  Client c = NewFor(meta_.addr());

  // 200 where 204 is expected, empty body: an error of empty text.
  meta_.Answer(200);
  base::Error err = c.CopyShard("a", "b", 1);
  EXPECT_EQ(err.Text(), "operation timed out with error: ");
  // As looks through the surrounding TimeoutError and finds the control Error inside it, which
  // keeps the HTTP status of the last reply.
  ASSERT_NE(err.As<Error>(), nullptr);
  EXPECT_EQ(err.As<Error>()->Code, 200);
  EXPECT_EQ(meta_.seen().size(), 5u);
  ASSERT_FALSE(log_.lines.empty());
  EXPECT_EQ(log_.lines[0], "Error: . Retrying after 20ms\n");

  // The reply's "error" text (any key case) is the attempt's error.
  meta_.Answer(500, R"({"Error":"raft is down","other":1})");
  err = c.RemoveShard("a", 1);
  EXPECT_EQ(err.Text(), "operation timed out with error: raft is down");
  EXPECT_EQ(err.As<Error>()->Code, 500);

  // An HTML page is a decoding failure, not a control Error.
  meta_.Answer(502, "<html>bad gateway</html>");
  err = c.ShowCluster().error();
  EXPECT_NE(err.As<TimeoutError>(), nullptr);
  EXPECT_EQ(err.As<Error>(), nullptr);
  EXPECT_NE(err.Text().find("invalid JSON"), std::string::npos) << err.Text();

  // An empty cluster is retried.
  meta_.Answer(204);
  err = c.ShowCluster().error();
  EXPECT_TRUE(err.Is(ErrEmptyCluster));
  EXPECT_EQ(err.Text(), "operation timed out with error: cluster is empty");

  // A shard ID as a bare number does not decode; ShowShards keeps trying.
  meta_.Answer(200, R"([{"id":12}])");
  // The list starts with one element so that the final check means something: it is empty
  // afterwards only if the failed call replaced the caller's contents.
  std::vector<Shard> last = {Shard{}};
  err = c.ShowShards(&last).error();
  EXPECT_NE(err.As<TimeoutError>(), nullptr);
  EXPECT_EQ(meta_.seen().size(), 5u);
  EXPECT_TRUE(last.empty());

  // A partial copy list fails the attempt but is handed back.
  meta_.Answer(206, R"([{"Source":"a:1","Dest":"b:1","ShardID":3}])");
  std::vector<CopyShardStatus> partial;
  // The returned result holds just the error, so the pointer argument is the only way to get at
  // the copies that were decoded.
  err = c.CopyShardStatus(&partial).error();
  EXPECT_EQ(err.Text(), "operation timed out with error: partial response");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].ShardID, 3u);
}

TEST_F(ControlClientTest, FatalStatusesEndTheCallAtOnce) {
  Client c = NewFor(meta_.addr());
  // For adding a data node a 403 is final: one request, no pause and therefore no log line. The
  // reply's text is kept, but the prefix says "exited" where a time-out would say "timed out".
  meta_.Answer(403, R"({"error":"not licensed"})");
  auto r = c.AddDataNode("d1:8088");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "operation exited with error: not licensed");
  EXPECT_TRUE(IsFatal(r.error()));
  EXPECT_EQ(meta_.seen().size(), 1u);
  EXPECT_EQ(meta_.seen()[0].body, "addr=d1%3A8088");
  EXPECT_TRUE(log_.lines.empty());

  // For restoring a snapshot it is 400 that ends the call at once, as repeating the same data is
  // not tried.
  meta_.Answer(400, R"({"error":"bad snapshot"})");
  EXPECT_EQ(c.RestoreMeta("xyz").Text(), "operation exited with error: bad snapshot");
  EXPECT_EQ(meta_.seen().size(), 1u);
}

TEST_F(ControlClientTest, ConnectionFailuresAreRetriedAndLogged) {
  base::RefusingLoopbackPort refusing;
  Client c = NewFor("127.0.0.1:" + std::to_string(refusing.port()));
  base::Error err = c.CopyShard("a", "b", 1);
  ASSERT_NE(err.As<TimeoutError>(), nullptr);
  EXPECT_TRUE(err.Text().starts_with("operation timed out with error: Post \"http://127.0.0.1:")) << err.Text();
  // One line per failed attempt; a connection that cannot be made goes through the same five
  // attempts as a bad reply.
  EXPECT_EQ(log_.lines.size(), 5u);

  // User info in the address never reaches an error text or the log.
  log_.lines.clear();
  Client secret = NewFor("admin:s3cret@127.0.0.1:" + std::to_string(refusing.port()));
  err = secret.RemoveShard("a", 1);
  EXPECT_EQ(err.Text().find("s3cret"), std::string::npos) << err.Text();
  for (const auto& l : log_.lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST_F(ControlClientTest, RedirectsAreFollowedSixTimesKeepingTheScheme) {
  Client c = NewFor(meta_.addr());
  // Always back to itself: 7 requests per exchange, then "too many redirects".
  const std::string self = meta_.addr();
  // The Location says https although this peer is reached over http. The repeated requests can
  // arrive here only because the client puts its own scheme back.
  meta_.Answer([self](web::Request& r, web::ResponseWriter& w) {
    w.Header().Set("Location", "https://" + self + "/show-cluster");
    w.WriteHeader(307);
  });
  base::Error err = c.ShowCluster().error();
  EXPECT_TRUE(err.Is(ErrMaximumRedirectsReached));
  EXPECT_EQ(err.Text(), "operation timed out with error: too many redirects");
  // Running out of redirects fails one attempt, not the call. Each of the five attempts sends the
  // first request plus six redirected ones, 35 in all.
  EXPECT_EQ(meta_.seen().size(), 5u * 7u);

  // A 307 that names no Location fails the exchange.
  meta_.Answer(307);
  err = c.ShowCluster().error();
  EXPECT_NE(err.Text().find("temporary redirect without a Location"), std::string::npos) << err.Text();
  EXPECT_EQ(meta_.seen().size(), 5u);

  // An https Location to another node is followed by http, with method, body
  // and content type kept; a relative one stays on the current host.
  FakeMeta leader;
  // This peer sees two hops of one exchange: meta_ sends the client to /first here, and the
  // relative Location returned for it must resolve against this peer and not against meta_. The
  // second request then gets the 204 that CopyShard expects.
  leader.Answer([](web::Request& r, web::ResponseWriter& w) {
    if (r.path == "/first") {
      w.Header().Set("Location", "/copy-shard?x=1");
      w.WriteHeader(307);
      return;
    }
    w.WriteHeader(204);
  });
  const std::string to = leader.addr();
  meta_.Answer([to](web::Request&, web::ResponseWriter& w) {
    w.Header().Set("Location", "https://user:pw@" + to + "/first");
    w.WriteHeader(307);
  });
  EXPECT_FALSE(c.CopyShard("a", "b", 5));
  auto seen = leader.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The second hop is the one to examine: it comes after both an absolute and a relative redirect,
  // so a body or content type lost at either step would show here.
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/copy-shard?x=1");
  EXPECT_EQ(seen[1].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[1].body, "dest=b&shard=5&src=a");
}

TEST_F(ControlClientTest, OtherOperations) {
  Client c = NewFor(meta_.addr());

  meta_.Answer(200, R"({"addr":"m1:8091"})");
  EXPECT_EQ(c.Ping(true).value_or("?"), "m1:8091");
  EXPECT_EQ(meta_.seen()[0].target, "/ping?all=true");
  // No new Answer was set, so the same reply is used again and the record holds both pings; back()
  // picks the second. Without `all` the query is left out entirely.
  EXPECT_EQ(c.Ping(false).value_or("?"), "m1:8091");
  EXPECT_EQ(meta_.seen().back().target, "/ping");

  meta_.Answer(200, R"({"users":[{"name":"ann","hash":"h","permissions":{"db":["ReadData","9"]}}]})");
  auto users = c.Users("a b&c");
  ASSERT_TRUE(users) << users.error().Text();
  EXPECT_EQ(meta_.seen()[0].target, "/user?name=a+b%26c");
  ASSERT_EQ(users->size(), 1u);
  // A permission may be given by name or as a number in a string; here "9" has to decode to
  // WriteData.
  EXPECT_EQ((*users)[0].Permissions.at("db"), (std::vector<Permission>{Permission::ReadData, Permission::WriteData}));
  // A 404 means that no user matches, which counts as success with an empty list. The empty name
  // is still sent as "name=".
  meta_.Answer(404);
  users = c.Users("");
  ASSERT_TRUE(users) << users.error().Text();
  EXPECT_TRUE(users->empty());
  EXPECT_EQ(meta_.seen()[0].target, "/user?name=");

  // The lease name cannot add query keys of its own.
  meta_.Answer(200, R"({"name":"a b&c","expiration":"2020-01-01T00:00:00Z","owner":3})");
  // The node ID is signed and is sent as given, so -1 appears as "nodeid=-1".
  auto lease = c.Lease("a b&c", -1);
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_EQ(lease->Owner, 3u);
  EXPECT_EQ(meta_.seen()[0].target, "/lease?name=a+b%26c&nodeid=-1");
  meta_.Answer(409);
  EXPECT_TRUE(c.Lease("cq", 1).error().Is(ErrLeaseConflict));

  meta_.Answer(200, "snapshot-bytes");
  EXPECT_EQ(c.GetSnapshot().value_or("?"), "snapshot-bytes");
  EXPECT_EQ(meta_.seen()[0].target, "/?index=0");
  meta_.Answer(503, "later");
  // Receives the body of the last reply even though its status makes the call fail, so "later" is
  // found both here and in the error text.
  std::string last;
  EXPECT_EQ(c.GetSnapshot(&last).error().Text(), "operation timed out with error: error fetching snapshot: 503 - later");
  EXPECT_EQ(last, "later");
  // A long failure page is clipped in the error, not in the bytes returned.
  meta_.Answer(500, std::string(100000, 'p'));
  // The same string is passed again: the old "later" must be replaced by all 100000 bytes, while
  // the error text stays below 1200 characters and gives the full length at its end.
  base::Error snap = c.GetSnapshot(&last).error();
  EXPECT_EQ(last.size(), 100000u);
  EXPECT_LT(snap.Text().size(), 1200u);
  EXPECT_TRUE(snap.Text().ends_with("... (100000 bytes)")) << snap.Text().substr(snap.Text().size() - 40);

  // The status belongs to each operation: removing a data node and restoring expect 200, the other
  // three 204. As the CopyShard case with 200 shows, the wrong success code can fail an attempt.
  // The delay is sent as duration text, so 90 s becomes "1m30s", and leaving sends an empty body.
  struct FormCase {
    std::string name;
    std::function<base::Error()> call;
    int status;
    std::string target, body;
  } cases[] = {
      {"remove data", [&] { return c.RemoveDataNode("d:8088", true); }, 200, "/remove-data", "addr=d%3A8088&force=true"},
      {"remove meta", [&] { return c.RemoveMetaNode("m:8091", "m:8089"); }, 204, "/remove", "httpAddr=m%3A8091&tcpAddr=m%3A8089"},
      {"truncate", [&] { return c.TruncateShards(90 * base::kSecond); }, 204, "/truncate-shards", "delay=1m30s"},
      {"leave", [&] { return c.LeaveCluster(); }, 204, "/leave", ""},
      {"restore", [&] { return c.RestoreMeta("{}"); }, 200, "/restore-meta", "{}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    meta_.Answer(k.status);
    EXPECT_FALSE(k.call());
    auto seen = meta_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, k.target);
    EXPECT_EQ(seen[0].body, k.body);
  }

  meta_.Answer(200, R"({"id":2,"httpAddr":"m2:8091","raftAddr":"m2:8089"})");
  auto mn = c.AddMetaNode("m2:8091");
  ASSERT_TRUE(mn) << mn.error().Text();
  EXPECT_EQ(*mn, (MetaNode{2, "m2:8091", "m2:8089"}));
  meta_.Answer(200, R"({"tcpAddr":"n:8088","id":5})");
  auto dn = c.UpdateDataNode("o:8088", "n:8088");
  ASSERT_TRUE(dn) << dn.error().Text();
  EXPECT_EQ(dn->ID, 5u);
  // The new address comes first in the body because the keys are sorted, although the call takes
  // the old one first. Both are host:port strings, so swapped arguments would show up only in a
  // check like this.
  EXPECT_EQ(meta_.seen()[0].body, "newAddr=n%3A8088&oldAddr=o%3A8088");

  // Status goes to the given node, or to the client's own.
  FakeMeta other;
  other.Answer(200, R"({"nodeType":"meta","leader":"m1:8089","peers":["m1:8089","m2:8089"]})");
  auto st = c.Status(other.addr());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Peers.size(), 2u);
  EXPECT_EQ(other.seen()[0].target, "/status");
}

TEST_F(ControlClientTest, TransportBoundsAndHeaders) {
  // A large body goes out without "Expect: 100-continue".
  Client c = NewFor(meta_.addr());
  meta_.Answer(200);
  const std::string big(2 << 20, 'x');
  EXPECT_FALSE(c.RestoreMeta(big));
  auto seen = meta_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].expect, "");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body.size(), big.size());

  // Reply bodies beyond the cap fail the attempt.
  Client small = NewFor(meta_.addr(), {WithMaxReplyBytes(1024)});
  // The body is 4098 bytes of valid JSON, an empty list padded with spaces. It would decode
  // without trouble, so only the 1024-byte limit can make the attempt fail.
  meta_.Answer(200, "[" + std::string(4096, ' ') + "]");
  base::Error err = small.ShowShards().error();
  EXPECT_NE(err.Text().find("reply body larger than 1024 bytes"), std::string::npos) << err.Text();

  // A node that does not answer holds one exchange only as long as its
  // limit: it answers only once the call has returned.
  Client quick = NewFor(meta_.addr(), {WithExchangeTimeout(100 * base::kMillisecond), WithTimeout(0)});
  // The handler shares ownership of the gate, since it may still be inside Wait when this test's
  // local variables are gone.
  auto returned = std::make_shared<base::testing::Gate>();
  meta_.Answer([returned](web::Request&, web::ResponseWriter& w) {
    returned->Wait();
    w.WriteHeader(204);
  });
  err = quick.CopyShard("a", "b", 1);
  // Must run before anything that could leave the test early: until the gate opens, the peer's
  // handler stays blocked.
  returned->Open();
  EXPECT_NE(err.As<TimeoutError>(), nullptr) << err.Text();
}

TEST(ControlClient, TLSSelectsTheSchemeForEveryRequest) {
  std::vector<std::string> urls;
  // The second option is a plain lambda that replaces `send`, so no connection is made. It holds a
  // reference to urls, which is therefore declared before the client. The default real clock does
  // no harm here, as the first attempt succeeds and nothing sleeps.
  Client c = NewClient("meta:8091", {WithTLS(true), [&](Client& cl) {
                                       cl.send = [&](const http::client::Request& r) -> base::Result<http::client::Reply> {
                                         urls.push_back(r.url);
                                         // The first request gets a redirect to an http address
                                         // and the second a 204. Both belong to one exchange, and
                                         // the second URL must read https with the host, port,
                                         // path and query of the Location unchanged.
                                         if (urls.size() == 1) return http::client::Reply{307, "http://other:1/x?y=1", "", "", {}};
                                         return http::client::Reply{204, "", "", "", {}};
                                       };
                                     }});
  EXPECT_FALSE(c.RemoveShard("a", 1));
  EXPECT_EQ(urls, (std::vector<std::string>{"https://meta:8091/remove-shard", "https://other:1/x?y=1"}));
}

}  // namespace
}  // namespace dravenite::meta::control
