// The figures of the database-manager view: a data node to ask, the
// replication factors offered for new databases, and the measurement,
// series and disk-size statistics read from the cluster's monitoring
// database "_internal" through the signed query proxy, on behalf of the
// signed-in user (whose cluster link signs the query).
//
// Names reach the statements only as quoted string literals of the query
// language, never pasted.
//
// Thread safety: pure functions over the given client; run on the request's
// thread (a ProxyQuery holds the request's transaction).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dravenite/meta/control/cluster.h"
#include "metamaster/client.h"
#include "models/tx.h"
#include "models/user.h"

namespace actions::api::int_::v1 {

// "No data nodes found."
const base::Error& ErrNoDataNodes();

// The data nodes rewritten to their HTTP endpoints: the host of each TCP
// address with port 8086 (brackets around an IPv6 host), the ID kept, the
// HTTP address and status empty. Nodes whose TCP address has no port are
// left out.
std::vector<dravenite::meta::control::DataNode> dataToHTTPPort(
    const std::vector<dravenite::meta::control::DataNode>& nodes);

// "http://<host>:8086" of the first data node of the cluster's membership;
// ErrNoDataNodes when there is none.
base::Result<std::string> anyDataNodeURL(metamaster::Client& client);

// 1 to N for a cluster of N data nodes; empty without a client.
base::Result<std::vector<std::int64_t>> replicationFactorList(metamaster::Client* client);

// What the statistics queries need besides the database name.
struct StatsQuery {
  std::string ClusterID;  // the path's cluster ID, as the links hold it
  models::Tx* TX = nullptr;
  const metamaster::Client* Client = nullptr;
  std::string NodeURL;
  models::User User;
};

// The statements, with the database name quoted.
std::string MeasurementsAndSeriesStatement(std::string_view database);
std::string DiskBytesStatement(std::string_view database);

// The measurement count, then the series count of the database; 0 and 0
// when the monitoring database holds nothing for it. A failed query, or an
// error the reply carries, is the error.
base::Result<std::pair<std::int64_t, std::int64_t>> numMeasurementsAndSeries(const StatsQuery& q,
                                                                             std::string_view database);

// The database's bytes on disk summed over the data nodes; 0 without data.
// Only a failed query is an error.
base::Result<std::int64_t> totalDiskBytes(const StatsQuery& q, std::string_view database);

// The size text of a byte count: "0", "512B", "1.5K", "1M", "3G", "2T".
std::string SizeText(std::uint64_t bytes);

}  // namespace actions::api::int_::v1
