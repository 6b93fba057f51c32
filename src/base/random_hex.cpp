/*
 * Fills a buffer from getrandom, retrying until it is full, then spells each byte as two
 * hexadecimal digits.
 */
#include "base/random_hex.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>

namespace base {

Result<std::string> RandomHex(std::size_t n) {
  // Rounded up for odd lengths: n = 5 draws 3 bytes, giving six digits, and the last is cut off.
  std::string raw((n + 1) / 2, '\0');
  std::size_t got = 0;
  while (got < raw.size()) {
    ssize_t r = getrandom(raw.data() + got, raw.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::New(fmt::format("reading random bytes: errno {}", errno)));
    }
    got += static_cast<std::size_t>(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  out.resize(n);
  return out;
}

}  // namespace base
