/*
 * Hands out a limited number of places and keeps a ranked room of waiters for when they run out.
 * Ask either grants a place, queues a waiter or refuses; Wait turns a granted Turn into a Place,
 * whose destructor returns it and triggers handOver to the best-ranked waiter. Turn and room share
 * the Waiter, whose state, changed under the one mutex, says who must give the place back. An
 * address entry has to stay in the map while its `waiting` flag is set, because the ranking looks
 * it up unchecked.
 */
#include "metamaster/registration_places.h"

#include <algorithm>

namespace metamaster {

const base::Error ErrTooManyRegistrations =
    base::Error::Http(503, "too many registrations are waiting for their clusters; try again later");
const base::Error ErrTooManyFromAddress = base::Error::Http(
    503, "too many registrations from this address are waiting for their clusters; try again later");

// Starts as kWaiting or is granted at once. kGranted means the place is counted but still the
// turn's to return; kTaken means a Place has that duty; kRefused means nothing is owed.
struct RegistrationPlaces::Waiter {
  enum class State { kWaiting, kGranted, kTaken, kRefused };
  std::string from;
  std::uint64_t arrival = 0;
  State state = State::kWaiting;
  std::condition_variable cv;
};

using State = RegistrationPlaces::Waiter::State;

RegistrationPlaces::Place::Place(Place&& o) noexcept : owner_(o.owner_), from_(std::move(o.from_)) {
  // Leaves one owner, so the place is not given back twice.
  o.owner_ = nullptr;
}

RegistrationPlaces::Place& RegistrationPlaces::Place::operator=(Place&& o) noexcept {
  // Without this check, assigning a place to itself would give it back.
  if (this != &o) {
    giveBack();
    owner_ = o.owner_;
    from_ = std::move(o.from_);
    o.owner_ = nullptr;
  }
  return *this;
}

RegistrationPlaces::Place::~Place() { giveBack(); }

void RegistrationPlaces::Place::giveBack() {
  if (owner_ == nullptr) return;
  std::lock_guard<std::mutex> l(owner_->mu_);
  owner_->giveBack(from_);
  owner_ = nullptr;
}

RegistrationPlaces::Turn::~Turn() {
  if (!w_) return;
  std::lock_guard<std::mutex> l(owner_->mu_);
  // A granted place that was never taken is already counted in `held_`, so dropping the turn must
  // return it or it would be lost for good.
  if (w_->state == State::kWaiting) owner_->leave(w_);
  else if (w_->state == State::kGranted) owner_->giveBack(w_->from);
  w_->state = State::kRefused;
}

bool RegistrationPlaces::Turn::Granted() const {
  std::lock_guard<std::mutex> l(owner_->mu_);
  return w_->state == State::kGranted;
}

base::Result<RegistrationPlaces::Place> RegistrationPlaces::Turn::Wait(Clock::time_point deadline) {
  std::unique_lock<std::mutex> l(owner_->mu_);
  // The state is tested before the clock, so a place already granted is taken even when the
  // deadline has passed.
  w_->cv.wait_until(l, deadline, [&] { return w_->state != State::kWaiting; });
  // The lock is held again here, so no place can be granted between this test and leaving the
  // room.
  if (w_->state == State::kWaiting) owner_->leave(w_);
  if (w_->state != State::kGranted) {
    w_->state = State::kRefused;
    return base::Fail(ErrTooManyRegistrations);
  }
  w_->state = State::kTaken;
  return Place(owner_, w_->from);
}

base::Result<RegistrationPlaces::Turn> RegistrationPlaces::Ask(std::string_view from, const Bounds& bounds) {
  auto w = std::make_shared<Waiter>();
  w->from = std::string(from);
  std::lock_guard<std::mutex> l(mu_);
  bounds_ = bounds;
  // Also ensures that a place still free below is one no waiter may have, so the newcomer
  // overtakes nobody who could use it.
  handOver();  // places the new bounds free
  auto it = addresses_.try_emplace(w->from).first;
  Address& a = it->second;
  if (!from.empty() && a.held >= bounds_.per_address) {
    // Drops the entry just added if nothing is held or waiting under it, as happens with a share
    // of 0.
    forgetIfIdle(it);
    return base::Fail(ErrTooManyFromAddress);
  }
  if (held_ < bounds_.places) {
    grant(a);
    w->state = State::kGranted;
    return Turn(this, std::move(w));
  }
  // Every place is taken: wait for one, one registration of an address at
  // a time.
  if (a.waiting) return base::Fail(ErrTooManyFromAddress);
  if (room_.size() >= bounds_.waits) {
    // The room is full: this one takes the room of the last in order, if it
    // ranks before it.
    auto last = room_.end();
    // Finds the waiter that ranks behind all others; with `waits` at 0 the room may be empty and
    // `last` stays at the end.
    for (auto r = room_.begin(); r != room_.end(); ++r) {
      if (last == room_.end() ||
          before(**last, addresses_.find((*last)->from)->second, **r, addresses_.find((*r)->from)->second))
        last = r;
    }
    // Provisional, for the comparison only: `arrived_` moves on once the newcomer is let in. On an
    // otherwise equal rank the higher number loses, so a newcomer never displaces its equal.
    w->arrival = arrived_ + 1;
    if (last == room_.end() || !before(*w, a, **last, addresses_.find((*last)->from)->second)) {
      forgetIfIdle(it);
      return base::Fail(ErrTooManyRegistrations);
    }
    a.waiting = true;  // kept while the other's address may be forgotten
    // Copied because leave erases the room entry that `last` points to.
    std::shared_ptr<Waiter> out = *last;
    leave(out);
    out->state = State::kRefused;
    out->cv.notify_one();
  }
  w->arrival = ++arrived_;
  a.waiting = true;
  room_.push_back(w);
  return Turn(this, std::move(w));
}

base::Result<RegistrationPlaces::Place> RegistrationPlaces::Take(std::string_view from, const Bounds& bounds,
                                                                 Clock::time_point deadline) {
  auto turn = Ask(from, bounds);
  if (!turn) return base::Fail(turn.error());
  return turn->Wait(deadline);
}

std::size_t RegistrationPlaces::Held() const {
  std::lock_guard<std::mutex> l(mu_);
  return held_;
}

std::size_t RegistrationPlaces::Waiting() const {
  std::lock_guard<std::mutex> l(mu_);
  return room_.size();
}

std::size_t RegistrationPlaces::Addresses() const {
  std::lock_guard<std::mutex> l(mu_);
  return addresses_.size();
}

void RegistrationPlaces::grant(Address& a) {
  ++held_;
  ++a.held;
  // Counts from 1, which keeps 0 free to mean never.
  a.last_handed = ++handed_;
}

// The counts drop before handOver runs, so the waiters are ranked without the place just returned.
void RegistrationPlaces::giveBack(const std::string& from) {
  --held_;
  auto it = addresses_.find(from);
  if (it != addresses_.end()) {
    --it->second.held;
    forgetIfIdle(it);
  }
  handOver();
}

// Loops because raised bounds can free several places at once: going from 1 to 3 with two waiting
// grants both. It stops when the places run out or every remaining waiter's address is at its
// share.
void RegistrationPlaces::handOver() {
  while (held_ < bounds_.places) {
    auto best = room_.end();
    Address* best_address = nullptr;
    for (auto r = room_.begin(); r != room_.end(); ++r) {
      Address& a = addresses_.find((*r)->from)->second;
      if (!(*r)->from.empty() && a.held >= bounds_.per_address) continue;
      if (best == room_.end() || before(**r, a, **best, *best_address)) {
        best = r;
        best_address = &a;
      }
    }
    if (best == room_.end()) return;
    std::shared_ptr<Waiter> w = *best;
    room_.erase(best);
    best_address->waiting = false;
    grant(*best_address);
    w->state = State::kGranted;
    w->cv.notify_one();
  }
}

void RegistrationPlaces::leave(const std::shared_ptr<Waiter>& w) {
  auto r = std::find(room_.begin(), room_.end(), w);
  // Not in the room any more, so its address's flag is left alone.
  if (r == room_.end()) return;
  room_.erase(r);
  auto it = addresses_.find(w->from);
  if (it == addresses_.end()) return;
  it->second.waiting = false;
  forgetIfIdle(it);
}

// May erase `it` or another idle entry, so callers must not use `it` afterwards.
void RegistrationPlaces::forgetIfIdle(Addresses_::iterator it) {
  const auto idle = [](const Address& a) { return a.held == 0 && !a.waiting; };
  if (!idle(it->second)) return;
  // Nothing is lost here, as a new entry would start with the same zero.
  if (it->second.last_handed == 0) {
    addresses_.erase(it);
    return;
  }
  // An address that was handed a place is remembered when it holds none,
  // so that it does not rank with a new one as soon as its registrations
  // end: the `places + waits` handed one last are kept.
  std::size_t kept = 0;
  auto oldest = addresses_.end();
  for (auto a = addresses_.begin(); a != addresses_.end(); ++a) {
    if (!idle(a->second) || a->second.last_handed == 0) continue;
    ++kept;
    if (oldest == addresses_.end() || a->second.last_handed < oldest->second.last_handed) oldest = a;
  }
  // With 1 place and 4 waits, a sixth idle address pushes out the one handed a place longest ago.
  if (kept > bounds_.places + bounds_.waits) addresses_.erase(oldest);
}

// Zero sorts first, so with equal holdings an address never handed a place beats one with
// `last_handed` 3, even if it arrived later.
bool RegistrationPlaces::before(const Waiter& a, const Address& aa, const Waiter& b, const Address& ab) {
  if (aa.held != ab.held) return aa.held < ab.held;
  if (aa.last_handed != ab.last_handed) return aa.last_handed < ab.last_handed;
  return a.arrival < b.arrival;
}

}  // namespace metamaster
