// Percent-decoding of URL pieces and form text ("%41" is "A").
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// What the error of a "%" not followed by two hexadecimal digits unwraps to
// (compared by identity through Is).
extern const Error kErrBadEscape;

// Decodes the %XX escapes of `s`; with `plus_as_space` (query strings and
// form bodies) a "+" stands for a blank. A bad escape is an error naming it
// ("invalid URL escape \"%zz\"").
Result<std::string> PercentDecode(std::string_view s, bool plus_as_space = false);

// Decodes the %XX escapes of `s` and keeps a bad escape as it is written: for
// text that is only looked at, never trusted ("+" stays itself).
std::string PercentDecodeLoose(std::string_view s);

}  // namespace base
