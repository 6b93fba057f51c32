// The console's handler and middleware types, for headers that declare
// handlers without the whole console context (actions/ctx/context.h), and
// how they are put on the router.
//
// A console handler takes the request's console context and returns an
// error value (none when it answered); a middleware wraps the next handler.
// The console's routes and middleware are registered on the router through
// Handle and Wrap; Console, the one global middleware of the console's
// router, makes the context for each request and runs the console's global
// chain (composed once) around the route.
//
// Thread safety: the handlers and middleware made here may run on any
// number of request threads at once, each with its own request's context.
#pragma once

#include <functional>
#include <vector>

#include "base/error.h"
#include "web/context.h"

namespace actions::ctx {

class Context;

using Handler = std::function<base::Error(Context&)>;
using Middleware = std::function<Handler(Handler)>;

// The console's entry on the router, its one global middleware: makes the
// console context of each request and runs `chain` (outermost first; composed
// once, here) around the rest of the router's chain.
web::MiddlewareFunc Console(std::vector<Middleware> chain);

// A console handler as a route handler of a router whose global chain starts
// with Console. Without the console context in front it fails (500).
web::Handler Handle(Handler h);
// A console middleware as a group or route middleware of such a router.
web::MiddlewareFunc Wrap(Middleware mw);
std::vector<web::MiddlewareFunc> WrapAll(std::vector<Middleware> mws);

// Middleware: drops the request's session registry once the rest is done.
Handler ClearContext(Handler next);

}  // namespace actions::ctx
