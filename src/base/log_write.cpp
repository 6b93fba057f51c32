#include "base/log_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace base {

namespace {

// The lock of the output `fd` writes to: outputs are told apart by device
// and inode, so two descriptors of one pipe or file (standard output and
// standard error sent to the same place) share their lock, and different
// outputs never do. A process logs to a handful of outputs, so the table
// stays as small. The table is never destroyed: threads may still log while
// the process exits.
std::mutex& LockOf(int fd) {
  static auto* table_mu = new std::mutex;
  static auto* locks = new std::map<std::pair<dev_t, ino_t>, std::unique_ptr<std::mutex>>;
  static auto* unknown = new std::mutex;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return *unknown;
  std::lock_guard<std::mutex> l(*table_mu);
  auto& mu = (*locks)[{st.st_dev, st.st_ino}];
  if (!mu) mu = std::make_unique<std::mutex>();
  return *mu;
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
