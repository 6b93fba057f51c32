// Client of the cluster control API that a cluster's meta nodes serve over
// HTTP: the cluster's nodes and shards, shard copies, node membership,
// leases, meta snapshots and users.
//
// Every operation first tests its arguments (failing at once, sending
// nothing), then runs attempts until one succeeds, one fails with a
// FatalError, or the time-out (10 s by default) has passed; in that case the
// call fails with a TimeoutError holding the last attempt's error. Between
// attempts it pauses 20 ms, 400 ms, then `backoff_cap` (3.333333333 s) each
// time, writing "Error: <err>. Retrying after <pause>" to the error logger.
// The time-out is looked at between attempts only; a single exchange is
// bounded by `exchange_timeout` instead. A call deadline of the calling
// thread (http::client::CallDeadline) ends both sooner when it comes first. One exchange follows up to 6
// temporary redirects (307) by itself, keeping the client's scheme.
//
// Thread safety: a Client is immutable after NewClient returns; any number
// of threads may call its operations at once. A call blocks its thread
// until it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/logger.h"
#include "dravenite/meta/control/cluster.h"
#include "dravenite/meta/control/copy_shard_status.h"
#include "dravenite/meta/control/errors.h"
#include "dravenite/meta/control/records.h"
#include "dravenite/meta/control/shard.h"
#include "http/client/exchange.h"

namespace dravenite::meta::control {

class Client;

// Sets fields of a new client; applied in order after the defaults.
using ClientOption = std::function<void(Client&)>;

// A monotonic clock reading in nanoseconds, and a way to wait.
struct ClientClock {
  std::function<base::Duration()> now;
  std::function<void(base::Duration)> sleep;
};

class Client {
 public:
  using Form = std::map<std::string, std::vector<std::string>>;

  // Fields. Defaults as set by NewClient.
  std::string metaBind;                        // host:port of the meta node
  bool tls = false;                            // "https" when set, else "http"
  base::Duration timeout = 10 * base::kSecond; // retry loop of one operation
  base::Duration backoffCap = 3333333333;      // longest pause between attempts
  base::Duration exchangeTimeout = 10 * base::kSecond;  // one request and its reply
  std::size_t maxReplyBytes = 64 << 20;        // larger reply bodies fail the attempt
  std::shared_ptr<base::Logger> outputLogger;  // standard output; unused by the operations
  std::shared_ptr<base::Logger> errorLogger;   // standard error; one line per failed attempt
  ClientClock clock;                           // steady clock and real sleeping
  // Sends one request; http::client::Send unless replaced (tests).
  std::function<base::Result<http::client::Reply>(const http::client::Request&)> send;

  // Runs `attempt` in the retry loop described above.
  base::Error RetryWithBackoff(const std::function<base::Error()>& attempt) const;

  // One exchange with its redirects. An empty host means metaBind; an empty
  // content type sends none.
  base::Result<http::client::Reply> Do(std::string_view method, std::string_view host, std::string_view path, std::string_view ct,
                             const std::optional<std::string>& body) const;
  base::Result<http::client::Reply> Get(std::string_view path) const;
  base::Result<http::client::Reply> Post(std::string_view path, const std::optional<std::string>& body) const;
  base::Result<http::client::Reply> PostForm(std::string_view path, const Form& values) const;

  // Operations. Those with a `last` argument store there the result that the
  // last attempt decoded, also when the call fails.
  base::Result<DataNode> AddDataNode(const std::string& addr) const;
  base::Result<MetaNode> AddMetaNode(const std::string& httpAddr) const;
  base::Error CopyShard(const std::string& srcAddr, const std::string& destAddr, std::uint64_t shardID) const;
  base::Result<std::vector<control::CopyShardStatus>> CopyShardStatus(
      std::vector<control::CopyShardStatus>* last = nullptr) const;
  base::Result<std::string> GetSnapshot(std::string* last = nullptr) const;
  base::Error KillCopyShard(const std::string& srcAddr, const std::string& destAddr, std::uint64_t shardID) const;
  base::Result<control::Lease> Lease(const std::string& name, std::int64_t id) const;
  base::Error LeaveCluster() const;
  base::Result<std::string> Ping(bool all) const;
  base::Error RemoveDataNode(const std::string& addr, bool force) const;
  base::Error RemoveMetaNode(const std::string& httpAddr, const std::string& tcpAddr) const;
  base::Error RemoveShard(const std::string& srcAddr, std::uint64_t shardID) const;
  base::Error RestoreMeta(const std::string& data) const;
  base::Result<Cluster> ShowCluster() const;
  base::Result<std::vector<Shard>> ShowShards(std::vector<Shard>* last = nullptr) const;
  base::Result<MetaNodeStatus> Status(const std::string& httpAddr) const;
  base::Error TruncateShards(base::Duration delay) const;
  base::Result<DataNode> UpdateDataNode(const std::string& oldAddr, const std::string& newAddr) const;
  base::Result<std::vector<User>> Users(const std::string& name) const;

 private:
  friend Client NewClient(std::string metaAddr, const std::vector<ClientOption>& options);
  Client() = default;

  base::Error RemoveNodeByAddress(std::string_view path, const std::string& httpAddr, const std::string& tcpAddr,
                                  bool force) const;
};

// A client of the meta node at `metaAddr` (host:port) with the defaults
// above and `options` applied in order.
Client NewClient(std::string metaAddr, const std::vector<ClientOption>& options = {});

// Option constructors.
ClientOption WithTLS(bool tls);
ClientOption WithTimeout(base::Duration timeout);
ClientOption WithBackoffCap(base::Duration cap);
ClientOption WithExchangeTimeout(base::Duration timeout);
ClientOption WithMaxReplyBytes(std::size_t max);
ClientOption WithErrorLogger(std::shared_ptr<base::Logger> logger);
ClientOption WithOutputLogger(std::shared_ptr<base::Logger> logger);
ClientOption WithClock(ClientClock clock);

}  // namespace dravenite::meta::control
