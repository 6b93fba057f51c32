#include "web/fd_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace web {

std::size_t RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) {
      rl = want;
    } else if (rl.rlim_max == RLIM_INFINITY) {
      // The kernel's own ceiling stands in for "unlimited".
      want.rlim_cur = 1 << 20;
      if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
    }
  }
  return rl.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(rl.rlim_cur);
}

std::size_t ConnectionCap(std::size_t descriptors) {
  // The rest is left to the store, the clusters, files and the server's own.
  std::size_t margin = std::max<std::size_t>(64, descriptors / 10);
  return std::max<std::size_t>(descriptors / 2, descriptors > margin ? descriptors - margin : 0);
}

}  // namespace web
