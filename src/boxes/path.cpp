/*
 * Turns a caller's box name into a canonical relative path, or refuses it with an error that has
 * the shared ErrPathRefused in its chain.
 */
#include "boxes/path.h"

#include <fmt/format.h>

namespace boxes {

const base::Error& ErrPathRefused() {
  static const base::Error err = base::Error::New("path refused: outside the box");
  return err;
}

namespace {
base::Error Refuse(std::string_view name, std::string_view why) {
  std::string shown;
  // Shows a NUL as the two characters \0, so the message stays printable and is not cut short.
  for (char c : name) shown += (c == '\0') ? std::string("\\0") : std::string(1, c);
  return base::Error::WithCause(fmt::format("path refused ({}): \"{}\"", why, shown),
                                ErrPathRefused());
}
}  // namespace

base::Result<std::string> CleanPath(std::string_view name, bool rooted) {
  if (name.find('\0') != std::string_view::npos) return base::Fail(Refuse(name, "NUL byte"));
  if (name.find('\\') != std::string_view::npos) return base::Fail(Refuse(name, "backslash"));
  if (name.find('%') != std::string_view::npos) return base::Fail(Refuse(name, "percent sign"));
  if (!rooted && name.starts_with('/')) return base::Fail(Refuse(name, "absolute path"));

  std::string out;
  std::size_t pos = 0;
  // The bound includes name.size(), so an empty name or a trailing "/" yields one last empty
  // segment, which is skipped.
  while (pos <= name.size()) {
    std::size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view seg = name.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == ".") continue;
    // Refused rather than resolved, so even "a/..", which would stay inside, fails.
    if (seg == "..") return base::Fail(Refuse(name, "parent folder"));
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

}  // namespace boxes
