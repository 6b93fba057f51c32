// Rate limits for sign-in and password-reset attempts.
//
// A `Throttle` counts events per key (an account's e-mail address, a client
// address) in fixed windows: once a key has `max` events inside its current
// window it is blocked until that window ends. Entries whose window has ended
// are dropped as the table is used, and the table never holds more than a
// fixed number of keys (the oldest windows go first), so a flood of invented
// keys cannot grow it without bound.
//
// MW_SignInThrottle and MW_ResetThrottle wrap POST /auth and POST /auth/reset:
// a blocked account or client address is answered 429 with a Retry-After
// header, on the page of the form (or as {"error": ...} for a JSON request)
// before the handler runs, so a blocked attempt never reaches the password
// check. Sign-in counts only failures (a 401 answer) and a successful sign-in
// clears its account's count; reset counts every request, whether or not the
// address has an account, so the answer does not tell which addresses do.
//
// Thread safety: a Throttle may be used from any number of threads at once
// (one mutex guards its table).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "web/context.h"
#include "web/request.h"

namespace actions {

class Throttle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Throttle(int max, std::chrono::seconds window, Clock clock = nullptr, std::size_t max_keys = 10000);

  // How long `key` must still wait; zero when it may go on now.
  std::chrono::seconds Blocked(std::string_view key);
  // Counts one event for `key`.
  void Add(std::string_view key);
  // Forgets `key`'s events.
  void Clear(std::string_view key);

 private:
  struct Entry {
    int count = 0;
    std::chrono::steady_clock::time_point start;
  };
  void PruneLocked(std::chrono::steady_clock::time_point now);

  const int max_;
  const std::chrono::seconds window_;
  const Clock clock_;
  const std::size_t max_keys_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The limits of the sign-in and reset forms: per account and per client
// address. Made by App, one set per router.
struct AuthThrottles {
  explicit AuthThrottles(Throttle::Clock clock = nullptr);
  Throttle sign_in_account;  // 5 failed sign-ins per account in 15 minutes
  Throttle sign_in_client;   // 20 failed sign-ins per client address in 15 minutes
  Throttle reset_account;    // 3 reset requests per account in an hour
  Throttle reset_client;     // 10 reset requests per client address in an hour
};

// The address attempts are counted against: the connection's peer, or, when
// the peer is a proxy on this host (a loopback address), the address it names
// in X-Real-IP or last in X-Forwarded-For. Headers from other peers are not
// believed, so a client cannot pick the address it is counted under.
std::string ThrottleClientAddress(const web::Request& req);

web::MiddlewareFunc MW_SignInThrottle(std::shared_ptr<AuthThrottles> t);
web::MiddlewareFunc MW_ResetThrottle(std::shared_ptr<AuthThrottles> t);

}  // namespace actions
