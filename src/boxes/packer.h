// Writes the asset archive onto the end of an executable.
//
// Used by the build (tools/pack) right after the executable is linked, and by
// tests. The archive is the format archive.h reads: a stored zip whose
// offsets count from the start of the executable, one folder entry per box
// and subfolder (comment "dir"), one entry per file, no archive comment.
//
// Thread safety: not for concurrent use on the same file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace boxes {

// Appends the boxes `box_names` (e.g. "../assets"), read from the folders of
// the same name below `root` ("assets"), to the file `exe`. An archive this
// function appended earlier is replaced, so packing twice leaves one archive.
// Fails, leaving `exe` as it was, when a box folder is missing or unreadable.
base::Error AppendArchive(const std::string& exe, const std::string& root,
                          const std::vector<std::string>& box_names);

// True for a file that stays out of the archive although its box folder holds
// it: a configuration written into the source tree's config folder (by `init`
// with its default path) holds the deployment's secrets, so only the shipped
// default text travels in the executable. `entry_name` is the archive entry
// name, e.g. "..-config/kestrodata-quillomere.toml".
bool LeftOutOfArchive(std::string_view entry_name);

// The length of `exe` without an archive appended by AppendArchive (the whole
// length when it has none).
base::Result<std::uint64_t> ExecutableLength(const std::string& exe);

}  // namespace boxes
