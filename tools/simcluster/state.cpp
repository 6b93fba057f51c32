/*
 * Keeps one simulated cluster in memory and lets many threads read, change and wait on it. Public
 * methods take mu_ themselves, and the helpers ending in Locked expect it to be held already; the
 * mutex is not recursive, so a method that holds it must call those helpers and not another public
 * method. After construction, data_ is replaced only in changeLocked. CopyShard merely queues a
 * copy, and CopyStatus later turns it into a change of ownership. Waiters on the meta data sleep
 * on changed_, those concerned with held queries on queries_changed_.
 */
#include "simcluster/state.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace simcluster {

namespace km = kestrodb::services::meta;
namespace control = dravenite::meta::control;

State::State(std::uint64_t cluster_id) {
  data_.ClusterID = cluster_id;
  // Starting at 1 means that a WaitSnapshot for index 0 returns at once with the initial data.
  data_.Index = 1;
}

Data State::Snapshot() const {
  std::lock_guard l(mu_);
  return data_;
}

base::Result<std::string> State::WaitSnapshot(std::uint64_t index, std::chrono::milliseconds hold) {
  std::unique_lock l(mu_);
  // The outcome of the wait is ignored on purpose of the protocol: after a timeout the caller gets
  // the current data with an index that is not above its own.
  changed_.wait_for(l, hold, [&] { return stopped_ || data_.Index > index; });
  return data_.MarshalBinary();
}

bool State::WaitFor(const std::function<bool(const Data&)>& holds, std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  // The predicate runs with mu_ held, so it must judge by the data it is given and not call back
  // into State, which would deadlock.
  return changed_.wait_for(l, limit, [&] { return holds(data_); });
}

void State::Stop() {
  {
    std::lock_guard l(mu_);
    // The flag is set under the lock so that a waiter cannot test it, miss the change and then
    // sleep through the notification.
    stopped_ = true;
  }
  changed_.notify_all();
  queries_changed_.notify_all();
}

bool State::stopped() const {
  std::lock_guard l(mu_);
  return stopped_;
}

// The caller must hold mu_. A successful change replaces data_, so pointers into it, such as those
// from findLocked, must not be used afterwards.
base::Result<std::uint64_t> State::changeLocked(const std::function<base::Error(Data&)>& change) {
  Data next = data_;
  if (base::Error err = change(next)) return base::Fail(err);
  // The index is taken from the old data, so whatever the change did to its own copy's index is
  // overwritten. SeedDatabase raises it once per group, yet seeding three groups at index 5
  // installs index 6.
  next.Index = data_.Index + 1;
  data_ = std::move(next);
  changed_.notify_all();
  return data_.Index;
}

// The callback runs under mu_ and may touch only the Data it receives; calling a method of State
// from it would deadlock.
base::Result<std::uint64_t> State::Change(const std::function<base::Error(Data&)>& change) {
  std::lock_guard l(mu_);
  return changeLocked(change);
}

std::uint64_t State::AddMetaNode(std::string_view http_addr, std::string_view tcp_addr) {
  std::lock_guard l(mu_);
  std::uint64_t id = 0;
  (void)changeLocked([&](Data& d) -> base::Error {
    if (base::Error err = d.CreateMetaNode(http_addr, tcp_addr)) return err;
    id = d.MetaNodes.back().ID;
    return {};
  });
  // The ID is assigned only after the node was created, so a refused node returns 0.
  return id;
}

std::uint64_t State::AddDataNode(std::string_view http_addr, std::string_view tcp_addr) {
  std::lock_guard l(mu_);
  std::uint64_t id = 0;
  (void)changeLocked([&](Data& d) -> base::Error {
    if (base::Error err = d.CreateDataNode(tcp_addr)) return err;
    // The meta data's own operation records the TCP address only; the
    // cluster also reports where the node answers HTTP.
    for (auto& n : d.DataNodes) {
      if (n.TCPHost == tcp_addr) {
        // From here on findLocked can also find the node by its HTTP address.
        n.Host = std::string(http_addr);
        id = n.ID;
      }
    }
    return {};
  });
  return id;
}

