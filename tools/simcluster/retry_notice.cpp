/*
 * Counts each failed attempt but returns a line only for the first and then once `every_` has
 * passed since the last line, so a later count includes the attempts passed over in silence.
 */
#include "simcluster/retry_notice.h"

#include <fmt/format.h>

namespace simcluster {

std::optional<std::string> RetryNotice::Failed(const std::string& failure, Clock::time_point now) {
  ++attempts_;
  if (last_ && now - *last_ < every_) return std::nullopt;
  const bool first = !last_;
  last_ = now;
  if (first) {
    return fmt::format("kq-simcluster: cannot register with the console at {}: {}; asking again until it answers",
                       console_url_, failure);
  }
  return fmt::format("kq-simcluster: still cannot register with the console at {} ({} attempts so far): {}",
                     console_url_, attempts_, failure);
}

}  // namespace simcluster
