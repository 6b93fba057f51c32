/*
 * Turns the zip at the end of an executable into an in-memory index of boxes. `Archive::Read` goes
 * over the entries twice: the first pass records names, times and sizes, the second builds the
 * tree of every box and copies file bytes into `arena_`. The nodes hold views into that block, so
 * it gets its full size before the second pass starts. A last step links nodes to their folders
 * and sorts the names. `Process` does this once for the running program and keeps the result.
 */
#include "boxes/archive.h"

#include <zip.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/logger.h"
#include "boxes/path.h"

namespace boxes {

// The result holds no '/', which `Read` needs, because it takes everything before the first '/' of
// an entry as the box.
std::string EntryName(std::string_view box_name) {
  std::string out(box_name);
  std::replace(out.begin(), out.end(), '/', '-');
  return out;
}

namespace {

// The text belongs to `err`, so it is copied into `text` before `zip_error_fini` releases it.
std::string ZipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

// What the first pass of `Read` keeps of an entry; `index` is its position in the zip, by which
// the second pass opens it.
struct RawEntry {
  std::string box;   // entry name of the box
  std::string path;  // path within the box ("" for the box folder)
  bool is_dir;
  zip_uint64_t index;
  zip_uint64_t size;
  std::chrono::system_clock::time_point mtime;
};

// "a/b.txt" gives "a"; a name without a slash gives "", the key of the box's own folder.
std::string ParentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Result<std::shared_ptr<const Archive>> Archive::Read(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) {
    // A file that holds no zip is a normal case, an executable without assets, so it does not
    // count as an error.
    if (code == ZIP_ER_NOZIP) return std::make_shared<const Archive>();
    return base::Fail(fmt::format("reading asset archive {}: {}", path, ZipErrorText(code)));
  }
  const auto loaded_at = std::chrono::system_clock::now();
  std::vector<RawEntry> raw;
  zip_int64_t n = zip_get_num_entries(za, 0);
  zip_uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    zip_uint32_t clen = 0;
    const char* comment = zip_file_get_comment(za, i, &clen, ZIP_FL_ENC_RAW);
    bool is_dir = comment != nullptr && std::string_view(comment, clen) == kDirComment;
    std::string_view full(name);
    auto slash = full.find('/');
    RawEntry e;
    // "..-config/a/b.txt" gives box "..-config" and path "a/b.txt". Without a slash the whole name
    // is the box and the path is empty.
    e.box = std::string(full.substr(0, slash));
    auto clean = CleanPath(slash == std::string_view::npos ? std::string_view() : full.substr(slash + 1));
    if (!clean) {
      base::Std().Printf("error opening appended file {}: {}", full, clean.error().Text());
      continue;
    }
    e.path = *clean;
    e.is_dir = is_dir;
    e.index = i;
    e.size = 0;
    // The load time stands in where the zip gives no time; folders keep it, since the lookup below
    // skips them.
    e.mtime = loaded_at;
    zip_stat_t st;
    zip_stat_init(&st);
    if (!is_dir && zip_stat_index(za, i, 0, &st) == 0) {
      if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
      if (st.valid & ZIP_STAT_MTIME) e.mtime = std::chrono::system_clock::from_time_t(st.mtime);
    }
    total += e.size;
    raw.push_back(std::move(e));
  }

  auto archive = std::make_shared<Archive>();
  // The nodes point into this block, so it must not grow once the first view is taken: a
  // reallocation would leave the views dangling.
  archive->arena_.resize(total);
  std::size_t used = 0;
  // Boxes are the top-level folder entries.
  for (const RawEntry& e : raw) {
    if (e.is_dir && e.path.empty()) {
      Node root;
      root.info = FileInfo{".", true, 0, e.mtime};
      archive->boxes_[e.box].emplace("", std::move(root));
    }
  }
  for (const RawEntry& e : raw) {
    auto box = archive->boxes_.find(e.box);
    // Entries whose box has no folder entry of its own are dropped, as are the box folders handled
    // above.
    if (box == archive->boxes_.end() || e.path.empty()) continue;
    Node node;
    node.info = FileInfo{e.path, e.is_dir, e.size, e.mtime};
    if (!e.is_dir && e.size > 0) {
      const char* entry_name = zip_get_name(za, e.index, ZIP_FL_ENC_RAW);
      zip_file_t* zf = zip_fopen_index(za, e.index, 0);
      if (zf == nullptr) {
        base::Std().Printf("error opening appended file {}: {}", entry_name, zip_strerror(za));
        node.info.size = 0;
      } else {
        char* dst = archive->arena_.data() + used;
        zip_int64_t got = zip_fread(zf, dst, e.size);
        // Reading on to the end makes libzip check the entry's CRC.
        char extra;
        // At the end of an intact entry the extra read returns 0. Any other result sets `got` to
        // -1, so that a checksum failure takes the same error path as a failed read.
        if (got == static_cast<zip_int64_t>(e.size) && zip_fread(zf, &extra, 1) != 0) got = -1;
        if (got != static_cast<zip_int64_t>(e.size)) {
          base::Std().Printf("error reading data for appended file {}: {}", entry_name,
                       got < 0 ? std::string(zip_file_strerror(zf)) : std::string("short read"));
          node.info.size = 0;
        } else {
          node.data = std::string_view(dst, e.size);
          // Moves on only after a good read, so the next file reuses the space of one that failed.
          used += e.size;
        }
        zip_fclose(zf);
      }
    }
    // When two entries share a path, the later one wins; `total` counted both, so the block has
    // room for either.
    box->second.insert_or_assign(e.path, std::move(node));
  }
  zip_discard(za);

  // Link every node to its folder, adding folders the archive left implicit.
  for (auto& [name, tree] : archive->boxes_) {
    std::vector<std::string> paths;
    for (auto& [p, node] : tree) paths.push_back(p);
    // Works from a copy of the paths because the loop inserts into `tree`. With "a/b/c.txt" as the
    // sole entry, it creates "a/b" holding "c.txt", then "a" holding "b", then adds "a" to the box
    // folder and stops, since that folder exists.
    for (std::string p : paths) {
      while (!p.empty()) {
        std::string parent = ParentOf(p);
        auto [it, inserted] = tree.try_emplace(parent);
        if (inserted) it->second.info = FileInfo{parent, true, 0, loaded_at};
        it->second.children.push_back(BaseOf(p));
        // A parent that was already there is linked on its own turn or was linked when it was
        // created, so climbing further would list it twice.
        if (!inserted) break;
        p = parent;
      }
    }
    for (auto& [p, node] : tree) {
      std::sort(node.children.begin(), node.children.end());
      node.children.erase(std::unique(node.children.begin(), node.children.end()),
                          node.children.end());
    }
  }
  return std::shared_ptr<const Archive>(std::move(archive));
}

const Archive& Archive::Process() {
  // A function-local static is initialized once even when several threads arrive together. A
  // failed read yields an empty archive, so the pointer is never null.
  static const std::shared_ptr<const Archive> process = [] {
    auto read = Read("/proc/self/exe");
    if (!read) {
      base::Std().Print(read.error().Text());
      return std::make_shared<const Archive>();
    }
    return *read;
  }();
  return *process;
}

// The pointer leads into this archive and is valid only as long as the archive lives.
const Archive::Tree* Archive::FindBox(std::string_view entry_name) const {
  auto it = boxes_.find(entry_name);
  return it == boxes_.end() ? nullptr : &it->second;
}

std::vector<std::string> Archive::BoxEntryNames() const {
  std::vector<std::string> out;
  for (const auto& [name, tree] : boxes_) out.push_back(name);
  return out;
}

}  // namespace boxes
