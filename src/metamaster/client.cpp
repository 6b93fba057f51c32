/*
 * Puts one Client in front of a cluster's meta data, its users and roles, its queries and its
 * control API, and builds that Client from a list of addresses. Adapters fit the concrete clients
 * to the interfaces Client holds, turning some of their results into this module's own types and
 * errors. An operation first checks that its member is set; one sent through the cluster's
 * CallGate then waits for a place, runs under a deadline that includes the wait, and forwards to
 * the member. NewDefaultClient sorts the addresses with SplitMetaAddresses, applies the current
 * limits to the members and joins them.
 */
#include "metamaster/client.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "dravenite/meta/client.h"
#include "dravenite/meta/control/client.h"
#include "dravenite/meta/control/errors.h"
#include "http/client/call_deadline.h"
#include "http/client/reply_budget.h"
#include "kestrodb/services/meta/data.h"
#include "kestrodb/services/meta/errors.h"
#include "metamaster/auth_client.h"
#include "metamaster/default_roles.h"
#include "metamaster/limits.h"
#include "metamaster/query_proxy.h"

namespace metamaster {

// What an operation returns when the member it needs is null; it is checked before the gate, so
// such a call takes no place.
const base::Error ErrNoMember = base::Error::New("cluster client member not configured");
const base::Error ErrNoMetaNodes = base::Error::New("At least 1 Meta Node must be configured");
// Made by MetaAdapter::CheckPassword and matched by EnsureGlobalAdmin, which answers with
// ErrClusterUserNotCachedYet instead.
const base::Error ErrUserNotCached = base::Error::New("the cached meta data lists no such cluster user");
const base::Error ErrClusterUserLacksPermissions = base::Error::Http(
    409, "a cluster user of this name exists already without every permission: choose another name");
const base::Error ErrClusterUserOtherPassword = base::Error::Http(
    409, "a cluster user of this name exists already with another password: enter its password, or choose "
         "another name");
// A 503 rather than a 409 because the state passes: the user exists in the cluster, and a later
// poll brings it into the cache.
const base::Error ErrClusterUserNotCachedYet = base::Error::Http(
    503, "the cluster has a user of this name that the console has not yet read from its meta data: try again "
         "in a moment");

namespace {

namespace km = kestrodb::services::meta;
namespace ctl = dravenite::meta::control;

// The cluster meta client behind the MetaClient interface.
class MetaAdapter : public MetaClient {
 public:
  // Takes over the client, which lives as long as the adapter.
  explicit MetaAdapter(std::unique_ptr<dravenite::meta::Client> c) : c_(std::move(c)) {}
  base::Error Close() override { return c_->Close(); }
  std::uint64_t ClusterID() const override { return c_->ClusterID(); }
  base::Result<std::optional<km::DatabaseInfo>> CreateDatabaseWithRetentionPolicy(
      std::string_view name, const km::RetentionPolicyInfo& policy) override {
    return c_->CreateDatabaseWithRetentionPolicy(name, policy);
  }
  // Copies the databases out of the cached list, so the caller's vector does not change with later
  // polls.
  std::vector<km::DatabaseInfo> Databases() const override {
    auto dbs = c_->Databases();
    return std::vector<km::DatabaseInfo>(dbs->begin(), dbs->end());
  }
  std::uint64_t NodeID() const override { return c_->NodeID(); }
  base::Error Open() override { return c_->Open(); }
  base::Error OpenWithin(base::Duration limit) override { return c_->OpenWithin(limit); }
  // A missing node list gives no hosts, not an error.
  std::vector<std::string> MetaNodeHosts() const override {
    std::vector<std::string> out;
    auto nodes = c_->MetaNodes();
    if (nodes) for (const auto& n : *nodes) out.push_back(n.Host);
    return out;
  }
  // Meta node IDs come first, then data node IDs, with duplicates kept: meta nodes 1, 2 and data
  // nodes 2, 3 give 1, 2, 2, 3. A missing list is skipped.
  std::vector<std::uint64_t> NodeIDs() const override {
    std::vector<std::uint64_t> out;
    for (const auto& nodes : {c_->MetaNodes(), c_->DataNodes()}) {
      if (nodes) for (const auto& n : *nodes) out.push_back(n.ID);
    }
    return out;
  }
  void SetUnclaimed(std::function<bool()> unclaimed) override { c_->SetUnclaimed(std::move(unclaimed)); }
  bool Unclaimed() const override { return c_->Unclaimed(); }
  bool KeepOnUnclaimedShare() override { return c_->KeepOnUnclaimedShare(); }
  void WakePoll() override { c_->WakePoll(); }
  // The snapshot is handed out without its type; the pointer still shares ownership, so what it
  // points to stays alive while the caller holds it.
  std::shared_ptr<const void> CachedMetaData() const override { return c_->Snapshot(); }
  // Tells "nothing read yet" (nullopt) from "read, and there are no users" (an empty list).
  // Callers must keep the two apart, or they would take a cluster not yet polled for one without
  // users.
  std::optional<std::vector<MetaUser>> CachedUsers() const override {
    auto snap = c_->Snapshot();
    if (!snap || snap->Index == 0) return std::nullopt;  // no snapshot read yet
    std::vector<MetaUser> out;
    out.reserve(snap->Users.size());
    // Takes over the name and permissions and nothing else of the cached record.
    for (const auto& u : snap->Users) out.push_back(MetaUser{u.Name, u.Permissions});
    return out;
  }
  // True or false is an answer about the password; an error means there is none. A user missing
  // from the cache is therefore an error and not false: the cluster may have the user already
  // while the cache lags behind.
  base::Result<bool> CheckPassword(std::string_view user, std::string_view password) override {
    auto u = c_->Authenticate(user, password);
    if (u) return true;
    if (u.error() == km::ErrAuthenticate) return false;
    if (u.error() == km::ErrUserNotFound) return base::Fail(ErrUserNotCached);
    return base::Fail(u.error());
  }

