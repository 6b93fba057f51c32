#include "actions/throttle.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

#include "actions/api/int/v1/support.h"
#include "actions/ctx/context.h"
#include "actions/ctx/sign_in_marker.h"
#include "actions/sign_in_body.h"
#include "metamaster/client.h"
#include "models/bcrypt.h"
#include "models/user.h"
#include "reverb/client_address.h"
#include "validate/errors.h"

namespace actions {

namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::steady_clock::time_point;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Minutes(seconds wait) {
  long long m = (wait.count() + 59) / 60;
  return m <= 1 ? "a minute" : fmt::format("{} minutes", m);
}

// The address a sign-in names, in a form or in JSON ("" when its body
// cannot be read, as the sign-in then fails without a look-up).
std::string SignInEmail(ctx::Context& c) {
  auto posted = ReadSignIn(c);
  return posted ? posted->email : std::string();
}

// Answers a blocked attempt: 429 with Retry-After, on the form's page (its
// address `email` filled in) for a browser, as {"error": ...} for a JSON
// request.
base::Error TooMany(ctx::Context& c, seconds wait, const std::string& key, const std::string& message,
                    const std::string& page, std::string_view email) {
  c.Response().Header().Set("Retry-After", std::to_string(std::max<long long>(wait.count(), 1)));
  if (c.WantsJSON()) return base::Error::Http(429, message);
  validate::Errors e;
  e.Add(key, message);
  c.Set("validation_errors", e);
  models::User shown;
  shown.Email = std::string(Trim(email));
  c.Set("user", shown);
  return c.HTML(429, page);
}

}  // namespace

Throttle::Throttle(int max, seconds window, Clock clock, std::size_t max_keys)
    : max_(max),
      window_(window),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      max_keys_(max_keys) {}

void Throttle::PruneLocked(TimePoint now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = now - it->second.start >= window_ ? entries_.erase(it) : std::next(it);
  }
}

seconds Throttle::Blocked(std::string_view key) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return seconds(0);
  TimePoint now = clock_();
  auto left = std::chrono::ceil<seconds>(it->second.start + window_ - now);
  if (left <= seconds(0)) {
    entries_.erase(it);
    return seconds(0);
  }
  return it->second.count >= max_ ? left : seconds(0);
}

seconds Throttle::Take(std::string_view key) {
  std::lock_guard<std::mutex> l(mu_);
  TimePoint now = clock_();
  auto it = entries_.find(key);
  if (it != entries_.end() && now - it->second.start >= window_) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it != entries_.end() && it->second.count >= max_)
    return std::max(std::chrono::ceil<seconds>(it->second.start + window_ - now), seconds(1));
  if (it == entries_.end()) {
    if (entries_.size() >= max_keys_) PruneLocked(now);
    while (entries_.size() >= max_keys_) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
      entries_.erase(oldest);
    }
    it = entries_.emplace(std::string(key), Entry{0, now}).first;
  }
  ++it->second.count;
  return seconds(0);
}

void Throttle::Release(std::string_view key) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (--it->second.count <= 0) entries_.erase(it);
}

void Throttle::Clear(std::string_view key) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) entries_.erase(it);
}

AuthThrottles::AuthThrottles(SignInLimits limits, Throttle::Clock clock)
    : sign_in_account(limits.failures_per_account, limits.window, clock),
      sign_in_client(limits.failures_per_address, limits.window, clock),
      sign_in_overall(limits.failures_per_account_overall, limits.window, clock),
      reset_account(3, std::chrono::hours(1), clock),
      reset_client(10, std::chrono::hours(1), clock) {}

namespace {

// One count an attempt takes a place in.
struct Place {
  Throttle* throttle;
  std::string key;
};

// Takes a place in each count; when one is over its limit, none is kept and
// the wait is returned.
seconds TakeAll(const std::vector<Place>& places) {
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (seconds wait = places[i].throttle->Take(places[i].key); wait > seconds(0)) {
      for (std::size_t j = 0; j < i; ++j) places[j].throttle->Release(places[j].key);
      return wait;
    }
  }
  return seconds(0);
}

}  // namespace

ctx::Middleware MW_SignInThrottle(std::shared_ptr<AuthThrottles> t) {
  return [t](ctx::Handler next) -> ctx::Handler {
    return [t, next](ctx::Context& c) -> base::Error {
      const std::string client = reverb::ClientAddress(c.Request());
      const std::string typed = SignInEmail(c);
      const std::string email = ctx::SignInAccount(typed);
      // An account is slowed down at the addresses it is attacked from, and
      // everywhere for browsers that never signed in to it.
      std::vector<Place> places = {{&t->sign_in_account, email + '\n' + client}, {&t->sign_in_client, client}};
      if (!ctx::SignedInBefore(c, email)) places.push_back({&t->sign_in_overall, email});
      // The places are taken before the password is checked, so that a burst
      // of concurrent attempts cannot all pass a count of zero.
      seconds wait = TakeAll(places);
      if (wait > seconds(0)) {
        return TooMany(c, wait, "Auth",
                       fmt::format("Too many failed sign-in attempts. Please try again in {}.", Minutes(wait)),
                       "home/index", typed);
      }
      base::Error err = next(c);
      const int status = c.Response().Status();
      if (status == 401) return err;  // a failure: every place stays taken
      // A success clears the account's count at this address only: the
      // attempts of others elsewhere still count.
      if (!err && status >= 300 && status < 400) places.front().throttle->Clear(places.front().key);
      for (const Place& p : places) p.throttle->Release(p.key);
      return err;
    };
  };
}

