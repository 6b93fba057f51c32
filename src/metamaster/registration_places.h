// The places of the registrations that wait on their meta nodes (the
// registry's Register and VerifyNode calls), handed out fairly among client
// addresses.
//
// At most `places` registrations hold a place at once, at most
// `per_address` of them from one client address (an empty address is not
// counted per address). A registration that finds every place taken may wait
// for one, as one of at most `waits` waiting at once and the only one of its
// address. A place given back goes at once to the waiting registration whose
// address holds the fewest places; among those, to the one whose address
// was last handed a place longest ago (or never: of the addresses that hold
// no place and have none waiting, the `places + waits` handed one last are
// remembered, the others count as never handed one); then to the one that
// came first. One that comes while the room for waiting is full
// takes the room of the last in that order if it ranks before it, and that
// one is refused.
//
// So a registration from an address that holds no place waits behind at
// most the registrations of the other addresses that hold none, were never
// handed one and came before it: while fewer of those wait than places are
// given back within a registration's time (every place held is given back
// within it), a few addresses that flood cannot keep it out. Every wait ends
// by its deadline; the room and the addresses remembered are bounded by
// `waits` and `places` (at most twice their sum).
//
// Thread safety: every method may be called from any thread at once (one
// mutex). A Place or Turn belongs to one thread at a time and must not
// outlive the RegistrationPlaces it came from.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace metamaster {

// 503: every place is taken and the registration found no room to wait for
// one, or waited until its deadline.
extern const base::Error ErrTooManyRegistrations;
// 503: its client address holds its whole share of the places, or has a
// registration waiting for one already.
extern const base::Error ErrTooManyFromAddress;

class RegistrationPlaces {
 public:
  using Clock = std::chrono::steady_clock;

  struct Bounds {
    std::size_t places = 16;
    std::size_t per_address = 8;
    std::size_t waits = 64;
  };

  struct Waiter;

  // A place held; given back (and handed on) when destroyed.
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept;
    Place& operator=(Place&& o) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

   private:
    friend class RegistrationPlaces;
    Place(RegistrationPlaces* owner, std::string from) : owner_(owner), from_(std::move(from)) {}
    void giveBack();
    RegistrationPlaces* owner_ = nullptr;
    std::string from_;
  };

  // A registration's claim on a place: one held already, or a wait for one.
  // Destroyed before Wait took the place, it leaves the room, or gives back
  // the place it was handed.
  class Turn {
   public:
    Turn(Turn&& o) noexcept = default;
    Turn& operator=(Turn&& o) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

    // Whether a place is the turn's (at once, or handed over since).
    bool Granted() const;
    // The place, once handed over; ErrTooManyRegistrations when `deadline`
    // came first (the turn leaves the room) or a later registration took
    // the turn's room. Called once.
    base::Result<Place> Wait(Clock::time_point deadline);

   private:
    friend class RegistrationPlaces;
    Turn(RegistrationPlaces* owner, std::shared_ptr<Waiter> w) : owner_(owner), w_(std::move(w)) {}
    RegistrationPlaces* owner_;
    std::shared_ptr<Waiter> w_;
  };

  RegistrationPlaces() = default;
  RegistrationPlaces(const RegistrationPlaces&) = delete;
  RegistrationPlaces& operator=(const RegistrationPlaces&) = delete;

  // Without waiting: a turn that holds a place already, or one in the room
  // for waiting (every place taken), or ErrTooManyFromAddress /
  // ErrTooManyRegistrations. `bounds` hold from now on, for places given
  // back too.
  base::Result<Turn> Ask(std::string_view from, const Bounds& bounds);
  // Ask, then wait for the place until `deadline`.
  base::Result<Place> Take(std::string_view from, const Bounds& bounds, Clock::time_point deadline);

  // Places held, registrations waiting, addresses remembered.
  std::size_t Held() const;
  std::size_t Waiting() const;
  std::size_t Addresses() const;

 private:
  struct Address {
    std::size_t held = 0;
    std::uint64_t last_handed = 0;  // 0: never
    bool waiting = false;
  };
  using Addresses_ = std::map<std::string, Address, std::less<>>;

  // All under mu_.
  void grant(Address& a);
  void giveBack(const std::string& from);
  void handOver();
  void leave(const std::shared_ptr<Waiter>& w);
  void forgetIfIdle(Addresses_::iterator it);
  // Whether the waiting `a` (its address `aa`) ranks before `b` (`ab`).
  static bool before(const Waiter& a, const Address& aa, const Waiter& b, const Address& ab);

  mutable std::mutex mu_;
  Bounds bounds_;
  std::size_t held_ = 0;
  std::uint64_t handed_ = 0;  // places handed out so far
  std::uint64_t arrived_ = 0;  // registrations that waited so far
  Addresses_ addresses_;
  std::vector<std::shared_ptr<Waiter>> room_;
};

}  // namespace metamaster
