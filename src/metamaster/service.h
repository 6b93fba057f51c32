// The cluster registry: the client bundle of every managed cluster by the
// cluster ID its meta nodes report.
//
// Requests ask the process-wide registry `M` for the bundle of the cluster
// they are about; the lookup takes the registry's read lock only and makes
// no network call. Bundles are added at start-up and by node registration
// (AddClient) and live as long as the process; a bundle stored again under
// the same ID replaces the old one, whose meta client is then closed.
//
// `NewService` makes the registry the `server` start-up uses: it returns at
// once and connects the clusters in one background task of its own (every
// cluster registered in the console store's `products` table, then every
// cluster of the configuration's `meta` list, registering those the store
// does not know), logging each failure through its "[metamaster] " logger
// and never returning one. `WaitForInit`/`WaitReady` wait for the end of
// that task.
//
// The fan-outs (AddUser, ChangePassword, AssignRole, AssignPermissionToRole)
// send to every claimed cluster of one copy of the registry, taken under the
// read lock and called without it (ChangePassword only to
// those whose cached meta data lists the user), record one failure per
// cluster and log them together as one entry. A cluster nobody has claimed
// is sent nothing by any of them: no console user's name or hash, no
// requester's name. While the console store fails to tell which clusters
// a console user is linked to, a fan-out logs the store's error and asks
// again, on its calling thread, for up to Limits::claims_retry_timeout: the
// configured clusters are sent the change at once, the linked ones once the
// store answers; the clusters still unknown then are sent nothing, and the
// log names them.
//
// Thread safety: Service may be used from any thread at once (readers-writer
// lock over the map; network calls of AddClient and of the fan-outs run
// outside it). `M` is set
// once before the HTTP server starts and only read after.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/logger.h"
#include "config/configuration.h"
#include "dravenite/meta/permission.h"
#include "metamaster/client.h"
#include "metamaster/registration_places.h"

namespace models {
class Connection;
struct User;
}

namespace metamaster {

// "Cluster Not Found": the registry holds no client under that ID.
extern const base::Error ErrClusterNotFound;

// The failures of Close or of a fan-out, by cluster ID.
class ClusterError : public base::ErrorRep {
 public:
  explicit ClusterError(std::map<std::uint64_t, base::Error> errors) : errors_(std::move(errors)) {}
  // One "Cluster ID: <id> - Err: <text>" line per cluster.
  std::string Text() const override;
  const std::map<std::uint64_t, base::Error>& errors() const { return errors_; }
  bool Present() const { return !errors_.empty(); }

 private:
  std::map<std::uint64_t, base::Error> errors_;
};

// What AddClient connected: the bundle and the cluster ID it reported.
struct AddedClient {
  std::shared_ptr<Client> client;
  std::uint64_t cluster_id = 0;
};

// Register's and VerifyNode's refusals and failures (each carries its HTTP
// status): 500 "the meta node at <address> could not be reached", said with
// the address the caller gave; 500 (ErrNodeUnreadable) "the meta node at
// <address> answered with meta data the console could not read" as soon as
// its snapshot does not decode (the log says why); 503 when too many
// registrations wait on their nodes already and it found no room to wait
// for a place, or waited until its time was up (ErrTooManyRegistrations), or
// when those sent from the caller's address take its whole share of them or
// one of them waits for a place already (ErrTooManyFromAddress); 409 when a connected cluster's meta data does not
// list the registering node's address, or (ErrNodeNotListed) its node ID;
// 422 when the node reports another cluster than it registers for; 503
// (ErrClusterNotConnected) when a stored cluster's nodes would change while
// the console has no meta data of the cluster to check them against; 502
// (ErrNodeReplyTooLarge) when a reply of the node went beyond its bound on
// reply bytes, and 503 (ErrReplyBudgetFull) when the replies being read for
// clusters not registered yet left no room for it, both followed by the
// reply's error, which names the node and the bound.
extern const base::Error ErrNodeUnreachable;
extern const base::Error ErrNodeUnreadable;
extern const base::Error ErrNodeReplyTooLarge;
extern const base::Error ErrReplyBudgetFull;
// (ErrTooManyRegistrations and ErrTooManyFromAddress: registration_places.h)
extern const base::Error ErrNotClusterMember;
extern const base::Error ErrNodeNotListed;
extern const base::Error ErrOtherCluster;
extern const base::Error ErrClusterNotConnected;
// 503: a new cluster that nobody has claimed would be one more than
// Limits::max_unclaimed_clusters; the text names the setting.
extern const base::Error ErrTooManyUnclaimed;

class Service : public std::enable_shared_from_this<Service> {
 public:
  // An empty registry without a start-up task (tests, tools); it logs to
  // standard error, or to `log`.
  Service();
  explicit Service(base::Logger::Sink log);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The bundle of the cluster, or ErrClusterNotFound.
  base::Result<std::shared_ptr<Client>> Get(std::uint64_t cluster_id) const;
  // Registers (or replaces) the bundle of a cluster as it is.
  void Put(std::uint64_t cluster_id, std::shared_ptr<Client> client);
  // Number of registered clusters.
  std::size_t Size() const;
  // Forgets the cluster and closes its bundle (nothing when absent): the
  // cluster was deleted, and its nodes may register anew from any address.
  // The memory its meta data took goes back to the system (unless a request
  // still holds the bundle at that moment). A configured cluster no longer
  // counts as claimed by the configuration until its configured nodes
  // connect it again.
  void Remove(std::uint64_t cluster_id);

