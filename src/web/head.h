// Judging a request on its header, before its body is read.
//
// The server asks of each request whose body has not all come with its
// header whether the rest is to be read at all (ServerOptions::head_check).
// JudgeHeads answers that by serving the header as if it were the whole
// request (the body empty), with a mark on it: the router runs the global
// chain and the route's middleware as ever, and where the route's handler
// would run it marks the header as passed instead (so does a router that
// has no route for it: its own 404 and 405 wait for the whole request, and
// so does a path that Mount gives to its other handler). A header that is
// not marked passed was answered by the middleware: a refusal (no signed-in
// user, another site's request, ...), which the server sends without
// reading the body; its log lines are written then. A header that passes
// logs nothing: the whole request, read after, is served and logged anew.
//
// Middleware therefore decides from the header and the store alone, never
// from the body; what needs the body belongs in the route's handler.
//
// Thread safety: a mark belongs to the request it is on; JudgeHeads' check
// may run on any number of threads at once, as its handler may.
#pragma once

#include <memory>
#include <string>

#include "web/request.h"
#include "web/router.h"
#include "web/server.h"

namespace web {

// What a request judged on its header carries in its `values`.
struct HeadMark {
  bool passed = false;  // the header reached the route's handler
  // The log lines of the request, held until it is known whether the
  // header was refused (loggers made for the request write here).
  std::shared_ptr<std::string> log = std::make_shared<std::string>();
};

// The mark of a request being judged on its header; nullptr for a whole
// request.
HeadMark* HeadMarkOf(const Request& req);
// Puts a new mark on `req` (in place of any) and returns it.
std::shared_ptr<HeadMark> MarkHead(Request& req);

// `serve`, the server's handler, as the head check described above: true
// when the header passes, false with the refusal in `w` (its log lines
// written to standard output).
HeadCheck JudgeHeads(HttpHandler serve);

}  // namespace web