 private:
  std::unique_ptr<dravenite::meta::Client> c_;
};

// The user and role client behind the AuthClient interface.
class AuthAdapter : public AuthClient {
 public:
  // Takes over the client; the methods below hand their arguments on and return its results
  // unchanged.
  explicit AuthAdapter(std::unique_ptr<BasicAuthClient> c) : c_(std::move(c)) {}
  base::Error AddGlobalAdmin(std::string_view u, std::string_view p) override { return c_->AddGlobalAdmin(u, p); }
  base::Error AddUserWithHash(std::string_view u, std::string_view h) override { return c_->AddUserWithHash(u, h); }
  base::Error AddUserWithPassword(std::string_view u, std::string_view p) override {
    return c_->AddUserWithPassword(u, p);
  }
  base::Error AssignPermissionToRole(std::string_view r, std::string_view db,
                                     dravenite::meta::Permission p) override {
    return c_->AssignPermissionToRole(r, db, p);
  }
  base::Error AssignPermissionToUser(std::string_view u, std::string_view db,
                                     dravenite::meta::Permission p) override {
    return c_->AssignPermissionToUser(u, db, p);
  }
  base::Error AssignRole(std::string_view u, std::string_view r) override { return c_->AssignRole(u, r); }
  base::Result<bool> Authorized(std::string_view u, std::string_view res, dravenite::meta::Permission p) override {
    return c_->Authorized(u, res, p);
  }
  base::Error ChangePassword(std::string_view u, std::string_view h) override { return c_->ChangePassword(u, h); }
  base::Error CreateRole(std::string_view r) override { return c_->CreateRole(r); }
  base::Error DropRole(std::string_view r) override { return c_->DropRole(r); }
  NodeURL Leader() const override { return c_->Leader(); }
  base::Error RemoveUserFromRole(std::string_view u, std::string_view r) override {
    return c_->RemoveUserFromRole(u, r);
  }
  base::Result<metamaster::Roles> Roles() override { return c_->Roles(); }
  base::Result<MetaUser> User(std::string_view n) override { return c_->User(n); }
  base::Result<UserRoleAssignment> UserRoleAssignments() override { return c_->UserRoleAssignments(); }
  base::Result<std::vector<MetaUser>> Users() override { return c_->Users(); }

