/*
 * Keeps two process-wide atomic counts, the bytes of all reservations and the part held for
 * unregistered clusters, and admits a growth only while the counts it touches stay within their
 * limits. Each reservation remembers its own bytes in held_, which is what its destructor gives
 * back. A thread-local flag set by UnregisteredScope decides which kind a default-constructed
 * reservation is.
 */
#include "http/client/reply_budget.h"

#include <algorithm>
#include <atomic>
#include <functional>

namespace http::client {
namespace {

std::atomic<std::size_t> g_total{std::size_t{1} << 30};
std::atomic<std::size_t> g_unregistered{std::size_t{256} << 20};
std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_unregistered_held{0};

thread_local bool t_unregistered = false;

// Adds `n` to `count` unless the sum would pass `limit`.
bool TakeUpTo(std::atomic<std::size_t>& count, std::size_t n, std::size_t limit) {
  std::size_t now = count.load();
  do {
    // Subtracts instead of adding, since now + n could wrap. With limit 1000 and now 750, n = 251
    // is refused because 750 > 749, while 250 fits. A failed exchange reloads now, so the limit is
    // checked again before each retry.
    if (n > limit || now > limit - n) return false;
  } while (!count.compare_exchange_weak(now, now + n));
  return true;
}

}  // namespace

void SetReplyBudget(std::size_t total, std::size_t unregistered) {
  g_total.store(total);
  g_unregistered.store(unregistered);
}

namespace {

std::size_t g_large_release = 0;
std::function<void()>& AfterLargeRelease() {
  static std::function<void()> hook;
  return hook;
}

// Tells the hook of a release of `n` bytes at once, when it is large.
void Released(std::size_t n) {
  if (g_large_release != 0 && n >= g_large_release && AfterLargeRelease()) AfterLargeRelease()();
}

}  // namespace

void SetAfterLargeRelease(std::size_t bytes, std::function<void()> hook) {
  // An empty hook sets the threshold to 0, which Released takes as switched off.
  g_large_release = hook ? bytes : 0;
  AfterLargeRelease() = std::move(hook);
}

std::size_t ReplyBudgetTotal() { return g_total.load(); }
std::size_t ReplyBudgetUnregistered() { return g_unregistered.load(); }
std::size_t ReplyBytesHeld() { return g_held.load(); }
std::size_t UnregisteredReplyBytesHeld() { return g_unregistered_held.load(); }

ReplyReservation::ReplyReservation() : unregistered_(UnregisteredScope::Active()) {}

ReplyReservation::ReplyReservation(bool unregistered) : unregistered_(unregistered) {}

ReplyReservation::~ReplyReservation() {
  g_held.fetch_sub(held_);
  if (unregistered_) g_unregistered_held.fetch_sub(held_);
  // Comes after the subtractions, so the hook sees counts that no longer include these bytes.
  Released(held_);
}

bool ReplyReservation::Grow(std::size_t n) {
  if (unregistered_ && !TakeUpTo(g_unregistered_held, n, g_unregistered.load())) return false;
  if (!TakeUpTo(g_held, n, g_total.load())) {
    // The share was already taken above; it is returned so that a refused growth leaves both
    // counts unchanged.
    if (unregistered_) g_unregistered_held.fetch_sub(n);
    return false;
  }
  held_ += n;
  return true;
}

void ReplyReservation::Shrink(std::size_t n) {
  // Without this bound the unsigned counts would wrap below zero.
  n = std::min(n, held_);
  g_held.fetch_sub(n);
  if (unregistered_) g_unregistered_held.fetch_sub(n);
  held_ -= n;
  Released(n);
}

bool ReplyReservation::MoveToUnregistered() {
  if (unregistered_) return true;
  // Only the share's count changes, as g_held includes these bytes already.
  if (!TakeUpTo(g_unregistered_held, held_, g_unregistered.load())) return false;
  unregistered_ = true;
  return true;
}

void ReplyReservation::MoveToRegistered() {
  if (!unregistered_) return;
  g_unregistered_held.fetch_sub(held_);
  unregistered_ = false;
}

// Saves the previous flag, so that the end of an inner scope leaves the outer one active.
UnregisteredScope::UnregisteredScope() : before_(t_unregistered) { t_unregistered = true; }

UnregisteredScope::~UnregisteredScope() { t_unregistered = before_; }

bool UnregisteredScope::Active() { return t_unregistered; }

}  // namespace http::client
