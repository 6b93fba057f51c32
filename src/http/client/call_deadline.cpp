#include "http/client/call_deadline.h"

#include <algorithm>

namespace http::client {

namespace {

thread_local std::optional<CallDeadline::TimePoint> t_deadline;

}  // namespace

CallDeadline::CallDeadline(TimePoint at) : before_(t_deadline) {
  t_deadline = before_ ? std::min(*before_, at) : at;
}

CallDeadline::~CallDeadline() { t_deadline = before_; }

std::optional<base::Duration> CallDeadline::Left() {
  if (!t_deadline) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*t_deadline - std::chrono::steady_clock::now()).count();
}

}  // namespace http::client
