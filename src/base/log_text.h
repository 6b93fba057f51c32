// Text as log lines carry it: each line the loggers write stays one line,
// whatever the text in it holds (a request's path or header, a form value,
// an error's text that quotes one), so that no request can write a line of
// its own into the log. base::Logger and web::Logger pass every message
// through EscapeControl; callers need not.
//
// Thread safety: a pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `s` with its bytes below 0x20 and 0x7f written as \n, \t, \r or \xNN,
// except the bytes listed in `keep`; bytes that are not part of UTF-8 as
// \xNN, and the line breaks U+0085, U+2028 and U+2029 as \u0085, \u2028
// and \u2029. Other UTF-8 text stays as it is.
std::string EscapeControl(std::string_view s, std::string_view keep = {});

}  // namespace base
