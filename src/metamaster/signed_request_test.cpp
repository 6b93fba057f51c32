/*
 * Checks token making, token verification and request building. The SignedRequestTest cases run
 * against a store: they link users inside a transaction, build a query for one of them and read
 * the resulting token back; the remaining tests call the functions directly. Unqualified
 * VerifyToken is the two-argument test helper, which supplies the current time and returns a
 * verdict, while the function under it is called as metamaster::VerifyToken. The shared secret
 * lives in the global configuration, so the fixture sets its own before a test, and a test may
 * change it midway.
 */
#include "metamaster/signed_request.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "config/load/load.h"
#include "models/mapper.h"
#include "models/store_test_util.h"
#include "models/user_cluster_link.h"
#include "metamaster/signed_test_util.h"

namespace metamaster {
namespace {

using models::testing::StoreTest;
using testing::SplitToken;
using testing::VerifyToken;

constexpr char kSecret[] = "s3cret-shared-with-the-cluster";

// Whole seconds, fraction dropped, to match how getSignedToken rounds the clock; otherwise the
// expiry bounds below could be off by one.
long NowSeconds() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Computes the expected signature straight from OpenSSL's HMAC rather than through jwt.h, so the
// comparison does not rest on the calls that made the token.
std::string HmacSHA512(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  // The digest is binary and may contain zero bytes, so the string is built from the length HMAC
  // reported.
  return std::string(reinterpret_cast<char*>(out), len);
}

class SignedRequestTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Migrate();
    saved_secret_ = config::Config.KestroConfig.SharedSecret;
    config::Config.KestroConfig.SharedSecret = kSecret;
  }
  void TearDown() override { config::Config.KestroConfig.SharedSecret = saved_secret_; }

  // ASSERT macros need a function returning void, and a failure here leaves only this helper, not
  // the test that called it.
  void Link(models::Tx& tx, std::int64_t user, std::string cluster, std::string cluster_user) {
    models::UserClusterLink l{.UserID = user, .ClusterID = std::move(cluster), .ClusterUser = std::move(cluster_user)};
    ASSERT_FALSE(models::Create(tx, l));
  }

  // Link is not set here, so getSignedToken looks in the store unless the test fills it in. The
  // query keeps a pointer to `tx`, which must outlive it.
  static ProxyQuery Query(models::Tx& tx, std::int64_t user, std::string cluster) {
    ProxyQuery q;
    q.User.ID = user;
    q.TX = &tx;
    q.ClusterID = std::move(cluster);
    return q;
  }

  std::string saved_secret_;
};

// The token is byte for byte the JWS a data node expects: fixed header,
// {"exp","username"} in that order, HMAC-SHA-512 with the shared secret.
TEST_P(SignedRequestTest, TokenNamesTheLinkedClusterUserAndExpiresInTenMinutes) {
  InTx([&](models::Tx& tx) {
    Link(tx, 7, "42", "alice");
    Link(tx, 7, "43", "bob");    // same console user, other cluster
    Link(tx, 8, "42", "carol");  // other console user, same cluster
    // The clock is read on both sides of the calls because the second may change between them:
    // with before 1000 and after 1001, an expiry of 1600 or 1601 is right.
    const long before = NowSeconds();
    auto t1 = getSignedToken(Query(tx, 7, "42"));
    auto t2 = getSignedToken(Query(tx, 7, "42"));
    const long after = NowSeconds();
    ASSERT_TRUE(t1.has_value()) << t1.error().Text();
    ASSERT_TRUE(t2.has_value()) << t2.error().Text();

    auto p = SplitToken(*t1);
    ASSERT_TRUE(p.has_value()) << *t1;
    EXPECT_EQ(p->header, R"({"alg":"HS512","typ":"JWT"})");
    // The signature covers the encoded header and payload joined by the dot, not their decoded
    // text.
    EXPECT_EQ(p->signature, HmacSHA512(kSecret, p->signing_input));
    // Compact JWS uses base64url without padding.
    EXPECT_EQ(t1->find('='), std::string::npos);

    auto v = VerifyToken(*t1, kSecret);
    ASSERT_TRUE(v.ok) << v.why;
    EXPECT_EQ(v.username, "alice");
    EXPECT_GE(v.exp, before + 600);
    EXPECT_LE(v.exp, after + 600);
    EXPECT_EQ(p->payload, R"({"exp":)" + std::to_string(v.exp) + R"(,"username":"alice"})");
    // Made within one second, two tokens are the same.
    if (before == after) {
      // HMAC has no random part and the payload holds no other time than the expiry, so equal
      // seconds give equal tokens.
      EXPECT_EQ(*t1, *t2);
    }

    // Another key does not verify it.
    EXPECT_FALSE(VerifyToken(*t1, "another secret").ok);

    auto other = getSignedToken(Query(tx, 7, "43"));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(VerifyToken(*other, kSecret).username, "bob");
  });
}

