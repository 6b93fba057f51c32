#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/large_allocations.h"
#include "dravenite/meta/client.h"
#include "http/client/call_deadline.h"
#include "http/client/exchange.h"
#include "http/client/reply_budget.h"
#include "metamaster/bounded_runner.h"
#include "metamaster/default_roles.h"
#include "metamaster/limits.h"
#include "metamaster/node_url.h"
#include "metamaster/service.h"
#include "models/connection.h"
#include "models/mapper.h"
#include "models/product.h"
#include "models/where.h"
#include "models/user.h"
#include "models/linked_clusters.h"
#include "models/user_cluster_link.h"

namespace metamaster {

namespace {

constexpr const char* kLogPrefix = "[metamaster] ";

const base::Error& ErrNoStore() {
  static const base::Error e = base::Error::New("no console store connection");
  return e;
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

using dravenite::meta::Permission;
using default_roles::kAdminPermissions;
using default_roles::kGlobalAdminPermissions;
using Clock = std::chrono::steady_clock;

// The default role requests of a connection, in the order they are sent:
// the two roles, then the permissions of "Global Admin", then those of
// "Admin".
constexpr std::size_t kGlobalAdminGrants = std::size(kGlobalAdminPermissions);
constexpr std::size_t kRoleRequests = 2 + kGlobalAdminGrants + std::size(kAdminPermissions);

base::Error SendRoleRequest(Client& client, std::size_t i) {
  if (i == 0) return client.CreateRole("Global Admin");
  if (i == 1) return client.CreateRole("Admin");
  if (i < 2 + kGlobalAdminGrants) return client.AssignPermissionToRole("Global Admin", "", kGlobalAdminPermissions[i - 2]);
  return client.AssignPermissionToRole("Admin", "", kAdminPermissions[i - 2 - kGlobalAdminGrants]);
}

// When a connection of a cluster begun now must have ended: the
// registration time-out from now, or the calling thread's own deadline (a
// registration's) when that comes first.
Clock::time_point ConnectDeadline() {
  return http::client::CallDeadline::Sooner(Clock::now() + std::chrono::nanoseconds(CurrentLimits().open_timeout));
}

// Runs `release` when the scope ends, however it ends: counts taken for an
// attempt that throws are given back.
template <typename F>
class Release {
 public:
  explicit Release(F release) : release_(std::move(release)) {}
  ~Release() { release_(); }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  F release_;
};

// What is left until `deadline`, at least 1 ns (0 would mean no limit).
base::Duration LeftUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
  return std::max<base::Duration>(1, static_cast<base::Duration>(left));
}

}  // namespace

const base::Error ErrNodeUnreachable = base::Error::Http(500, "the meta node could not be reached");
const base::Error ErrNodeUnreadable =
    base::Error::Http(500, "the meta node answered with meta data the console could not read");
const base::Error ErrNodeReplyTooLarge =
    base::Error::Http(500, "the meta node's reply is larger than the console reads");
const base::Error ErrReplyBudgetFull = base::Error::Http(
    503, "the console is reading as many replies for new clusters as it may; try again later");
const base::Error ErrNotClusterMember = base::Error::Http(
    409, "this cluster is already registered and its meta data does not list this meta node; "
         "an administrator may delete the cluster so that its nodes register again");
const base::Error ErrNodeNotListed = base::Error::Http(
    409, "this cluster is already registered and its meta data does not list this node ID");
const base::Error ErrOtherCluster = base::Error::Http(422, "the meta node reports another cluster");
const base::Error ErrClusterNotConnected = base::Error::Http(
    503, "this cluster is registered but the console is not connected to it, so its meta data cannot confirm "
         "this node; try again once it is connected, or have an administrator delete the cluster so that its "
         "nodes register again");

const base::Error ErrTooManyUnclaimed = base::Error::Http(
    503, "the console keeps as many clusters that no console user has claimed as it may "
         "(max-unclaimed-clusters in the [clusters] table); try again once an administrator has linked a user to "
         "one of them or deleted one, or raise max-unclaimed-clusters");

std::string ClusterError::Text() const {
  std::string out;
  for (const auto& [id, err] : errors_) out += fmt::format("Cluster ID: {} - Err: {}\n", id, err.Text());
  return out;
}

Service::Service() : lg_(std::make_unique<base::Logger>(stderr, kLogPrefix)) {}

Service::Service(base::Logger::Sink log) : lg_(std::make_unique<base::Logger>(std::move(log), kLogPrefix)) {}

std::size_t Service::Size() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return clients_.size();
}

void Service::Remove(std::uint64_t cluster_id) {
  std::shared_ptr<Client> gone;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto it = clients_.find(cluster_id);
    if (it == clients_.end()) return;
    gone = std::move(it->second);
    clients_.erase(it);
    origins_.erase(cluster_id);
    // The configuration's claim went with its nodes' bundle: whoever
    // registers the ID next does not inherit it.
    std::lock_guard<std::mutex> c(claims_mu_);
    configured_.erase(cluster_id);
  }
  if (!gone) return;
  (void)gone->Close();
  gone.reset();
  // Its decoded meta data was many small blocks, which the C library would
  // otherwise keep for the process.
  base::ReturnFreedMemory();
}

bool Service::Claimed(std::uint64_t cluster_id) const {
  {
    std::lock_guard<std::mutex> l(claims_mu_);
    if (configured_.contains(cluster_id)) return true;
  }
  return linkedNow(cluster_id);
}

