// The console's handler and middleware types, for headers that declare
// handlers without the whole console context (actions/ctx/context.h).
//
// A console handler takes the request's console context and returns an
// error value (none when it answered); a middleware wraps the next handler.
//
// Thread safety: types only.
#pragma once

#include <functional>

#include "base/error.h"

namespace actions::ctx {

class Context;

using Handler = std::function<base::Error(Context&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace actions::ctx
