// One simulated meta node: an HTTP server on loopback that answers what the
// console asks of a cluster's meta nodes, from the cluster's shared State.
//
//   GET /?index=N           snapshot long poll (held until the index passes
//                           N, for at most `hold`)
//   POST /execute           a protobuf command (databases and policies)
//   GET /ping, GET /lease, GET /status
//   GET|POST /user, /role   the user and role API (JSON actions)
//   GET /authorized         200 when the user holds the permission, else 403
//   GET /show-cluster, GET /show-shards, POST /copy-shard,
//   GET /copy-shard-status, POST /kill-copy-shard, POST /remove-shard
//                           the cluster control API
//
// A node that is not the leader answers every change (a POST) with a 307
// to the same path on the leader, as a follower does. A request that carries
// an "Authorization" header (the console's meta proxy) must hold a bearer
// token signed with the cluster's shared secret naming a cluster user; any
// other is answered 401. When the cluster checks permissions (see
// State::set_check_permissions), a change by such a request needs the
// permission a cluster asks for (users and roles: CreateUserAndRole, except
// a user's own password; databases and policies: CreateDatabase or
// DropDatabase; shard copies: CopyShard or ManageShard), else 403; reads
// are open to every known user.
//
// Failure modes for tests and demos: Hang makes the node accept requests and
// never answer them until Resume (a node that stops answering), HangPath
// the same for the requests of one path only (a node slow to answer one
// API), FailReads answers every GET of one path with a failure status (a
// node that cannot read its own user or role list); Resume ends each of
// these, Stop closes the node for good.
//
// Thread safety: the server runs on its own threads; every public member
// may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>

#include "base/error.h"
#include "simcluster/listener.h"
#include "simcluster/state.h"

namespace web {
class Request;
class ResponseWriter;
}  // namespace web

namespace simcluster {

class MetaNode {
 public:
  // `secret` is the shared secret of bearer tokens.
  MetaNode(std::shared_ptr<State> state, std::string secret);
  ~MetaNode();
  MetaNode(const MetaNode&) = delete;
  MetaNode& operator=(const MetaNode&) = delete;

  // Listens on `address` ("ip:port", port 0 for any) and serves on a thread
  // of its own.
  base::Error Start(const std::string& address);
  void Stop();

  std::string addr() const;  // "ip:port"
  std::string url() const { return "http://" + addr(); }
  // The base URL of the leader ("" when this node leads, the default).
  void set_leader(std::string leader_url);
  // How long a snapshot poll is held when nothing changes.
  void set_hold(std::chrono::milliseconds hold) { hold_ms_ = hold.count(); }
  // How long the answer to a client's first snapshot request (index 0)
  // waits before it is sent: a node slow to deliver its first snapshot.
  // Ends early when the node stops. 0, the default: at once.
  void set_first_snapshot_delay(std::chrono::milliseconds delay) { first_delay_ms_ = delay.count(); }

  void Hang();
  void HangPath(std::string path);
  // Answers every GET of `path` with `status` and an error body.
  void FailReads(std::string path, int status);
  void Resume();
  // Requests received, by path.
  int hits(const std::string& path) const;

 private:
  void serve(web::Request& r, web::ResponseWriter& w);
  void route(web::Request& r, web::ResponseWriter& w);
  // The permission (and its database) a change needs; nullopt for none.
  std::optional<std::pair<std::string, std::string>> needed(web::Request& r) const;
  void snapshot(web::Request& r, web::ResponseWriter& w);
  void execute(web::Request& r, web::ResponseWriter& w);
  void user(web::Request& r, web::ResponseWriter& w);
  void role(web::Request& r, web::ResponseWriter& w);
  void authorized(web::Request& r, web::ResponseWriter& w);
  void copyShard(web::Request& r, web::ResponseWriter& w, const std::string& path);
  // Waits while the node hangs (for `path`); false when it stopped
  // meanwhile.
  bool waitAwake(const std::string& path);

  std::shared_ptr<State> state_;
  std::string secret_;
  std::atomic<long long> hold_ms_{10000};
  std::atomic<long long> first_delay_ms_{0};

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool hung_ = false;
  std::string hung_path_;  // hung for this path alone; empty: none
  std::map<std::string, int> failed_reads_;  // path -> status of its GETs
  bool stopping_ = false;
  std::string leader_;
  std::map<std::string, int> hits_;

  Listener listener_;  // last: stopped first
};

}  // namespace simcluster