bool Service::linkedNow(std::uint64_t cluster_id) const {
  // A link found is taken as it is for a second (each snapshot poll asks);
  // no link is asked again every time, so that a cluster counts as claimed
  // as soon as its first user is linked.
  const auto now = std::chrono::steady_clock::now();
  ClaimCheck check;
  std::uint64_t rechecks = 0;
  {
    std::lock_guard<std::mutex> l(claims_mu_);
    if (!claim_check_) return true;
    auto it = linked_at_.find(cluster_id);
    if (it != linked_at_.end() && now - it->second < std::chrono::seconds(1)) return true;
    check = claim_check_;
    rechecks = rechecks_;
  }
  const bool linked = check(cluster_id);
  bool newly = false;
  {
    std::lock_guard<std::mutex> l(claims_mu_);
    newly = linked && !linked_at_.contains(cluster_id);
    // A link read before a recheck began may be the one whose removal the
    // recheck follows: it answers this call, but is not kept past the
    // recheck.
    if (linked && rechecks == rechecks_) {
      linked_at_[cluster_id] = now;
    } else if (!linked) {
      linked_at_.erase(cluster_id);
    }
  }
  // Found claimed: a cluster followed on the shared threads goes over to a
  // long poll of its own now rather than at its next turn.
  if (newly) Claim(cluster_id);
  return linked;
}

void Service::RecheckClaims() {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Client>>> all;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    all.assign(clients_.begin(), clients_.end());
  }
  {
    std::lock_guard<std::mutex> l(claims_mu_);
    ++rechecks_;
    linked_at_.clear();
  }
  const std::set<std::uint64_t> unclaimed = unclaimedIDs();
  for (const auto& [id, client] : all) {
    if (!client || !unclaimed.contains(id)) continue;
    if (client->users_reader) client->users_reader->Forget();
    if (client->meta && !client->meta->KeepOnUnclaimedShare()) {
      lg_->Printf("Dropped the cached meta data of cluster {}: no console user is linked to it any more, so what the "
                  "console keeps for it shares max-unregistered-reply-bytes with the other such clusters, and there "
                  "is no room for it; it is read again from the cluster's next snapshot that finds room, or once a user "
                  "is linked to the cluster: link a user to the cluster, or raise max-unregistered-reply-bytes in "
                  "the [clusters] table",
                  id);
    }
  }
}

bool Service::Claimed(std::uint64_t cluster_id, bool linked) const {
  std::lock_guard<std::mutex> l(claims_mu_);
  return linked || !claim_check_ || configured_.contains(cluster_id);
}

void Service::SetClaimCheck(ClaimCheck check) {
  std::lock_guard<std::mutex> l(claims_mu_);
  claim_check_ = std::move(check);
}

void Service::SetLinkedClusters(LinkedClusters linked) {
  std::lock_guard<std::mutex> l(claims_mu_);
  linked_clusters_ = std::move(linked);
}

std::set<std::uint64_t> Service::unclaimedIDs() const {
  std::vector<std::uint64_t> ids;
  std::set<std::uint64_t> configured;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    ids.reserve(clients_.size());
    for (const auto& [id, client] : clients_) ids.push_back(id);
    std::lock_guard<std::mutex> c(claims_mu_);
    configured = configured_;
  }
  return unclaimedAmong(ids, configured);
}

std::set<std::uint64_t> Service::unclaimedAmong(const std::vector<std::uint64_t>& ids,
                                                const std::set<std::uint64_t>& configured) const {
  LinkedClusters linked;
  {
    std::lock_guard<std::mutex> l(claims_mu_);
    if (!claim_check_) return {};  // every cluster is claimed
    linked = linked_clusters_;
  }
  std::set<std::uint64_t> out;
  if (!linked) {
    for (std::uint64_t id : ids) {
      if (!configured.contains(id) && !linkedNow(id)) out.insert(id);
    }
    return out;
  }
  // One read of the links for all clusters; a failure to tell counts as no
  // link, as with the claim check.
  auto found = linked(ids);
  for (std::uint64_t id : ids) {
    if (!configured.contains(id) && !(found && found->contains(id))) out.insert(id);
  }
  return out;
}

std::size_t Service::UnclaimedCount() const { return unclaimedIDs().size(); }

void Service::Claim(std::uint64_t cluster_id) const {
  auto client = Get(cluster_id);
  if (client && *client && (*client)->meta) (*client)->meta->WakePoll();
  if (client) return;
  // A stored cluster not connected yet: its attempts leave the shared
  // threads, where they may wait behind many at clusters that do not
  // answer, for a thread of its own.
  std::shared_ptr<Retry> retry;
  {
    std::lock_guard<std::mutex> l(waiting_mu_);
    auto it = waiting_.find(cluster_id);
    if (it == waiting_.end()) return;
    retry = std::move(it->second);
    waiting_.erase(it);
  }
  // Attempts that take turns on the shared threads belong to a registry
  // made as a shared, changeable object (NewService, or a test's
  // make_shared); only this const member needs it so.
  auto self = std::const_pointer_cast<Service>(weak_from_this().lock());
  if (!self) return;
  try {
    std::thread([self, retry, cluster_id] {
      // Waits for an attempt under way on a shared thread; afterwards none
      // is made there.
      UnclaimedTurns().Remove(retry.get());
      self->lg_->Printf("Cluster {} was claimed: trying to connect it on a thread of its own", cluster_id);
      std::function<void()> first = std::exchange(retry->first, nullptr);
      if (self->Get(cluster_id)) {
        if (first) first();
        return;
      }
      self->retryHere(retry->attempt, std::move(first));
    }).detach();
  } catch (const std::system_error& e) {
    // It keeps its turns on the shared threads.
    lg_->Printf("Unable to start a thread to connect cluster {}: {}", cluster_id, e.what());
    std::lock_guard<std::mutex> l(waiting_mu_);
    waiting_.emplace(cluster_id, std::move(retry));
  }
}