base::Error State::SeedDatabase(std::string_view name, std::string_view policy, int replicas, int groups,
                                std::uint64_t bytes) {
  std::lock_guard l(mu_);
  // Database, policy and groups form a single change: if any step is refused, none of them is
  // installed and no waiter sees a half-built database.
  auto done = changeLocked([&](Data& d) -> base::Error {
    if (base::Error err = d.CreateDatabase(name)) return err;
    km::RetentionPolicyInfo rp;
    rp.Name = std::string(policy);
    rp.ReplicaN = replicas;
    rp.ShardGroupDuration = 7 * 24 * base::kHour;
    if (base::Error err = d.CreateRetentionPolicy(name, &rp)) return err;
    if (base::Error err = d.SetDefaultRetentionPolicy(name, policy)) return err;
    // Groups one week apart, ending before the present week.
    const km::Time start = km::Time::Date(2026, 1, 5);
    // The step equals the group duration, so three groups are requested 0, 7 and 14 days after the
    // start and no two requests fall into the same group.
    for (int g = 0; g < groups; ++g) {
      if (base::Error err = d.CreateShardGroup(name, policy, start.Add(g * rp.ShardGroupDuration))) return err;
      // Spread the next group's shards from another node on.
      ++d.Index;
    }
    return {};
  });
  if (!done) return done.error();
  // Sizes are recorded only after the change was installed, so a refused one leaves no entries
  // behind. The lock is still held, so no reader finds the new shards without their sizes.
  for (const auto& db : data_.Databases) {
    if (db.Name != name) continue;
    for (const auto& rp : db.RetentionPolicies)
      for (const auto& sg : rp.ShardGroups)
        for (const auto& s : sg.Shards) shard_bytes_[s.ID] = bytes;
  }
  return {};
}

std::uint64_t State::ShardBytes(std::uint64_t shard_id) const {
  std::lock_guard l(mu_);
  auto it = shard_bytes_.find(shard_id);
  return it == shard_bytes_.end() ? 0 : it->second;
}

control::Cluster State::ShowCluster() const {
  std::lock_guard l(mu_);
  control::Cluster c;
  for (const auto& n : data_.DataNodes) c.DataNodes.push_back({n.TCPHost, n.Host, n.ID, "joined"});
  for (const auto& n : data_.MetaNodes) c.MetaNodes.push_back({n.Host});
  return c;
}

std::vector<control::Shard> State::ShowShards() const {
  std::lock_guard l(mu_);
  std::vector<control::Shard> out;
  for (const auto& db : data_.Databases) {
    for (const auto& rp : db.RetentionPolicies) {
      for (const auto& sg : rp.ShardGroups) {
        if (sg.Deleted()) continue;
        for (const auto& s : sg.Shards) {
          control::Shard shard;
          shard.ID = s.ID;
          shard.Database = db.Name;
          shard.RetentionPolicy = rp.Name;
          shard.ReplicaN = rp.ReplicaN;
          shard.ShardGroupID = sg.ID;
          shard.StartTime = sg.StartTime;
          shard.EndTime = sg.EndTime;
          // A policy duration of 0 means that data is kept forever, reported as the zero time.
          // Otherwise the duration counts from the group's end: with 30 days, a group that ends on
          // day 7 expires on day 37.
          shard.ExpireTime = rp.Duration == 0 ? km::Time() : sg.EndTime.Add(rp.Duration);
          shard.TruncatedAt = sg.TruncatedAt;
          for (const auto& o : s.Owners) {
            const auto* n = data_.DataNode(o.NodeID);
            // An owner missing from the node list is still reported, with its ID and an empty
            // address.
            shard.Owners.push_back({o.NodeID, n ? n->TCPHost : ""});
          }
          out.push_back(std::move(shard));
        }
      }
    }
  }
  return out;
}

// The caller must hold mu_, and the pointer is good only until the lock is released or
// changeLocked succeeds. Addresses are tried before IDs.
const dravenite::meta::NodeInfo* State::findLocked(std::string_view which) const {
  for (const auto& n : data_.DataNodes) {
    if (n.TCPHost == which || (!n.Host.empty() && n.Host == which)) return &n;
  }
  std::uint64_t id = 0;
  auto [p, ec] = std::from_chars(which.data(), which.data() + which.size(), id);
  // The whole text has to be a number: "12" looks up node 12, while "12a" and an empty text find
  // nothing.
  if (ec == std::errc() && p == which.data() + which.size()) return data_.DataNode(id);
  return nullptr;
}

