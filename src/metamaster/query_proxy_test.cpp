/*
 * Runs the query proxy against fake data nodes on the loopback interface, with a store that holds
 * the link from console user to cluster user. The fixture sets the shared secret and creates one
 * link; WithQuery then builds a ProxyQuery inside a transaction and hands it to the test's lambda.
 * Tests check what the caller gets back and what the node recorded, since some failures must occur
 * before anything is sent. The last two tests cover the HTTP client and the query parser and need
 * no store.
 */
#include "metamaster/query_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/loopback.h"
#include "base/wait_test_util.h"
#include "config/load/load.h"
#include "dravenite/meta/errors.h"
#include "models/mapper.h"
#include "models/store_test_util.h"
#include "models/user_cluster_link.h"
#include "metamaster/signed_test_util.h"

namespace metamaster {
namespace {

using models::testing::StoreTest;
using testing::FakeDataNode;

// Used both for the configuration the proxy signs with and for the fake nodes, so that a node can
// verify the signature.
constexpr char kSecret[] = "query-proxy-secret";

// The returned handler captures status and body by value because it runs later, when a request
// arrives and these parameters are gone.
FakeDataNode::Answer Reply(int status, std::string body) {
  return [status, body](const web::Request&, web::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    // An empty body is not written at all, which gives the cases for a reply without content.
    if (!body.empty()) w.Write(body);
  };
}

class QueryProxyTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Migrate();
    // The configuration is global to the process; the former value is kept for TearDown to put
    // back.
    saved_secret_ = config::Config.KestroConfig.SharedSecret;
    config::Config.KestroConfig.SharedSecret = kSecret;
    InTx([&](models::Tx& tx) {
      // The only link in the store: user 7 on cluster "42" acts as "alice". A query for another
      // user finds no row.
      models::UserClusterLink l{.UserID = 7, .ClusterID = "42", .ClusterUser = "alice"};
      ASSERT_FALSE(models::Create(tx, l));
    });
  }
  void TearDown() override { config::Config.KestroConfig.SharedSecret = saved_secret_; }

  // Runs fn with a query of console user 7 on cluster "42", linked to the
  // cluster user alice, aimed at `node`.
  template <class F>
  void WithQuery(const std::string& node, F&& fn) {
    // The query points at this transaction, so fn has to finish with it before returning. `Link`
    // stays null, which makes the signing step look the link up through TX. An ASSERT that fails
    // inside fn leaves only that lambda, and the test goes on after WithQuery.
    InTx([&](models::Tx& tx) {
      ProxyQuery q;
      q.Database = "_internal";
      q.Query = "SELECT last(diskBytes) FROM shard";
      q.User.ID = 7;
      q.TX = &tx;
      q.ClusterID = "42";
      q.NodeURL = node;
      fn(q);
    });
  }

  std::string saved_secret_;
};

TEST_P(QueryProxyTest, SendsASignedQueryAndDecodesTheSeries) {
  FakeDataNode node(kSecret, Reply(200, R"({"results":[{"statement_id":0,"series":[{"name":"shard",
      "columns":["time","diskBytes"],"values":[[0,1024]]}]}]})"));
  // A path, a fragment and old "q"/"db" values of the node URL give way;
  // its other parameters stay.
  WithQuery(node.URL() + "/ignored/path?q=old&epoch=ms&db=old#frag", [&](ProxyQuery& q) {
    auto r = NewKestroQueryProxy().Query(q);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_FALSE(r->Error());
    // The sizes are asserted before each index below, so a short reply ends the lambda instead of
    // reading past the end.
    ASSERT_EQ(r->Results.size(), 1u);
    ASSERT_EQ(r->Results[0].Series.size(), 1u);
    const auto& row = r->Results[0].Series[0];
    EXPECT_EQ(row.Name, "shard");
    EXPECT_EQ(row.Columns, (std::vector<std::string>{"time", "diskBytes"}));
    ASSERT_EQ(row.Values.size(), 1u);
    ASSERT_EQ(row.Values[0].size(), 2u);
    // The JSON numbers 0 and 1024 are expected as double, although they are written as integers.
    ASSERT_TRUE(row.Values[0][0].is<double>());
    ASSERT_TRUE(row.Values[0][1].is<double>());
    EXPECT_EQ(*row.Values[0][0].get<double>(), 0.0);
    EXPECT_EQ(*row.Values[0][1].get<double>(), 1024.0);
  });
  auto seen = node.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/query");
  // The parameters come out in name order, with "old" replaced for "db" and "q" and "epoch" kept.
  // Blanks turn into "+" and the parentheses into %28 and %29.
  EXPECT_EQ(seen[0].raw_query, "db=_internal&epoch=ms&q=SELECT+last%28diskBytes%29+FROM+shard");
  EXPECT_EQ(seen[0].body, "SELECT last(diskBytes) FROM shard");
  EXPECT_EQ(seen[0].content_type, "");
  ASSERT_EQ(seen[0].authorization.size(), 1u);
  EXPECT_TRUE(seen[0].verdict.ok) << seen[0].verdict.why;
  // The token names the linked cluster user, not the console user's ID 7.
  EXPECT_EQ(seen[0].verdict.username, "alice");
}