base::Error Service::Close() {
  {
    std::lock_guard<std::mutex> l(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
  std::unique_lock<std::shared_mutex> l(mu_);
  std::map<std::uint64_t, base::Error> failed;
  for (const auto& [id, client] : clients_) {
    if (!client) continue;
    if (base::Error err = client->Close()) failed.emplace(id, err);
  }
  if (failed.empty()) return {};
  return base::Error::From(std::make_shared<ClusterError>(std::move(failed)));
}

void Service::WaitForInit() const {
  std::unique_lock<std::mutex> l(ready_mu_);
  ready_cv_.wait(l, [this] { return ready_; });
}

bool Service::WaitReady(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(ready_mu_);
  return ready_cv_.wait_for(l, timeout, [this] { return ready_; });
}

void Service::setReady() {
  {
    std::lock_guard<std::mutex> l(ready_mu_);
    ready_ = true;
  }
  ready_cv_.notify_all();
}

base::Result<AddedClient> Service::AddClient(const std::vector<std::string>& addresses, bool tls) {
  return AddClient(addresses, tls, std::nullopt);
}

bool Service::configuredNodes(const std::vector<std::string>& addresses) const {
  std::lock_guard<std::mutex> l(claims_mu_);
  return configured_addresses_.contains(addresses);
}

base::Result<AddedClient> Service::open(const std::vector<std::string>& addresses, bool tls,
                                       std::optional<std::uint64_t> expected, Clock::time_point deadline) {
  auto made = NewClient(addresses, tls);
  if (!made) return base::Fail(made.error());
  std::shared_ptr<Client> client = std::move(*made);
  if (!client || !client->meta) return base::Fail(ErrNoMember);
  // The polls read, and the snapshots are kept, on the share of the reply
  // budget for new clusters for as long as nobody has claimed the cluster
  // (the first snapshot on whatever the calling thread draws on). A
  // configured cluster is claimed from the start.
  if (!configuredNodes(addresses)) {
    client->meta->SetUnclaimed([registry = weak_from_this(), meta = std::weak_ptr<MetaClient>(client->meta)] {
      auto self = registry.lock();
      auto m = meta.lock();
      if (!self || !m) return false;
      const std::uint64_t id = m->ClusterID();
      return id != 0 && !self->Claimed(id);
    });
  }
  // OpenWithin leaves nothing running when it fails.
  if (base::Error err = client->meta->OpenWithin(LeftUntil(deadline))) return base::Fail(err);
  const std::uint64_t id = client->meta->ClusterID();
  if (expected && *expected != id) {
    (void)client->Close();
    return base::Fail(base::Error::WithCause(
        fmt::format("the meta node reports cluster {}, not {}", id, *expected), ErrOtherCluster));
  }
  return AddedClient{std::move(client), id};
}

base::Result<AddedClient> Service::AddClient(const std::vector<std::string>& addresses, bool tls,
                                             std::optional<std::uint64_t> expected) {
  // Opening and provisioning end within the registration time-out; what
  // the provisioning has not sent by then goes on in the background.
  const Clock::time_point deadline = ConnectDeadline();
  auto opened = open(addresses, tls, expected, deadline);
  if (!opened) return base::Fail(opened.error());
  const std::shared_ptr<Client> client = std::move(opened->client);
  const std::uint64_t id = opened->cluster_id;
  Origin origin{addresses, tls};
  std::sort(origin.addresses.begin(), origin.addresses.end());
  // The meta nodes the configuration names for a cluster are the
  // administrator's word for it: they are claimed, and hold its ID against
  // whatever a registration connected under it first.
  const bool configured = configuredNodes(addresses);
  // A cluster that is connected keeps the client it has unless the new one
  // reaches it the same way or through its configured nodes: a node that
  // claims a connected cluster's ID must not take over the requests meant
  // for that cluster.
  std::optional<Origin> displaced;  // how the bundle the configured one replaces was reached
  auto keepConnected = [&]() -> std::shared_ptr<Client> {
    displaced.reset();
    auto it = clients_.find(id);
    if (it == clients_.end() || !it->second) return nullptr;
    auto known = origins_.find(id);
    if (known != origins_.end() && known->second == origin) return nullptr;
    if (configured) {
      if (known != origins_.end()) displaced = known->second;
      return nullptr;
    }
    return it->second;
  };
  std::shared_ptr<Client> kept;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    kept = keepConnected();
  }
  if (!kept) {
    const std::size_t sent = terraformCluster(*client, deadline);
    std::shared_ptr<Client> replaced;
    {
      std::unique_lock<std::shared_mutex> l(mu_);
      kept = keepConnected();
      if (!kept) {
        replaced = std::exchange(clients_[id], client);
        origins_[id] = origin;
        // Claimed from now on, and for as long as this bundle is the
        // cluster's (Remove lets the claim go with it).
        if (configured) {
          std::lock_guard<std::mutex> c(claims_mu_);
          configured_.insert(id);
        }
      }
    }
    if (displaced) {
      lg_->Printf("Cluster {} is connected through its configured meta nodes [{}]; they replace the connection "
                  "through [{}], which a registration made",
                  id, Join(addresses, " "), Join(displaced->addresses, " "));
    }
    // The older bundle of the same cluster would otherwise keep polling its
    // meta nodes for the rest of the process.
    if (replaced && replaced != client) (void)replaced->Close();
    if (!kept) {
      if (sent < kRoleRequests) provisionInBackground(id, client, sent);
      return AddedClient{client, id};
    }
  }
  (void)client->Close();
  lg_->Printf("Cluster {} is already connected through other meta nodes; not switching to [{}]", id,
              Join(addresses, " "));
  return AddedClient{kept, id};
}

namespace {

// True when the connected bundle's meta data lists the meta node at `address`.
bool Lists(const Client& client, const std::string& address) {
  if (!client.meta) return false;
  const auto hosts = client.meta->MetaNodeHosts();
  return std::find(hosts.begin(), hosts.end(), address) != hosts.end();
}

// True when the connected bundle's meta data lists a node with the ID `node`.
bool ListsNode(const Client& client, std::uint64_t node) {
  if (!client.meta) return false;
  const auto ids = client.meta->NodeIDs();
  return std::find(ids.begin(), ids.end(), node) != ids.end();
}

}  // namespace

base::Result<AddedClient> Service::dial(std::uint64_t cluster_id, const std::string& shown, std::string_view from,
                                        const std::function<base::Result<AddedClient>()>& attempt) {
  const Limits limits = CurrentLimits();
  // One address cannot take every place, and while every place is taken a
  // registration waits for one, within its own time: the next one given
  // back goes to the waiting address that holds the fewest.
  auto place = places_.Take(from, {limits.registrations, limits.RegistrationsPerAddress(), limits.registration_waits},
                            ConnectDeadline());
  if (!place) return base::Fail(place.error());
  base::Result<AddedClient> reached = [&] {
    // Given back however the attempt ends, a throw included.
    RegistrationPlaces::Place held = std::move(*place);
    http::client::UnregisteredScope unregistered;
    return attempt();
  }();
  if (reached || reached.error().Is(ErrOtherCluster)) return reached;
  lg_->Printf("Registration of {} for cluster {} failed: {}", shown, cluster_id, reached.error().Text());
  if (reached.error().Is(http::client::kErrReplyBound)) {
    const bool budget = reached.error().Is(http::client::kErrReplyBudget);
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: {}", budget ? ErrReplyBudgetFull.Text() : ErrNodeReplyTooLarge.Text(),
                    reached.error().Text()),
        budget ? ErrReplyBudgetFull : ErrNodeReplyTooLarge));
  }
  if (reached.error().Is(dravenite::meta::ErrUnreadableSnapshot)) {
    return base::Fail(base::Error::WithCause(
        fmt::format("the meta node at {} answered with meta data the console could not read", shown),
        ErrNodeUnreadable));
  }
  return base::Fail(base::Error::WithCause(fmt::format("the meta node at {} could not be reached", shown),
                                           ErrNodeUnreachable));
}

