// How many body bytes each route of the console takes, for the web server to
// enforce while it reads a request (see web::ServerOptions::body_limit).
//
// Three sizes: the sign-in, password-reset and activation forms take a few
// fields (`form`); the data proxy passes a write's points on to a data node
// (`proxy`); every other route, the JSON APIs among them, takes at most
// `json`. Each route's size is declared where the route is registered (the
// route table in app.cpp; a route that declares none takes `json`), so a
// route keeps its size when its path changes. BodyLimitFor builds that
// route table and matches a request's method and path as the application
// router does.
//
// Thread safety: the function BodyLimitFor returns is immutable and may be
// called from any number of threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace actions {

struct BodyLimits {
  std::size_t form = 16 << 10;
  std::size_t json = 1 << 20;
  std::size_t proxy = 25 << 20;
};

// One of the sizes above, as a route declares it (&BodyLimits::form, ...).
using BodySize = std::size_t BodyLimits::*;

// The limit of a request to `path` (as sent, escapes kept) with `method`:
// the size its route declares, `json` for a route that declares none and
// for a request that no route takes. Defined with the route table.
std::function<std::size_t(std::string_view method, std::string_view path)> BodyLimitFor(BodyLimits limits);

}  // namespace actions
