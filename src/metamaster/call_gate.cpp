#include "metamaster/call_gate.h"

#include <algorithm>

#include "http/client/exchange.h"

namespace metamaster {

const base::Error ErrClusterBusy =
    base::Error::Http(503, "the cluster is busy: too many requests are waiting for it; try again later");

const base::Error& ErrCallQueueTimeout() {
  static const base::Error err = base::Error::WithCause(
      "the cluster's earlier calls held every place until this call's time limit passed", http::client::kErrTimeout);
  return err;
}

base::Result<CallGate::Pass> CallGate::Enter(std::optional<TimePoint> deadline) {
  if (running_max_ == 0) return Pass();
  std::unique_lock<std::mutex> l(mu_);
  if (running_ < running_max_ && waiting_.empty()) {
    ++running_;
    return Pass(shared_from_this());
  }
  if (waiting_.size() >= waiting_max_) return base::Fail(ErrClusterBusy);
  Waiter me;
  waiting_.push_back(&me);
  // The place is counted in running_ by the call that hands it over.
  if (!deadline) {
    me.cv.wait(l, [&] { return me.admitted; });
  } else if (!me.cv.wait_until(l, *deadline, [&] { return me.admitted; })) {
    // Not handed a place (that happens under the lock held here): leave the
    // line, so that no place is handed to a call that is gone.
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
    return base::Fail(ErrCallQueueTimeout());
  }
  return Pass(shared_from_this());
}

void CallGate::leave() {
  std::lock_guard<std::mutex> l(mu_);
  if (waiting_.empty()) {
    --running_;
    return;
  }
  // The place passes to the first in line. It is woken under the lock: once
  // the lock is free it may return and its Waiter is gone.
  Waiter* next = waiting_.front();
  waiting_.pop_front();
  next->admitted = true;
  next->cv.notify_one();
}

std::size_t CallGate::running() const {
  std::lock_guard<std::mutex> l(mu_);
  return running_;
}

std::size_t CallGate::waiting() const {
  std::lock_guard<std::mutex> l(mu_);
  return waiting_.size();
}

}  // namespace metamaster