  // Builds the bundle of the cluster whose meta nodes are at `addresses`
  // with NewClient, opens its meta client (blocking until the first
  // snapshot), provisions the default roles "Global Admin" and "Admin"
  // (refusals ignored) and stores it under the reported cluster ID, closing
  // the bundle it replaces. Opening and provisioning together end within
  // Limits::open_timeout (or the calling thread's http::client::CallDeadline
  // when that comes first): the role requests left then are sent in the
  // background after the bundle is stored (ProvisionCalls), one after
  // another in their order, each within its own time limit, for as long as
  // the bundle stays the cluster's. A cluster already connected through other
  // addresses (or another TLS setting, or by AddClientRaw/Put) keeps its
  // bundle: the new one is closed, nothing is provisioned through it, and
  // the connected bundle is returned. Only the meta nodes a `meta` entry of
  // the configuration lists (exactly its address list) take the ID over
  // from any other bundle; storing their bundle marks the cluster
  // configured, and so claimed.
  base::Result<AddedClient> AddClient(const std::vector<std::string>& addresses, bool tls);
  // AddClient with a cluster ID that must match what the nodes report (none:
  // any); a mismatch stores nothing and fails with ErrOtherCluster.
  base::Result<AddedClient> AddClient(const std::vector<std::string>& addresses, bool tls,
                                      std::optional<std::uint64_t> expected);

  // Node registration of the meta node at `address` (host and port) for
  // cluster `cluster_id`. A connected cluster answers at once, without a
  // network call: the node is accepted when the cluster's meta data lists
  // it, else refused with ErrNotClusterMember. Otherwise the cluster is
  // connected through AddClient, which ends within Limits::open_timeout,
  // with at most Limits::registrations such registrations at once and of
  // them at most Limits::RegistrationsPerAddress() sent from the client
  // address `from` (ErrTooManyFromAddress beyond; an empty `from` is not
  // counted); while every place is taken it waits for one, within its
  // time, as RegistrationPlaces hands them out (ErrTooManyRegistrations when
  // it finds no room to wait or none is handed to it); a node that does not deliver its
  // snapshot in time fails with ErrNodeUnreachable (one whose snapshot does
  // not decode with ErrNodeUnreadable, one whose replies go beyond the
  // bounds on reply bytes with ErrNodeReplyTooLarge or ErrReplyBudgetFull)
  // and leaves nothing running. `shown` is the address as the caller wrote it, for the error.
  base::Result<AddedClient> Register(std::uint64_t cluster_id, const std::string& address, bool tls,
                                     const std::string& shown, std::string_view from = {});

  // Whether a registration may change what the console stores of the
  // connected cluster `cluster_id`: its cached meta data must list the meta
  // node at `address` and, when `new_node` is given (a node ID the console
  // has not stored for the cluster), a node with that ID; then the node is
  // reached at `address` (TLS when `tls`) and must report `cluster_id`
  // within Limits::open_timeout, as one of the registrations Register
  // counts (`from` as there). The registry's entry is left as it is; the
  // node's client is closed again. Fails with ErrClusterNotConnected,
  // ErrNotClusterMember, ErrNodeNotListed (before any network call),
  // ErrTooManyRegistrations, ErrTooManyFromAddress, ErrNodeUnreachable,
  // ErrNodeUnreadable, ErrNodeReplyTooLarge, ErrReplyBudgetFull or
  // ErrOtherCluster.
  base::Error VerifyNode(std::uint64_t cluster_id, const std::string& address, bool tls, const std::string& shown,
                         std::optional<std::uint64_t> new_node, std::string_view from = {});

