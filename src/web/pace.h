// When a request body that arrives bit by bit counts as slow (and likewise
// an answer its client takes bit by bit: what it takes counts as arriving).
//
// A body may make room for a new client (see Connection) once it arrives
// slower than a least rate: each byte that arrives buys the time the rate
// gives it (1 / rate seconds), on top of what earlier bytes bought, but
// never more than the grace ahead of now. So a body counts as slow from
// `grace` after its start, or after its last byte, unless its bytes keep
// buying time: one that stops for the grace is slow (however much came
// before), as is one whose bytes come slower than the rate (a byte now and
// then, to keep it from stopping), while one arriving at or above the rate
// never is. Bursts and short pauses are taken as they come: what a burst
// buys covers a pause of up to the grace.
//
// Thread safety: a plain value, kept by the one thread that serves its
// connection at a time.
#pragma once

#include <cstdint>

#include "base/duration.h"

namespace web {

class Pace {
 public:
  // `rate`: bytes per second; 0: none, a body is slow only once it stops
  // for `grace`.
  Pace(base::Duration grace, std::uint64_t rate) : grace_(grace), rate_(rate) {}

  // The body starts at `now` (steady-clock nanoseconds): it has the grace.
  void Start(std::int64_t now) { due_ = now + grace_; }
  // `bytes` of it arrived at `now`.
  void Arrived(std::uint64_t bytes, std::int64_t now);
  // From when the body counts as slow, unless more arrives before.
  std::int64_t due() const { return due_; }

 private:
  base::Duration grace_;
  std::uint64_t rate_;
  std::int64_t due_ = 0;
};

}  // namespace web
