#include "base/log_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>

namespace base {

namespace {

// The lock of the output `fd` writes to: outputs are told apart by device
// and inode, so two descriptors of one pipe or file (standard output and
// standard error sent to the same place) share their lock, and different
// outputs seldom do.
std::mutex& LockOf(int fd) {
  static std::mutex locks[16];
  struct stat st {};
  if (::fstat(fd, &st) != 0) return locks[0];
  const std::size_t h = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(st.st_dev) * 1000003u ^
                                                   static_cast<std::uint64_t>(st.st_ino));
  return locks[h % std::size(locks)];
}

}  // namespace

void WriteLogLines(int fd, std::string_view lines) {
  if (fd < 0 || lines.empty()) return;
  std::mutex& mu = LockOf(fd);
  std::lock_guard<std::mutex> lock(mu);
  while (!lines.empty()) {
    const ssize_t n = ::write(fd, lines.data(), lines.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    lines.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriteLogLines(FILE* out, std::string_view lines) {
  if (out == nullptr) return;
  const int fd = ::fileno(out);
  if (fd >= 0) {
    WriteLogLines(fd, lines);
    return;
  }
  std::fwrite(lines.data(), 1, lines.size(), out);
  std::fflush(out);
}

}  // namespace base
