// Path checks for box lookups.
//
// Every name handed to a box is checked here before it touches the archive
// index or the disk, so that no caller (the static-file handler in particular)
// can reach a file outside the box.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace boxes {

// The error every refused path returns (compared by identity).
const base::Error& ErrPathRefused();

// Checks a file name within a box and returns it in canonical form: segments
// joined by single "/", without "." segments, without leading or trailing
// "/". The box's own folder is the empty text.
//
// Refused: NUL, backslashes, "%" (no percent-encoded form is ever decoded or
// accepted), ".." segments and, unless `rooted` is true, a leading "/".
// With `rooted` a leading "/" stands for the box's folder ("/" itself, or
// "/javascripts/jquery.js").
base::Result<std::string> CleanPath(std::string_view name, bool rooted = false);

}  // namespace boxes
