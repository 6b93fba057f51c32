// How long and how much the console waits on its clusters.
//
// One process-wide record: the registry reads the registration and
// reconnection values, the default client factory the meta-node values and
// the bundles their call limits. `server` start-up sets it from the
// configuration's [clusters] table before the registry starts; until then
// (and in tests that set nothing) the defaults below hold.
//
// Thread safety: SetLimits is called before the threads that read the
// record start (tests may call it between their cases); CurrentLimits
// returns a copy and may be called from any thread.
#pragma once

#include <cstddef>

#include "base/duration.h"
#include "base/error.h"
#include "base/turn_pool.h"
#include "config/configuration.h"

namespace metamaster {

struct Limits {
  // Longest wait for a cluster's first snapshot when it is connected: a
  // registration that waits longer is answered with an error.
  base::Duration open_timeout = 10 * base::kSecond;
  // Registrations that may wait on their meta nodes at once (those of
  // clusters not yet connected, and those that would change a stored
  // cluster's node); one more is refused.
  std::size_t registrations = 16;
  // Of those, how many may come from one client address at once; 0: half
  // of `registrations` (at least 1). Read through RegistrationsPerAddress.
  std::size_t registrations_per_address = 0;
  std::size_t RegistrationsPerAddress() const;
  // Registrations that may wait for a place while every one is taken, one
  // from each client address; a place given back goes to the waiting one
  // whose address holds the fewest (RegistrationPlaces). Each waits until
  // its registration's time is up.
  std::size_t registration_waits = 64;
  // Pause between the background attempts to connect a configured or
  // registered cluster that could not be reached.
  base::Duration retry_interval = 10 * base::kSecond;
  // Longest wait for one snapshot long poll; a meta node that holds it
  // longer is given up for the next one of its cluster.
  base::Duration poll_timeout = 60 * base::kSecond;
  // After a snapshot poll that brought nothing new and came back within
  // poll_pause, or failed as fast, the next one waits poll_pause from the
  // start of that one, doubled while such polls follow each other, up to
  // poll_max_pause (dravenite::meta::ClientOptions::poll_pause).
  base::Duration poll_pause = base::kSecond;
  base::Duration poll_max_pause = 60 * base::kSecond;
  // The least time between the starts of two polls of one cluster, whatever
  // each brought (a node that answers every poll at once with a higher
  // index included); a value above poll_pause counts as poll_pause
  // (dravenite::meta::ClientOptions::poll_min_interval). Never 0.
  base::Duration poll_min_interval = 250 * base::kMillisecond;
  // Calls to one cluster (queries, the meta and data proxies, user, role
  // and control requests) that may run at once, and how many more may wait
  // for a free place; one beyond both is refused.
  std::size_t calls_per_cluster = 32;
  std::size_t queue_per_cluster = 64;
  // Calls for cluster users that the cluster lists may have out at once,
  // all lists and clusters together (UsersCalls): each claimed cluster's
  // read takes one of these places; the others wait for one, in turn.
  std::size_t list_calls = 8;
  // How long a change sent to the claimed clusters (a new user, a new
  // password) keeps asking the console store which clusters a console user
  // is linked to while the store fails to tell; the clusters still unknown
  // then are sent nothing, and the log names them.
  base::Duration claims_retry_timeout = 5 * base::kMinute;
  // Every outgoing request: making the connection, and the whole exchange
  // of one that sets no limit of its own (http::client::SetDefaultTimeouts).
  base::Duration connect_timeout = 10 * base::kSecond;
  base::Duration request_timeout = 60 * base::kSecond;
  // The bytes of replies from nodes: the body of one reply (a call with a
  // smaller bound of its own keeps it), the body of one snapshot, all
  // replies being read at once, and of those the replies read for clusters
  // not registered yet (http::client::SetReplyBudget).
  std::size_t max_reply_bytes = std::size_t{64} << 20;
  std::size_t max_snapshot_bytes = std::size_t{256} << 20;
  std::size_t max_buffered_reply_bytes = std::size_t{1} << 30;
  std::size_t max_unregistered_reply_bytes = std::size_t{256} << 20;
  // A connected cluster's next snapshot may hold at most twice the largest
  // it sent since it was connected plus this many bytes (and never more
  // than max_snapshot_bytes): a node that floods its polls is cut short
  // there (dravenite::meta::ClientOptions::snapshot_headroom_bytes).
  std::size_t snapshot_headroom_bytes = std::size_t{4} << 20;
  // The largest answer the console builds from what a cluster sent (its
  // roles with the databases of each permission, the database manager's
  // view): one that would be larger is refused before it is built
  // (actions::ctx::AnswerRoom).
  std::size_t max_answer_bytes = std::size_t{16} << 20;
  // Clusters that registered themselves and that no console user has
  // claimed: how many the console keeps (a registration of one more is
  // refused), the threads that poll all of them together (and retry the
  // stored ones it could not reach), how often each is polled and how long
  // one poll may be held by its node, and the longest pause between two
  // attempts to reach such a cluster while its nodes do not answer (the
  // pauses double from unclaimed_poll_interval, or for a stored cluster not
  // reached at start-up from retry_interval, up to this).
  std::size_t max_unclaimed_clusters = 1000;
  std::size_t unclaimed_poll_threads = 8;
  base::Duration unclaimed_poll_interval = 30 * base::kSecond;
  base::Duration unclaimed_poll_wait = base::kSecond;
  base::Duration unreachable_max_interval = 30 * base::kMinute;
};

// Sets the record; the shared threads of UnclaimedTurns follow its
// unclaimed_poll_threads.
void SetLimits(const Limits& limits);
Limits CurrentLimits();

// The threads that poll the clusters nobody has claimed and retry the
// stored ones that could not be reached, all together
// (Limits::unclaimed_poll_threads of them at most).
base::TurnPool& UnclaimedTurns();

// The pause before the next attempt to reach a cluster after `failures`
// failed ones in a row: `first` doubled for each failure after the first,
// at most Limits::unreachable_max_interval (and never below `first`).
base::Duration Backoff(base::Duration first, unsigned failures);

// The limits the configuration's [clusters] table sets, the defaults where
// it sets nothing; a duration that does not read or is negative, a
// poll-min-interval of 0, or a negative count, is an error naming the key.
base::Result<Limits> LimitsFromConfig(const config::ClustersConfig& c);

}  // namespace metamaster