// What reaches the caller for each kind of answer. A status outside
// 200-299 is never an answer: its own error text is the failure, and one
// without (an empty body or list) is a failed reply, never no results.
TEST_P(QueryProxyTest, RepliesAndTheirErrors) {
  // The status decides what an empty body means: 204 gives an empty Response, 200 is a decoding
  // error, and 404 or 500 is a failed reply. A blank body counts as empty.
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;        // error of Query; empty: none
    std::string reply_error;  // Response::Error() text; empty: none
    std::size_t results;
    // False for a 400 with its own error text and for a body that is not JSON: those fail too, but
    // as other kinds of error.
    bool failed = false;      // the error is a failed reply
  } cases[] = {
      {"no content", 204, "", "", "", 0},
      {"blank body with an error status", 404, "  \n", "the data node answered 404 to the query", "", 0, true},
      {"empty body, server failure", 500, "", "the data node answered 500 to the query", "", 0, true},
      {"no results, unavailable", 503, R"({"results":[]})", "the data node answered 503 to the query", "", 0, true},
      {"a series, server failure", 500, R"({"results":[{"series":[{"name":"shard","values":[[0,1]]}]}]})",
       "the data node answered 500 to the query", "", 0, true},
      {"redirect not followed", 302, "", "the data node answered 302 to the query", "", 0, true},
      {"empty body with 200", 200, "", "unable to decode json: received status code 200 err: EOF", "", 0},
      {"not JSON", 500, "<html>oops</html>", "unable to decode json: received status code 500 err: ", "", 0},
      {"JSON error answer", 400, R"({"error":"error parsing query: 100% wrong"})", "error parsing query: 100% wrong", "", 0},
      {"failing result, server failure", 500, R"({"results":[{"error":"e4"}]})", "e4", "", 0},
      {"first failing result", 200, R"({"results":[{},{"error":"e2"},{"error":"e3"}]})", "", "e2", 3},
      {"top-level error wins", 200, R"({"results":[{"error":"e2"}],"error":"e1"})", "", "e1", 1},
      {"keys in any case", 200, R"({"Results":[{"Messages":[{"Level":"warning","Text":"deprecated"}]}]})", "", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node for each row, so the request count at the end of the loop belongs to this row
    // alone.
    FakeDataNode node(kSecret, Reply(c.status, c.body));
    WithQuery(node.URL(), [&](ProxyQuery& q) {
      auto r = NewKestroQueryProxy().Query(q);
      if (!c.error.empty()) {
        ASSERT_FALSE(r.has_value());
        // A prefix is enough because the text after "err: " is the decoder's own wording, which
        // the "not JSON" row leaves open.
        EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
        EXPECT_EQ(r.error().Is(dravenite::meta::ErrFailedReply), c.failed) << r.error().Text();
        // Leaves the lambda only; the request count below is still checked for rows that fail.
        return;
      }
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->Results.size(), c.results);
      EXPECT_EQ(r->Error().Text(), c.reply_error);
      // The error must also test as false when no text is expected, since callers branch on that
      // and not on the text.
      EXPECT_EQ(static_cast<bool>(r->Error()), !c.reply_error.empty());
    });
    // Exactly one request, whatever the status: a failure is not retried.
    EXPECT_EQ(node.Requests().size(), 1u);
  }
}

TEST_P(QueryProxyTest, UnlinkedUserSendsNothing) {
  FakeDataNode node(kSecret);
  WithQuery(node.URL(), [&](ProxyQuery& q) {
    // Only user 7 has a link, so signing fails with kErrNoRows and Query returns before it reaches
    // the HTTP client.
    q.User.ID = 8;
    auto r = NewKestroQueryProxy().Query(q);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(models::kErrNoRows)) << r.error().Text();
  });
  EXPECT_TRUE(node.Requests().empty());
}

