// The request log around the console's handlers: "Started <method> "<path>"
// for <address> <time>" before each request and "Completed <status> in
// <time> (Size: <bytes> | <timings>)" after it. Its Logger is the context's
// RequestLog for the request, where the store transaction and the render
// engine add their times. Requests for assets are not logged at all.
//
// Thread safety: stateless; each request has its own Logger.
#pragma once

#include "actions/ctx/context.h"

namespace actions::ctx {

Handler RequestLogger(Handler next);

}  // namespace actions::ctx
