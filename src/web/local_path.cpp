#include "web/local_path.h"

namespace web {

bool IsLocalPath(std::string_view s) {
  if (s.empty() || s.size() > kMaxLocalPath || s.front() != '/') return false;
  if (s.size() > 1 && (s[1] == '/' || s[1] == '\\')) return false;
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    // Blanks and control bytes (which browsers drop from addresses, so
    // "/\t/x" would become "//x"), bytes beyond ASCII, the backslash
    // (read as "/" by browsers) and a fragment.
    if (b <= 0x20 || b >= 0x7f || ch == '\\' || ch == '#') return false;
  }
  return true;
}

}  // namespace web
