// The asset archive appended to the executable.
//
// The archive is a stored zip written after the end of the executable, its
// offsets counted from the start of the file. Each box is a folder entry
// named by the box name with "/" replaced by "-" ("..-assets"); below it each
// subfolder is a folder entry "<box entry>/<path>" and each file an entry
// "<box entry>/<path>" holding the file's bytes. Folder entries carry the
// entry comment "dir", which (not the name) marks them as folders.
//
// Reading builds the index and copies the bytes of every file into one block
// of memory that lives as long as the Archive, so later lookups touch no disk.
// A file whose bytes cannot be read is logged and reads as empty.
//
// Thread safety: an Archive is immutable once read and may be shared by any
// number of threads. Process() reads the running executable once, on first
// use; the process entry calls it before any other thread starts.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "boxes/file_info.h"

namespace boxes {

// The archive entry name of a box: "../templates/mail" -> "..-templates-mail".
std::string EntryName(std::string_view box_name);

// The entry comment that marks a folder entry.
inline constexpr std::string_view kDirComment = "dir";

class Archive {
 public:
  struct Node {
    FileInfo info;
    std::string_view data;              // file bytes; empty for folders
    std::vector<std::string> children;  // names of the entries inside a folder, sorted
  };
  // One box: path within the box -> node; "" is the box's own folder.
  using Tree = std::map<std::string, Node, std::less<>>;

  // An archive without boxes.
  Archive() = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Reads the archive appended to the file at `path`. A file that holds no
  // zip at all yields an empty archive; a damaged one yields an error.
  static base::Result<std::shared_ptr<const Archive>> Read(const std::string& path);

  // The archive of the running executable (empty when it has none or it
  // cannot be read; the reason is logged). Read on the first call.
  static const Archive& Process();

  // The tree of the box with the given archive entry name, or nullptr.
  const Tree* FindBox(std::string_view entry_name) const;
  // The archive entry names of every box, sorted.
  std::vector<std::string> BoxEntryNames() const;

 private:
  std::string arena_;
  std::map<std::string, Tree, std::less<>> boxes_;
};

}  // namespace boxes
