/*
 * Packs box folders into an uncompressed zip and writes it onto the end of an executable. The
 * folders are first gathered into a flat list, then each entry is encoded twice in memory: as a
 * local header with its bytes, and as a central directory record. The executable is opened for
 * writing after both buffers are complete, so a failure while collecting or encoding leaves it
 * untouched. The length without an earlier archive is worked out first, because it is both the
 * point to cut at and the base of every stored offset.
 */
#include "boxes/packer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "boxes/archive.h"

namespace boxes {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
// Size of the end record without a comment; the fixed length lets it be found by seeking back from
// the end of the file.
constexpr std::size_t kEndSize = 22;

// Table-driven CRC-32 with the reflected polynomial, as zip requires. Empty input gives 0, since
// the initial and final inversions cancel, and that is the value folder entries carry.
std::uint32_t Crc32(std::string_view data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Zip numbers are little-endian whatever the host is: kLocalSig 0x04034b50 goes out as the bytes
// 50 4b 03 04.
void Put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
std::uint32_t Get16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t Get32(const unsigned char* p) { return Get16(p) | (Get16(p + 2) << 16); }

// MS-DOS date and time in local time, as zip readers expect.
void DosTime(std::time_t t, std::uint32_t* dos_time, std::uint32_t* dos_date) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and DOS dates begin in 1980, so earlier times are stored as midnight
  // on 1 January 1980. Seconds are halved to fit five bits: 59 is stored as 29 and reads back as
  // 58.
  if (tm.tm_year < 80) {
    *dos_time = 0;
    *dos_date = (1 << 5) | 1;
    return;
  }
  *dos_time = (tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2);
  *dos_date = ((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday;
}

struct Entry {
  std::string name;
  bool is_dir;
  std::string data;
  std::time_t mtime;
  std::uint32_t mode;
};

// Adds everything below a folder depth first, each subfolder's entry ahead of its contents.
// Symbolic links are followed, because stat looks at the target; anything that is neither a folder
// nor a regular file is skipped without an error.
base::Error Collect(const std::filesystem::path& dir, const std::string& entry_prefix,
                    std::vector<Entry>* out) {
  std::error_code ec;
  std::vector<std::filesystem::path> children;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    children.push_back(it->path());
  }
  if (ec) return base::Error::New(fmt::format("read folder {}: {}", dir.string(), ec.message()));
  // Directory iteration has no defined order, so sorting by name keeps the archive layout the same
  // from one build to the next.
  std::sort(children.begin(), children.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  for (const auto& child : children) {
    struct stat st;
    if (::stat(child.c_str(), &st) != 0) {
      return base::Error::New(fmt::format("stat {}: {}", child.string(), std::strerror(errno)));
    }
    std::string name = entry_prefix + "/" + child.filename().string();
    // Tested before the type is looked at, so a folder with a matching name is left out together
    // with its contents.
    if (LeftOutOfArchive(name)) continue;
    if (S_ISDIR(st.st_mode)) {
      out->push_back(Entry{name, true, "", st.st_mtime, st.st_mode & 07777});
      if (base::Error e = Collect(child, name, out)) return e;
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(child, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A file that could not be opened has its fail bit set without end-of-file, so it is
      // reported here instead of being packed as empty.
      if (!in.good() && !in.eof()) return base::Error::New(fmt::format("read {}: failed", child.string()));
      out->push_back(Entry{name, false, std::move(data), st.st_mtime, st.st_mode & 07777});
    }
  }
  return base::Error();
}

}  // namespace

// The prefix match reaches subfolders too: "..-config/a.toml" and "..-config/sub/b.toml" stay out,
// while "..-config/database.yml" is packed.
bool LeftOutOfArchive(std::string_view entry_name) {
  return entry_name.starts_with("..-config/") && entry_name.ends_with(".toml") &&
         entry_name != "..-config/defaults.package.toml";
}

// Recognises an earlier archive by checking its end record, first central record and first local
// header in turn. When one of these does not match, the whole file counts as the executable, so
// foreign trailing data is not cut off.
base::Result<std::uint64_t> ExecutableLength(const std::string& exe) {
  std::ifstream in(exe, std::ios::binary | std::ios::ate);
  if (!in) return base::Fail(fmt::format("open {}: {}", exe, std::strerror(errno)));
  const std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
  if (size < kEndSize) return size;
  unsigned char end[kEndSize];
  in.seekg(static_cast<std::streamoff>(size - kEndSize));
  if (!in.read(reinterpret_cast<char*>(end), kEndSize)) return size;
  // Our archive has no comment, so its end record is the file's last bytes.
  if (Get32(end) != kEndSig) return size;
  const std::uint64_t cd_size = Get32(end + 12), cd_offset = Get32(end + 16);
  // The directory must end exactly where the end record starts. With an offset of 5000 and a size
  // of 300, the file has to be 5322 bytes long.
  if (cd_offset + cd_size + kEndSize != size || Get16(end + 10) == 0) return size;
  unsigned char central[46];
  in.seekg(static_cast<std::streamoff>(cd_offset));
  if (!in.read(reinterpret_cast<char*>(central), sizeof central)) return size;
  if (Get32(central) != kCentralSig) return size;
  // The first entry is written directly after the executable, so its local header offset equals
  // the executable's own length.
  const std::uint64_t first_local = Get32(central + 42);
  const std::uint32_t name_len = Get16(central + 28);
  std::string name(name_len, '\0');
  // The name follows the 46 fixed bytes, so no seek is needed. The "..-" prefix of box entries
  // tells this archive from another zip appended to the file.
  if (!in.read(name.data(), name_len) || !name.starts_with("..-")) return size;
  unsigned char local[4];
  in.seekg(static_cast<std::streamoff>(first_local));
  if (!in.read(reinterpret_cast<char*>(local), 4) || Get32(local) != kLocalSig) return size;
  return first_local;
}

base::Error AppendArchive(const std::string& exe, const std::string& root,
                          const std::vector<std::string>& box_names) {
  auto base_len = ExecutableLength(exe);
  if (!base_len) return base_len.error();

  std::vector<Entry> entries;
  for (const std::string& box : box_names) {
    std::string rel = box.starts_with("../") ? box.substr(3) : box;
    std::filesystem::path dir = std::filesystem::path(root) / rel;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Error::New(fmt::format("box folder {} is missing", dir.string()));
    }
    std::string entry = EntryName(box);
    entries.push_back(Entry{entry, true, "", st.st_mtime, st.st_mode & 07777});
    if (base::Error e = Collect(dir, entry, &entries)) return e;
  }

  std::string zip, central;
  for (const Entry& e : entries) {
    // Offsets count from the start of the executable. With a base of 1000, the first entry is at
    // 1000; if it is a folder with a 7-byte name, the next is at 1037, after a 30-byte header and
    // the name.
    const std::uint64_t offset = *base_len + zip.size();
    if (offset > 0xFFFFFFFFu || e.data.size() > 0xFFFFFFFFu || e.name.size() > 0xFFFF) {
      return base::Error::New("asset archive too large for a plain zip");
    }
    std::uint32_t dos_time, dos_date;
    DosTime(e.mtime, &dos_time, &dos_date);
    const std::uint32_t crc = Crc32(e.data);
    const std::uint32_t size = static_cast<std::uint32_t>(e.data.size());
    const std::uint32_t version = e.is_dir ? 20 : 10;
    const std::string_view comment = e.is_dir ? kDirComment : std::string_view();

    Put32(zip, kLocalSig);
    Put16(zip, version);
    Put16(zip, 0);  // flags
    Put16(zip, 0);  // stored
    Put16(zip, dos_time);
    Put16(zip, dos_date);
    Put32(zip, crc);
    Put32(zip, size);
    // Compressed and uncompressed sizes are equal because the data is stored as is.
    Put32(zip, size);
    Put16(zip, static_cast<std::uint32_t>(e.name.size()));
    Put16(zip, 0);  // extra
    zip += e.name;
    zip += e.data;

    Put32(central, kCentralSig);
    Put16(central, (3 << 8) | 20);  // made by: Unix, zip 2.0
    Put16(central, version);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, dos_time);
    Put16(central, dos_date);
    Put32(central, crc);
    Put32(central, size);
    Put32(central, size);
    Put16(central, static_cast<std::uint32_t>(e.name.size()));
    Put16(central, 0);  // extra
    Put16(central, static_cast<std::uint32_t>(comment.size()));
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    const std::uint32_t unix_mode = (e.is_dir ? 0040000u : 0100000u) | e.mode;
    // The upper half holds the Unix mode, the low byte the DOS folder flag: a folder with mode
    // 0755 gives 0x41ED0010, a file with mode 0644 gives 0x81A40000.
    Put32(central, (unix_mode << 16) | (e.is_dir ? 0x10 : 0));
    Put32(central, static_cast<std::uint32_t>(offset));
    central += e.name;
    central += comment;
  }
  const std::uint64_t cd_offset = *base_len + zip.size();
  if (entries.size() > 0xFFFF || cd_offset + central.size() > 0xFFFFFFFFu) {
    return base::Error::New("asset archive too large for a plain zip");
  }
  // Taken before the end record is added to the same buffer, since the directory size must not
  // include it.
  const std::uint32_t cd_size = static_cast<std::uint32_t>(central.size());
  Put32(central, kEndSig);
  Put16(central, 0);
  Put16(central, 0);
  Put16(central, static_cast<std::uint32_t>(entries.size()));
  Put16(central, static_cast<std::uint32_t>(entries.size()));
  Put32(central, cd_size);
  Put32(central, static_cast<std::uint32_t>(cd_offset));
  Put16(central, 0);  // no archive comment

  int fd = ::open(exe.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::New(fmt::format("open {}: {}", exe, std::strerror(errno)));
  auto fail = [&](const char* op) {
    // The message is built before close, which could overwrite errno.
    base::Error e = base::Error::New(fmt::format("{} {}: {}", op, exe, std::strerror(errno)));
    ::close(fd);
    return e;
  };
  // Cutting back to the bare executable removes an earlier archive and puts the new end at the
  // base the offsets were computed from.
  if (::ftruncate(fd, static_cast<off_t>(*base_len)) != 0) return fail("truncate");
  if (::lseek(fd, 0, SEEK_END) < 0) return fail("seek");
  // The entries must come first, because cd_offset assumes the directory follows them directly.
  for (const std::string* part : {&zip, &central}) {
    const char* p = part->data();
    std::size_t left = part->size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        base::Error e = fail("write");
        // Leave the executable as it was linked rather than half packed.
        if (::truncate(exe.c_str(), static_cast<off_t>(*base_len)) != 0) {}
        return e;
      }
      // write may accept fewer bytes than asked, so the loop goes on from where it stopped.
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Some file systems report a failed write as late as close, so its result counts as well.
  if (::close(fd) != 0) return base::Error::New(fmt::format("close {}: {}", exe, std::strerror(errno)));
  return base::Error();
}

}  // namespace boxes
