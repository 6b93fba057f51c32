// What kq-simcluster says while the console it registers with does not
// take its registration: the first failure at once, with the console's
// address and what failed, then again at most once per `every`, with the
// number of attempts so far, so that a console that stays away is said now
// and then without flooding the terminal.
//
// Thread safety: one thread at a time (the registering thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace simcluster {

class RetryNotice {
 public:
  using Clock = std::chrono::steady_clock;

  RetryNotice(std::string console_url, Clock::duration every) : console_url_(std::move(console_url)), every_(every) {}

  // A failed attempt at `now` that will be made again: the line to print,
  // or nothing when the last line is more recent than `every`.
  std::optional<std::string> Failed(const std::string& failure, Clock::time_point now);

 private:
  std::string console_url_;
  Clock::duration every_;
  std::optional<Clock::time_point> last_;  // of the last line
  std::size_t attempts_ = 0;
};

}  // namespace simcluster
