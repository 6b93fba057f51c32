/*
 * Puts the protective headers on the response before the next handler runs, and adds "no-store"
 * for sign-in paths and sessions holding a user ID.
 */
#include "actions/mw_security_headers.h"

#include "actions/ctx/context.h"

#include <string_view>

namespace actions {

ctx::Handler MW_SecurityHeaders(ctx::Handler next) {
  return [next = std::move(next)](ctx::Context& c) -> base::Error {
    web::Headers& h = c.Response().Header();
    h.Set("X-Frame-Options", "DENY");
    h.Set("Content-Security-Policy", "frame-ancestors 'none'");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Referrer-Policy", "same-origin");
    std::string_view path = c.Request().path;
    // Only the presence of an ID counts here, so a session whose sign-in has since ended still
    // gets "no-store".
    const bool signed_in = c.Session.valid() && c.Session.Get("user_id") != nullptr;
    if (signed_in || path == "/auth" || path.starts_with("/auth/") || path.starts_with("/users/activate"))
      h.Set("Cache-Control", "no-store");
    return next(c);
  };
}

}  // namespace actions
