/*
 * Keeps the process-wide limits behind a mutex and builds them from the configuration.
 * LimitsFromConfig starts from the defaults and overlays what the table sets; SetLimits then
 * stores a whole record and resizes the shared polling pool to match. Readers take a copy through
 * CurrentLimits, so a later SetLimits does not alter values a caller already holds.
 */
#include "metamaster/limits.h"

#include <algorithm>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace metamaster {

namespace {

std::mutex g_mu;
Limits g_limits;

}  // namespace

void SetLimits(const Limits& limits) {
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_limits = limits;
  }
  // Called after g_mu is released, since turns on the pool read the record through CurrentLimits
  // themselves.
  UnclaimedTurns().SetThreads(limits.unclaimed_poll_threads);
}

// Created at the first call with the default thread count; a SetLimits call sets the configured
// one.
base::TurnPool& UnclaimedTurns() {
  // Never destroyed: turns may still run while the process exits.
  static base::TurnPool* pool = new base::TurnPool(Limits{}.unclaimed_poll_threads);
  return *pool;
}

// With a first pause of 10 s, failures 1, 2 and 3 give 10, 20 and 40 s. The ceiling is read from
// the record at each call.
base::Duration Backoff(base::Duration first, unsigned failures) {
  return base::Backoff(first, failures, CurrentLimits().unreachable_max_interval);
}

// An explicit value wins. Otherwise 16 registrations give 8 per address, and 1 gives 1, because
// the halved value 0 would let no address register.
std::size_t Limits::RegistrationsPerAddress() const {
  if (registrations_per_address > 0) return registrations_per_address;
  return std::max<std::size_t>(1, registrations / 2);
}

Limits CurrentLimits() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_limits;
}

base::Result<Limits> LimitsFromConfig(const config::ClustersConfig& c) {
  Limits out;
  // The first error found is kept: both helpers below return at once when it is set, so the order
  // of the calls decides which key is reported.
  base::Error err;
  auto duration = [&](const std::string& text, const char* key, base::Duration& to) {
    if (err || text.empty()) return;
    auto d = base::ParseDuration(text);
    if (!d || *d < 0) {
      err = base::Error::New(fmt::format("[clusters] {}: not a duration: \"{}\"", key, text));
      return;
    }
    // A written 0 leaves the default in place, just as an empty text does.
    if (*d > 0) to = *d;
  };
  auto count = [&](long long n, const char* key, std::size_t& to) {
    if (err) return;
    // Checked before the cast, which would turn -1 into a huge unsigned count.
    if (n < 0) {
      err = base::Error::New(fmt::format("[clusters] {}: must not be negative", key));
      return;
    }
    if (n > 0) to = static_cast<std::size_t>(n);
  };
  duration(c.RegistrationTimeout, "registration-timeout", out.open_timeout);
  count(c.Registrations, "registrations", out.registrations);
  // Here 0 leaves the field at 0, which RegistrationsPerAddress reads as half of registrations.
  count(c.RegistrationsPerAddress, "registrations-per-address", out.registrations_per_address);
  count(c.RegistrationWaits, "registration-waits", out.registration_waits);
  duration(c.RetryInterval, "retry-interval", out.retry_interval);
  duration(c.PollTimeout, "poll-timeout", out.poll_timeout);
  duration(c.PollPause, "poll-pause", out.poll_pause);
  duration(c.PollMaxPause, "poll-max-pause", out.poll_max_pause);
  duration(c.PollMinInterval, "poll-min-interval", out.poll_min_interval);
  // The helper lets a 0 pass as if nothing were set, so the text is parsed again to tell a written
  // 0 from an empty one.
  if (!err && !c.PollMinInterval.empty()) {
    // 0 is refused rather than taken as the default: it reads as polls
    // without spacing, which the console never makes.
    if (auto d = base::ParseDuration(c.PollMinInterval); d && *d == 0)
      err = base::Error::New("[clusters] poll-min-interval: must be more than 0 (the least time between the starts "
                             "of two polls of one cluster)");
  }
  duration(c.ConnectTimeout, "connect-timeout", out.connect_timeout);
  duration(c.RequestTimeout, "request-timeout", out.request_timeout);
  count(c.CallsPerCluster, "calls-per-cluster", out.calls_per_cluster);
  count(c.QueuePerCluster, "queue-per-cluster", out.queue_per_cluster);
  count(c.ListCalls, "list-calls", out.list_calls);
  duration(c.ClaimsRetryTimeout, "claims-retry-timeout", out.claims_retry_timeout);
  count(c.MaxReplyBytes, "max-reply-bytes", out.max_reply_bytes);
  count(c.MaxSnapshotBytes, "max-snapshot-bytes", out.max_snapshot_bytes);
  count(c.MaxBufferedReplyBytes, "max-buffered-reply-bytes", out.max_buffered_reply_bytes);
  count(c.MaxUnregisteredReplyBytes, "max-unregistered-reply-bytes", out.max_unregistered_reply_bytes);
  count(c.SnapshotHeadroomBytes, "snapshot-headroom-bytes", out.snapshot_headroom_bytes);
  count(c.MaxAnswerBytes, "max-answer-bytes", out.max_answer_bytes);
  count(c.MaxUnclaimedClusters, "max-unclaimed-clusters", out.max_unclaimed_clusters);
  count(c.UnclaimedPollThreads, "unclaimed-poll-threads", out.unclaimed_poll_threads);
  duration(c.UnclaimedPollInterval, "unclaimed-poll-interval", out.unclaimed_poll_interval);
  duration(c.UnclaimedPollWait, "unclaimed-poll-wait", out.unclaimed_poll_wait);
  duration(c.UnreachableMaxInterval, "unreachable-max-interval", out.unreachable_max_interval);
  // On an error the partly filled record is dropped, so a caller gets either a complete set of
  // limits or none.
  if (err) return base::Fail(err);
  return out;
}

}  // namespace metamaster
