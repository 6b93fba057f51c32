#include "dravenite/meta/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <optional>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/large_allocations.h"
#include "base/stop_check.h"
#include "http/client/call_deadline.h"
#include "http/client/exchange.h"
#include "http/client/reply_budget.h"
#include "dravenite/meta/errors.h"
#include "dravenite/meta/redirect.h"

namespace dravenite::meta {
namespace {

const base::Error kErrNoSnapshot = base::Error::New("failed to retrieve snapshot");

using Clock = std::chrono::steady_clock;

// What is left of `limit` until `deadline`, at least 1 ms (0: no deadline and
// no limit).
base::Duration Remaining(std::optional<Clock::time_point> deadline, base::Duration limit) {
  if (!deadline) return limit;
  base::Duration d = std::max<base::Duration>(http::client::LeftUntil(*deadline), base::kMillisecond);
  return limit > 0 ? std::min(d, limit) : d;
}

std::string StatusText(const http::client::Reply& r) {
  return r.status_text.empty() ? std::to_string(r.status) : r.status_text;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string StateFile(const std::string& folder) { return (std::filesystem::path(folder) / "client.json").string(); }

base::Error ErrnoError(std::string_view op, const std::string& path) {
  return base::Error::New(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

// A decoded snapshot with the part of the reply budget it holds: both go
// when the last holder of the snapshot lets it go.
struct KeptSnapshot {
  explicit KeptSnapshot(bool unclaimed) : hold(unclaimed) {}
  meta::Data data;
  http::client::ReplyReservation hold;
};

// Deletes a KeptSnapshot, and through std::get_deleter leads from the
// snapshot handed out (which shares its owner) back to the part of the budget
// it holds.
struct KeptDeleter {
  KeptSnapshot* kept = nullptr;
  void operator()(KeptSnapshot* k) const { delete k; }
};

std::shared_ptr<KeptSnapshot> NewKeptSnapshot(bool unclaimed) {
  std::shared_ptr<KeptSnapshot> kept(new KeptSnapshot(unclaimed), KeptDeleter{});
  std::get_deleter<KeptDeleter>(kept)->kept = kept.get();
  return kept;
}

// The part of the budget that `snap` holds; none for a snapshot not read by
// getSnapshot (the empty one of a new client, say).
http::client::ReplyReservation* HoldOf(const std::shared_ptr<const meta::Data>& snap) {
  const KeptDeleter* d = std::get_deleter<KeptDeleter>(snap);
  return d != nullptr && d->kept != nullptr ? &d->kept->hold : nullptr;
}

}  // namespace

const base::Error ErrOpenTimeout = base::Error::New("no snapshot from the meta nodes within the time limit");
const base::Error ErrUnreadableSnapshot =
    base::Error::WithCause("meta data the console could not read", ErrUnreadableReply);

std::unique_ptr<Client> NewClient(ClientOptions options) { return std::make_unique<Client>(options); }

Client::Client(ClientOptions options)
    : options_(options),
      closing_(std::make_shared<Signal>()),
      cacheData_(std::make_shared<meta::Data>()),
      changed_(std::make_shared<Signal>()),
      logger_(std::make_shared<base::Logger>(stderr, "[metaclient] ")) {
  closing_->Set();  // a new client counts as closed until Open
}

Client::~Client() {
  (void)Close();  // never fails
  std::thread t;
  {
    std::lock_guard lock(thread_mu_);
    t = std::move(poller_);
  }
  if (t.joinable()) t.join();
  if (options_.shared_polls != nullptr) options_.shared_polls->Remove(this);
}

// ---- Lifecycle ----

base::Error Client::Open() { return OpenWithin(0); }

base::Error Client::OpenWithin(base::Duration limit) {
  if (!closed()) return {};
  std::optional<Clock::time_point> deadline;
  if (limit > 0) deadline = Clock::now() + std::chrono::nanoseconds(limit);
  std::string folder = Path();
  if (!folder.empty()) {
    Logger()->Printf("Using client state dir: {}", folder);
    if (auto err = loadMetaServers()) return err;
  }
  if (MetaServers().empty()) return ErrServiceUnavailable;
  std::shared_ptr<Signal> closing = std::make_shared<Signal>();
  {
    std::unique_lock lock(mu_);
    closing_ = closing;
  }
  largest_snapshot_.store(0);  // the first snapshot may take the whole bound
  base::Error refused;
  auto snap = retryUntilSnapshot(0, deadline, &refused);
  if (!snap) {
    // The list was emptied meanwhile, time ran out or the snapshot is too
    // large: the client must not count as open without a poller, or a later
    // Open would do nothing.
    const bool timed_out = !closing->IsSet() && deadline && Clock::now() >= *deadline;
    const bool closed_meanwhile = closing->IsSet();
    closing->Set();
    if (refused && !closed_meanwhile) return refused;
    return timed_out ? ErrOpenTimeout : kErrNoSnapshot;
  }
  {
    // Whether the cluster is claimed is told by the cluster ID the snapshot
    // holds: it is judged once the snapshot is in place.
    std::lock_guard share(share_mu_);
    std::shared_ptr<const meta::Data> before = Snapshot();
    setData(snap);
    if (!fitsShare(snap, false)) {
      setData(std::move(before));
      closing->Set();
      return kErrNoSnapshot;
    }
  }
  updateAuthCache();
  if (auto err = updateMetaServers()) Logger()->Printf("failed to save meta servers: {}", err.Text());
  const bool unclaimed = options_.shared_polls != nullptr && Unclaimed();
  {
    std::lock_guard lock(thread_mu_);
    if (!followLocked(closing, unclaimed)) return kErrNoSnapshot;
  }
  Logger()->Print("opened client");
  return {};
}

bool Client::followLocked(const std::shared_ptr<Signal>& closing, bool unclaimed) {
  if (closing->IsSet()) return false;
  // A poller that handed over to the pool, or of an earlier opening, has
  // ended or is about to; reap it.
  if (poller_.joinable() && poller_.get_id() != std::this_thread::get_id()) poller_.join();
  if (!unclaimed) {
    try {
      poller_ = std::thread([this, closing] { pollForUpdates(closing); });
      return true;
    } catch (const std::system_error& e) {
      if (options_.shared_polls == nullptr) throw;
      Logger()->Printf("no thread for the long poll ({}): polling on the shared threads meanwhile", e.what());
    }
  }
  options_.shared_polls->Add(this, options_.shared_poll_interval,
                             [this, closing] { return sharedTurn(closing); });
  return true;
}

std::optional<base::Duration> Client::sharedTurn(const std::shared_ptr<Signal>& closing) {
  if (closing->IsSet()) return std::nullopt;
  const base::Duration interval = options_.shared_poll_interval;
  if (!Unclaimed()) {
    // Claimed now: the long poll on a thread of its own follows each change
    // as it happens.
    std::lock_guard lock(thread_mu_);
    if (closing->IsSet()) return std::nullopt;
    if (poller_.joinable()) poller_.join();
    try {
      poller_ = std::thread([this, closing] { pollForUpdates(closing); });
      return std::nullopt;
    } catch (const std::system_error& e) {
      Logger()->Printf("no thread for the long poll ({}): polling on the shared threads meanwhile", e.what());
    }
  }
  // A turn brought forward (WakePoll) keeps the polls of one cluster
  // poll_pause apart, however often it is asked for, and so at least
  // poll_min_interval from the last poll of the polling thread too.
  const auto now = Clock::now();
  {
    std::lock_guard lock(pace_mu_);
    if (poll_started_) {
      const auto earliest = *poll_started_ + std::chrono::nanoseconds(options_.poll_pause);
      if (now < earliest)
        return std::max<base::Duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(earliest - now).count(),
                                        1);
    }
  }
  const auto servers = MetaServers();
  if (servers.empty()) return base::Backoff(interval, ++shared_failures_, options_.shared_poll_max_interval);
  {
    std::lock_guard lock(pace_mu_);
    poll_started_ = now;
  }
  // A node holds the poll until its meta data changes: one that sends
  // nothing within the wait has nothing new, and the next turn asks again.
  auto snap = pollOnce(closing, servers, index(), true);
  if (closing->IsSet()) return std::nullopt;
  if (snap) {
    shared_failures_ = 0;
    (void)adopt(std::move(*snap));
    return interval;
  }
  if (http::client::IsTimeout(snap.error())) {
    shared_failures_ = 0;
    return interval;
  }
  return base::Backoff(interval, ++shared_failures_, options_.shared_poll_max_interval);
}

base::Result<std::shared_ptr<const meta::Data>> Client::pollOnce(const std::shared_ptr<Signal>& closing,
                                                                 const std::vector<std::string>& servers,
                                                                 std::uint64_t index, bool shared) {
  std::size_t p = poll_from_.load();
  if (p >= servers.size()) p = 0;
  auto snap = getSnapshot(servers[p], index, options_.poll_timeout, std::nullopt, shared);
  if (closing->IsSet()) return snap;  // the request was abandoned by Close
  if (snap) {
    poll_from_.store(p);
  } else if (!shared || !http::client::IsTimeout(snap.error())) {
    Logger()->Printf("failure getting snapshot from {}: {}", servers[p], snap.error().Text());
    poll_from_.store(p + 1);  // the next node of the list is asked next
  }
  return snap;
}

void Client::WakePoll() {
  if (options_.shared_polls != nullptr) options_.shared_polls->Wake(this);
  {
    std::lock_guard lock(pace_mu_);
    poll_woken_ = true;
  }
  pace_cv_.notify_all();
}

bool Client::PollsShared() const {
  return options_.shared_polls != nullptr && options_.shared_polls->Holds(this);
}

base::Error Client::Close() {
  {
    std::unique_lock lock(mu_);
    if (closing_->IsSet()) return {};
    closing_->Set();
    changed_->Set();
    changed_ = std::make_shared<Signal>();
  }
  {
    // The polling thread may be in its pause between polls.
    std::lock_guard lock(pace_mu_);
  }
  pace_cv_.notify_all();
  std::thread t;
  {
    std::lock_guard lock(thread_mu_);
    if (poller_.joinable() && poller_.get_id() != std::this_thread::get_id()) t = std::move(poller_);
  }
  if (t.joinable()) t.join();
  // After the join: a poller that handed over to the pool just before has
  // added its turn by now.
  if (options_.shared_polls != nullptr) options_.shared_polls->Remove(this);
  return {};
}

base::Error Client::Leave() { return resetMetaServers(); }

bool Client::closed() const { return closingSignal()->IsSet(); }

std::shared_ptr<Signal> Client::closingSignal() const {
  std::shared_lock lock(mu_);
  return closing_;
}

bool Client::pause(const std::shared_ptr<Signal>& closing) const {
  return closing->WaitFor(options_.retry_pause);
}

bool Client::pauseUntil(const std::shared_ptr<Signal>& closing, std::optional<Clock::time_point> deadline) const {
  if (!deadline) return pause(closing);
  return closing->WaitFor(std::clamp<base::Duration>(http::client::LeftUntil(*deadline), 0, options_.retry_pause));
}

std::optional<Clock::time_point> Client::beginPoll(const std::shared_ptr<Signal>& closing) {
  const base::Duration spacing = std::min(options_.poll_min_interval, options_.poll_pause);
  std::unique_lock lock(pace_mu_);
  for (;;) {
    if (closing->IsSet()) return std::nullopt;
    const auto now = Clock::now();
    const auto due = poll_started_ ? *poll_started_ + std::chrono::nanoseconds(spacing) : now;
    if (now >= due) {
      // A wake-up asked for before this poll is answered by it.
      poll_woken_ = false;
      poll_started_ = now;
      return now;
    }
    pace_cv_.wait_until(lock, due);
  }
}

bool Client::pollPause(const std::shared_ptr<Signal>& closing, Clock::time_point started, unsigned quiet) {
  const auto full = started + std::chrono::nanoseconds(
                                  base::Backoff(options_.poll_pause, quiet, options_.poll_max_pause));
  const auto soonest = started + std::chrono::nanoseconds(options_.poll_pause);
  std::unique_lock lock(pace_mu_);
  for (;;) {
    if (closing->IsSet()) return true;
    const auto due = poll_woken_ ? soonest : full;
    if (Clock::now() >= due) return false;
    pace_cv_.wait_until(lock, due);
  }
}

// ---- Accessors ----

std::uint64_t Client::ClusterID() const { return Snapshot()->ClusterID; }

base::Error Client::SetMetaServers(std::vector<std::string> servers) {
  {
    std::unique_lock lock(mu_);
    metaServers_ = std::move(servers);
  }
  return saveMetaServers();
}

std::vector<std::string> Client::MetaServers() const {
  std::shared_lock lock(mu_);
  return metaServers_;
}

std::string Client::Path() const {
  std::shared_lock lock(mu_);
  return path_;
}

base::Error Client::SetPath(std::string path) {
  {
    std::unique_lock lock(mu_);
    path_ = std::move(path);
  }
  return loadMetaServers();
}

bool Client::TLS() const {
  std::shared_lock lock(mu_);
  return tls_;
}

void Client::SetTLS(bool tls) {
  std::unique_lock lock(mu_);
  tls_ = tls;
}

meta::Data Client::Data() const { return Snapshot()->Clone(); }

std::shared_ptr<const meta::Data> Client::Snapshot() const {
  std::shared_lock lock(mu_);
  return cacheData_;
}

base::Result<std::string> Client::MarshalBinary() const { return Snapshot()->MarshalBinary(); }

std::shared_ptr<Signal> Client::WaitForDataChanged() const {
  std::shared_lock lock(mu_);
  return changed_;
}

std::shared_ptr<base::Logger> Client::Logger() const {
  std::shared_lock lock(mu_);
  return logger_;
}

void Client::SetLogger(std::shared_ptr<base::Logger> logger) {
  if (!logger) return;
  std::unique_lock lock(mu_);
  logger_ = std::move(logger);
}

void Client::SetUnclaimed(std::function<bool()> unclaimed) {
  std::unique_lock lock(mu_);
  unclaimed_ = std::move(unclaimed);
}

bool Client::Unclaimed() const {
  std::function<bool()> f;
  {
    std::shared_lock lock(mu_);
    f = unclaimed_;
  }
  return f && f();
}

namespace {

// Why an unclaimed cluster's meta data finds no room, said where it is
// logged.
constexpr const char* kUnclaimedHint =
    "no console user is linked to this cluster, so what the console reads and keeps for it shares "
    "max-unregistered-reply-bytes with the other such clusters: link a user to the cluster, or raise "
    "max-unregistered-reply-bytes in the [clusters] table";

}  // namespace

bool Client::fitsShare(const std::shared_ptr<const meta::Data>& snap, bool may_leave) {
  http::client::ReplyReservation* hold = HoldOf(snap);
  if (hold == nullptr) return true;
  if (!hold->unregistered()) {
    if (!Unclaimed() || hold->MoveToUnregistered()) return true;
    Logger()->Printf("refused a snapshot of cluster {} ({} bytes counted) read while a console user was linked: {}",
                     snap->ClusterID, hold->held(), kUnclaimedHint);
    return false;
  }
  // Read as unclaimed: a cluster claimed meanwhile keeps it on the whole
  // budget. Not at an opening, whose snapshot a registration reads on the
  // share whatever the claim says.
  if (may_leave && !http::client::UnregisteredScope::Active() && !Unclaimed()) hold->MoveToRegistered();
  return true;
}

bool Client::KeepOnUnclaimedShare() {
  std::lock_guard share(share_mu_);
  std::shared_ptr<const meta::Data> snap = Snapshot();
  http::client::ReplyReservation* hold = HoldOf(snap);
  if (hold == nullptr || hold->MoveToUnregistered()) return true;
  // What is left: enough to follow the cluster's next change from where it
  // was and to know its meta nodes.
  auto left = std::make_shared<meta::Data>();
  left->ClusterID = snap->ClusterID;
  left->Index = snap->Index;
  left->Term = snap->Term;
  left->MetaNodes = snap->MetaNodes;
  setData(std::move(left));
  snap.reset();
  updateAuthCache();
  base::ReturnFreedMemory();
  return false;
}

void Client::setData(std::shared_ptr<const meta::Data> data) {
  std::unique_lock lock(mu_);
  cacheData_ = std::move(data);
}

std::uint64_t Client::index() const { return Snapshot()->Index; }

std::string Client::url(std::string_view server) const {
  return fmt::format("{}://{}", TLS() ? "https" : "http", server);
}

// ---- Snapshots ----

base::Result<std::shared_ptr<const meta::Data>> Client::getSnapshot(const std::string& server,
                                                                    std::uint64_t index, base::Duration timeout,
                                                                    std::optional<Clock::time_point> deadline,
                                                                    bool shared) {
  std::string target = fmt::format("{}?index={}", url(server), index);
  const auto closing = closingSignal();
  const std::size_t largest = largest_snapshot_.load();
  const std::size_t bound = snapshotBound();
  // A cluster nobody has claimed reads and keeps its snapshots on the share
  // for such clusters; a registration's thread is in that share already.
  const bool unclaimed = http::client::UnregisteredScope::Active() || Unclaimed();
  std::optional<http::client::UnregisteredScope> share;
  if (unclaimed) share.emplace();
  // What to raise, said where a refusal is logged.
  auto refused = [&](const base::Error& err) {
    base::ReturnFreedMemory();
    std::string hint;
    if (err.Is(http::client::kErrReplyBudget)) {
      hint = unclaimed ? "no console user is linked to this cluster, so what the console reads and keeps for it "
                         "shares max-unregistered-reply-bytes with the other such clusters: link a user to the "
                         "cluster, or raise max-unregistered-reply-bytes in the [clusters] table"
                       : "raise max-buffered-reply-bytes in the [clusters] table if the cluster's meta data is "
                         "really this large";
    } else if (bound != options_.max_snapshot_bytes) {
      hint = fmt::format("this cluster's snapshots have been at most {} bytes, and a poll reads at most twice that "
                         "and {} bytes more: raise snapshot-headroom-bytes in the [clusters] table if the "
                         "cluster's meta data really grew this much",
                         largest, options_.snapshot_headroom_bytes);
    } else {
      hint = "raise max-snapshot-bytes in the [clusters] table if the cluster's meta data is really this large";
    }
    return base::Fail(base::Error::WithCause(fmt::format("{}: {}", err.Text(), hint), err));
  };
  http::client::Reply reply;
  for (int redirects = 0;; ++redirects) {
    http::client::Request req;
    req.method = "GET";
    req.url = target;
    req.accept.clear();  // the snapshot request carries no header of ours
    req.max_reply_bytes = bound;
    req.timeout = timeout;
    req.cancel = &closing->flag();
    if (shared) {
      req.idle_timeout = options_.shared_poll_wait;
      req.keep_connection = false;
    }
    auto r = http::client::Send(req);
    if (!r) {
      if (r.error().Is(http::client::kErrReplyBound)) return refused(r.error());
      return std::unexpected(r.error());
    }
    reply = std::move(*r);
    if (!IsRedirect(reply.status) || reply.location.empty()) break;
    if (redirects == 10) return base::Fail(fmt::format("Get \"{}\": stopped after 10 redirects", target));
    auto next = RedirectTarget(target, reply.location);
    if (!next) return base::Fail(next.error());
    target = std::move(*next);
  }
  if (reply.status != 200) return base::Fail(fmt::format("meta server returned non-200: {}", StatusText(reply)));
  // The reply, its decoding and then the decoded snapshot hold their room
  // in the budget: the exchange gave its own back when it ended.
  // What the decoding takes and what its record keeps are reckoned from the
  // entries the bytes hold, before anything is decoded.
  const std::size_t wire = reply.body.size();
  const SnapshotCharge charge = ChargeSnapshot(reply.body);
  const std::size_t decoding = charge.decoding + (reply.body.capacity() - wire);
  auto kept = NewKeptSnapshot(unclaimed);
  if (!kept->hold.Grow(decoding)) {
    return refused(http::client::NoRoomFor(target, fmt::format("decoding a snapshot of {} bytes", wire), decoding,
                                           unclaimed));
  }
  // Nothing decodes on after the opening's deadline or the client's close.
  base::StopCheck stop(deadline, &closing->flag());
  base::Error bad = kept->data.UnmarshalBinary(reply.body, &stop);
  std::string().swap(reply.body);
  if (bad) {
    if (wire >= (std::size_t{1} << 20)) base::ReturnFreedMemory();
    if (bad == base::kErrStopped) return std::unexpected(bad);
    return base::Fail(base::Error::WithCause(fmt::format("{}: {}", ErrUnreadableSnapshot.Text(), bad.Text()),
                                             ErrUnreadableSnapshot));
  }
  const std::size_t keep = charge.kept;
  if (keep < kept->hold.held()) kept->hold.Shrink(kept->hold.held() - keep);
  std::size_t seen = largest_snapshot_.load();
  while (wire > seen && !largest_snapshot_.compare_exchange_weak(seen, wire)) {
  }
  return std::shared_ptr<const meta::Data>(kept, &kept->data);
}

std::size_t Client::snapshotBound() const {
  const std::size_t most =
      options_.max_snapshot_bytes == 0 ? std::numeric_limits<std::size_t>::max() : options_.max_snapshot_bytes;
  const std::size_t largest = largest_snapshot_.load();
  const std::size_t headroom = options_.snapshot_headroom_bytes;
  if (headroom == 0 || largest == 0 || largest > most / 2) return options_.max_snapshot_bytes;
  if (headroom >= most - 2 * largest) return options_.max_snapshot_bytes;
  return 2 * largest + headroom;
}

std::shared_ptr<const meta::Data> Client::retryUntilSnapshot(std::uint64_t index,
                                                             std::optional<Clock::time_point> deadline,
                                                             base::Error* refused) {
  std::size_t p = poll_from_.load();
  std::set<std::string> unreadable;  // the addresses whose snapshot did not decode
  for (;;) {
    const auto closing = closingSignal();
    if (closing->IsSet()) return nullptr;
    if (deadline && Clock::now() >= *deadline) return nullptr;
    const auto servers = MetaServers();
    if (servers.empty()) return nullptr;
    if (p >= servers.size()) p = 0;
    const std::string& server = servers[p];
    auto snap = getSnapshot(server, index, Remaining(deadline, options_.poll_timeout), deadline);
    if (snap) {
      poll_from_.store(p);
      return std::move(*snap);
    }
    if (closing->IsSet()) return nullptr;  // the request was abandoned by Close
    Logger()->Printf("failure getting snapshot from {}: {}", server, snap.error().Text());
    if (deadline && refused != nullptr && snap.error().Is(http::client::kErrReplyBound)) {
      *refused = snap.error();
      if (snap.error().Is(http::client::kErrReplyTooLarge)) return nullptr;
    }
    if (deadline && refused != nullptr && snap.error().Is(ErrUnreadableSnapshot)) {
      *refused = snap.error();
      unreadable.insert(server);
      if (std::all_of(servers.begin(), servers.end(), [&](const std::string& s) { return unreadable.contains(s); }))
        return nullptr;
    }
    ++p;
    // The next node is asked at once after a node that held the request to
    // the limit; after a quick failure the pause keeps a dead list from
    // being hammered.
    if (http::client::IsTimeout(snap.error())) continue;
    if (deadline) {
      if (closing->WaitFor(std::min(options_.retry_pause, Remaining(deadline, 0)))) return nullptr;
    } else if (pause(closing)) {
      return nullptr;
    }
  }
}

void Client::pollForUpdates(std::shared_ptr<Signal> closing) {
  // Polls in a row that brought nothing new and came back at once (or
  // failed as fast): each is followed by a longer pause, so a node that
  // answers every poll at once is not asked again and again.
  unsigned quiet = 0;
  for (;;) {
    if (options_.shared_polls != nullptr && Unclaimed()) {
      // Nobody has claimed the cluster (any more): it is followed on the
      // shared pool, and this thread ends.
      std::lock_guard lock(thread_mu_);
      if (!closing->IsSet())
        options_.shared_polls->Add(this, options_.shared_poll_interval,
                                   [this, closing] { return sharedTurn(closing); });
      return;
    }
    // However soon the last poll came back, and whatever it brought, the
    // next keeps poll_min_interval from its start.
    const auto begun = beginPoll(closing);
    if (!begun) return;
    const auto started = *begun;
    const auto servers = MetaServers();
    if (servers.empty()) return;
    const std::uint64_t old = index();
    auto snap = pollOnce(closing, servers, old, false);
    if (closing->IsSet()) return;  // the request was abandoned by Close
    bool refused = false;
    if (snap) {
      const bool newer = (*snap)->Index > old;
      refused = !adopt(std::move(*snap));
      if (newer && !refused) {
        quiet = 0;
        continue;
      }
    }
    // A node that held the poll (to its own limit, or to poll_timeout) paces
    // the polls itself: the next is sent at once (poll_min_interval has
    // passed).
    if (!refused && Clock::now() - started >= std::chrono::nanoseconds(options_.poll_pause)) {
      quiet = 0;
      continue;
    }
    if (pollPause(closing, started, ++quiet)) return;
  }
}

bool Client::adopt(std::shared_ptr<const meta::Data> snap) {
  const std::uint64_t old = index();
  const std::uint64_t now = snap->Index;
  {
    std::lock_guard share(share_mu_);
    if (!fitsShare(snap, true)) {
      snap.reset();
      base::ReturnFreedMemory();
      return false;
    }
    setData(std::move(snap));
  }
  updateAuthCache();
  if (auto err = updateMetaServers()) Logger()->Printf("failed to save meta servers: {}", err.Text());
  if (now > old) {
    std::unique_lock lock(mu_);
    changed_->Set();
    changed_ = std::make_shared<Signal>();
  }
  return true;
}

void Client::updateAuthCache() {
  std::map<std::string, authUser> fresh;
  {
    std::shared_lock lock(mu_);
    for (const auto& u : cacheData_->Users) {
      auto it = authCache_.find(u.Name);
      if (it != authCache_.end() && it->second.bhash == u.Hash) fresh.emplace(u.Name, it->second);
    }
  }
  std::unique_lock lock(mu_);
  authCache_ = std::move(fresh);
}

void Client::setAuthUser(const std::string& name, authUser entry) {
  std::unique_lock lock(mu_);
  authCache_[name] = std::move(entry);
}

std::map<std::string, authUser> Client::authCache() const {
  std::shared_lock lock(mu_);
  return authCache_;
}

base::Error Client::updateMetaServers() {
  std::vector<std::string> hosts;
  {
    std::shared_lock lock(mu_);
    const auto& nodes = cacheData_->MetaNodes;
    if (nodes.empty()) return {};
    bool differ = nodes.size() != metaServers_.size();
    if (!differ) {
      std::unordered_set<std::string_view> have(metaServers_.begin(), metaServers_.end());
      for (const auto& n : nodes) {
        if (!have.contains(n.Host)) {
          differ = true;
          break;
        }
      }
    }
    if (!differ) return {};
    for (const auto& n : nodes) hosts.push_back(n.Host);
  }
  return SetMetaServers(std::move(hosts));
}

// ---- State file ----

base::Error Client::writeState(const std::string& folder, const std::vector<std::string>& servers) const {
  nlohmann::json state;
  state["MetaServers"] = servers.empty() ? nlohmann::json(nullptr) : nlohmann::json(servers);
  const std::string text = state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const std::string file = StateFile(folder);
  const std::string tmp = file + "tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return ErrnoError("open", tmp);
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = ErrnoError("write", tmp);
      ::close(fd);
      return err;
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto err = ErrnoError("sync", tmp);
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return ErrnoError("close", tmp);
  if (::rename(tmp.c_str(), file.c_str()) != 0) return ErrnoError("rename", tmp);
  return {};
}

base::Error Client::saveMetaServers() {
  std::string folder = Path();
  if (folder.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::Error::New(fmt::format("mkdir {}: {}", folder, ec.message()));
  return writeState(folder, MetaServers());
}

base::Error Client::loadMetaServers() {
  std::string folder = Path();
  if (folder.empty()) return {};
  const std::string file = StateFile(folder);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (errno == ENOENT || !std::filesystem::exists(file)) return {};
    return ErrnoError("open", file);
  }
  std::vector<std::string> servers;
  try {
    nlohmann::json state;
    in >> state;
    if (!state.is_object()) return base::Error::New("json: cannot unmarshal state file: not an object");
    auto it = state.find("MetaServers");
    if (it != state.end() && !it->is_null()) servers = it->get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    return base::Error::New(fmt::format("decode {}: {}", file, e.what()));
  }
  std::unique_lock lock(mu_);
  metaServers_ = std::move(servers);
  return {};
}

base::Error Client::resetMetaServers() {
  std::unique_lock lock(mu_);
  cacheData_ = std::make_shared<meta::Data>();
  if (path_.empty()) return {};
  return writeState(path_, {});
}

}  // namespace dravenite::meta
