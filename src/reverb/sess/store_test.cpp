#include "reverb/sess/store.h"

#include <gtest/gtest.h>

#include <ctime>

#include "reverb/sess/session.h"

namespace reverb::sess {
namespace {

constexpr std::int64_t kNow = 1700000000;

TEST(CookieStore, RoundTripKeepsTypes) {
  CookieStore s("key-one", Options{});
  Values v{{"user_id", std::int64_t{42}}, {"active_cluster", std::string("7|x:y")}, {"flag", true}, {"n", 1.5}};
  auto c = s.Encode(SessionName, v, kNow);
  ASSERT_TRUE(c.has_value());
  auto back = s.Decode(SessionName, *c, kNow + 10);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, v);
}

TEST(CookieStore, RefusesForgedOldAndOversizedCookies) {
  CookieStore s("key-one", Options{});
  CookieStore other("key-two", Options{});
  Values v{{"user_id", std::int64_t{1}}};
  std::string good = *s.Encode(SessionName, v, kNow);

  std::string tampered = good;
  // Change the payload but keep the signature: the MAC no longer matches.
  tampered[tampered.find('.') + 1] ^= 1;
  std::string forged_admin = *other.Encode(SessionName, Values{{"user_id", std::int64_t{1}}}, kNow);

  struct Case {
    std::string name, cookie;
    std::int64_t now;
    base::Error want;
  } cases[] = {
      {"foreign key", forged_admin, kNow, kErrCookieMAC},
      {"changed payload", tampered, kNow, kErrCookieMAC},
      {"other cookie name", *s.Encode("_gothic_session", v, kNow), kNow, kErrCookieMAC},
      {"older than 30 days", good, kNow + 2592000 + 1, kErrCookieExpired},
      {"signed an hour ahead of the clock", good, kNow - 3600, kErrCookieFromFuture},
      {"signed two minutes ahead", good, kNow - 120, kErrCookieFromFuture},
      {"too long", std::string(4097, 'a'), kNow, kErrCookieTooLong},
      {"no dots", "abc", kNow, kErrCookieMAC},
      {"empty", "", kNow, kErrCookieMAC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.Decode(SessionName, c.cookie, c.now);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want) << r.error().Text();
  }
  EXPECT_TRUE(s.Decode(SessionName, good, kNow + 2592000).has_value());
  EXPECT_TRUE(s.Decode(SessionName, good, kNow - 30).has_value());  // a clock stepped back a little
  // Too much data to fit in a cookie is an error on save.
  Values big{{"x", std::string(5000, 'x')}};
  EXPECT_EQ(s.Encode(SessionName, big, kNow).error(), kErrCookieTooLong);
}

TEST(CookieStore, OneSessionPerRequestAndSaveSetsTheCookie) {
  CookieStore s("k", Options{});
  auto req = web::Request::Make("GET", "/");
  auto a = s.Get(*req, SessionName);
  EXPECT_TRUE(a->is_new);
  a->values["user_id"] = std::int64_t{9};
  EXPECT_EQ(s.Get(*req, SessionName), a);  // same session, values kept

  web::ResponseWriter w;
  ASSERT_FALSE(s.Save(w, *a));
  ASSERT_FALSE(s.Save(w, *a));  // a second save replaces the first cookie
  auto cookies = w.Header().Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  std::string_view c = cookies[0];
  EXPECT_TRUE(c.starts_with("_reverb_session=")) << c;
  for (std::string_view attr : {"; Path=/", "; Max-Age=2592000", "; HttpOnly", "; SameSite=Lax"}) {
    EXPECT_NE(c.find(attr), std::string_view::npos) << attr;
  }
  EXPECT_EQ(c.find("Secure"), std::string_view::npos);

  // The cookie opens in the next request; after Clear the registry is new.
  auto next = web::Request::Make("GET", "/");
  std::string value(c.substr(16, c.find(';') - 16));
  next->header.Add("Cookie", "other=1; _reverb_session=" + value);
  auto b = s.Get(*next, SessionName);
  EXPECT_FALSE(b->is_new);
  EXPECT_EQ(std::get<std::int64_t>(b->values.at("user_id")), 9);
  Clear(*next);
  EXPECT_NE(s.Get(*next, SessionName), b);

  // A bad cookie opens an empty session.
  auto bad = web::Request::Make("GET", "/");
  bad->header.Add("Cookie", "_reverb_session=1.AA.AA");
  EXPECT_TRUE(s.Get(*bad, SessionName)->values.empty());

  s.SetSecure(true);
  web::ResponseWriter w2;
  ASSERT_FALSE(s.Save(w2, *a));
  EXPECT_NE(w2.Header().Get("Set-Cookie").find("; Secure"), std::string_view::npos);
}

// Within one request the cookie is signed again only when it would say
// something new: changed values, a response that lost the cookie, or
// another response (whose cookie then carries a fresh time stamp).
TEST(CookieStore, LaterSavesOfARequestWriteOnlyWhatChanged) {
  CookieStore s("k", Options{});
  auto req = web::Request::Make("GET", "/");
  auto state = s.Get(*req, SessionName);
  auto values_of = [&](web::ResponseWriter& w) {
    auto lines = w.Header().Values("Set-Cookie");
    EXPECT_EQ(lines.size(), 1u);
    if (lines.size() != 1) return Values{};
    std::string_view line = lines[0];
    std::string value(line.substr(SessionName.size() + 1, line.find(';') - SessionName.size() - 1));
    auto v = s.Decode(SessionName, value, std::time(nullptr));
    EXPECT_TRUE(v.has_value());
    return v ? *v : Values{};
  };

  web::ResponseWriter w;
  state->values["active_cluster"] = std::string("1");
  ASSERT_FALSE(s.Save(w, *state));
  const std::string first(w.Header().Get("Set-Cookie"));
  // The same value again: the cookie stands as written. A store that could
  // not encode any cookie at all shows that nothing was signed again.
  state->values["active_cluster"] = std::string("1");
  CookieStore cannot_encode("k", Options{.max_length = 1});
  ASSERT_FALSE(cannot_encode.Save(w, *state));
  EXPECT_EQ(w.Header().Get("Set-Cookie"), first);

  state->values["active_database"] = std::string("telegraf");
  ASSERT_FALSE(s.Save(w, *state));
  EXPECT_EQ(values_of(w), (Values{{"active_cluster", std::string("1")}, {"active_database", std::string("telegraf")}}));

  state->values.erase("active_database");
  ASSERT_FALSE(s.Save(w, *state));
  EXPECT_EQ(values_of(w), (Values{{"active_cluster", std::string("1")}}));

  w.Header().Del("Set-Cookie");
  ASSERT_FALSE(s.Save(w, *state));
  EXPECT_EQ(values_of(w), (Values{{"active_cluster", std::string("1")}}));

  web::ResponseWriter other;
  ASSERT_FALSE(s.Save(other, *state));
  EXPECT_EQ(values_of(other), (Values{{"active_cluster", std::string("1")}}));
}

TEST(CookieStore, FingerprintsAreKeyedAndShort) {
  CookieStore s("key-one", Options{});
  CookieStore other("key-two", Options{});
  const std::string hash = "$2a$10$abcdefghijklmnopqrstuuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ012";
  std::string fp = s.Fingerprint("password", hash);
  EXPECT_EQ(fp, s.Fingerprint("password", hash));
  EXPECT_EQ(fp.size(), 22u);
  EXPECT_EQ(fp.find(hash), std::string::npos);
  EXPECT_NE(fp, other.Fingerprint("password", hash));
  EXPECT_NE(fp, s.Fingerprint("password", hash + "x"));
  EXPECT_NE(fp, s.Fingerprint("other purpose", hash));
}

TEST(Store, RandomKeyWhenTheSecretIsUnset) {
  // The process-wide store signs and verifies even without SESSION_SECRET;
  // its key is then random, so a cookie signed with an empty key is refused.
  unsetenv("SESSION_SECRET");
  ::testing::internal::CaptureStderr();
  CookieStore& s = Store();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("SESSION_SECRET is not set"), std::string::npos);
  auto c = s.Encode(SessionName, Values{{"user_id", std::int64_t{1}}}, kNow);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(s.Decode(SessionName, *c, kNow).has_value());
  SetSecureForURL("HTTPS://console.example.com");
  EXPECT_TRUE(s.options().secure);
  SetSecureForURL("http://localhost:3000");
  EXPECT_FALSE(s.options().secure);
  CookieStore empty_key("", Options{});
  auto forged = empty_key.Encode(SessionName, Values{{"user_id", std::int64_t{1}}}, kNow);
  EXPECT_FALSE(s.Decode(SessionName, *forged, kNow).has_value());
}

}  // namespace
}  // namespace reverb::sess
