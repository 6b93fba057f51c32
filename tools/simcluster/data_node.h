// One simulated data node: an HTTP server on loopback whose "/query"
// endpoint answers the statements the console sends, from the cluster's
// shared State, once the request's bearer token checks out.
//
// Every "/query" request must carry "Authorization: Bearer <token>", an
// HS512 token signed with the cluster's shared secret, not expired, naming
// a cluster user; otherwise 401 with {"error": ...}. The statements ("q",
// several separated by ";") get one result each:
//   - the monitoring database's "database" and "shard" measurements, which
//     the console reads for database statistics and rebalance plans: the
//     figures are counted from the sample series the database holds (as
//     SHOW MEASUREMENTS and SHOW SERIES list them), the shards' sizes from
//     the shards; any other reading of "_internal" is refused;
//   - SHOW DATABASES, SHOW RETENTION POLICIES [ON db], SHOW USERS and SHOW
//     CONTINUOUS QUERIES from the meta data; CREATE and DROP of databases
//     and retention policies change it;
//   - SELECT (select.h) and SHOW MEASUREMENTS, SERIES, TAG KEYS, TAG VALUES
//     and FIELD KEYS (show.h) read the sample series (sample.h);
//   - SHOW QUERIES lists the other statements running on any data node of
//     the cluster (no series when there is none) and KILL QUERY ends one (see State's running queries: while
//     State::set_hold_queries is on, a SELECT stays running until killed);
//   - anything else is answered {"error": "the simulated cluster does not
//     evaluate <statement>"}, as is a part of a SELECT or SHOW it does not
//     evaluate.
// "/ping" answers 204.
//
// Failure mode for tests and demos: set_delay makes every query answer only
// after that long (a node that answers slowly); setting it back to zero lets
// the queries held back answer at once, and waiting() counts them, so a test
// can hold a query and release it on an event rather than a clock.
//
// Thread safety: the server runs on its own threads; every public member
// may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "simcluster/listener.h"
#include "simcluster/state.h"

namespace web {
class Request;
class ResponseWriter;
}  // namespace web

namespace simcluster {

// One query as the data node saw it.
struct SeenQuery {
  std::string db, q;
  std::string user;  // from the token; empty when refused
  int status = 0;
};

class DataNode {
 public:
  DataNode(std::shared_ptr<State> state, std::string secret);
  ~DataNode();
  DataNode(const DataNode&) = delete;
  DataNode& operator=(const DataNode&) = delete;

  base::Error Start(const std::string& address);
  void Stop();

  std::string addr() const;  // "ip:port" as listened on
  void set_id(std::uint64_t id) { id_ = id; }
  std::uint64_t id() const { return id_; }
  void set_delay(std::chrono::milliseconds d);
  int waiting() const;  // queries held back by the delay right now
  std::vector<SeenQuery> seen() const;

 private:
  void serve(web::Request& r, web::ResponseWriter& w);
  void query(web::Request& r, web::ResponseWriter& w);

  std::shared_ptr<State> state_;
  std::string secret_;
  std::atomic<std::uint64_t> id_{0};

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::chrono::milliseconds delay_{0};
  int waiting_ = 0;
  std::vector<SeenQuery> seen_;

  Listener listener_;  // last: stopped first
};

}  // namespace simcluster
