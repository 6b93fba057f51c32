// ProxyQuery: what a request sent to a cluster on behalf of a console user
// needs to know: the statement and its database, the signed-in console user,
// the request's store transaction (for the user-cluster link look-up) or the
// link itself when the request has read it already, the cluster's ID as the
// links hold it, and the data node to ask.
//
// Thread safety: a plain record. `TX` and `Link` belong to the request's
// thread, so a ProxyQuery is used on that thread only.
#pragma once

#include <string>

#include "models/user.h"
#include "models/user_cluster_link.h"

namespace models {
class Tx;
}

namespace metamaster {

struct ProxyQuery {
  std::string Database;   // database the statement runs against
  std::string Query;      // the KestroQL statement text
  models::User User;      // the signed-in console user; its ID selects the link
  models::Tx* TX = nullptr;  // the request's store transaction; not owned
  // The user's link to the cluster as this request read it (the cluster
  // access check does), or nullptr; not owned. Taken instead of a look-up
  // through TX when its user and cluster are the query's.
  const models::UserClusterLink* Link = nullptr;
  std::string ClusterID;  // decimal text, as user_cluster_links.cluster_id holds it
  std::string NodeURL;    // the data node: scheme, host and port ("http://10.0.0.5:8086")
};

}  // namespace metamaster
