// Signed requests: the bearer token every request sent to a cluster on behalf
// of a console user carries, and the requests that carry it.
//
// The token is a JWS in compact form, HS512 over the protected header
// {"alg":"HS512","typ":"JWT"} and the payload {"exp":<unix seconds>,
// "username":<cluster user>}, keyed with the configured shared secret
// (`config::Config.KestroConfig.SharedSecret`, read at every call). The
// cluster user is the one the console user is linked to on the cluster
// (table user_cluster_links); the token expires ten minutes after it is made.
// It goes out in the header "Authorization: Bearer <token>".
//
// Neither the token nor the secret ever appears in an error text.
//
// Thread safety: the functions may be called from any thread; each uses the
// store transaction of the query it is given, which belongs to the caller's
// thread. The configuration is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "http/client/exchange.h"
#include "metamaster/proxy_query.h"

namespace metamaster {

// How long a token stays valid after it is made.
inline constexpr std::int64_t kTokenLifetimeSeconds = 600;

// "shared secret is not configured": tokens are never signed with an empty key.
extern const base::Error ErrNoSharedSecret;

// A cluster node refused the signature of the console's token, so the
// cluster's shared secret is not the console's: 401 "the cluster refused
// the console's signature: the shared secrets differ; set the console's
// SHARED_SECRET (shared-secret in [kestrodb]) to the clusters' shared
// secret".
extern const base::Error ErrSharedSecretMismatch;

// Whether a cluster node's answer to a signed request refuses the token's
// signature: status 401 with "signature is invalid" in its body, which is
// what the nodes' token check says of a token signed with another secret
// (and VerifyToken says too). Other refusals (an expired token, an unknown
// user, a missing permission) are not.
bool RefusesSignature(int status, std::string_view body);

// Builds a request for `method` and the absolute http(s) `url` carrying
// `body` (none: no body), then signs it for the query's console user and
// cluster (only User, TX, Link and ClusterID are used). Fails with the building
// error (a method that is not an HTTP token, a URL that does not parse or is
// not absolute http or https) or the signing error; nothing is sent.
base::Result<http::client::Request> NewSignedRequest(std::string_view method, std::string_view url,
                                           std::optional<std::string> body, const ProxyQuery& q);

// Whether NewSignedRequest takes `url`: an absolute http or https URL with a
// host, well-formed throughout. The error says what is wrong in this
// console's words and does not repeat the URL (it may hold user
// information).
base::Error CheckRequestURL(std::string_view url);

// Makes a token for the query and adds "Authorization: Bearer <token>" to the
// request's header fields (behind any earlier ones). On failure the request
// is left as it was.
base::Error signRequest(http::client::Request& req, const ProxyQuery& q);

// The token for the query: takes the query's Link when it is the query
// user's link to the query's cluster, else looks up the user's link to the
// cluster, its ID compared byte for byte (models::FindUserClusterLink; the
// store's error, models::kErrNoRows when none matches), then signs {"exp": now +
// 600 s, "username": its cluster user} with the shared secret.
base::Result<std::string> getSignedToken(const ProxyQuery& q);

// The token for `username` expiring at `exp` (Unix seconds), signed with
// `secret`. ErrNoSharedSecret for an empty secret.
base::Result<std::string> SignToken(std::string_view username, std::int64_t exp, std::string_view secret);

// What a cluster node reads from a valid token.
struct TokenClaims {
  std::string username;
  std::int64_t exp = 0;
};

// Checks a token the way the cluster's nodes do: signed with `secret` (so an
// unsigned "alg":"none" token is refused), algorithm exactly HS512, "exp"
// after `now` (Unix seconds) and a "username" present. The error says which
// check failed and never holds the token or the secret.
base::Result<TokenClaims> VerifyToken(std::string_view token, std::string_view secret, std::int64_t now);

}  // namespace metamaster
