// Where a redirect points: the "Location" of a reply read as the host to ask
// next and the request URI to send there. The exchange itself follows no
// redirect (exchange.h); callers that follow them use these.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace http::client {

// Where a "Location" points: its host (with port, without user info; empty
// for a relative reference) and its request URI (path and query, "/" when
// both are empty; the fragment dropped).
struct Location {
  std::string host;
  std::string request_uri;
};
base::Result<Location> ParseLocation(std::string_view location);

// Makes a path with query safe to put on a request line: bytes that may not
// appear in a URL (controls, space, '"', '<', '>', '\\', '^', '`', '{', '|',
// '}', '#', and non-ASCII) are percent-escaped; everything else, '%' included,
// is left as it is. A leading '/' is added when the text starts with '?' or
// is empty.
std::string NormalizeRequestURI(std::string_view path);

}  // namespace http::client
