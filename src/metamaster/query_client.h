// QueryClient: runs a KestroQL statement on one of a cluster's data nodes on
// behalf of a console user. Each cluster's client bundle holds one; the
// implementation sends a signed request (see KestroQueryProxy).
//
// Thread safety: implementations are shared by every request thread that
// queries the cluster and must be safe for concurrent use.
#pragma once

#include "base/error.h"
#include "kestrodb/client/v2/response.h"
#include "metamaster/proxy_query.h"

namespace metamaster {

class QueryClient {
 public:
  virtual ~QueryClient() = default;
  // The data node's decoded reply. Errors the reply carries are not errors
  // here: ask the reply's Error().
  virtual base::Result<kestrodb::client::v2::Response> Query(const ProxyQuery& q) const = 0;
};

}  // namespace metamaster