TEST_P(QueryProxyTest, TransportFailuresAreErrors) {
  // A node that answers only once the test is over (long after the
  // proxy's time-out), one whose answer is larger than the proxy reads, and
  // a port nobody listens on.
  auto test_over = std::make_shared<base::testing::Gate>();
  // The handler holds its own reference to the gate, so the gate outlives any request still
  // waiting on it.
  FakeDataNode slow(kSecret, [test_over](const web::Request&, web::ResponseWriter& w) {
    test_over->Wait();
    w.Write(R"({"results":[]})");
  });
  // The body is valid JSON with 8192 filler characters against a cap of 4096, so the size is the
  // reason for the failure and not the decoding.
  FakeDataNode big(kSecret, Reply(200, R"({"results":[],"error":")" + std::string(8192, 'x') + "\"}"));
  base::RefusingLoopbackPort refusing;
  const std::string closed = "http://127.0.0.1:" + std::to_string(refusing.port());
  struct Case {
    std::string name, url;
    HttpClient client;
    // Parts of messages without their first letter, "imed out" and "onnect", so that they match
    // with or without a capital.
    std::string want;
  } cases[] = {
      {"time-out", slow.URL(), {.Timeout = 200 * base::kMillisecond}, "imed out"},
      {"reply too large", big.URL(), {.Timeout = base::testing::kTestWaitDuration, .MaxReplyBytes = 4096}, "larger than 4096 bytes"},
      {"nobody listening", closed, {.Timeout = base::testing::kTestWaitDuration}, "onnect"},
      {"node URL not http", "ftp://127.0.0.1:1", {}, "unsupported protocol scheme"},
      {"node URL not a URL", "::not a url", {}, "parse data node URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WithQuery(c.url, [&](ProxyQuery& q) {
      // Built directly with the row's limits; NewKestroQueryProxy would fix the time-out at
      // kQueryTimeout. The rows that are not about time use a long wait, so that the time-out does
      // not decide their result.
      auto r = KestroQueryProxy(c.client).Query(q);
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
      // The token never shows in an error.
      EXPECT_EQ(r.error().Text().find("Bearer"), std::string::npos);
    });
  }
  // Releases the slow handler before the nodes are destroyed at the end of the scope. The ASSERTs
  // above sit inside the lambda, so a failing row does not skip this step.
  test_over->Open();
}

// The link look-up is checked on every dialect by the signing tests; one
// store is enough here.
INSTANTIATE_TEST_SUITE_P(Dialects, QueryProxyTest, ::testing::Values(models::Dialect::kSQLite),
                         models::testing::DialectParamName);

TEST(HttpClient, RefusesHeaderFieldsThatWouldSplitTheRequest) {
  FakeDataNode node(kSecret);
  // Covers a line break in the name, an empty name, a blank in the name, and a line break or NUL
  // in the value. The last value is given its length, 10 + 1 + 3 = 14, because a plain literal
  // would end at the NUL and leave the valid "Bearer abc".
  struct Case {
    std::string name, value;
  } cases[] = {
      {"X-Ok\r\nX-Evil", "1"},
      {"", "1"},
      {"Bad Name", "1"},
      {"Authorization", "Bearer abc\r\nX-Evil: 1"},
      {"Authorization", std::string("Bearer abc\0def", 14)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::client::Request req;
    req.method = "GET";
    req.url = node.URL() + "/query";
    req.headers.emplace_back(c.name, c.value);
    auto r = HttpClient{}.Do(req);
    ASSERT_FALSE(r.has_value());
    // The refusal must not quote the field's value, which here stands where a token would be.
    EXPECT_EQ(r.error().Text().find("Bearer"), std::string::npos) << r.error().Text();
  }
  // Shows that the fields are refused before sending, not by the node.
  EXPECT_TRUE(node.Requests().empty());
}

TEST(ParseQueryValues, DecodesLikeAFormAndSkipsBadPairs) {
  // One string holds all the cases: a repeated name, an escaped and a bare ";", an empty value, a
  // bad escape, an empty piece between "&&" and a name without "=".
  auto v = ParseQueryValues("q=SHOW+DATABASES&q=a%3Bb&db=&bad=%zz&semi=a;b&&epoch=ms&flag");
  using V = std::vector<std::string>;
  // Both values are kept in order. The ";" of "a%3Bb" survives because pairs are checked for ";"
  // before decoding, while "semi=a;b" is dropped.
  EXPECT_EQ(v["q"], (V{"SHOW DATABASES", "a;b"}));
  EXPECT_EQ(v["db"], (V{""}));
  EXPECT_EQ(v["epoch"], (V{"ms"}));
  EXPECT_EQ(v["flag"], (V{""}));
  // Uses count because operator[] would insert the missing name and upset the size check below.
  EXPECT_EQ(v.count("bad"), 0u);
  EXPECT_EQ(v.count("semi"), 0u);
  // The names left are q, db, epoch and flag.
  EXPECT_EQ(v.size(), 4u);
  // An escape cut short at the end of the text drops its pair too.
  EXPECT_EQ(ParseQueryValues("a=%4").count("a"), 0u);
}

}  // namespace
}  // namespace metamaster
