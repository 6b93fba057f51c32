/*
 * Gives access to the asset folders of the program by box name, from the archive or from disk.
 * `Box::Find` makes that choice once: a box with a tree reads from the archive, one without reads
 * below `dir_`. Paths go through `CleanPath` before `OpenClean` or the walks use them, and both
 * sources report missing files with the same `NotFound` error. The accessors at the end look in
 * the running program's archive first and then below the application root.
 */
#include "boxes/box.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/logger.h"
#include "boxes/path.h"
#include "config/env.h"

namespace boxes {

const std::vector<std::string>& BoxNames() {
  static const std::vector<std::string> names = {"../assets", "../config", "../migrations",
                                                 "../templates/mail", "../templates/html"};
  return names;
}

// One shared value that `NotFound` attaches as the cause, so that callers can tell a missing file
// from other failures whatever the message says.
const base::Error& ErrNotFound() {
  static const base::Error err = base::Error::New("file does not exist");
  return err;
}

namespace {

base::Error NotFound(std::string_view box, std::string_view path) {
  return base::Error::WithCause(
      fmt::format("{} does not exist in box \"{}\"", path.empty() ? "." : path, box), ErrNotFound());
}

// Seconds and nanoseconds are added before the cast, so the fraction survives as far as the
// clock's tick allows: 1 s and 500,000,000 ns give 1.5 s.
std::chrono::system_clock::time_point MTime(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

base::Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return base::Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Reads a whole file from disk.
base::Result<std::shared_ptr<const std::string>> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(ErrnoError("open", path, errno));
  auto out = std::make_shared<std::string>();
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; trying again loses nothing.
      if (errno == EINTR) continue;
      // `close` may overwrite `errno`, so the reason for the failed read is saved first.
      int e = errno;
      ::close(fd);
      return base::Fail(ErrnoError("read", path, e));
    }
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::shared_ptr<const std::string>(std::move(out));
}

// An empty `rel` means the folder itself and adds no trailing slash.
std::string Join(const std::string& dir, const std::string& rel) {
  return rel.empty() ? dir : dir + "/" + rel;
}

}  // namespace

// The archive takes precedence over the disk. A box found there keeps a pointer into `archive`,
// which must therefore outlive it.
base::Result<Box> Box::Find(std::string_view name, const Archive& archive,
                            const std::string& root) {
  if (name.starts_with('/')) {
    return base::Fail(fmt::format("could not locate box \"{}\": absolute box names are refused", name));
  }
  if (const Archive::Tree* tree = archive.FindBox(EntryName(name))) {
    return Box(std::string(name), tree, "");
  }
  // On disk the box is the folder of the same name below the source root.
  std::string_view rel = name;
  // With root "/src", "../templates/mail" becomes "templates/mail" and then "/src/templates/mail".
  if (rel.starts_with("../")) rel.remove_prefix(3);
  auto clean = CleanPath(rel);
  // An empty path is refused because it would make the whole root a box.
  if (!clean || clean->empty()) {
    return base::Fail(fmt::format("could not locate box \"{}\"", name));
  }
  std::string dir = Join(root, *clean);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(fmt::format("could not locate box \"{}\"", name));
  }
  return Box(std::string(name), nullptr, dir);
}

// Expects a path that `CleanPath` has already treated; "" stands for the box's own folder. A
// folder comes back with no data.
base::Result<Box::File> Box::OpenClean(const std::string& clean) const {
  if (tree_ != nullptr) {
    auto it = tree_->find(clean);
    if (it == tree_->end()) return base::Fail(NotFound(name_, clean));
    File f;
    f.info = it->second.info;
    // A view into the archive's memory, with no owner set: the archive keeps the bytes alive.
    f.data = it->second.data;
    return f;
  }
  std::string full = Join(dir_, clean);
  struct stat st;
  if (::stat(full.c_str(), &st) != 0) {
    // ENOTDIR arises when part of the path is a regular file, as in "a.txt/b"; nothing exists
    // there either.
    if (errno == ENOENT || errno == ENOTDIR) return base::Fail(NotFound(name_, clean));
    return base::Fail(ErrnoError("stat", full, errno));
  }
  File f;
  f.info.path = clean.empty() ? "." : clean;
  f.info.is_dir = S_ISDIR(st.st_mode);
  f.info.mod_time = MTime(st);
  if (!f.info.is_dir) {
    auto bytes = ReadFile(full);
    if (!bytes) return base::Fail(bytes.error());
    // `owner` holds the bytes that `data` views, so it is set first and must be kept as long as
    // the view is used.
    f.owner = *bytes;
    f.data = *f.owner;
    // Counts the bytes read, not the size from `stat`, so it agrees with `data` even if the file
    // changed in between.
    f.info.size = f.data.size();
  }
  return f;
}

