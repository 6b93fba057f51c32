// Test helpers for signed requests: checking a bearer token the way a data
// node does (signature with the shared secret, algorithm HS512, expiry in the
// future), reading a token's parts, and a fake data node on loopback that
// records what reached it.
#pragma once

#include <gtest/gtest.h>
#include <jwt.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "metamaster/signed_request.h"
#include "web/server.h"

namespace metamaster::testing {

using base::Base64URLDecode;

struct TokenParts {
  std::string header, payload, signature;  // decoded
  std::string signing_input;               // base64url(header) "." base64url(payload)
};

inline std::optional<TokenParts> SplitToken(std::string_view token) {
  const auto a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  auto h = Base64URLDecode(token.substr(0, a));
  auto p = Base64URLDecode(token.substr(a + 1, b - a - 1));
  auto s = Base64URLDecode(token.substr(b + 1));
  if (!h || !p || !s) return std::nullopt;
  return TokenParts{*h, *p, *s, std::string(token.substr(0, b))};
}

// What a data node concludes from a token: the user it names, or why it is
// refused. Always passes the key (so "alg":"none" is refused), insists on
// HS512 and checks "exp" itself, since the library does neither.
struct Verdict {
  bool ok = false;
  std::string username;
  long exp = 0;
  std::string why;
};

inline Verdict VerifyToken(const std::string& token, const std::string& secret) {
  Verdict v;
  const long now = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  auto claims = metamaster::VerifyToken(token, secret, now);
  if (!claims) {
    v.why = claims.error().Text();
    return v;
  }
  v.exp = claims->exp;
  v.username = claims->username;
  v.ok = true;
  return v;
}

// One request as the fake data node saw it.
struct Seen {
  std::string method, path, raw_query, body, content_type;
  std::vector<std::string> authorization;
  Verdict verdict;  // of the first "Bearer" value
};

// A data node on a free loopback port. Every request is recorded and its
// bearer token checked against `secret`; the answer is whatever `answer`
// writes (default: 200 with an empty result list).
class FakeDataNode {
 public:
  using Answer = std::function<void(const web::Request&, web::ResponseWriter&)>;

  explicit FakeDataNode(std::string secret, Answer answer = nullptr)
      : secret_(std::move(secret)), answer_(std::move(answer)), server_([this](web::Request& r, web::ResponseWriter& w) {
          Handle(r, w);
        }) {
    EXPECT_FALSE(server_.Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~FakeDataNode() {
    server_.Shutdown();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<Seen> Requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  void Handle(web::Request& r, web::ResponseWriter& w) {
    Seen s{r.method, r.path, r.raw_query, r.body, std::string(r.header.Get("Content-Type")), {}, {}};
    for (auto v : r.header.Values("Authorization")) s.authorization.emplace_back(v);
    if (!s.authorization.empty() && s.authorization.front().starts_with("Bearer "))
      s.verdict = VerifyToken(s.authorization.front().substr(7), secret_);
    {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(s);
    }
    if (answer_) {
      answer_(r, w);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.Write(R"({"results":[]})");
  }

  std::string secret_;
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  web::Server server_;
  std::thread thread_;
};

}  // namespace metamaster::testing