base::Result<AddedClient> Service::Register(std::uint64_t cluster_id, const std::string& address, bool tls,
                                            const std::string& shown, std::string_view from) {
  auto refuse = [&](const std::shared_ptr<Client>& connected) -> base::Result<AddedClient> {
    if (Lists(*connected, address)) return AddedClient{connected, cluster_id};
    lg_->Printf("Refused the registration of {} for cluster {}: its meta data does not list that node", shown,
                cluster_id);
    return base::Fail(ErrNotClusterMember);
  };
  if (auto connected = Get(cluster_id)) return refuse(*connected);

  // One more cluster that nobody has claimed must stay within
  // max-unclaimed-clusters, counting those being registered now.
  bool counted = false;
  if (!Claimed(cluster_id)) {
    std::lock_guard<std::mutex> l(unclaimed_mu_);
    const std::size_t limit = CurrentLimits().max_unclaimed_clusters;
    if (UnclaimedCount() + unclaimed_pending_ >= limit) {
      lg_->Printf("Refused the registration of {} for cluster {}: the console keeps {} clusters that no console user "
                  "has claimed, as max-unclaimed-clusters allows",
                  shown, cluster_id, limit);
      return base::Fail(ErrTooManyUnclaimed);
    }
    ++unclaimed_pending_;
    counted = true;
  }
  auto added = [&] {
    Release pending([&] {
      if (!counted) return;
      std::lock_guard<std::mutex> l(unclaimed_mu_);
      --unclaimed_pending_;
    });
    return dial(cluster_id, shown, from, [&] { return AddClient({address}, tls, cluster_id); });
  }();
  if (!added) return added;
  // Another registration of the same cluster may have connected it first
  // through other nodes: this node must be one of them.
  if (added->client && added->cluster_id == cluster_id) {
    std::shared_lock<std::shared_mutex> l(mu_);
    auto it = origins_.find(cluster_id);
    if (it != origins_.end() && it->second.addresses == std::vector<std::string>{address} && it->second.tls == tls)
      return added;
  }
  return refuse(added->client);
}

base::Error Service::VerifyNode(std::uint64_t cluster_id, const std::string& address, bool tls,
                                const std::string& shown, std::optional<std::uint64_t> new_node,
                                std::string_view from) {
  auto connected = Get(cluster_id);
  if (!connected || *connected == nullptr) {
    lg_->Printf("Refused the registration of {} for cluster {}: the cluster is not connected", shown,
                cluster_id);
    return ErrClusterNotConnected;
  }
  if (!Lists(**connected, address)) {
    lg_->Printf("Refused the registration of {} for cluster {}: its meta data does not list that node", shown,
                cluster_id);
    return ErrNotClusterMember;
  }
  if (new_node && !ListsNode(**connected, *new_node)) {
    lg_->Printf("Refused the registration of {} for cluster {}: its meta data does not list node {}", shown,
                cluster_id, *new_node);
    return ErrNodeNotListed;
  }
  // The node itself, at the address and with the scheme given: a node that
  // does not answer so would leave the console unable to reach the cluster.
  auto reached = dial(cluster_id, shown, from, [&] { return open({address}, tls, cluster_id, ConnectDeadline()); });
  if (!reached) return reached.error();
  (void)reached->client->Close();  // only its answer was needed
  return {};
}