  // Whether the cluster is claimed: the configuration lists it, or a console
  // user is linked to it (the claim check). What the console reads and
  // keeps for a claimed cluster draws on the whole reply budget, within the
  // configured bounds; for any other cluster (one that registered itself
  // and that nobody has linked yet) on the share for clusters not
  // registered yet, together with every other such cluster, so that a
  // cluster cannot raise its own share by what it sends. Without a claim
  // check (a registry made for tests or tools) every cluster is claimed.
  bool Claimed(std::uint64_t cluster_id) const;
  // The same for a caller that has read from the console store whether a
  // console user is linked to the cluster (`linked`), without the check.
  bool Claimed(std::uint64_t cluster_id, bool linked) const;
  // Whether a console user is linked to the cluster; a failure to tell
  // counts as no. NewService installs one that asks the console store.
  using ClaimCheck = std::function<bool(std::uint64_t cluster_id)>;
  void SetClaimCheck(ClaimCheck check);
  // Which of the clusters `among` a console user is linked to, read in one
  // go; a failure to tell counts as none. NewService installs one that asks
  // the console store. Without it the number of unclaimed clusters is
  // reckoned with the claim check, one cluster at a time.
  using LinkedClusters =
      std::function<base::Result<std::set<std::uint64_t>>(const std::vector<std::uint64_t>& among)>;
  void SetLinkedClusters(LinkedClusters linked);
  // How many registered clusters nobody has claimed.
  std::size_t UnclaimedCount() const;
  // A console user was just linked to the cluster: if it was followed on
  // the threads shared by unclaimed clusters, it takes its next turn now and
  // so goes over to a long poll of its own. A stored cluster not connected
  // yet, whose attempts take turns on those threads, leaves them: it is
  // tried at once on a thread of its own (and again there every
  // Limits::retry_interval until it connects), whatever waits on the shared
  // threads. Called after the commit of every request that links users to
  // clusters (actions::ctx::LinksAdded) and when a claim check first finds
  // a link; no network call on the calling thread.
  void Claim(std::uint64_t cluster_id) const;
  // Asks the claim check afresh about every registered cluster, once links
  // were deleted or moved: a cluster that lost its claim keeps its cached
  // meta data on the share of unclaimed clusters from now on, or drops it
  // when the share has no room for it (MetaClient::KeepOnUnclaimedShare),
  // and its users are no longer kept for the cluster list. Called after the
  // commit of every request that deletes or moves user-cluster links
  // (actions::ctx::LinksRemoved); it makes no network call.
  void RecheckClaims();

  // Stores an already built bundle under the cluster ID it reports, without
  // opening or provisioning it. A bundle without a meta client is refused.
  base::Error AddClientRaw(std::shared_ptr<Client> client);

  // Sends the console user (e-mail and password hash) to every claimed
  // cluster; clusters nobody has claimed are passed over. Each of these
  // fan-outs may wait up to Limits::claims_retry_timeout (plus one store
  // call) for the console store to tell which clusters are claimed.
  void AddUser(const models::User& user);
  // Sends the console user's new password hash to every claimed cluster
  // whose cached meta data lists a cluster user named as his e-mail address
  // (what an unclaimed cluster lists is whatever its sender chose); the log
  // names each claimed cluster it went to and each one passed over, says
  // how many unclaimed ones were passed over, and names those left with the
  // old password because the store never told whether they are claimed.
  void ChangePassword(const models::User& user);
  // On every claimed cluster where `requester` (when not empty) may create
  // roles: creates the role when missing, then assigns it / grants the
  // permission.
  void AssignRole(std::string_view requester, std::string_view email, std::string_view role);
  void AssignPermissionToRole(std::string_view requester, std::string_view role, std::string_view database,
                              dravenite::meta::Permission perm);

  // Closes the meta client of every bundle and ends the background
  // attempts to connect clusters; the failures as one ClusterError. The
  // entries stay.
  base::Error Close();

  // Waits until the start-up task has finished (at once for a service made
  // without the task, and afterwards).
  void WaitForInit() const;
  // As WaitForInit, giving up after `timeout`; true when finished.
  bool WaitReady(std::chrono::milliseconds timeout) const;

 private:
  friend void AddUserInBackground(std::shared_ptr<Service>, models::User);
  friend std::shared_ptr<Service> NewService(std::vector<config::MetaConfig>,
                                             std::shared_ptr<models::Connection>, FILE*);
  friend std::shared_ptr<Service> NewService(std::vector<config::MetaConfig>,
                                             std::shared_ptr<models::Connection>, base::Logger::Sink);

