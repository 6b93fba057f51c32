// Whether a text from a request may serve as an address of this site to
// lead back to: a redirect's Location or a link's href made of what a
// browser sent (the page to return to after signing in, say).
//
// Thread safety: pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace web {

// The longest text LocalPath accepts.
inline constexpr std::size_t kMaxLocalPath = 2048;

// True when `s` is an absolute path of this site, with an optional query:
// it starts with one "/" (not "//" or "/\", which a browser reads as another
// host), holds only printable ASCII without blanks, backslashes or a
// fragment (escapes stay escaped) and is at most kMaxLocalPath bytes long.
// Anything else could lead a browser to another site, or be read otherwise
// by it than by the console.
bool IsLocalPath(std::string_view s);

}  // namespace web
