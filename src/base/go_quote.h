// Double-quoted text in the style of Go's "%q" verb.
//
// GoQuote wraps a text in double quotes and escapes it so that it reads back
// as the same bytes: \" and \\, the short escapes \a \b \f \n \r \t \v, other
// control characters and invisible code points as \xNN, \uNNNN or
// \UNNNNNNNN, and every byte that is not part of valid UTF-8 as \xNN.
// Printable UTF-8 text is kept as it is. Used wherever a message quotes a
// value that came from outside, so blanks and control characters stay visible.
//
// Thread safety: a pure function, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string GoQuote(std::string_view text);

}  // namespace base
