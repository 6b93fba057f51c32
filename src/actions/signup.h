// The pages that bring a person into the console:
//
//   GET  /users/activate/:invite_nonce  UsersActivations  (the activation form)
//   POST /users/activate                UsersActivate     (store the password, sign in)
//   GET  /signup/admin/1, /2, /3        Setup             (first run, browser client)
//   GET  /signup/:step                  UserSignup
//   the browser client's screens        ClientEntry       (its entry page)
//
// The first-run pages are the browser client's entry page, served only while
// the console has no user; from the first user on they send the visitor to
// "/". The work behind them is done by the setup API under /api/v1/setup.
//
// All run behind the global chain and expect the console context
// (actions::ctx::Context) with the request's store transaction.
//
// Thread safety: the handlers may run on any number of request threads.
#pragma once

#include "actions/ctx/handler.h"
#include "base/error.h"

namespace actions {

base::Error UsersActivations(ctx::Context& c);
base::Error UsersActivate(ctx::Context& c);
base::Error Setup(ctx::Context& c);
base::Error UserSignup(ctx::Context& c);
// The browser client's entry page; the client reads the path and draws the
// screen. Its routes must sit behind the middleware that requires a signed-in
// user.
base::Error ClientEntry(ctx::Context& c);

}  // namespace actions
