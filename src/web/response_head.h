// The bytes the HTTP server sends ahead of an answer's body: the status line
// and the header fields, and whole short answers for requests it refuses
// itself.
//
// Thread safety: pure functions, callable from any thread (the Date field's
// text is kept per thread).
#pragma once

#include <cstddef>
#include <string>

#include "web/headers.h"

namespace web {

// The status line and header fields of the answer to a request of `version`
// (10 or 11) with `status` and the handler's fields `h`. Content-Length
// (`body_size`, when `with_length`) and Connection are the server's own; a
// field whose name is no token is left out; line breaks in a value become
// spaces, so a handler cannot start a field or a body of its own. A Date
// field is added unless the handler set one.
std::string FormatHead(int version, int status, const Headers& h, std::size_t body_size, bool with_length,
                       bool keep_alive);

// A whole answer with `status` that closes the connection: plain text, or
// with `json` the JSON text {"error": the status's text}; a 503 carries
// "Retry-After: 1".
std::string PlainAnswer(int status, bool json = false);

}  // namespace web
