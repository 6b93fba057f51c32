#include "metamaster/call_gate.h"

namespace metamaster {

const base::Error ErrClusterBusy =
    base::Error::Http(503, "the cluster is busy: too many requests are waiting for it; try again later");

base::Result<CallGate::Pass> CallGate::Enter() {
  if (running_max_ == 0) return Pass();
  std::unique_lock<std::mutex> l(mu_);
  if (running_ < running_max_ && waiting_ == 0) {
    ++running_;
    return Pass(shared_from_this());
  }
  if (waiting_ >= waiting_max_) return base::Fail(ErrClusterBusy);
  ++waiting_;
  const std::uint64_t ticket = next_ticket_++;
  freed_.wait(l, [&] { return serving_ == ticket && running_ < running_max_; });
  --waiting_;
  ++serving_;
  ++running_;
  l.unlock();
  freed_.notify_all();  // the next in line may find a place too
  return Pass(shared_from_this());
}

void CallGate::leave() {
  {
    std::lock_guard<std::mutex> l(mu_);
    --running_;
  }
  freed_.notify_all();
}

std::size_t CallGate::running() const {
  std::lock_guard<std::mutex> l(mu_);
  return running_;
}

std::size_t CallGate::waiting() const {
  std::lock_guard<std::mutex> l(mu_);
  return waiting_;
}

}  // namespace metamaster
