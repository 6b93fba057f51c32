// KestroQueryProxy: the QueryClient of a cluster. It sends the statement as a
// signed POST to the data node's "/query" (parameters "db" and "q", the
// statement also as the body) and decodes the JSON reply.
//
// Reply handling: an empty body with a status other than 200 gives an empty
// Response; any other body that does not decode fails with "unable to decode
// json: received status code %d err: %s"; otherwise the Response is returned
// whatever the status, so an error answer such as {"error": "..."} reaches
// the caller through Response::Error().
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