void Service::retryInBackground(std::function<bool()> attempt, std::optional<std::uint64_t> cluster,
                                std::function<void()> first) {
  if (first || (cluster && !Claimed(*cluster))) {
    // A cluster nobody has claimed costs no thread of its own while it
    // cannot be reached: its attempts take turns on the shared threads, ever
    // more rarely, until it connects or is claimed (Claim).
    auto retry = std::make_shared<Retry>(Retry{std::move(attempt), std::move(first), 0});
    const base::Duration delay = retry->first ? 0 : CurrentLimits().retry_interval;
    // The entry and its turn appear together: a Claim in between would take
    // the entry while the pool held no turn to remove, and the turn added
    // after it would run the attempts beside Claim's thread. The pool runs
    // no turn under its own lock, and Claim lets go of waiting_mu_ before it
    // removes the turn.
    std::unique_lock<std::mutex> waiting(waiting_mu_, std::defer_lock);
    if (cluster) {
      waiting.lock();
      waiting_[*cluster] = retry;
    }
    UnclaimedTurns().Add(retry.get(), delay,
                         [registry = weak_from_this(), retry, cluster]() -> std::optional<base::Duration> {
                           auto self = registry.lock();
                           bool stopped = !self;
                           if (self) {
                             std::lock_guard<std::mutex> l(self->stop_mu_);
                             stopped = self->stopped_;
                           }
                           const bool done = stopped || retry->attempt();
                           if (retry->first) std::exchange(retry->first, nullptr)();
                           if (!done) return Backoff(CurrentLimits().retry_interval, ++retry->failures);
                           if (self && cluster) {
                             std::lock_guard<std::mutex> l(self->waiting_mu_);
                             auto it = self->waiting_.find(*cluster);
                             if (it != self->waiting_.end() && it->second == retry) self->waiting_.erase(it);
                           }
                           return std::nullopt;
                         });
    return;
  }
  auto run = [self = shared_from_this(), attempt = std::move(attempt)] {
    {
      std::unique_lock<std::mutex> l(self->stop_mu_);
      const auto pause = std::chrono::nanoseconds(CurrentLimits().retry_interval);
      if (self->stop_cv_.wait_for(l, pause, [&] { return self->stopped_; })) return;
    }
    self->retryHere(attempt);
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error& e) {
    lg_->Printf("Unable to keep trying to connect a cluster: {}", e.what());
  }
}

void Service::retryHere(const std::function<bool()>& attempt, std::function<void()> first) {
  for (;;) {
    {
      std::lock_guard<std::mutex> l(stop_mu_);
      if (stopped_) break;
    }
    const bool done = attempt();
    if (first) std::exchange(first, nullptr)();
    if (done) return;
    std::unique_lock<std::mutex> l(stop_mu_);
    const auto pause = std::chrono::nanoseconds(CurrentLimits().retry_interval);
    if (stop_cv_.wait_for(l, pause, [&] { return stopped_; })) break;
  }
  if (first) first();
}

base::Error Service::AddClientRaw(std::shared_ptr<Client> client) {
  if (!client || !client->meta) return ErrNoMember;
  std::unique_lock<std::shared_mutex> l(mu_);
  const std::uint64_t id = client->meta->ClusterID();
  clients_[id] = std::move(client);
  origins_.erase(id);
  return {};
}

std::size_t Service::terraformCluster(Client& client, Clock::time_point deadline) {
  // Each request's exchange ends by the deadline as well as by its own time
  // limit; refusals are ignored. A request that failed in whatever way once
  // the deadline has passed was not answered, and is sent again.
  http::client::CallDeadline bound(deadline);
  for (std::size_t i = 0; i < kRoleRequests; ++i) {
    if (Clock::now() >= deadline) return i;
    base::Error err = SendRoleRequest(client, i);
    if (err && Clock::now() >= deadline) return i;
  }
  return kRoleRequests;
}

void Service::provisionInBackground(std::uint64_t cluster_id, std::shared_ptr<Client> client, std::size_t sent) {
  lg_->Printf("Cluster {} is connected; {} of its {} default role requests were not answered within "
              "registration-timeout and are sent in the background",
              cluster_id, kRoleRequests - sent, kRoleRequests);
  auto task = [registry = weak_from_this(), cluster_id, client, sent] {
    for (std::size_t i = sent; i < kRoleRequests; ++i) {
      auto self = registry.lock();
      if (!self) return;
      {
        std::lock_guard<std::mutex> l(self->stop_mu_);
        if (self->stopped_) return;
      }
      // A bundle that is no longer the cluster's has nothing more to do:
      // the one that replaced it was provisioned as it connected.
      auto current = self->Get(cluster_id);
      if (!current || *current != client) {
        self->lg_->Printf("Cluster {}: its remaining default role requests are not sent: the console no longer "
                          "holds this connection of the cluster",
                          cluster_id);
        return;
      }
      std::optional<http::client::UnregisteredScope> unregistered;
      if (!self->Claimed(cluster_id)) unregistered.emplace();
      (void)SendRoleRequest(*client, i);
    }
    if (auto self = registry.lock()) self->lg_->Printf("Cluster {}: the default role requests were sent", cluster_id);
  };
  // A claimed cluster's requests go ahead of those of clusters nobody has
  // claimed, however many of those wait.
  if (!ProvisionCalls().Post(std::move(task), Claimed(cluster_id)))
    lg_->Printf("Cluster {}: no thread to send its remaining default role requests; they are sent when the console "
                "next connects the cluster (at its next start, or when the cluster is deleted and its nodes register "
                "again)",
                cluster_id);
}

