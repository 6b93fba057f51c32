/*
 * Keeps one optional deadline per thread, which each scope tightens on entry and restores on exit,
 * so scopes must end in reverse order of their making.
 */
#include "http/client/call_deadline.h"

#include <algorithm>

namespace http::client {

namespace {

thread_local std::optional<CallDeadline::TimePoint> t_deadline;

}  // namespace

CallDeadline::CallDeadline(TimePoint at) : before_(t_deadline) {
  // An inner scope can only shorten the limit: with 5 s left outside, asking for 10 s keeps 5.
  t_deadline = before_ ? std::min(*before_, at) : at;
}

CallDeadline::~CallDeadline() { t_deadline = before_; }

std::optional<base::Duration> CallDeadline::Left() {
  if (!t_deadline) return std::nullopt;
  return LeftUntil(*t_deadline);
}

CallDeadline::TimePoint CallDeadline::Sooner(TimePoint own) { return t_deadline ? std::min(own, *t_deadline) : own; }

std::optional<CallDeadline::TimePoint> CallDeadline::Sooner(std::optional<TimePoint> own) {
  if (!own) return t_deadline;
  return Sooner(*own);
}

base::Duration LeftUntil(CallDeadline::TimePoint at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at - std::chrono::steady_clock::now()).count();
}

}  // namespace http::client
