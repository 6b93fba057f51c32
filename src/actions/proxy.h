// The browser client's two ways into a cluster, both signed with the bearer
// token of the cluster user that the signed-in console user is linked to:
//
//   ANY /clusters/:cluster_id/proxy?proxy_url=<data node URL>      Proxy
//   ANY /api/int/v1/clusters/:cluster_id/meta/:endpoint           MetaProxy
//
// The data proxy sends the browser's request to the data node URL the
// browser names, with its "q" values joined by ";" into one and its query
// keys in ascending order, and hands the node's status, headers and body
// back. It speaks only to the data nodes of the route's own cluster (as the
// cluster's control API reports them); any other target is refused with 403
// and nothing is sent. It forwards only the request headers of
// kForwardedRequestHeaders (never the browser's cookies or credentials),
// follows no redirect, bounds the exchange in time and caps the reply it
// buffers.
//
// The meta proxy forwards the browser's call of one of the meta nodes'
// endpoints the client uses ("show-cluster", "user", "role", "authorized";
// anything else is 404) to the cluster's leading meta node, with no header
// of the browser's. A 307 from a meta node that is not the leader is
// followed to the leader (at most three times); an unreachable meta node
// is logged and answered 500 with an empty body.
//
// Thread safety: the handlers may run on any number of request threads; the
// cache of data-node addresses they share is locked.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "actions/ctx/handler.h"
#include "base/duration.h"
#include "base/error.h"
#include "metamaster/node_url.h"
#include "web/headers.h"

namespace metamaster {
class Client;
}

namespace actions {

// Limits of the proxied exchanges.
inline constexpr base::Duration kDataProxyTimeout = 60 * base::kSecond;
inline constexpr base::Duration kMetaProxyTimeout = 10 * base::kSecond;
inline constexpr std::size_t kProxyMaxReplyBytes = 64u << 20;

// The request headers the data proxy passes on ("Content-Type" always goes
// out, empty when the browser sent none).
inline constexpr std::string_view kForwardedRequestHeaders[] = {"Accept", "Accept-Language", "User-Agent",
                                                                "X-Requested-With"};

// "proxy_url is not a data node of this cluster" (403).
const base::Error& ErrForeignProxyTarget();
// "unknown meta endpoint" (404).
const base::Error& ErrUnknownMetaEndpoint();

// The data node URL of a "proxy_url" value: an absolute http or https URL
// (user information dropped) whose query has all "q" values joined by ";"
// into one "q" (present and empty when there was none) and its keys in
// ascending order, form-encoded. A text that is not such a URL (one that
// metamaster::CheckRequestURL refuses), or whose query does not parse, is an
// error.
base::Result<metamaster::NodeURL> encodedProxyURL(std::string_view text);

// Adds every value of every field of `from` to `to`, then sets
// "Content-Type" of `to` to the first of `from` (empty when it has none).
void copyHeaders(const web::Headers& from, web::Headers& to);

// The data-node HTTP endpoints ("host:port", lower case) of each cluster as
// its control API reports them: each node's HTTP address and its TCP host
// with port 8086. Kept for `ttl`; a target missing from a list older than
// `min_refresh` makes one fresh look-up, so a node that just joined is found.
class DataNodeTargets {
 public:
  DataNodeTargets(base::Duration ttl, base::Duration min_refresh) : ttl_(ttl), min_refresh_(min_refresh) {}

  // Whether `url` (scheme, host and port) names a data node of the cluster
  // `cluster_id` served by `client`. The control API's failure is the error,
  // except for a target on the list it last gave within kStaleLimit.
  base::Result<bool> Allowed(const std::string& cluster_id, const std::shared_ptr<metamaster::Client>& client,
                             const metamaster::NodeURL& url);

 private:
  // How long a list stays usable for its targets while the meta nodes fail
  // to answer.
  static constexpr base::Duration kStaleLimit = 10 * base::kMinute;

  struct Entry {
    std::weak_ptr<metamaster::Client> client;  // the bundle the list came from
    std::chrono::steady_clock::time_point loaded;     // last asked for
    std::chrono::steady_clock::time_point confirmed;  // last answered
    std::set<std::string> endpoints;
  };
  base::Result<std::set<std::string>> load(metamaster::Client& client);

  const base::Duration ttl_;
  const base::Duration min_refresh_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // by cluster ID; guarded by mu_
};

// "host:port" in lower case with the scheme's default port filled in.
std::string EndpointKey(std::string_view scheme, std::string_view host);

base::Error Proxy(ctx::Context& c);
base::Error MetaProxy(ctx::Context& c);

}  // namespace actions