base::Result<Box::File> Box::Open(std::string_view path) const {
  auto clean = CleanPath(path, /*rooted=*/true);
  if (!clean) return base::Fail(clean.error());
  return OpenClean(*clean);
}

base::Result<std::string> Box::FindString(std::string_view name) const {
  auto clean = CleanPath(name);
  if (!clean) return base::Fail(clean.error());
  auto f = OpenClean(*clean);
  if (!f) return base::Fail(f.error());
  // A folder has no bytes to return, so it is reported as missing.
  if (f->info.is_dir) return base::Fail(NotFound(name_, *clean));
  return std::string(f->data);
}

std::string Box::MustString(std::string_view name) const {
  auto s = FindString(name);
  // The next line uses the value, so this relies on `Fatal` not returning.
  if (!s) base::Std().Fatal(s.error().Text());
  return std::move(*s);
}

std::string Box::MustBytes(std::string_view name) const { return MustString(name); }

// Calls `fn` for a folder before its children, in their sorted order. The first error `fn` returns
// ends the whole walk and becomes its result.
base::Error Box::WalkArchive(const std::string& path, const WalkFn& fn) const {
  auto it = tree_->find(path);
  if (it == tree_->end()) {
    FileInfo info{path, false, 0, {}};
    // `fn` decides what a missing path means: if it returns no error, the walk succeeds.
    return fn(path, info, NotFound(name_, path));
  }
  const Archive::Node& node = it->second;
  std::string shown = path.empty() ? "." : path;
  if (base::Error e = fn(shown, node.info, base::Error())) return e;
  for (const std::string& child : node.children) {
    if (base::Error e = WalkArchive(path.empty() ? child : path + "/" + child, fn)) return e;
  }
  return base::Error();
}

// Keeps the order and stopping rule of `WalkArchive`, so callers see the same sequence from either
// source.
base::Error Box::WalkDisk(const std::string& path, const WalkFn& fn) const {
  std::string shown = path.empty() ? "." : path;
  std::string full = Join(dir_, path);
  FileInfo info{shown, false, 0, {}};
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0) {
    int e = errno;
    return fn(shown, info, (e == ENOENT || e == ENOTDIR) ? NotFound(name_, path)
                                                          : ErrnoError("lstat", full, e));
  }
  // For a link, `info` describes the target. A link whose target is gone yields a "stat" error and
  // not `NotFound`, since the link itself exists.
  if (S_ISLNK(st.st_mode) && ::stat(full.c_str(), &st) != 0) {
    return fn(shown, info, ErrnoError("stat", full, errno));
  }
  info.is_dir = S_ISDIR(st.st_mode);
  info.size = info.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  info.mod_time = MTime(st);
  if (!info.is_dir) return fn(shown, info, base::Error());

  // The names are read before `fn` sees the folder, so a failure to list it arrives in the single
  // call made for that folder.
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(full, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return fn(shown, info, base::Error::New(fmt::format("read folder {}: {}", full, ec.message())));
  if (base::Error e = fn(shown, info, base::Error())) return e;
  // The file system lists names in no fixed order; sorting matches the children lists of the
  // archive.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (base::Error e = WalkDisk(path.empty() ? n : path + "/" + n, fn)) return e;
  }
  return base::Error();
}

base::Error Box::Walk(std::string_view root, const WalkFn& fn) const {
  auto clean = CleanPath(root, /*rooted=*/true);
  if (!clean) return clean.error();
  return tree_ != nullptr ? WalkArchive(*clean, fn) : WalkDisk(*clean, fn);
}

namespace {
// A missing box ends in `Fatal`, so the accessors below can return a `Box` without an error to
// check.
Box MustFind(std::string_view name) {
  auto box = Box::Find(name, Archive::Process(), config::AppRoot());
  if (!box) base::Std().Fatal(box.error().Text());
  return *box;
}
}  // namespace

Box Assets() { return MustFind("../assets"); }
Box Config() { return MustFind("../config"); }
Box Migrations() { return MustFind("../migrations"); }
Box MailTemplates() { return MustFind("../templates/mail"); }
Box HTMLTemplates() { return MustFind("../templates/html"); }

// Called for its effect alone: it makes `Process` read the executable now and not at the first
// lookup.
void LoadArchive() { (void)Archive::Process(); }

}  // namespace boxes