  // Starts the start-up task on a detached thread that holds the service.
  void start(std::vector<config::MetaConfig> clusters, std::shared_ptr<models::Connection> db);
  // The start-up task.
  void initClients(const std::vector<config::MetaConfig>& configured,
                   const std::shared_ptr<models::Connection>& db);
  // The first attempts to connect stored clusters that nobody has claimed,
  // made on the shared threads while start-up goes on; start-up ends once
  // all of them were made.
  struct FirstAttempts {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = 0;
  };
  // Phase 1; the number of registered clusters found. Their connections
  // run inside an http::client::UnregisteredScope, as registrations do.
  // Claimed clusters are connected one after another on this thread, the
  // others on the shared threads (counted in `first`).
  std::size_t connectRegistered(models::Connection* db, const std::shared_ptr<FirstAttempts>& first);
  // One attempt; false when the cluster could not be reached.
  bool connectConfigured(const config::MetaConfig& m, models::Connection* db);
  // AddClient's first steps: the bundle built and opened by `deadline`,
  // its reported cluster ID checked against
  // `expected`; nothing stored.
  base::Result<AddedClient> open(const std::vector<std::string>& addresses, bool tls,
                                 std::optional<std::uint64_t> expected, std::chrono::steady_clock::time_point deadline);
  // Runs `attempt`, a registration's call to the node at `shown`, in a
  // place of places_: one of at most Limits::registrations at once, and of
  // those sent from `from` (unless empty) one of at most
  // Limits::RegistrationsPerAddress() (ErrTooManyFromAddress beyond); while
  // every place is taken it waits for one until the calling thread's
  // deadline, or Limits::open_timeout (ErrTooManyRegistrations when none
  // comes or there is no room to wait);
  // a failure other than ErrOtherCluster is logged and becomes
  // ErrNodeUnreachable naming `shown` (or, for a snapshot that does not
  // decode, ErrNodeUnreadable, and for a reply beyond a bound on reply
  // bytes, ErrNodeReplyTooLarge or ErrReplyBudgetFull). The calls
  // run inside an http::client::UnregisteredScope: their replies draw on
  // the small share of the reply budget.
  base::Result<AddedClient> dial(std::uint64_t cluster_id, const std::string& shown, std::string_view from,
                                 const std::function<base::Result<AddedClient>()>& attempt);
  // Runs `attempt` again every Limits::retry_interval on a thread of its
  // own until it succeeds or the service is closed. For a cluster nobody
  // has claimed (`cluster` given and not Claimed) the attempts take turns on
  // the threads shared by unclaimed clusters instead (UnclaimedTurns), the
  // pauses doubling up to Limits::unreachable_max_interval; with `first`
  // the first attempt is one of them, made at once, and `first` is called
  // after it.
  void retryInBackground(std::function<bool()> attempt, std::optional<std::uint64_t> cluster = std::nullopt,
                         std::function<void()> first = nullptr);
  // The attempts at one cluster that take turns on the shared threads.
  struct Retry {
    std::function<bool()> attempt;
    std::function<void()> first;
    unsigned failures = 0;
  };
  // Runs `attempt` now and then every Limits::retry_interval on the calling
  // thread until it succeeds or the service is closed; `first` (if any) is
  // called after the first attempt.
  void retryHere(const std::function<bool()>& attempt, std::function<void()> first = nullptr);
  // Creates the default roles and grants their permissions, one request
  // after another, until `deadline`; how many of the requests were made
  // (refused ones included), all of them when the deadline did not come
  // first. A request the deadline cut short counts as not made.
  // Whether `addresses` is the meta-node list of a cluster the
  // configuration names.
  bool configuredNodes(const std::vector<std::string>& addresses) const;
  std::size_t terraformCluster(Client& client, std::chrono::steady_clock::time_point deadline);
  // Sends the default role requests from the `sent`-th on to the cluster's
  // bundle `client` on ProvisionCalls() (a claimed cluster's ahead of the
  // others'), stopping once the registry holds another bundle for the
  // cluster (logged) or is closed.
  void provisionInBackground(std::uint64_t cluster_id, std::shared_ptr<Client> client, std::size_t sent);
  using BundleOp = std::function<base::Error(Client&)>;
  void createRolesAndExec(std::string_view requester, std::string_view role, const BundleOp& op);
  // The clusters of a fan-out's copy that it passed over.
  struct FanOutResult {
    std::size_t unclaimed = 0;           // nobody has claimed them
    std::vector<std::uint64_t> unknown;  // the store never told whether they are claimed
    base::Error store_error;             // the store's last error about them
    base::Duration waited = 0;           // how long it was asked at most
    bool closed = false;                 // the service was closed while it was asked
    // "cluster(s) <ids>: the console store did not tell within
    // claims-retry-timeout (<waited>) whether … : <store_error>" (or "before
    // the console was closed").
    std::string Unsent() const;
  };
  // Runs `op` on the bundle of every claimed cluster of one copy of the
  // registry taken under the read lock, without the lock: the configured
  // ones at once, the others as linkedAmong finds them linked (their
  // bundles as the registry holds them then; a cluster registered after the
  // copy is not sent anything); logs the failures. `what` names the change
  // for the log.
  FanOutResult fanOut(std::string_view what, const std::function<base::Error(std::uint64_t, Client&)>& op);
  // Which of the clusters `ids` a console user is linked to (all of them
  // without a claim check). A failure of the console store to tell is
  // logged with its error and `what`, and the read is made again, after
  // pauses of one second doubling up to 30 s, until it succeeds,
  // Limits::claims_retry_timeout has passed or the service is closed; then
  // the last error. With a claim check alone, a failure counts as no link.
  base::Result<std::set<std::uint64_t>> linkedAmong(const std::vector<std::uint64_t>& ids, std::string_view what);
  void setReady();
  // The registered clusters nobody has claimed (none without a claim
  // check), with one read of the links when SetLinkedClusters gave a way.
  std::set<std::uint64_t> unclaimedIDs() const;
  // The same among the clusters `ids`, of which those in `configured` (the
  // configured_ read with them) are claimed; takes no lock on the map.
  std::set<std::uint64_t> unclaimedAmong(const std::vector<std::uint64_t>& ids,
                                         const std::set<std::uint64_t>& configured) const;
  // Claimed without the configuration: whether the claim check finds a
  // console user linked to the cluster (true without a claim check).
  bool linkedNow(std::uint64_t cluster_id) const;