TEST_P(SignedRequestTest, NoLinkMeansNoToken) {
  InTx([&](models::Tx& tx) {
    Link(tx, 7, "42", "alice");
    // "4" and "420" lie on either side of the linked "42", so a match by prefix in either
    // direction would show. User 9 has the right cluster but no link, and the last pair tries zero
    // values.
    for (auto [user, cluster] : {std::pair<std::int64_t, std::string>{7, "4"},  // no prefix match
                                 {7, "420"},
                                 {9, "42"},
                                 {0, ""}}) {
      SCOPED_TRACE(cluster + " " + std::to_string(user));
      auto t = getSignedToken(Query(tx, user, cluster));
      ASSERT_FALSE(t.has_value());
      EXPECT_TRUE(t.error().Is(models::kErrNoRows)) << t.error().Text();

      http::client::Request req;
      req.headers.emplace_back("X-Before", "1");
      EXPECT_TRUE(signRequest(req, Query(tx, user, cluster)).Is(models::kErrNoRows));
      ASSERT_EQ(req.headers.size(), 1u);  // left as it was

      // Nothing connects to this address, since NewSignedRequest only builds the request.
      auto built = NewSignedRequest("GET", "http://127.0.0.1:1/query", std::nullopt, Query(tx, user, cluster));
      ASSERT_FALSE(built.has_value());
      EXPECT_TRUE(built.error().Is(models::kErrNoRows));
    }
  });
}

