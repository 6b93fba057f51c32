// Response headers that keep the console's pages out of other sites' frames
// and caches.
//
// MW_SecurityHeaders stands in the global chain and sets, before the rest of
// the chain answers, on every response of the router:
//
//   X-Frame-Options: DENY and Content-Security-Policy: frame-ancestors 'none'
//   X-Content-Type-Options: nosniff
//   Referrer-Policy: same-origin
//
// and "Cache-Control: no-store" on every answer to a request whose session
// names a signed-in user (pages and JSON alike, so that a browser neither
// keeps them nor shows them again from its history after sign-out), on the
// pages whose path or form carries an invitation or reset token and on the
// sign-in and reset forms (/auth..., /users/activate...).
//
// Thread safety: stateless; may serve any number of threads.
#pragma once

#include "actions/ctx/handler.h"

namespace actions {

ctx::Handler MW_SecurityHeaders(ctx::Handler next);

}  // namespace actions