  // How AddClient reached a cluster: its addresses (sorted) and TLS flag.
  struct Origin {
    std::vector<std::string> addresses;
    bool tls = false;
    bool operator==(const Origin&) const = default;
  };

  mutable std::shared_mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Client>> clients_;
  // The places of the Register and VerifyNode calls dialling now.
  RegistrationPlaces places_;
  // New unclaimed clusters being registered now, counted against
  // Limits::max_unclaimed_clusters with those registered (unclaimed_mu_).
  mutable std::mutex unclaimed_mu_;
  std::size_t unclaimed_pending_ = 0;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;  // Close was called: background attempts end
  std::map<std::uint64_t, Origin> origins_;  // entries stored by AddClient
  // The stored clusters not connected yet whose attempts take turns on the
  // shared threads, by the cluster ID their rows name (waiting_mu_).
  mutable std::mutex waiting_mu_;
  mutable std::map<std::uint64_t, std::shared_ptr<Retry>> waiting_;

  mutable std::mutex claims_mu_;
  ClaimCheck claim_check_;                 // claims_mu_
  LinkedClusters linked_clusters_;         // claims_mu_
  // When each cluster was last found linked (claims_mu_).
  mutable std::map<std::uint64_t, std::chrono::steady_clock::time_point> linked_at_;
  // How many RecheckClaims began (claims_mu_): a link read before one is not
  // kept in linked_at_.
  std::uint64_t rechecks_ = 0;
  // The clusters whose registry entry is the bundle of the meta nodes the
  // configuration lists for them (claims_mu_, taken inside mu_).
  std::set<std::uint64_t> configured_;
  std::set<std::vector<std::string>> configured_addresses_;  // their meta-node lists (claims_mu_)

  std::unique_ptr<base::Logger> lg_;
  mutable std::mutex ready_mu_;
  mutable std::condition_variable ready_cv_;
  bool ready_ = true;  // false while the start-up task runs
};

// The cluster service of the `server` start-up: the registry, with its
// start-up task already running. The task holds the service (and the store
// connection) until it ends; it is detached, so the process never waits for
// it. `log` receives the "[metamaster] " lines.
std::shared_ptr<Service> NewService(std::vector<config::MetaConfig> clusters,
                                    std::shared_ptr<models::Connection> db, FILE* log);
std::shared_ptr<Service> NewService(std::vector<config::MetaConfig> clusters,
                                    std::shared_ptr<models::Connection> db, base::Logger::Sink log);

// Runs service->AddUser(user) on a short-lived thread of its own, so that a
// request does not wait on the clusters (nothing happens without a service).
// The caller is told nothing; failures are logged as AddUser logs them.
void AddUserInBackground(std::shared_ptr<Service> service, models::User user);

// The process-wide cluster registry; null until start-up sets it.
extern std::shared_ptr<Service> M;

}  // namespace metamaster
