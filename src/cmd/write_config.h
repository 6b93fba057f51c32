// Writing the configuration file that `init` creates.
//
// Thread safety: safe to call from any thread for different paths.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace cmd {

// Writes `text` to `path`, creating missing parent folders (mode 0777 before
// the file-creation mask). The file holds secrets, so it is written with mode
// 0600, whatever mode an earlier file had; it is written to a temporary file
// beside it and renamed into place, so a failed write leaves the old file.
// An empty `text` is refused and writes nothing. Unless `overwrite`, a path
// that already names something is left as it is and kErrConfigExists (with
// the path in its text) is returned; the check and the write are one step,
// so a file that appears meanwhile is not replaced either.
base::Error WriteConfigFile(const std::string& path, std::string_view text, bool overwrite = false);

// Unwrapped from the error of WriteConfigFile when the file is already there.
extern const base::Error kErrConfigExists;

}  // namespace cmd
