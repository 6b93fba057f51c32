#include "actions/throttle.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "actions/ctx/context.h"
#include "models/user.h"
#include "validate/errors.h"

namespace actions {

namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::steady_clock::time_point;

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) out += static_cast<char>(std::tolower(c));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsLoopback(std::string_view host) {
  return host.starts_with("127.") || host == "::1" || host == "localhost";
}

std::string Minutes(seconds wait) {
  long long m = (wait.count() + 59) / 60;
  return m <= 1 ? "a minute" : fmt::format("{} minutes", m);
}

// The account key of a form: the e-mail address as typed, compared without
// letter case so that Ann@ and ann@ share one count.
std::string AccountOf(web::Context& c) { return Lower(Trim(c.Request().FormValue("email"))); }

// Answers a blocked attempt: 429 with Retry-After, on the form's page for a
// browser, as {"error": ...} for a JSON request.
base::Error TooMany(web::Context& c, seconds wait, const std::string& key, const std::string& message,
                    const std::string& page) {
  c.Response().Header().Set("Retry-After", std::to_string(std::max<long long>(wait.count(), 1)));
  auto* cc = dynamic_cast<ctx::Context*>(&c);
  if (cc == nullptr || cc->ContentType() == "application/json") return base::Error::Http(429, message);
  validate::Errors e;
  e.Add(key, message);
  cc->Set("validation_errors", e);
  models::User shown;
  shown.Email = std::string(Trim(c.Request().FormValue("email")));
  cc->Set("user", shown);
  return cc->HTML(429, page);
}

seconds Longest(seconds a, seconds b) { return std::max(a, b); }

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

void Throttle::Add(std::string_view key) {
  std::lock_guard<std::mutex> l(mu_);
  TimePoint now = clock_();
  auto it = entries_.find(key);
  if (it != entries_.end() && now - it->second.start >= window_) {
    entries_.erase(it);
    it = entries_.end();
  }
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
}

void Throttle::Clear(std::string_view key) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) entries_.erase(it);
}

AuthThrottles::AuthThrottles(Throttle::Clock clock)
    : sign_in_account(5, std::chrono::minutes(15), clock),
      sign_in_client(20, std::chrono::minutes(15), clock),
      reset_account(3, std::chrono::hours(1), clock),
      reset_client(10, std::chrono::hours(1), clock) {}

std::string ThrottleClientAddress(const web::Request& req) {
  std::string_view ra = req.remote_addr;
  std::string_view host = ra.substr(0, ra.rfind(':'));
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  if (!IsLoopback(host)) return std::string(host);
  std::string_view real = Trim(req.header.Get("X-Real-IP"));
  if (!real.empty()) return std::string(real);
  std::string_view fwd = req.header.Get("X-Forwarded-For");
  if (!fwd.empty()) {
    std::string_view last = Trim(fwd.substr(fwd.rfind(',') == std::string_view::npos ? 0 : fwd.rfind(',') + 1));
    if (!last.empty()) return std::string(last);
  }
  return std::string(host);
}

web::MiddlewareFunc MW_SignInThrottle(std::shared_ptr<AuthThrottles> t) {
  return [t](web::Handler next) -> web::Handler {
    return [t, next](web::Context& c) -> base::Error {
      const std::string account = AccountOf(c);
      const std::string client = ThrottleClientAddress(c.Request());
      seconds wait = Longest(t->sign_in_account.Blocked(account), t->sign_in_client.Blocked(client));
      if (wait > seconds(0)) {
        return TooMany(c, wait, "Auth",
                       fmt::format("Too many failed sign-in attempts. Please try again in {}.", Minutes(wait)),
                       "home/index");
      }
      base::Error err = next(c);
      int status = c.Response().Status();
      if (status == 401) {
        t->sign_in_account.Add(account);
        t->sign_in_client.Add(client);
      } else if (!err && status >= 300 && status < 400) {
        t->sign_in_account.Clear(account);
      }
      return err;
    };
  };
}

web::MiddlewareFunc MW_ResetThrottle(std::shared_ptr<AuthThrottles> t) {
  return [t](web::Handler next) -> web::Handler {
    return [t, next](web::Context& c) -> base::Error {
      const std::string account = AccountOf(c);
      const std::string client = ThrottleClientAddress(c.Request());
      seconds wait = Longest(t->reset_account.Blocked(account), t->reset_client.Blocked(client));
      if (wait > seconds(0)) {
        return TooMany(c, wait, "Password Reset",
                       fmt::format("Too many password reset requests. Please try again in {}.", Minutes(wait)),
                       "home/forgot_password_email");
      }
      t->reset_account.Add(account);
      t->reset_client.Add(client);
      return next(c);
    };
  };
}

}  // namespace actions