base::Result<std::set<std::uint64_t>> Service::linkedAmong(const std::vector<std::uint64_t>& ids,
                                                           std::string_view what) {
  LinkedClusters linked;
  {
    std::lock_guard<std::mutex> l(claims_mu_);
    if (!claim_check_) return std::set<std::uint64_t>(ids.begin(), ids.end());  // every cluster is claimed
    linked = linked_clusters_;
  }
  if (!linked) {
    // A claim check alone tells no failure from no link.
    std::set<std::uint64_t> out;
    for (std::uint64_t id : ids) {
      if (linkedNow(id)) out.insert(id);
    }
    return out;
  }
  const base::Duration bound = CurrentLimits().claims_retry_timeout;
  const Clock::time_point deadline = Clock::now() + std::chrono::nanoseconds(bound);
  auto found = linked(ids);
  if (found) return found;
  // A cluster the store cannot tell about is not taken for one that nobody
  // has claimed: the read is made again, ever more rarely, until the store
  // answers or the bound has passed.
  lg_->Printf("Unable to read from the console store which clusters are claimed, to send them {}: {}; trying again "
              "for up to {} (claims-retry-timeout)",
              what, found.error().Text(), base::FormatDuration(bound));
  base::Duration pause = base::kSecond;
  for (unsigned tries = 2;; ++tries) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    {
      std::unique_lock<std::mutex> l(stop_mu_);
      if (stop_cv_.wait_for(l, std::min<Clock::duration>(std::chrono::nanoseconds(pause), left),
                            [&] { return stopped_; }))
        break;
    }
    found = linked(ids);
    if (found) {
      lg_->Printf("Read from the console store which clusters are claimed at try {}: sending them {}", tries, what);
      return found;
    }
    pause = std::min<base::Duration>(2 * pause, 30 * base::kSecond);
  }
  return found;
}

std::string Service::FanOutResult::Unsent() const {
  std::string ids;
  for (std::uint64_t id : unknown) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
  const std::string when = closed ? std::string("before the console was closed")
                                  : fmt::format("within claims-retry-timeout ({})", base::FormatDuration(waited));
  return fmt::format("{} {}: the console store did not tell {} whether a console user is linked to {}: {}",
                     unknown.size() == 1 ? "cluster" : "clusters", ids, when, unknown.size() == 1 ? "it" : "them",
                     store_error.Text());
}

Service::FanOutResult Service::fanOut(std::string_view what,
                                      const std::function<base::Error(std::uint64_t, Client&)>& op) {
  // One copy of the registry decides which clusters the configuration
  // claims and which are asked about in the console store; the calls run
  // without the lock, so that registrations and removals do not wait for
  // the clusters' answers. The bundles a configuration's claim covers are
  // read with them: a registration's bundle copied just before the
  // configured nodes replace it is not taken for theirs.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Client>>> all;
  std::set<std::uint64_t> configured;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    all.assign(clients_.begin(), clients_.end());
    std::lock_guard<std::mutex> c(claims_mu_);
    configured = configured_;
  }
  std::map<std::uint64_t, base::Error> failed;
  std::vector<std::uint64_t> others;
  // The configured clusters are claimed whatever the store says: they are
  // sent the change at once.
  for (const auto& [id, client] : all) {
    if (!client) continue;
    if (!configured.contains(id)) {
      others.push_back(id);
      continue;
    }
    if (base::Error err = op(id, *client)) failed.emplace(id, err);
  }
  FanOutResult out;
  if (!others.empty()) {
    auto linked = linkedAmong(others, what);
    if (!linked) {
      out.unknown = std::move(others);
      out.store_error = linked.error();
      out.waited = CurrentLimits().claims_retry_timeout;
      std::lock_guard<std::mutex> l(stop_mu_);
      out.closed = stopped_;
    } else {
      for (std::uint64_t id : others) {
        if (!linked->contains(id)) {
          ++out.unclaimed;
          continue;
        }
        // The bundle the registry holds now: the store may have been asked
        // more than once meanwhile, and a cluster deleted since is sent
        // nothing.
        auto client = Get(id);
        if (!client || !*client) continue;
        if (base::Error err = op(id, **client)) failed.emplace(id, err);
      }
    }
  }
  if (!failed.empty()) lg_->Print(ClusterError(std::move(failed)).Text());
  return out;
}

void Service::AddUser(const models::User& user) {
  // However many clusters nobody has claimed, they cost the fan-out nothing.
  const FanOutResult r = fanOut(fmt::format("user {}", user.Email), [&](std::uint64_t id, Client& c) -> base::Error {
    lg_->Printf("Adding user {} to cluster {}", user.Email, id);
    return c.AddUserWithHash(user.Email, user.Hash);
  });
  if (!r.unknown.empty()) lg_->Printf("Not adding user {} to {}", user.Email, r.Unsent());
}

