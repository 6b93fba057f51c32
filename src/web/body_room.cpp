/*
 * Counts the bytes that requests hold against three limits: a total, a share for holds not signed
 * in, and one per address; a limit of 0 is off. Take raises a hold to a new size or refuses, Give
 * returns all of it, and SetSignedIn moves it in or out of the unsigned share. mu_ guards the
 * counters but not the Hold, so two threads must not use one Hold at once. Take and Give need the
 * same host for a hold, or the per-address counts go wrong.
 */
#include "web/body_room.h"

#include <chrono>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/large_allocations.h"
#include "base/logger.h"

namespace web {

bool BodyRoom::Take(Hold& hold, std::string_view host, std::size_t bytes) {
  if (bytes <= hold.bytes) return true;
  if (limits_.most == 0 && limits_.per_address == 0 && limits_.unsigned_most == 0) {
    hold.bytes = bytes;
    return true;
  }
  // The argument is the hold's new total, not an addition: a hold of 100 asking for 300 needs 200
  // more. No counter changes until every limit has passed, so a refusal leaves nothing to undo.
  const std::size_t more = bytes - hold.bytes;
  std::unique_lock<std::mutex> l(mu_);
  if (limits_.most > 0 && taken_ + more > limits_.most) {
    const std::size_t taken = taken_;
    // Unlocked before logging, so that other requests don't wait for it.
    l.unlock();
    LogFull("request headers and bodies and unread answers hold {} bytes, near the most allowed", taken);
    return false;
  }
  if (!hold.signed_in && limits_.unsigned_most > 0 && unsigned_taken_ + more > limits_.unsigned_most) {
    const std::size_t taken = unsigned_taken_;
    l.unlock();
    LogFull("request headers and bodies and unread answers without a signed-in session hold {} bytes, near the most "
            "allowed for them",
            taken);
    return false;
  }
  if (limits_.per_address > 0) {
    auto it = by_address_.find(host);
    const std::size_t from = it == by_address_.end() ? 0 : it->second;
    if (from + more > limits_.per_address) {
      l.unlock();
      LogFull(fmt::format("request headers and bodies and unread answers from {} hold {{}} bytes, near the most allowed from "
                          "one address",
                          host),
              from);
      return false;
    }
    if (it == by_address_.end()) it = by_address_.emplace(std::string(host), 0).first;
    it->second += more;
  }
  taken_ += more;
  if (!hold.signed_in) unsigned_taken_ += more;
  hold.bytes = bytes;
  return true;
}

void BodyRoom::Give(Hold& hold, std::string_view host) {
  if (hold.bytes == 0) return;
  if (limits_.most == 0 && limits_.per_address == 0 && limits_.unsigned_most == 0) {
    hold.bytes = 0;
    return;
  }
  const std::size_t bytes = hold.bytes;
  {
    std::lock_guard<std::mutex> l(mu_);
    taken_ -= bytes;
    if (!hold.signed_in) unsigned_taken_ -= bytes;
    if (limits_.per_address > 0) {
      auto it = by_address_.find(host);
      // An address is dropped once it holds nothing, so the map keeps only addresses with bytes in
      // use.
      if (it != by_address_.end() && (it->second -= bytes) == 0) by_address_.erase(it);
    }
  }
  hold.bytes = 0;
  // Goes on only when the bytes given since the last trim reach kTrimAfter or this hold alone
  // reaches kLargeHold.
  if (given_.fetch_add(bytes, std::memory_order_relaxed) + bytes < kTrimAfter && bytes < kLargeHold) return;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  std::int64_t last = trimmed_at_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < kTrimEvery) return;
  // Of threads arriving together, one wins the exchange and trims; the rest leave.
  if (!trimmed_at_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  given_.store(0, std::memory_order_relaxed);
  base::ReturnFreedMemory();
}

void BodyRoom::SetSignedIn(Hold& hold, bool signed_in) {
  if (hold.signed_in == signed_in) return;
  // Set even when nothing is held, so that a later Take counts in the right share.
  hold.signed_in = signed_in;
  if (hold.bytes == 0 || (limits_.most == 0 && limits_.per_address == 0 && limits_.unsigned_most == 0)) return;
  std::lock_guard<std::mutex> l(mu_);
  if (signed_in) {
    unsigned_taken_ -= hold.bytes;
  } else {
    unsigned_taken_ += hold.bytes;
  }
}

void BodyRoom::LogFull(std::string_view which, std::size_t taken) {
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  std::int64_t last = full_logged_.load(std::memory_order_relaxed);
  // One time stamp serves all the limits, so a message about one silences the others for a minute
  // too.
  if (last != 0 && now - last < base::kMinute) return;
  if (!full_logged_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  base::Std().Printf("http: {}; more are refused with 503 (or closed, for an answer)", fmt::format(fmt::runtime(which), taken));
}

}  // namespace web
