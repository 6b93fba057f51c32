#include "metamaster/call_gate.h"

namespace metamaster {

const base::Error ErrClusterBusy =
    base::Error::Http(503, "the cluster is busy: too many requests are waiting for it; try again later");

base::Result<CallGate::Pass> CallGate::Enter() {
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
  me.cv.wait(l, [&] { return me.admitted; });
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