ctx::Middleware MW_ResetThrottle(std::shared_ptr<AuthThrottles> t) {
  return [t](ctx::Handler next) -> ctx::Handler {
    return [t, next](ctx::Context& c) -> base::Error {
      const std::string typed = c.Request().FormValue("email");
      const std::string account = ctx::SignInAccount(typed);
      const std::string client = reverb::ClientAddress(c.Request());
      seconds wait = TakeAll({{&t->reset_account, account}, {&t->reset_client, client}});
      if (wait > seconds(0)) {
        return TooMany(c, wait, "Password Reset",
                       fmt::format("Too many password reset requests. Please try again in {}.", Minutes(wait)),
                       "home/forgot_password_email", typed);
      }
      return next(c);
    };
  };
}

namespace {

// The account a set-up cluster-user step guesses at: the body's cluster
// (its ID as a number, so that "01" and "1" are one account) and the cluster
// user's name as the cluster compares it, byte for byte. A body the step
// cannot read guesses at nothing; it is read here as the step reads it.
std::string SetupAccountOf(ctx::Context& c) {
  const nlohmann::json body = nlohmann::json::parse(c.Request().body, nullptr, false);
  if (!body.is_object()) return {};
  auto text = [&](const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string cluster = text("cluster_id");
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(cluster.data(), cluster.data() + cluster.size(), id);
  if (!cluster.empty() && ec == std::errc() && end == cluster.data() + cluster.size()) cluster = std::to_string(id);
  // Apart from the console's own accounts, whose keys are e-mail addresses.
  return "cluster user\n" + cluster + '\n' + text("username");
}

// Runs a step that checks a password somebody may be guessing at, with a
// place taken in each of `places` first: beyond a limit the step is answered
// 429 with a Retry-After header and does not run. An answer with the error
// `failure` (a wrong password) keeps the places; any other gives them back.
base::Error GuessCounted(ctx::Context& c, const ctx::Handler& next, const std::vector<Place>& places,
                         const base::Error& failure) {
  // Taken before the password is checked, as the sign-in form's.
  if (seconds wait = TakeAll(places); wait > seconds(0)) {
    c.Response().Header().Set("Retry-After", std::to_string(std::max<long long>(wait.count(), 1)));
    return base::Error::Http(429,
                             fmt::format("Too many failed sign-in attempts. Please try again in {}.", Minutes(wait)));
  }
  base::Error err = next(c);
  if (err && err.Is(failure)) return err;  // a failure: the places stay taken
  for (const Place& p : places) p.throttle->Release(p.key);
  return err;
}

// Whether a body that changes the record of the user whose address is
// `email` has the current password checked: a JSON object with a "password"
// or "confirmation" that is a text other than "" (a new password), or with an
// "email" text that names another address (models::SameEmail).
bool ChecksCurrentPassword(const std::string& body, std::string_view email) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return false;
  for (const char* key : {"password", "confirmation"}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return true;
  }
  auto it = j.find("email");
  return it != j.end() && it->is_string() && !models::SameEmail(it->get_ref<const std::string&>(), email);
}

// Whether the request changes the signed-in user's own record: /me, which
// names no user, or the path's user_id read as the handler reads it.
bool OwnRecord(ctx::Context& c, const models::User& me) {
  const std::string target = c.PathParam("user_id");
  return target.empty() || api::int_::v1::support::ParseID(target) == me.ID;
}

}  // namespace

ctx::Middleware MW_SetupGuessThrottle(std::shared_ptr<AuthThrottles> t) {
  return [t](ctx::Handler next) -> ctx::Handler {
    return [t, next](ctx::Context& c) -> base::Error {
      const std::string client = reverb::ClientAddress(c.Request());
      return GuessCounted(c, next, {{&t->sign_in_client, client}, {&t->sign_in_overall, SetupAccountOf(c)}},
                          metamaster::ErrClusterUserOtherPassword);
    };
  };
}

ctx::Middleware MW_OldPasswordThrottle(std::shared_ptr<AuthThrottles> t) {
  return [t](ctx::Handler next) -> ctx::Handler {
    return [t, next](ctx::Context& c) -> base::Error {
      const models::User* me = c.CurrentUser();
      if (me == nullptr || !OwnRecord(c, *me) || !ChecksCurrentPassword(c.Request().body, me->Email)) return next(c);
      const std::string client = reverb::ClientAddress(c.Request());
      const std::string account = ctx::SignInAccount(me->Email);
      // Whoever holds the session holds the account's sign-in marker too:
      // the count over all addresses applies whatever the browser.
      return GuessCounted(c, next,
                          {{&t->sign_in_account, account + '\n' + client},
                           {&t->sign_in_client, client},
                           {&t->sign_in_overall, account}},
                          models::kErrPasswordMismatch);
    };
  };
}

}  // namespace actions
