// Compact JSON text.
//
// CompactJSON checks that a text is exactly one JSON value (surrounding white
// space allowed) and returns it without the white space outside strings.
// Strings, numbers and literals are copied byte for byte, escapes included;
// with `escape_html` the characters "<", ">" and "&" inside strings are written
// as \u003c, \u003e and \u0026 so the text can be embedded in HTML safely.
// Nesting deeper than 10000 levels is refused rather than recursed into.
//
// Thread safety: a pure function, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

Result<std::string> CompactJSON(std::string_view json, bool escape_html);

}  // namespace base
