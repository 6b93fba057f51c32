#include "base/errno_text.h"

#include <cstring>

#include "base/ascii.h"

namespace base {

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns its text, which may or may not be in `buf`.
  std::string s = ::strerror_r(errnum, buf, sizeof buf);
  if (!s.empty()) s[0] = AsciiLower(s[0]);
  return s;
}

}  // namespace base