std::optional<dravenite::meta::NodeInfo> State::FindDataNode(std::string_view which) const {
  std::lock_guard l(mu_);
  const auto* n = findLocked(which);
  if (n == nullptr) return std::nullopt;
  // The node is copied out, because a pointer into data_ could dangle once the lock is gone.
  return *n;
}

// Only queues the copy: the meta data and its index stay as they are, so snapshot polls are not
// woken until CopyStatus completes it.
base::Error State::CopyShard(std::string_view src, std::string_view dest, std::uint64_t shard_id) {
  std::lock_guard l(mu_);
  const auto* s = findLocked(src);
  const auto* d = findLocked(dest);
  if (s == nullptr) return base::Error::New(fmt::format("unknown source node {}", src));
  if (d == nullptr) return base::Error::New(fmt::format("unknown destination node {}", dest));
  auto where = data_.ShardLocation(shard_id);
  if (!where) return where.error();
  if (!where->Shard.OwnedBy(s->ID)) return base::Error::New(fmt::format("node {} holds no copy of shard {}", src, shard_id));
  if (where->Shard.OwnedBy(d->ID)) return base::Error::New(fmt::format("node {} already holds shard {}", dest, shard_id));
  for (const auto& c : copies_) {
    // The source is not compared, so a second copy of the shard to the same destination is refused
    // even from another node. Otherwise both would try to add the same owner.
    if (c.status.ShardID == shard_id && c.dest_id == d->ID)
      return base::Error::New(fmt::format("shard {} is already being copied to {}", shard_id, dest));
  }
  Copy c;
  c.status.Source = s->TCPHost;
  c.status.Dest = d->TCPHost;
  c.status.Database = where->Database.Name;
  c.status.Policy = where->RetentionPolicy.Name;
  c.status.ShardID = shard_id;
  auto bytes = shard_bytes_.find(shard_id);
  c.status.TotalSize = bytes == shard_bytes_.end() ? 0 : bytes->second;
  c.status.StartedAt = km::Time::FromUnixNano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  c.src_id = s->ID;
  c.dest_id = d->ID;
  c.rounds_left = copy_rounds_;
  copies_.push_back(std::move(c));
  ++copies_started_;
  return {};
}

std::vector<control::CopyShardStatus> State::CopyStatus() {
  std::lock_guard l(mu_);
  std::vector<control::CopyShardStatus> out;
  std::vector<Copy> still;
  for (auto& c : copies_) {
    if (c.rounds_left > 0) {
      --c.rounds_left;
      const int total = std::max(copy_rounds_, 1);
      // Dividing by total + 1 keeps a listed copy below its full size. With 2 rounds and 300
      // bytes, the reads show 100 and then 200, and the third read completes the copy.
      c.status.CurrentSize = c.status.TotalSize * static_cast<std::uint64_t>(total - c.rounds_left) /
                             static_cast<std::uint64_t>(total + 1);
      out.push_back(c.status);
      still.push_back(c);
      continue;
    }
    const std::uint64_t shard = c.status.ShardID, node = c.dest_id;
    // The lock is already held, hence changeLocked and not Change. It replaces data_ but leaves
    // copies_ alone, so the loop may go on.
    auto applied = changeLocked([&](Data& d) { return d.AddShardOwner(shard, node); });
    // A copy whose change is refused leaves the list as well, since it was not put in `still`, but
    // it is not counted as done.
    if (applied) ++copies_done_;
  }
  copies_ = std::move(still);
  return out;
}

base::Error State::KillCopy(std::string_view src, std::string_view dest, std::uint64_t shard_id) {
  std::lock_guard l(mu_);
  const auto* s = findLocked(src);
  const auto* d = findLocked(dest);
  for (auto it = copies_.begin(); it != copies_.end(); ++it) {
    // Nodes are compared by ID, so a copy started with a TCP address can be killed with the HTTP
    // address or the ID. An unknown node matches nothing and ends in the error below.
    if (s && d && it->status.ShardID == shard_id && it->src_id == s->ID && it->dest_id == d->ID) {
      copies_.erase(it);
      return {};
    }
  }
  return base::Error::New(fmt::format("no copy of shard {} from {} to {} is running", shard_id, src, dest));
}