void Service::ChangePassword(const models::User& user) {
  const FanOutResult r =
      fanOut(fmt::format("the new password of {}", user.Email), [&](std::uint64_t id, Client& c) -> base::Error {
        // Only a cluster that knows the user is handed his hash: any other
        // would only answer "user not found".
        if (!c.meta || !c.meta->ListsUser(user.Email)) {
          lg_->Printf("Not sending the new password of {} to cluster {}: its meta data lists no such user",
                      user.Email, id);
          return {};
        }
        lg_->Printf("Change password {} on cluster {}", user.Email, id);
        return c.ChangePassword(user.Email, user.Hash);
      });
  // What such a cluster lists is whatever its sender chose, so that it
  // lists the user says nothing; one line for all of them.
  if (const std::size_t passed = r.unclaimed; passed > 0) {
    lg_->Printf("Not sending the new password of {} to {} {} nobody has claimed: no console user is linked to {} "
                "and the configuration does not list {}",
                user.Email, passed, passed == 1 ? "cluster" : "clusters", passed == 1 ? "it" : "them",
                passed == 1 ? "it" : "them");
  }
  if (!r.unknown.empty()) {
    lg_->Printf("Not sending the new password of {} to {}; {} the old password",
                user.Email, r.Unsent(), r.unknown.size() == 1 ? "it keeps" : "they keep");
  }
}

void Service::createRolesAndExec(std::string_view requester, std::string_view role, const BundleOp& op) {
  const FanOutResult r = fanOut(fmt::format("the change of role {}", role), [&](std::uint64_t, Client& c) -> base::Error {
    if (!requester.empty()) {
      auto ok = c.Authorized(requester, "_internal", Permission::CreateUserAndRole);
      if (!ok) return ok.error();
      if (!*ok) return base::Error::New(fmt::format("{} is not authorized to create roles", requester));
    }
    auto roles = c.Roles();
    if (!roles) return roles.error();
    if (roles->find(std::string(role)) == roles->end()) {
      if (base::Error err = c.CreateRole(role)) return err;
    }
    return op(c);
  });
  if (!r.unknown.empty()) lg_->Printf("Not changing role {} on {}", role, r.Unsent());
}

void Service::AssignRole(std::string_view requester, std::string_view email, std::string_view role) {
  createRolesAndExec(requester, role, [&](Client& c) { return c.AssignRole(email, role); });
}

void Service::AssignPermissionToRole(std::string_view requester, std::string_view role, std::string_view database,
                                     Permission perm) {
  createRolesAndExec(requester, role,
                     [&](Client& c) { return c.AssignPermissionToRole(role, database, perm); });
}

std::size_t Service::connectRegistered(models::Connection* db, const std::shared_ptr<FirstAttempts>& first) {
  std::vector<models::Product> rows;
  base::Error err = db == nullptr ? ErrNoStore() : db->Transaction([&](models::Tx& tx) -> base::Error {
    auto all = models::All<models::Product>(tx);
    if (!all) return all.error();
    rows = std::move(*all);
    return {};
  });
  if (err) {
    lg_->Printf("DB connection err: {}", err.Text());
    rows.clear();
  }
  // Rows grouped by their cluster ID text, in the order read.
  std::vector<std::pair<std::string, std::vector<NodeURL>>> groups;
  std::map<std::string, std::size_t> index;
  for (const auto& row : rows) {
    NodeURL url;
    // A stored host is either a full URL or a bare host with optional port.
    if (row.Host.find("://") != std::string::npos) {
      auto parsed = ParseNodeURL(row.Host);
      if (!parsed) {
        lg_->Printf("Malformed node url in db: err: {}", parsed.error().Text());
        continue;
      }
      url = std::move(*parsed);
    } else {
      url = NodeURL{"http", {}, row.Host, {}, {}};
    }
    auto [it, added] = index.emplace(row.ClusterID, groups.size());
    if (added) groups.emplace_back(row.ClusterID, std::vector<NodeURL>{});
    groups[it->second].second.push_back(std::move(url));
  }
  for (const auto& [cluster, urls] : groups) {
    const bool tls = urls.front().Scheme == "https";
    std::vector<std::string> addresses;
    std::vector<std::string> shown;
    for (const auto& u : urls) {
      addresses.push_back(u.Host);
      shown.push_back(u.Redacted());
    }
    // The nodes must report the cluster the rows are stored under, or a row
    // that names another cluster's nodes would take that cluster over.
    std::optional<std::uint64_t> expected;
    models::Cluster stored;
    stored.ClusterID = cluster;
    if (auto id = stored.Uint64()) expected = *id;
    auto attempt = [this, addresses, tls, shown, expected] {
      // Until the cluster is connected, its rows are only what its nodes
      // said when they registered: unless a console user has claimed it,
      // its first snapshot draws on the share of the reply budget for
      // clusters not connected yet, as at registration.
      auto added = [&] {
        std::optional<http::client::UnregisteredScope> unregistered;
        if (!expected || !Claimed(*expected)) unregistered.emplace();
        return AddClient(addresses, tls, expected);
      }();
      if (added) return true;
      lg_->Printf("Err establishing connection to meta node at [{}] : err: {}", Join(shown, " "),
                  added.error().Text());
      return added.error().Is(ErrOtherCluster);  // asking again changes nothing
    };
    if (expected && Claimed(*expected)) {
      if (!attempt()) retryInBackground(attempt, expected);
      continue;
    }
    {
      std::lock_guard<std::mutex> l(first->mu);
      ++first->left;
    }
    retryInBackground(attempt, expected, [first] {
      {
        std::lock_guard<std::mutex> l(first->mu);
        --first->left;
      }
      first->cv.notify_all();
    });
  }
  return groups.size();
}

