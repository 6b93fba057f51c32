// Rate limits for sign-in and password-reset attempts.
//
// A `Throttle` counts events per key (an account and client address, a
// client address) in fixed windows: a key may have `max` events inside its
// current window; further ones are refused until that window ends. An
// attempt takes its place before the work it stands for and gives it back
// when it turns out not to count, so concurrent attempts can never pass the
// limit together. Entries whose window has ended are dropped as the table is
// used, and the table never holds more than a fixed number of keys (the
// oldest windows go first), so a flood of invented keys cannot grow it
// without bound.
//
// MW_SignInThrottle and MW_ResetThrottle wrap POST /auth and POST /auth/reset:
// an attempt over a limit is answered 429 with a Retry-After header, on the
// page of the form (or as {"error": ...} for a JSON request) before the
// handler runs, so it never reaches the password check. Sign-in counts
// failures (a 401 answer) per account (the address the form or JSON body
// names, actions/sign_in_body.h) and client address, so that an attack
// from some addresses slows the account down there and not for its owner
// elsewhere, and per client address over all accounts; a successful sign-in
// clears its account's count at that address, and answers that are neither
// (the hashing pool busy, an error) count nothing. Failures also count per
// account over all client addresses, so that many addresses together cannot
// guess one account's password faster than that limit; a browser that
// signed in to the account before, by any way of signing in (it holds the
// account's sign-in marker, actions/ctx/sign_in_marker.h), is not held to
// that limit, so an attacker cannot lock the owner out with it. Reset counts
// every request, whether or not the address has an account, so the answer
// does not tell which addresses do. Client addresses are reverb::ClientAddress's:
// forwarding headers count only from the trusted proxies.
//
// MW_SetupGuessThrottle wraps POST /api/v1/setup/cluster_user, the first-run
// step that, for a cluster user who exists already, checks the password
// given: a wrong one counts as a failed sign-in in the sign-in limits' count
// per client address and in their overall count per account (here the
// cluster user of the body's cluster), and beyond either the step is
// answered 429 with a Retry-After header before its handler runs. Every
// other answer of the step counts nothing.
//
// MW_OldPasswordThrottle wraps PUT /api/int/v1/me and PUT
// /api/int/v1/users/:user_id, where a signed-in user sets a new password or
// e-mail address of his own by giving the current password: a wrong current
// password (the handler's error wraps models::kErrPasswordMismatch) counts as
// a failed sign-in of that account in all three sign-in counts (per account
// and client address, per client address, per account over all addresses,
// whatever the browser), and beyond any of them such a request is answered
// 429 with a Retry-After header before its handler runs. Requests that set
// neither, and changes of another user's record, are neither counted nor
// held.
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

#include "actions/ctx/handler.h"

namespace actions {

class Throttle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Throttle(int max, std::chrono::seconds window, Clock clock = nullptr, std::size_t max_keys = 10000);

  // Takes one of `key`'s places in its window and returns zero; when none is
  // left, takes nothing and returns how long `key` must still wait.
  std::chrono::seconds Take(std::string_view key);
  // Gives back a place taken for `key` (the attempt did not count).
  void Release(std::string_view key);
  // How long `key` must still wait; zero when it may go on now.
  std::chrono::seconds Blocked(std::string_view key);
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

// The sign-in limits (the `[sign-in]` settings).
struct SignInLimits {
  int failures_per_account = 5;   // per account and client address
  int failures_per_address = 20;  // per client address, all accounts
  std::chrono::seconds window = std::chrono::minutes(15);
  // Per account over all client addresses, from browsers without the
  // account's sign-in marker.
  int failures_per_account_overall = 30;
};

// The limits of the sign-in and reset forms. Made by App, one set per router.
struct AuthThrottles {
  explicit AuthThrottles(SignInLimits limits = {}, Throttle::Clock clock = nullptr);
  Throttle sign_in_account;  // failed sign-ins per account and client address
  Throttle sign_in_client;   // failed sign-ins per client address
  Throttle sign_in_overall;  // failed sign-ins per account, all addresses
  Throttle reset_account;    // 3 reset requests per account in an hour
  Throttle reset_client;     // 10 reset requests per client address in an hour
};

ctx::Middleware MW_SignInThrottle(std::shared_ptr<AuthThrottles> t);
ctx::Middleware MW_ResetThrottle(std::shared_ptr<AuthThrottles> t);
ctx::Middleware MW_SetupGuessThrottle(std::shared_ptr<AuthThrottles> t);
ctx::Middleware MW_OldPasswordThrottle(std::shared_ptr<AuthThrottles> t);

}  // namespace actions
