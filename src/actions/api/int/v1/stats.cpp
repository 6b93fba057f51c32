/*
 * Turns the cluster's membership into node URLs and replication choices, and the monitoring
 * database's replies into plain integers. A statistics call builds its statement, sends it with
 * Ask, then picks cells by position through Cell and Truncated, so the column order in the
 * statements and the indexes in their readers must change together. A missing or non-numeric cell
 * counts as 0 and is no error. Nothing is kept between calls except one constant error object.
 */
#include "actions/api/int/v1/stats.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "kestrodb/kestroql/quote.h"

namespace actions::api::int_::v1 {

namespace {

// Splits "host:port" or "[v6]:port"; nothing when there is no port part.
bool SplitHostPort(std::string_view addr, std::string& host) {
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find(']');
    // The bracket must be followed directly by a colon. For "[::1]:8088" close is 4, addr[5] is
    // the colon and the host becomes "::1", without brackets.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    if (addr.find(':', close + 2) != std::string_view::npos) return false;
    host = std::string(addr.substr(1, close - 1));
    return true;
  }
  std::size_t colon = addr.find(':');
  // Exactly one colon is accepted, because in an unbracketed address with several the port cannot
  // be told from the host. The port itself is not checked, so "host:" passes.
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  return true;
}

std::string JoinHostPort(const std::string& host, std::string_view port) {
  // Only an IPv6 host contains a colon here, so this puts back the brackets SplitHostPort removed.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// A number of the reply truncated to a signed 64-bit integer; 0 for
// anything else.
std::int64_t Truncated(const kestrodb::models::Value* v) {
  if (v == nullptr) return 0;
  const double* d = v->get<double>();
  // NaN would fail both range checks below and reach the cast, which is undefined for it.
  if (d == nullptr || !std::isfinite(*d)) return 0;
  // As a double this limit rounds up to 2^63, one more than the largest signed value, so equality
  // has to clamp too.
  if (*d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (*d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(*d);
}

// Looks at the first value row only. The pointer leads into the given row, so the reply must
// outlive its use.
const kestrodb::models::Value* Cell(const kestrodb::models::Row& row, std::size_t column) {
  if (row.Values.empty() || row.Values.front().size() <= column) return nullptr;
  return &row.Values.front()[column];
}

base::Result<kestrodb::client::v2::Response> Ask(const StatsQuery& q, std::string statement) {
  if (q.Client == nullptr) return base::Fail(metamaster::ErrNoMember);
  metamaster::ProxyQuery pq;
  pq.Database = "_internal";
  pq.Query = std::move(statement);
  pq.User = q.User;
  pq.TX = q.TX;
  pq.ClusterID = q.ClusterID;
  pq.NodeURL = q.NodeURL;
  return q.Client->Query(pq);
}

}  // namespace

const base::Error& ErrNoDataNodes() {
  static const base::Error err = base::Error::New("No data nodes found.");
  return err;
}

std::vector<dravenite::meta::control::DataNode> dataToHTTPPort(
    const std::vector<dravenite::meta::control::DataNode>& nodes) {
  std::vector<dravenite::meta::control::DataNode> out;
  for (const auto& n : nodes) {
    std::string host;
    if (!SplitHostPort(n.TCPAddr, host)) continue;
    dravenite::meta::control::DataNode d;
    d.TCPAddr = JoinHostPort(host, "8086");
    d.ID = n.ID;
    out.push_back(std::move(d));
  }
  return out;
}

base::Result<std::string> anyDataNodeURL(metamaster::Client& client) {
  auto cluster = client.ShowCluster();
  if (!cluster) return base::Fail(cluster.error());
  // Nodes without a usable address are already dropped, so the front is the first one that could
  // be rewritten, and a cluster with none of those also ends in ErrNoDataNodes.
  auto nodes = dataToHTTPPort(cluster->DataNodes);
  if (nodes.empty()) return base::Fail(ErrNoDataNodes());
  return "http://" + nodes.front().TCPAddr;
}

base::Result<std::vector<std::int64_t>> replicationFactorList(metamaster::Client* client) {
  std::vector<std::int64_t> factors;
  if (client == nullptr) return factors;
  auto cluster = client->ShowCluster();
  if (!cluster) return base::Fail(cluster.error());
  // Counts each member, also those dataToHTTPPort would leave out: three nodes give 1, 2, 3.
  for (std::size_t i = 1; i <= cluster->DataNodes.size(); ++i) factors.push_back(static_cast<std::int64_t>(i));
  return factors;
}

std::string MeasurementsAndSeriesStatement(std::string_view database) {
  return fmt::format(
      "select last(numMeasurements) as \"measurements\", last(numSeries) as \"series\" from \"database\" "
      "where nodeID = 'cluster' and \"database\" = {}",
      kestrodb::kestroql::QuoteString(database));
}

std::string DiskBytesStatement(std::string_view database) {
  return fmt::format(
      "select last(diskBytes) AS \"diskBytes\", \"id\" AS \"shard_id\" from \"shard\" where \"database\" = {} "
      "group by nodeID",
      kestrodb::kestroql::QuoteString(database));
}

base::Result<std::pair<std::int64_t, std::int64_t>> numMeasurementsAndSeries(const StatsQuery& q,
                                                                             std::string_view database) {
  auto reply = Ask(q, MeasurementsAndSeriesStatement(database));
  if (!reply) return base::Fail(reply.error());
  // A query can succeed while its reply carries an error. Testing this before the empty check
  // keeps a refused statement from being read as 0 and 0.
  if (base::Error err = reply->Error()) return base::Fail(err);
  if (reply->Results.empty() || reply->Results.front().Series.empty()) return std::pair<std::int64_t, std::int64_t>{0, 0};
  const auto& row = reply->Results.front().Series.front();
  // Columns 1 and 2 are the two selected fields in statement order; column 0 is not read.
  return std::pair<std::int64_t, std::int64_t>{Truncated(Cell(row, 1)), Truncated(Cell(row, 2))};
}

base::Result<std::int64_t> totalDiskBytes(const StatsQuery& q, std::string_view database) {
  auto reply = Ask(q, DiskBytesStatement(database));
  if (!reply) return base::Fail(reply.error());
  std::int64_t sum = 0;
  if (reply->Results.empty()) return sum;
  // Summed as unsigned counts: absurd figures wrap instead of overflowing.
  for (const auto& row : reply->Results.front().Series)
    sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(sum) + static_cast<std::uint64_t>(Truncated(Cell(row, 1))));
  return sum;
}

std::string SizeText(std::uint64_t bytes) {
  if (bytes == 0) return "0";
  struct Unit {
    std::uint64_t size;
    char letter;
  };
  static constexpr Unit kUnits[] = {
      {1ULL << 40, 'T'}, {1ULL << 30, 'G'}, {1ULL << 20, 'M'}, {1ULL << 10, 'K'}, {1, 'B'}};
  // Units run from largest to smallest and the first that fits wins, so their order matters. The
  // last has size 1 and fits whatever is left, as zero returned earlier.
  for (const Unit& u : kUnits) {
    if (bytes < u.size) continue;
    float value = static_cast<float>(bytes) / static_cast<float>(u.size);
    std::string text = fmt::format("{:.1f}", value);
    // Whole values lose their decimal: 1024 formats as "1.0" and becomes "1K", while 1536 stays
    // "1.5K".
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
    return text + u.letter;
  }
  return "0";
}

}  // namespace actions::api::int_::v1
