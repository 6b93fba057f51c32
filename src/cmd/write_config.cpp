#include "cmd/write_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace cmd {

const base::Error kErrConfigExists = base::Error::New("the configuration file already exists");

base::Error WriteConfigFile(const std::string& path, std::string_view text, bool overwrite) {
  if (path.empty()) return base::Error::New("no configuration path given");
  auto exists = [&path] {
    return base::Error::WithCause(
        fmt::format("{} already exists and was left unchanged; run init with --force to replace it with the "
                    "default configuration",
                    path),
        kErrConfigExists);
  };
  struct stat st;
  if (!overwrite && ::lstat(path.c_str(), &st) == 0) return exists();
  if (text.empty()) {
    return base::Error::New(fmt::format(
        "the default configuration text is missing from this build; {} left unchanged", path));
  }
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return base::Error::New(fmt::format("could not write {}: creating folder {}: {}", path,
                                          parent.string(), ec.message()));
  }

  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return base::Error::New(fmt::format("could not write {}: {}", path, std::strerror(errno)));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Error::New(fmt::format("could not write {}: {}", path, std::strerror(err)));
  };
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Error::New(fmt::format("could not write {}: {}", path, std::strerror(err)));
  }
  // Without overwrite the file is linked into place, which fails when the
  // name has been taken since the check above.
  if (overwrite ? ::rename(tmp.c_str(), path.c_str()) != 0 : ::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    if (err == EEXIST) return exists();
    return base::Error::New(fmt::format("could not write {}: {}", path, std::strerror(err)));
  }
  if (!overwrite) ::unlink(tmp.c_str());
  return base::Error();
}

}  // namespace cmd