base::Error State::RemoveShard(std::string_view src, std::uint64_t shard_id) {
  std::lock_guard l(mu_);
  const auto* s = findLocked(src);
  if (s == nullptr) return base::Error::New(fmt::format("unknown node {}", src));
  // The ID is taken out because s points into data_, which a successful change replaces.
  const std::uint64_t node = s->ID;
  auto done = changeLocked([&](Data& d) -> base::Error {
    auto where = d.ShardLocation(shard_id);
    if (!where) return where.error();
    if (!where->Shard.OwnedBy(node)) return base::Error::New(fmt::format("node {} holds no copy of shard {}", src, shard_id));
    return d.RemoveShardOwner(shard_id, node);
  });
  return done ? base::Error() : done.error();
}

void State::set_check_permissions(bool on) {
  std::lock_guard l(mu_);
  check_permissions_ = on;
}

bool State::check_permissions() const {
  std::lock_guard l(mu_);
  return check_permissions_;
}

void State::set_max_windows(std::int64_t n) {
  std::lock_guard l(mu_);
  max_windows_ = n;
}

std::int64_t State::max_windows() const {
  std::lock_guard l(mu_);
  return max_windows_;
}

std::uint64_t State::BeginQuery(std::string_view query, std::string_view database) {
  std::lock_guard l(mu_);
  RunningQuery q;
  // IDs start at 1 and are not reused after a query ends, so a late KILL QUERY cannot hit a newer
  // statement.
  q.id = ++last_query_id_;
  q.query = std::string(query);
  q.database = std::string(database);
  q.started = std::chrono::steady_clock::now();
  queries_.push_back(std::move(q));
  return last_query_id_;
}

bool State::EndQuery(std::uint64_t id) {
  std::lock_guard l(mu_);
  for (auto it = queries_.begin(); it != queries_.end(); ++it) {
    if (it->id != id) continue;
    // The flag must be read before erase, which invalidates the iterator.
    const bool killed = it->killed;
    queries_.erase(it);
    return killed;
  }
  return false;
}

std::vector<State::RunningQuery> State::RunningQueries() const {
  std::lock_guard l(mu_);
  return queries_;
}

base::Error State::KillQuery(std::uint64_t id) {
  {
    std::lock_guard l(mu_);
    auto it = std::find_if(queries_.begin(), queries_.end(), [&](const RunningQuery& q) { return q.id == id; });
    if (it == queries_.end()) return base::Error::New(fmt::format("no such query id: {}", id));
    // Killing only marks the query. It stays listed until EndQuery, and whoever runs it learns of
    // the kill from the result of HoldQuery or EndQuery.
    it->killed = true;
  }
  queries_changed_.notify_all();
  return {};
}

void State::set_hold_queries(bool on) {
  {
    std::lock_guard l(mu_);
    hold_queries_ = on;
  }
  queries_changed_.notify_all();
}

bool State::HoldQuery(std::uint64_t id) {
  std::unique_lock l(mu_);
  // The list is searched afresh at each check, because other threads may add or remove queries
  // while this one waits, and a kept iterator or pointer would dangle.
  auto killed = [&] {
    for (const auto& q : queries_)
      if (q.id == id) return q.killed;
    return false;
  };
  if (!hold_queries_) return killed();
  ++held_;
  // Wakes WaitHeld, which shares this condition variable with the held queries. With two kinds of
  // waiter, notify_one could wake the wrong one.
  queries_changed_.notify_all();
  // A query killed before it got here passes straight through. A release by Stop or by switching
  // holding off returns false unless the query was also killed.
  queries_changed_.wait(l, [&] { return stopped_ || !hold_queries_ || killed(); });
  --held_;
  return killed();
}

int State::held() const {
  std::lock_guard l(mu_);
  return held_;
}

bool State::WaitHeld(int n, std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  return queries_changed_.wait_for(l, limit, [&] { return held_ >= n; });
}

void State::set_copy_rounds(int rounds) {
  std::lock_guard l(mu_);
  // With 0 rounds a copy is never listed as running: the first status read completes it.
  copy_rounds_ = rounds < 0 ? 0 : rounds;
}

int State::copies_started() const {
  std::lock_guard l(mu_);
  return copies_started_;
}

int State::copies_done() const {
  std::lock_guard l(mu_);
  return copies_done_;
}

void State::NotePasswordChange(std::string_view user) {
  std::lock_guard l(mu_);
  // Each request adds an entry, so a user who asks twice appears twice.
  password_changes_.emplace_back(user);
}

std::vector<std::string> State::password_changes() const {
  std::lock_guard l(mu_);
  return password_changes_;
}

}  // namespace simcluster