bool Service::connectConfigured(const config::MetaConfig& m, models::Connection* db) {
  auto added = AddClient(m.URLs, m.TLS);
  if (!added) {
    lg_->Printf("Unable to contact any meta server at {}: err: {}", Join(m.URLs, ","), added.error().Text());
    return false;
  }
  // AddClient stored the bundle of the configured nodes, and so claimed
  // the cluster.
  const std::uint64_t cluster = added->cluster_id;
  const std::uint64_t node = added->client->meta->NodeID();
  std::int64_t count = 0;
  base::Error err = db == nullptr ? ErrNoStore() : db->Transaction([&](models::Tx& tx) -> base::Error {
    auto n = models::Count(tx, models::Product::TableName(),
                           models::Where(tx.dialect()).ID("cluster_id", std::to_string(cluster)).Text("node_id", std::to_string(node)));
    if (!n) return n.error();
    count = *n;
    return {};
  });
  if (err) {
    lg_->Printf("Error connecting to postgres: err: {}", err.Text());
    count = 0;
  }
  if (count > 0) return true;
  models::Product p;
  p.ClusterID = std::to_string(cluster);
  p.NodeID = std::to_string(node);
  p.Host = m.URLs.front();
  p.Name = "kestrodb";
  err = db == nullptr ? ErrNoStore() : db->Transaction([&](models::Tx& tx) { return models::Create(tx, p); });
  if (err) {
    lg_->Printf("Unable to register meta server: err: {}", err.Text());
    return true;
  }
  lg_->Printf("Added cluster {} at {}\n", cluster, Join(m.URLs, ", "));
  return true;
}

void Service::initClients(const std::vector<config::MetaConfig>& configured,
                          const std::shared_ptr<models::Connection>& db) {
  {
    std::lock_guard<std::mutex> l(claims_mu_);
    for (const auto& m : configured) configured_addresses_.insert(m.URLs);
  }
  auto first = std::make_shared<FirstAttempts>();
  if (connectRegistered(db.get(), first) == 0 && configured.empty()) lg_->Print("No clusters to connect");
  // A cluster that cannot be reached is asked again in the background; the
  // task itself ends after one attempt per cluster.
  for (const auto& m : configured) {
    if (!connectConfigured(m, db.get())) retryInBackground([this, m, db] { return connectConfigured(m, db.get()); });
  }
  {
    std::unique_lock<std::mutex> l(first->mu);
    first->cv.wait(l, [&] { return first->left == 0; });
  }
  setReady();
}

void Service::start(std::vector<config::MetaConfig> clusters, std::shared_ptr<models::Connection> db) {
  {
    std::lock_guard<std::mutex> l(ready_mu_);
    ready_ = false;
  }
  std::thread([self = shared_from_this(), clusters = std::move(clusters), db = std::move(db)] {
    self->initClients(clusters, db);
  }).detach();
}

void AddUserInBackground(std::shared_ptr<Service> service, models::User user) {
  if (!service) return;
  try {
    std::thread([service, user = std::move(user)] { service->AddUser(user); }).detach();
  } catch (const std::system_error& e) {
    service->lg_->Printf("Unable to push user {} to the clusters: {}", user.Email, e.what());
  }
}

namespace {

// Whether the console store links a console user to the cluster (read
// afresh each time; Service::Claimed keeps a link found for a second).
Service::ClaimCheck StoreClaimCheck(std::shared_ptr<models::Connection> db) {
  return [db = std::move(db)](std::uint64_t cluster_id) {
    bool linked = false;
    if (db) {
      base::Error err = db->Transaction([&](models::Tx& tx) -> base::Error {
        auto any = models::ClusterHasLinks(tx, std::to_string(cluster_id));
        if (!any) return any.error();
        linked = *any;
        return {};
      }, models::TxScope::kFromFirstWrite);  // one read: never waits for, nor holds up, a writer
      if (err) linked = false;
    }
    return linked;
  };
}

// Which of the clusters the console store links console users to, in one
// read.
Service::LinkedClusters StoreLinkedClusters(std::shared_ptr<models::Connection> db) {
  return [db = std::move(db)](const std::vector<std::uint64_t>& among) -> base::Result<std::set<std::uint64_t>> {
    std::set<std::uint64_t> out;
    if (!db) return out;
    base::Error err = db->Transaction([&](models::Tx& tx) -> base::Error {
      auto linked = models::ClustersWithLinks(tx);
      if (!linked) return linked.error();
      for (std::uint64_t id : among) {
        if (linked->Has(std::to_string(id))) out.insert(id);
      }
      return {};
    }, models::TxScope::kFromFirstWrite);
    if (err) return base::Fail(err);
    return out;
  };
}

}  // namespace

std::shared_ptr<Service> NewService(std::vector<config::MetaConfig> clusters,
                                    std::shared_ptr<models::Connection> db, base::Logger::Sink log) {
  auto s = std::make_shared<Service>(std::move(log));
  s->SetClaimCheck(StoreClaimCheck(db));
  s->SetLinkedClusters(StoreLinkedClusters(db));
  s->start(std::move(clusters), std::move(db));
  return s;
}

std::shared_ptr<Service> NewService(std::vector<config::MetaConfig> clusters,
                                    std::shared_ptr<models::Connection> db, FILE* log) {
  auto s = std::make_shared<Service>();
  s->lg_ = std::make_unique<base::Logger>(log, kLogPrefix);
  s->SetClaimCheck(StoreClaimCheck(db));
  s->SetLinkedClusters(StoreLinkedClusters(db));
  s->start(std::move(clusters), std::move(db));
  return s;
}

}  // namespace metamaster
