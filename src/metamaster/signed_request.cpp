/*
 * Turns a console user and a cluster into an HTTP request that acts as the linked cluster user.
 * NewSignedRequest checks the method and the URL, fills in the request and passes it to
 * signRequest, which appends the token it gets from getSignedToken. That function settles user
 * name, secret and expiry and leaves the encoding to SignToken. VerifyToken is the counterpart
 * that reads such a token back, and RefusesSignature spots its signature error in a reply. The
 * first failure ends the chain and comes back as the error.
 */
#include "metamaster/signed_request.h"

#include "base/ascii.h"

#include <jwt.h>

#include <boost/url/parse.hpp>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "config/load/load.h"
#include "models/tx.h"
#include "models/user_cluster_link.h"

namespace metamaster {

const base::Error ErrNoSharedSecret = base::Error::New("shared secret is not configured");
const base::Error ErrSharedSecretMismatch = base::Error::Http(
    401, "the cluster refused the console's signature: the shared secrets differ; set the console's SHARED_SECRET "
         "(shared-secret in [kestrodb]) to the clusters' shared secret");

bool RefusesSignature(int status, std::string_view body) {
  // A node's refusal is a short JSON error; a long body is some other answer.
  constexpr std::size_t kRefusalBytes = 4096;
  // The size is tested before the body is copied for lower-casing; a body of exactly 4096 bytes is
  // still searched.
  if (status != 401 || body.size() > kRefusalBytes) return false;
  return base::ToLowerAscii(body).find("signature is invalid") != std::string::npos;
}

namespace {

struct JwtFree {
  void operator()(jwt_t* j) const { jwt_free(j); }
};
// jwt_encode_str hands out malloc'd memory, so it has to go back through free, not delete.
struct CharFree {
  void operator()(char* p) const { std::free(p); }
};

base::Error CheckMethod(std::string_view method) {
  // A token holds no spaces or line breaks, so a method cannot smuggle in a further header line.
  if (!base::IsToken(method)) return base::Error::New(fmt::format("invalid method \"{}\"", method));
  return {};
}

}  // namespace

base::Error CheckRequestURL(std::string_view url) {
  // parse_uri demands a scheme, so "/relative/path" already fails here.
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::Error::New("parse URL: not a well-formed URL");
  if (!base::EqualFoldAscii(u->scheme(), "http") && !base::EqualFoldAscii(u->scheme(), "https"))
    return base::Error::New(fmt::format("unsupported protocol scheme \"{}\"", std::string_view(u->scheme())));
  if (u->encoded_host().empty()) return base::Error::New("parse URL: no host in request URL");
  return {};
}

base::Result<std::string> SignToken(std::string_view username, std::int64_t exp, std::string_view secret) {
  if (secret.empty()) return base::Fail(ErrNoSharedSecret);
  if (secret.size() > static_cast<std::size_t>(INT_MAX)) return base::Fail("sign token: shared secret too long");
  // The name is passed on as a C string, which ends at the first NUL: "al\0ice" would be signed as
  // "al".
  if (username.find('\0') != std::string_view::npos) return base::Fail("sign token: user name holds a NUL byte");
  jwt_t* raw = nullptr;
  if (jwt_new(&raw) != 0) return base::Fail("sign token: out of memory");
  std::unique_ptr<jwt_t, JwtFree> jwt(raw);
  const std::string user(username);
  if (jwt_add_grant_int(jwt.get(), "exp", static_cast<long>(exp)) != 0)
    return base::Fail("sign token: cannot set the expiry");
  // Refused, for example, for a name that is not valid UTF-8.
  if (jwt_add_grant(jwt.get(), "username", user.c_str()) != 0)
    return base::Fail("sign token: cannot encode the user name");
  if (jwt_set_alg(jwt.get(), JWT_ALG_HS512, reinterpret_cast<const unsigned char*>(secret.data()),
                  static_cast<int>(secret.size())) != 0)
    return base::Fail("sign token: cannot set the algorithm");
  std::unique_ptr<char, CharFree> out(jwt_encode_str(jwt.get()));
  if (!out) return base::Fail("sign token: encoding failed");
  return std::string(out.get());
}

base::Result<TokenClaims> VerifyToken(std::string_view token, std::string_view secret, std::int64_t now) {
  if (secret.empty()) return base::Fail(ErrNoSharedSecret);
  if (secret.size() > static_cast<std::size_t>(INT_MAX)) return base::Fail("verify token: shared secret too long");
  const std::string text(token);
  jwt_t* raw = nullptr;
  // Text behind a NUL would be invisible to jwt_decode, so it is refused first. A malformed token
  // gets the same error as a wrong signature.
  if (text.find('\0') != std::string::npos ||
      jwt_decode(&raw, text.c_str(), reinterpret_cast<const unsigned char*>(secret.data()),
                 static_cast<int>(secret.size())) != 0)
    return base::Fail("signature is invalid");
  std::unique_ptr<jwt_t, JwtFree> jwt(raw);
  // With a key the library also takes HS256 and HS384, and it never looks at
  // the expiry.
  if (jwt_get_alg(jwt.get()) != JWT_ALG_HS512) return base::Fail("token algorithm is not HS512");
  TokenClaims claims;
  // A missing "exp" reads as 0, which the next test treats as expired for any `now` from 0 up.
  claims.exp = jwt_get_grant_int(jwt.get(), "exp");
  // The expiry second itself is too late: with exp 1000 the token passes at 999 and fails at 1000.
  if (claims.exp <= now) return base::Fail("token expired");
  const char* user = jwt_get_grant(jwt.get(), "username");
  if (user == nullptr) return base::Fail("token names no user");
  claims.username = user;
  return claims;
}

base::Result<std::string> getSignedToken(const ProxyQuery& q) {
  std::string cluster_user;
  if (q.Link != nullptr && q.Link->UserID == q.User.ID && q.Link->ClusterID == q.ClusterID) {
    cluster_user = q.Link->ClusterUser;
  } else {
    if (q.TX == nullptr) return base::Fail("sign token: no store transaction");
    auto link = models::FindUserClusterLink(*q.TX, q.User.ID, q.ClusterID);
    if (!link) return base::Fail(link.error());
    cluster_user = std::move(link->ClusterUser);
  }
  const std::string secret = config::Config.KestroConfig.SharedSecret;
  const auto now = std::chrono::system_clock::now();
  // Rounded down to whole seconds: made at 1000.9, the token gets exp 1600.
  const std::int64_t exp =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count() + kTokenLifetimeSeconds;
  return SignToken(cluster_user, exp, secret);
}

base::Error signRequest(http::client::Request& req, const ProxyQuery& q) {
  auto token = getSignedToken(q);
  if (!token) return token.error();
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  return {};
}

base::Result<http::client::Request> NewSignedRequest(std::string_view method, std::string_view url,
                                           std::optional<std::string> body, const ProxyQuery& q) {
  // Both checks run before signing, so a bad method or URL costs no store lookup.
  if (base::Error err = CheckMethod(method)) return base::Fail(err);
  if (base::Error err = CheckRequestURL(url)) return base::Fail(err);
  http::client::Request req;
  req.method = std::string(method);
  req.url = std::string(url);
  req.body = std::move(body);
  if (base::Error err = signRequest(req, q)) return base::Fail(err);
  return req;
}

}  // namespace metamaster
