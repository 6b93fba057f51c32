#include "web/pace.h"

#include <algorithm>

namespace web {

void Pace::Arrived(std::uint64_t bytes, std::int64_t now) {
  if (bytes == 0) return;
  const std::int64_t until = now + grace_;
  if (rate_ == 0) {
    due_ = until;
    return;
  }
  // What the bytes buy, worked out only as far as the grace reaches (and
  // safe from overflow: the grace is at most a few hundred years).
  const std::int64_t from = std::max(due_, now);
  if (from >= until) return;
  const auto left = static_cast<unsigned __int128>(until - from);
  const auto bought = static_cast<unsigned __int128>(bytes) * base::kSecond / rate_;
  due_ = bought >= left ? until : from + static_cast<std::int64_t>(bought);
}

}  // namespace web
