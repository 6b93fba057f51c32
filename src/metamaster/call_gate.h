// CallGate: the bound on the calls that wait on one cluster at once.
//
// Every call that goes to a cluster's nodes on behalf of a request enters
// the cluster's gate first and holds its Pass until the call returns. Up to
// `running` calls run at once; up to `waiting` more wait in order of arrival
// for a free place; a call beyond both is refused at once with
// ErrClusterBusy (a 503). So a cluster that stops answering ties up at most
// running + waiting request threads, and the requests for other clusters or
// none are not held up by it. A place that is given back goes straight to
// the first waiting call, which alone is woken.
//
// A call's time limit counts from when it asks for its place: Enter is given
// the call's deadline, and a call still waiting when it passes leaves the
// line with ErrCallQueueTimeout, a time-out like that of an exchange that
// ran out of time (it unwraps to http::client::kErrTimeout). The caller then
// runs the call under that deadline (http::client::CallDeadline), so the
// time spent waiting is taken from the call's own.
//
// Thread safety: Enter and the Pass destructor may be called from any
// thread at once; a Pass may outlive nothing but its gate's owner's
// reference (it holds the gate).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace metamaster {

// "the cluster is busy: too many requests are waiting for it; try again
// later", carrying status 503.
extern const base::Error ErrClusterBusy;
// "the cluster's earlier calls held every place until this call's time
// limit passed", a time-out (it unwraps to http::client::kErrTimeout). Made
// on first use, so that the time-out it unwraps to exists by then.
const base::Error& ErrCallQueueTimeout();

class CallGate : public std::enable_shared_from_this<CallGate> {
 public:
  // 0 for `running` means no bound at all.
  CallGate(std::size_t running, std::size_t waiting) : running_max_(running), waiting_max_(waiting) {}

  class Pass {
   public:
    Pass() = default;
    explicit Pass(std::shared_ptr<CallGate> gate) : gate_(std::move(gate)) {}
    Pass(Pass&&) = default;
    Pass& operator=(Pass&& o) noexcept {
      if (this != &o) {
        release();
        gate_ = std::move(o.gate_);
      }
      return *this;
    }
    ~Pass() { release(); }

   private:
    void release() {
      if (gate_) gate_->leave();
      gate_.reset();
    }
    std::shared_ptr<CallGate> gate_;
  };

  using TimePoint = std::chrono::steady_clock::time_point;

  // Waits for a place and returns it; ErrClusterBusy when every place and
  // every waiting place is taken; ErrCallQueueTimeout when `deadline` (if
  // given) passes before a place comes free.
  base::Result<Pass> Enter(std::optional<TimePoint> deadline = std::nullopt);

  // Calls running and waiting now.
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  // A call waiting for a place; it lives on the waiting call's stack.
  struct Waiter {
    std::condition_variable cv;
    bool admitted = false;  // a place was handed to it (mu_)
  };

  void leave();

  const std::size_t running_max_;
  const std::size_t waiting_max_;
  mutable std::mutex mu_;
  std::size_t running_ = 0;       // places taken, handed-over ones included
  std::deque<Waiter*> waiting_;   // in order of arrival
};

}  // namespace metamaster
