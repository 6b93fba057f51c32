/*
 * Counts running handlers per address under one mutex and queues connections beyond the share, so
 * that a returning handler passes its place straight to the first one waiting.
 */
#include "web/handler_share.h"

namespace web {

bool HandlerShare::Enter(std::string_view host, Connection* c) {
  if (per_address_ == 0) return true;
  std::lock_guard<std::mutex> l(mu_);
  Address& a = by_address_[std::string(host)];
  if (a.running < per_address_) {
    a.running++;
    return true;
  }
  a.waiting.push_back(c);
  return false;
}

Connection* HandlerShare::Leave(std::string_view host) {
  if (per_address_ == 0) return nullptr;
  std::lock_guard<std::mutex> l(mu_);
  auto it = by_address_.find(std::string(host));
  if (it == by_address_.end()) return nullptr;
  Address& a = it->second;
  if (!a.waiting.empty()) {
    // running stays as it is: with a share of 2, one leaves, one takes over, still 2.
    Connection* next = a.waiting.front();
    a.waiting.pop_front();
    return next;  // the place passes to it
  }
  if (--a.running == 0) by_address_.erase(it);
  return nullptr;
}

}  // namespace web
