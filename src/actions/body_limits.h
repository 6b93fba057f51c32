// How many body bytes each route of the console takes, for the web server to
// enforce while it reads a request (see web::ServerOptions::body_limit).
//
// Three sizes: the sign-in, password-reset and activation forms take a few
// fields (`form`); the data proxy passes a write's points on to a data node
// (`proxy`); every other route, the JSON APIs among them, takes at most
// `json`. The routes are matched by method and path like the application
// router's (any method of a form route counts, since a form may ask for
// another method in a field).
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

// The limit of a request to `path` (as sent, escapes kept) with `method`.
std::function<std::size_t(std::string_view method, std::string_view path)> BodyLimitFor(BodyLimits limits);

}  // namespace actions