// A link the request read already is taken only when it is the query
// user's link to the query's cluster; any other goes to the store.
TEST_P(SignedRequestTest, LinkReadAlreadyIsTakenOnlyForItsOwnUserAndCluster) {
  InTx([&](models::Tx& tx) {
    Link(tx, 7, "42", "alice");
    Link(tx, 7, "43", "bob");
    // Each given link carries the user "given" while the store says "alice" for the same query, so
    // the name in the token tells which source was used.
    struct Case {
      std::string name;
      models::UserClusterLink given;
      std::string want;  // the user the token names
    } cases[] = {
        {"its own", {.UserID = 7, .ClusterID = "42", .ClusterUser = "given"}, "given"},
        {"another cluster's", {.UserID = 7, .ClusterID = "43", .ClusterUser = "given"}, "alice"},
        {"another user's", {.UserID = 8, .ClusterID = "42", .ClusterUser = "given"}, "alice"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ProxyQuery q = Query(tx, 7, "42");
      q.Link = &c.given;
      auto t = getSignedToken(q);
      ASSERT_TRUE(t.has_value()) << t.error().Text();
      EXPECT_EQ(VerifyToken(*t, kSecret).username, c.want);
    }
    // Its own link needs no store at all.
    const models::UserClusterLink own{.UserID = 9, .ClusterID = "44", .ClusterUser = "dora"};
    // User 9 has no row in the store and the transaction is taken away, so "dora" can come only
    // from the link.
    ProxyQuery q = Query(tx, 9, "44");
    q.TX = nullptr;
    q.Link = &own;
    auto t = getSignedToken(q);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(VerifyToken(*t, kSecret).username, "dora");
    q.Link = nullptr;
    // With neither a link nor a transaction the call must return an error, not follow the null
    // pointer.
    EXPECT_FALSE(getSignedToken(q).has_value());
  });
}

TEST_P(SignedRequestTest, SecretIsReadAtEveryCallAndNeverEmpty) {
  InTx([&](models::Tx& tx) {
    Link(tx, 7, "42", "alice");
    auto t1 = getSignedToken(Query(tx, 7, "42"));
    ASSERT_TRUE(t1.has_value());
    // Changed between two calls with nothing rebuilt, so a secret cached anywhere along the way
    // would make the second token verify with the old one.
    config::Config.KestroConfig.SharedSecret = "rotated";
    auto t2 = getSignedToken(Query(tx, 7, "42"));
    ASSERT_TRUE(t2.has_value());
    EXPECT_TRUE(VerifyToken(*t1, kSecret).ok);
    EXPECT_FALSE(VerifyToken(*t2, kSecret).ok);
    EXPECT_TRUE(VerifyToken(*t2, "rotated").ok);

    config::Config.KestroConfig.SharedSecret.clear();
    auto t3 = getSignedToken(Query(tx, 7, "42"));
    ASSERT_FALSE(t3.has_value());
    EXPECT_EQ(t3.error(), ErrNoSharedSecret);
  });
}

TEST_P(SignedRequestTest, SignedRequestCarriesTheBearerBehindEarlierValues) {
  InTx([&](models::Tx& tx) {
    Link(tx, 7, "42", "alice");
    http::client::Request req;
    // The new field is appended, not swapped in, so two Authorization fields are expected, in this
    // order.
    req.headers.emplace_back("Authorization", "Basic earlier");
    ASSERT_FALSE(signRequest(req, Query(tx, 7, "42")));
    ASSERT_EQ(req.headers.size(), 2u);
    EXPECT_EQ(req.headers[0].second, "Basic earlier");
    EXPECT_EQ(req.headers[1].first, "Authorization");
    ASSERT_TRUE(req.headers[1].second.starts_with("Bearer "));
    // "Bearer " is seven characters; the token starts right behind it.
    EXPECT_EQ(VerifyToken(req.headers[1].second.substr(7), kSecret).username, "alice");

    // The user information stays in the URL as given and adds no Authorization field of its own,
    // which is why one header is expected.
    auto built = NewSignedRequest("DELETE", "https://user:pw@node.example:8086/query?db=x", std::string("body"),
                                  Query(tx, 7, "42"));
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    EXPECT_EQ(built->method, "DELETE");
    EXPECT_EQ(built->url, "https://user:pw@node.example:8086/query?db=x");
    EXPECT_EQ(built->body, "body");
    ASSERT_EQ(built->headers.size(), 1u);
    EXPECT_EQ(built->headers[0].first, "Authorization");
  });
}

TEST_P(SignedRequestTest, RequestsThatCannotBeBuiltAreRefusedBeforeSigning) {
  InTx([&](models::Tx& tx) {
    // With this link in place signing would succeed, so a refusal below can come only from the
    // method or URL check.
    Link(tx, 7, "42", "alice");
    // `want` is a fragment of the error text and shows which check refused, not merely that one
    // did.
    struct Case {
      std::string method, url, want;
    } cases[] = {
        {"", "http://h/", "invalid method"},
        {"GE T", "http://h/", "invalid method"},
        {"GET\r\nX-Evil: 1", "http://h/", "invalid method"},
        {"GET", "not a url", "parse URL"},
        {"GET", "/relative/path", "parse URL"},
        {"GET", "http://", "no host"},
        {"GET", "ftp://h/file", "unsupported protocol scheme"},
        {"GET", "file:///etc/passwd", "unsupported protocol scheme"},
        {"GET", "http://h/a b", "parse URL"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.url);
      auto r = NewSignedRequest(c.method, c.url, std::nullopt, Query(tx, 7, "42"));
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    }
  });
}

// Parameterised tests run only when instantiated; the name function labels each run.
INSTANTIATE_TEST_SUITE_P(Dialects, SignedRequestTest, KQ_ALL_DIALECTS, models::testing::DialectParamName);

// The user name goes into the payload as a JSON string, escaped where JSON
// needs it, and comes back out exactly.
TEST(SignToken, UserNamesAreJSONStrings) {
  struct Case {
    std::string name, json;
  } cases[] = {
      {"alice", R"("alice")"},
      {"al\"ice", R"("al\"ice")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there", R"("tab\there")"},
      {"zo\xc3\xab", "\"zo\xc3\xab\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = SignToken(c.name, NowSeconds() + 600, kSecret);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    auto p = SplitToken(*t);
    ASSERT_TRUE(p.has_value());
    auto v = VerifyToken(*t, kSecret);
    ASSERT_TRUE(v.ok) << v.why;
    EXPECT_EQ(v.username, c.name);
    // The payload is compared as raw text as well, because a wrong escape that decodes back to the
    // same name would pass the test above.
    EXPECT_EQ(p->payload, R"({"exp":)" + std::to_string(v.exp) + R"(,"username":)" + c.json + "}");
  }
}

TEST(SignToken, RefusesWhatCannotBeSignedSoundly) {
  EXPECT_EQ(SignToken("alice", NowSeconds() + 600, "").error(), ErrNoSharedSecret);
  // The explicit length 6 keeps the NUL and what follows; without it the string would be just
  // "al", which can be signed.
  EXPECT_FALSE(SignToken(std::string("al\0ice", 6), NowSeconds() + 600, kSecret).has_value());
  EXPECT_FALSE(SignToken("bad\xff utf8", NowSeconds() + 600, kSecret).has_value());
  // No error text carries the secret.
  for (auto r : {SignToken("", 1, ""), SignToken("bad\xff", 1, kSecret)})
    EXPECT_EQ(r.error().Text().find(kSecret), std::string::npos);
}

// The checks a data node has to make (and the fake node of the query tests
// makes): an unsigned token, another algorithm and an expired token are all
// refused although the library alone would accept the first two.
TEST(VerifyToken, RefusesNoneOtherAlgorithmsAndExpiredTokens) {
  // Builds tokens with the library directly, because SignToken makes nothing but HS512.
  auto make = [](jwt_alg_t alg, long exp) {
    jwt_t* j = nullptr;
    jwt_new(&j);
    jwt_add_grant_int(j, "exp", exp);
    jwt_add_grant(j, "username", "alice");
    // The library takes "none" only with a null key of length 0. For the others, sizeof counts the
    // closing NUL, so one is subtracted to get the same key as the std::string used for checking.
    jwt_set_alg(j, alg, alg == JWT_ALG_NONE ? nullptr : reinterpret_cast<const unsigned char*>(kSecret),
                alg == JWT_ALG_NONE ? 0 : static_cast<int>(sizeof(kSecret) - 1));
    char* s = jwt_encode_str(j);
    std::string out = s ? s : "";
    free(s);
    jwt_free(j);
    return out;
  };
  // The control case: this builder's HS512 token passes, so each refusal below is due to the one
  // thing changed.
  EXPECT_TRUE(VerifyToken(make(JWT_ALG_HS512, NowSeconds() + 60), kSecret).ok);
  // The signature is valid for this key, so the token gets as far as the algorithm check.
  EXPECT_EQ(VerifyToken(make(JWT_ALG_HS256, NowSeconds() + 60), kSecret).why, "token algorithm is not HS512");
  EXPECT_FALSE(VerifyToken(make(JWT_ALG_NONE, NowSeconds() + 60), kSecret).ok);
  EXPECT_EQ(VerifyToken(make(JWT_ALG_HS512, NowSeconds() - 1), kSecret).why, "token expired");
}

// A node's refusal of the token's signature, and only that, means the
// shared secrets differ; VerifyToken's own text counts as one.
TEST(RefusesSignature, OnlyA401ThatSaysTheSignatureIsInvalid) {
  auto other = SignToken("alice", 4102444800, "the cluster's secret");
  ASSERT_TRUE(other);
  // With `now` at 0 the token is not expired, which leaves the differing secret as the only reason
  // to refuse it.
  auto verdict = metamaster::VerifyToken(*other, "the console's secret", 0);
  ASSERT_FALSE(verdict);
  // The second case uses VerifyToken's actual text, so rewording that error without adapting
  // RefusesSignature fails here. The 403 and 200 cases have the text but the wrong status, and the
  // last has both but exceeds the 4096-byte limit.
  const struct {
    int status;
    std::string body;
    bool refused;
  } cases[] = {
      {401, R"({"error":"signature is invalid"})", true},
      {401, R"({"error":")" + verdict.error().Text() + R"("})", true},
      {401, "Signature is invalid\n", true},
      {403, R"({"error":"signature is invalid"})", false},
      {200, R"({"results":[{"error":"signature is invalid"}]})", false},
      {401, R"({"error":"token expired"})", false},
      {401, R"({"error":"user not found"})", false},
      {401, std::string(5000, ' ') + "signature is invalid", false},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters so that the 5000 spaces do not flood a failure message.
    SCOPED_TRACE(c.body.substr(0, 60));
    EXPECT_EQ(RefusesSignature(c.status, c.body), c.refused) << c.status;
  }
  EXPECT_EQ(ErrSharedSecretMismatch.HttpStatus(), 401);
  EXPECT_NE(ErrSharedSecretMismatch.Text().find("the shared secrets differ"), std::string::npos);
}

}  // namespace
}  // namespace metamaster
