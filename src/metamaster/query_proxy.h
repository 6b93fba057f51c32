// KestroQueryProxy: the QueryClient of a cluster. It sends the statement as a
// signed POST to the data node's "/query" (parameters "db" and "q", the
// statement also as the body) and decodes the JSON reply.
//
// Reply handling: a body that does not decode fails with "unable to decode
// json: received status code %d err: %s" (it unwraps to
// dravenite::meta::ErrUnreadableReply), except an empty one with a status
// of 201-299, which gives an empty Response. A status outside 200-299 is
// never an answer: a decoded error such as {"error": "..."} is the failure,
// with the node's text, and a reply that carries none (an empty body, an
// empty list) fails as a failed reply (dravenite::meta::ErrFailedReply).
// Otherwise the Response is returned, so the errors of a statement answered
// 200 reach the caller through Response::Error().
//
// Thread safety: holds only its fixed HTTP client settings; Query may be
// called from any number of threads at once.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "http/client/exchange.h"
#include "metamaster/query_client.h"
#include "metamaster/signed_request.h"

namespace metamaster {

// Time-out of every request the query proxy sends.
inline constexpr base::Duration kQueryTimeout = 5 * base::kSecond;
// Largest query reply body read; a larger one fails the request.
inline constexpr std::size_t kMaxQueryReplyBytes = std::size_t{64} << 20;

// The HTTP client settings of a proxy: a limit for the whole exchange and a
// cap on the reply body (0: none).
struct HttpClient {
  base::Duration Timeout = 0;
  std::size_t MaxReplyBytes = kMaxQueryReplyBytes;

  // Sends the request once with these limits.
  base::Result<http::client::Reply> Do(http::client::Request req) const;
};

class KestroQueryProxy : public QueryClient {
 public:
  KestroQueryProxy() = default;
  explicit KestroQueryProxy(HttpClient client) : HTTPClient(client) {}

  base::Result<kestrodb::client::v2::Response> Query(const ProxyQuery& q) const override;

  HttpClient HTTPClient;
};

// The proxy a cluster bundle gets: time-out kQueryTimeout.
KestroQueryProxy NewKestroQueryProxy();

// Parses a URL query ("a=1&b=x+y"): pairs split at "&", name and value at
// the first "=", "+" and %XX decoded. Pairs holding ";" or a bad escape are
// left out, as are empty pieces.
std::map<std::string, std::vector<std::string>> ParseQueryValues(std::string_view query);

}  // namespace metamaster