 private:
  std::unique_ptr<BasicAuthClient> c_;
};

// The control client behind the ControlClient interface.
class ControlAdapter : public ControlClient {
 public:
  // Holds the control client by value, moved in, as it is a plain object and not behind a pointer.
  explicit ControlAdapter(ctl::Client c) : c_(std::move(c)) {}
  base::Error CopyShard(const std::string& s, const std::string& d, std::uint64_t id) override {
    return c_.CopyShard(s, d, id);
  }
  base::Result<std::vector<ctl::CopyShardStatus>> CopyShardStatus() override { return c_.CopyShardStatus(); }
  base::Error KillCopyShard(const std::string& s, const std::string& d, std::uint64_t id) override {
    return c_.KillCopyShard(s, d, id);
  }
  base::Error RemoveShard(const std::string& s, std::uint64_t id) override { return c_.RemoveShard(s, id); }
  base::Result<ctl::Cluster> ShowCluster() override { return c_.ShowCluster(); }
  base::Result<std::vector<ctl::Shard>> ShowShards() override { return c_.ShowShards(); }

 private:
  ctl::Client c_;
};

}  // namespace

// Closes just the meta client; the other members are left to their destructors. Without a meta
// client there is nothing to close and no error.
base::Error Client::Close() { return meta ? meta->Close() : base::Error{}; }

// Reads the limits once, when the gate is made: a gate's bounds are fixed, so a changed setting
// reaches gates made later, not this one. A calls_per_cluster of 0 gives a gate without bound.
std::shared_ptr<CallGate> Client::NewCallGate() {
  const Limits l = CurrentLimits();
  return std::make_shared<CallGate>(l.calls_per_cluster, l.queue_per_cluster);
}

// A client without a gate gets an empty Pass, which counts nowhere and gives nothing back when it
// goes.
base::Result<CallGate::Pass> Client::Enter(std::optional<CallGate::TimePoint> deadline) const {
  if (!gate) return CallGate::Pass();
  return gate->Enter(deadline);
}

// A limit of 0 or less means no deadline, so the call may wait in line without end. Otherwise the
// limit is in nanoseconds: 5,000,000,000 gives a point five seconds from now. The clock is the
// steady one, so setting the system time does not move a deadline.
std::optional<CallGate::TimePoint> Client::DeadlineAfter(base::Duration limit) {
  if (limit <= 0) return std::nullopt;
  return CallGate::TimePoint::clock::now() + std::chrono::nanoseconds(limit);
}

// Starts from the defaults of the underlying clients, so the gate's deadline matches the time they
// would allow themselves. The control client is made here just to read its timeout and is dropped
// at once.
Client::CallLimits::CallLimits()
    : auth(AuthClientOptions{}.timeout), query(kQueryTimeout), control(ctl::NewClient("", {}).timeout) {}

namespace {

// Passes the error through; it stands in for `failure` where a call needs no translation.
const base::Error& AsIs(const base::Error& err) { return err; }

// A control call that waited out its time limit in the line fails as one
// whose retries ran out of time.
base::Error ControlFailure(const base::Error& err) {
  // Only the time-out in line is translated. A refusal because the line is full stays
  // ErrClusterBusy, so its 503 still reaches the caller.
  return err == ErrCallQueueTimeout() ? ctl::NewTimeoutError(err) : err;
}

}  // namespace

// A missing member fails; an operation that goes to the network then takes
// its place among the cluster's calls within its time limit, and runs in
// what is left of it, in the share of the reply budget where the cluster's
// other bytes are.
#define KQ_NEED(member) \
  if (!(member)) return base::Fail(ErrNoMember)
// The form for functions that return a plain base::Error, which needs no base::Fail around it.
#define KQ_NEED_E(member) \
  if (!(member)) return ErrNoMember
// `failure` makes the error of a call that found no place; `...` is
// base::Fail for an operation with a result, empty for one without.
#define KQ_ENTER_AS(limit, failure, ...)                       \
  const auto kq_deadline = DeadlineAfter(limit);               \
  auto pass = Enter(kq_deadline);                              \
  if (!pass) return __VA_ARGS__(failure(pass.error()));        \
  std::optional<http::client::CallDeadline> kq_call_deadline;  \
  if (kq_deadline) kq_call_deadline.emplace(*kq_deadline);     \
  std::optional<http::client::UnregisteredScope> kq_share;     \
  if (meta && meta->Unclaimed()) kq_share.emplace()
// The macro declares locals, so it must stand once, at the top level of the function body and not
// under an if. They are destroyed in reverse order after the member has returned: first the budget
// share, then the call deadline, and last the pass, so the place is given back when the call is
// over.
#define KQ_ENTER(limit) KQ_ENTER_AS(limit, AsIs, base::Fail)
// The last argument is left empty on purpose: the return then yields the error itself in
// parentheses.
#define KQ_ENTER_E(limit) KQ_ENTER_AS(limit, AsIs, )
// Control calls have their own limit and their own form of time-out error, so use this rather than
// KQ_ENTER for them.
#define KQ_ENTER_CONTROL() KQ_ENTER_AS(call_limits.control, ControlFailure, base::Fail)
#define KQ_ENTER_CONTROL_E() KQ_ENTER_AS(call_limits.control, ControlFailure, )

// Like NodeID, Databases and Leader, it checks the member and asks it directly, so it still
// answers while the cluster's places are all taken.
base::Result<std::uint64_t> Client::ClusterID() const {
  KQ_NEED(meta);
  return meta->ClusterID();
}
base::Result<std::uint64_t> Client::NodeID() const {
  KQ_NEED(meta);
  return meta->NodeID();
}
// Takes no place and sets no call deadline, unlike the operations that use KQ_ENTER_E.
base::Error Client::Open() {
  KQ_NEED_E(meta);
  return meta->Open();
}
base::Result<std::vector<km::DatabaseInfo>> Client::Databases() const {
  KQ_NEED(meta);
  return meta->Databases();
}
// The limit is read anew for each call, so a changed request time-out holds from the next
// statement on; the auth, query and control calls use call_limits instead.
base::Result<std::optional<km::DatabaseInfo>> Client::CreateDatabaseWithRetentionPolicy(
    std::string_view name, const km::RetentionPolicyInfo& policy) {
  KQ_NEED(meta);
  // The whole statement, its wait in the line, its exchanges and its wait
  // for the cluster to show the change, ends by the request time-out.
  KQ_ENTER(CurrentLimits().request_timeout);
  return meta->CreateDatabaseWithRetentionPolicy(name, policy);
}

// The pattern of the user and role calls below: fail without the member, take a place within
// call_limits.auth, forward. KQ_NEED_E must come first, since KQ_ENTER_E may wait or be refused.
base::Error Client::AddGlobalAdmin(std::string_view u, std::string_view p) {
  KQ_NEED_E(auth);
  KQ_ENTER_E(call_limits.auth);
  return auth->AddGlobalAdmin(u, p);
}
// Looks in the cache alone. False means either that the user is not listed or that no meta data
// was read yet; use CachedUsers where that matters.
bool MetaClient::ListsUser(std::string_view name) const {
  const auto users = CachedUsers();
  return users && std::any_of(users->begin(), users->end(), [&](const MetaUser& u) { return u.Name == name; });
}

// Makes sure a global admin u with password p exists, creating it if the cluster has none of that
// name and otherwise checking the one found, which is never altered. It takes no place itself:
// User and AddGlobalAdmin each take their own. Holding one here as well would use two at once, and
// with a single place per cluster the inner call would wait for its own caller until the deadline.
base::Error Client::EnsureGlobalAdmin(std::string_view u, std::string_view p) {
  KQ_NEED_E(auth);
  auto existing = User(u);
  if (!existing) {
    // Only a clear "no such user" leads to creating one. After any other failure, such as a
    // time-out or a full gate, the user may well exist, so the error is returned.
    if (existing.error() != ErrUnableToFindUser) return existing.error();
    return AddGlobalAdmin(u, p);
  }
  // The password first: nothing of the user's permissions is told to
  // someone who does not know it.
  KQ_NEED_E(meta);
  // User asked the cluster, while this checks against the cached meta data. A user created since
  // the last poll is therefore found by the first and unknown to the second, which is the case
  // handled next.
  auto same = meta->CheckPassword(u, p);
  if (!same && same.error() == ErrUserNotCached) {
    // The next try finds it once the cluster is polled: now, for one
    // followed on the shared threads.
    meta->WakePoll();
    return ErrClusterUserNotCachedYet;
  }
  if (!same) return same.error();
  if (!*same) return ErrClusterUserOtherPassword;
  // The first permission missing ends the check. They are looked up under the "" scope, so one
  // held for a named database is not counted.
  for (dravenite::meta::Permission perm : default_roles::kGlobalAdminPermissions) {
    if (!existing->Permissions.contains("", perm)) return ErrClusterUserLacksPermissions;
  }
  // The user is already as wanted and nothing was sent to change it, so repeating the whole call
  // does no harm.
  return {};
}
base::Error Client::AddUserWithHash(std::string_view u, std::string_view h) {
  KQ_NEED_E(auth);
  KQ_ENTER_E(call_limits.auth);
  return auth->AddUserWithHash(u, h);
}
base::Error Client::AddUserWithPassword(std::string_view u, std::string_view p) {
  KQ_NEED_E(auth);
  KQ_ENTER_E(call_limits.auth);
  return auth->AddUserWithPassword(u, p);
}
base::Error Client::AssignPermissionToRole(std::string_view r, std::string_view db, dravenite::meta::Permission p) {
  KQ_NEED_E(auth);
  KQ_ENTER_E(call_limits.auth);
  return auth->AssignPermissionToRole(r, db, p);
}
base::Error Client::AssignPermissionToUser(std::string_view u, std::string_view db, dravenite::meta::Permission p) {
  KQ_NEED_E(auth);
  KQ_ENTER_E(call_limits.auth);
  return auth->AssignPermissionToUser(u, db, p);
}
base::Error Client::AssignRole(std::string_view u, std::string_view r) {
  KQ_NEED_E(auth);
  KQ_ENTER_E(call_limits.auth);
  return auth->AssignRole(u, r);
}
// A failed result, for example ErrClusterBusy, means the question was not answered; do not treat
// it as either a yes or a no.
base::Result<bool> Client::Authorized(std::string_view u, std::string_view res, dravenite::meta::Permission p) {
  KQ_NEED(auth);
  KQ_ENTER(call_limits.auth);
  return auth->Authorized(u, res, p);
}
base::Error Client::ChangePassword(std::string_view u, std::string_view h) {
  KQ_NEED_E(auth);
  KQ_ENTER_E(call_limits.auth);
  return auth->ChangePassword(u, h);
}
base::Error Client::CreateRole(std::string_view r) {
  KQ_NEED_E(auth);
  KQ_ENTER_E(call_limits.auth);
  return auth->CreateRole(r);
}
base::Error Client::DropRole(std::string_view r) {
  KQ_NEED_E(auth);
  KQ_ENTER_E(call_limits.auth);
  return auth->DropRole(r);
}
base::Result<NodeURL> Client::Leader() const {
  KQ_NEED(auth);
  return auth->Leader();
}
base::Error Client::RemoveUserFromRole(std::string_view u, std::string_view r) {
  KQ_NEED_E(auth);
  KQ_ENTER_E(call_limits.auth);
  return auth->RemoveUserFromRole(u, r);
}
// The return type is qualified because inside Client the plain name Roles means this method.
base::Result<metamaster::Roles> Client::Roles() {
  KQ_NEED(auth);
  KQ_ENTER(call_limits.auth);
  return auth->Roles();
}
base::Result<MetaUser> Client::User(std::string_view n) {
  KQ_NEED(auth);
  KQ_ENTER(call_limits.auth);
  return auth->User(n);
}
base::Result<UserRoleAssignment> Client::UserRoleAssignments() {
  KQ_NEED(auth);
  KQ_ENTER(call_limits.auth);
  return auth->UserRoleAssignments();
}
base::Result<std::vector<MetaUser>> Client::Users() {
  KQ_NEED(auth);
  KQ_ENTER(call_limits.auth);
  return auth->Users();
}

// The wait in line and the query share one limit: with a limit of 30 seconds and 10 spent waiting,
// 20 are left for the query.
base::Result<kestrodb::client::v2::Response> Client::Query(const ProxyQuery& q) const {
  KQ_NEED(query);
  KQ_ENTER(call_limits.query);
  return query->Query(q);
}

// Control calls differ from those above in two ways: they run within call_limits.control, and
// running out of time in the line looks to the caller like a control client time-out.
base::Result<ctl::Cluster> Client::ShowCluster() {
  KQ_NEED(control);
  KQ_ENTER_CONTROL();
  return control->ShowCluster();
}
base::Result<std::vector<ctl::Shard>> Client::ShowShards() {
  KQ_NEED(control);
  KQ_ENTER_CONTROL();
  return control->ShowShards();
}
base::Error Client::CopyShard(const std::string& s, const std::string& d, std::uint64_t id) {
  KQ_NEED_E(control);
  KQ_ENTER_CONTROL_E();
  return control->CopyShard(s, d, id);
}
base::Result<std::vector<ctl::CopyShardStatus>> Client::CopyShardStatus() {
  KQ_NEED(control);
  KQ_ENTER_CONTROL();
  return control->CopyShardStatus();
}
base::Error Client::KillCopyShard(const std::string& s, const std::string& d, std::uint64_t id) {
  KQ_NEED_E(control);
  KQ_ENTER_CONTROL_E();
  return control->KillCopyShard(s, d, id);
}
base::Error Client::RemoveShard(const std::string& s, std::uint64_t id) {
  KQ_NEED_E(control);
  KQ_ENTER_CONTROL_E();
  return control->RemoveShard(s, id);
}

#undef KQ_NEED
#undef KQ_NEED_E
#undef KQ_ENTER_AS
#undef KQ_ENTER
#undef KQ_ENTER_E
#undef KQ_ENTER_CONTROL
#undef KQ_ENTER_CONTROL_E

base::Result<MetaHosts> SplitMetaAddresses(const std::vector<std::string>& addresses, bool tls) {
  MetaHosts out;
  out.tls = tls;
  bool decided = false;
  for (const std::string& a : addresses) {
    // An address without a scheme is taken as it stands, unparsed, and has no say in the TLS
    // choice.
    if (a.find("://") == std::string::npos) {
      out.hosts.push_back(a);
      continue;
    }
    auto u = ParseNodeURL(a);
    // One address that does not parse fails the whole list; it is not skipped.
    if (!u) return base::Fail(u.error());
    if (!decided) {
      out.tls = u->Scheme == "https";
      // Tells an https that was written in an address from a `tls` passed in. With tls true and
      // the bare address "a", the meta client uses TLS but the control client keeps to plain HTTP.
      out.scheme_given = true;
      decided = true;
    }
    out.hosts.push_back(u->Host);
  }
  return out;
}

// Builds the members one after another and returns the first error; what was built by then is
// released by its owners.
base::Result<std::shared_ptr<Client>> NewDefaultClient(const std::vector<std::string>& addresses, bool tls) {
  // Also guards hosts.front() below, which needs at least one host.
  if (addresses.empty()) return base::Fail(ErrNoMetaNodes);
  auto hosts = SplitMetaAddresses(addresses, tls);
  if (!hosts) return base::Fail(hosts.error());
  // Read once, so that all members get their bounds from the same set of values even if the
  // settings change meanwhile.
  const Limits limits = CurrentLimits();
  dravenite::meta::ClientOptions options;
  options.poll_timeout = limits.poll_timeout;
  options.poll_pause = limits.poll_pause;
  options.poll_max_pause = limits.poll_max_pause;
  options.poll_min_interval = limits.poll_min_interval;
  // A statement, with its wait for the cluster to show the change, ends by
  // the request time-out even where no call deadline was set.
  options.command_timeout = limits.request_timeout;
  // Every member reads its replies within the configured bounds; a call
  // whose own bound is smaller keeps it.
  const std::size_t most = limits.max_reply_bytes;
  // Snapshot bounds are set outright, whereas reply bounds are only ever lowered: a client bound
  // of 64 MiB becomes 16 under a limit of 16 MiB and stays 64 under one of 256.
  options.max_snapshot_bytes = limits.max_snapshot_bytes;
  options.snapshot_headroom_bytes = limits.snapshot_headroom_bytes;
  options.max_reply_bytes = std::min(options.max_reply_bytes, most);
  // While nobody has claimed the cluster it is followed on the few threads
  // shared by all such clusters, not on one of its own.
  options.shared_polls = &UnclaimedTurns();
  options.shared_poll_interval = limits.unclaimed_poll_interval;
  options.shared_poll_wait = limits.unclaimed_poll_wait;
  options.shared_poll_max_interval = limits.unreachable_max_interval;
  auto meta = dravenite::meta::NewClient(options);
  // The servers are given as bare hosts, so the scheme is lost here and the TLS choice has to be
  // set separately.
  if (base::Error err = meta->SetMetaServers(hosts->hosts)) return base::Fail(err);
  meta->SetTLS(hosts->tls);
  AuthClientOptions auth_options;
  auth_options.max_reply_bytes = std::min(auth_options.max_reply_bytes, most);
  // Gets the addresses as they came, schemes included, not the split hosts the meta and control
  // clients use.
  auto auth = NewBasicAuthClient(addresses, tls, auth_options);
  if (!auth) return base::Fail(auth.error());
  KestroQueryProxy proxy = NewKestroQueryProxy();
  proxy.HTTPClient.MaxReplyBytes = std::min(proxy.HTTPClient.MaxReplyBytes, most);
  auto query = std::make_shared<KestroQueryProxy>(std::move(proxy));
  // The control API is spoken in plain HTTP unless an address says https.
  auto control = std::make_shared<ControlAdapter>(
      ctl::NewClient(hosts->hosts.front(), {ctl::WithTLS(hosts->scheme_given && hosts->tls),
                                            ctl::WithMaxReplyBytes(std::min(std::size_t{64} << 20, most))}));
  // The meta, auth and control clients go in behind adapters, the query proxy directly. The
  // control client knows the first host alone, so the order of the addresses matters to it.
  return std::make_shared<Client>(std::make_shared<MetaAdapter>(std::move(meta)),
                                  std::make_shared<AuthAdapter>(std::move(*auth)), std::move(query),
                                  std::move(control));
}

// A variable, so that another factory can be put in its place; code that calls NewClient then gets
// that one. Assigning it is not synchronized with calls, so set it before other threads use it.
ClientFactory NewClient = NewDefaultClient;

}  // namespace metamaster
