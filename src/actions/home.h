// The sign-in, password-reset and sign-out pages.
//
//   GET  /                          HomeIndex
//   POST /auth                      AuthenticationForm  (a form, or JSON)
//   GET  /auth/reset                ResetPasswordStep1  (ask for the e-mail)
//   POST /auth/reset                ResetPasswordStep2  (mail a reset link)
//   GET  /auth/reset/:invite_nonce  ResetPasswordStep3  (the new-password form)
//   PUT  /auth/reset                ResetPasswordStep4  (store it, sign in)
//   ANY  /logout                    HomeLogout
//
// They run behind the global chain only and expect the console context
// (actions::ctx::Context) with the request's store transaction.
// Form and token problems answer the page with "validation_errors" and a
// 400 or 401 status; they are not errors, so what was written before stays
// committed. Store failures elsewhere are returned to the error handler.
//
// A reset link is the user's invite_nonce: 64 random lower-case hex
// characters, replaced by every new request, cleared once the new password
// is stored, and refused once the row has not changed for longer than
// models::InviteNonceLifetime (the rule invitations follow too).
//
// Thread safety: the handlers may run on any number of request threads at
// once.
#pragma once

#include <functional>
#include <string>

#include "actions/ctx/handler.h"
#include "base/error.h"
#include "models/user.h"

namespace actions {

// The sign-in form's password check (no error when the user's Password
// matches its Hash). AuthenticationForm calls it after the request's store
// transaction has ended. Replaceable at start-up (tests watch it).
extern std::function<base::Error(const models::User&)> CheckSignInPassword;

base::Error HomeIndex(ctx::Context& c);
base::Error AuthenticationForm(ctx::Context& c);
base::Error ResetPasswordStep1(ctx::Context& c);
base::Error ResetPasswordStep2(ctx::Context& c);
base::Error ResetPasswordStep3(ctx::Context& c);
base::Error ResetPasswordStep4(ctx::Context& c);
base::Error HomeLogout(ctx::Context& c);

// `n` random lower-case hexadecimal characters from the system's secure
// random source.
base::Result<std::string> RandomHex(std::size_t n);

// Hands a user's new password to every connected cluster in the background;
// the caller does not wait for it and is not told how it went. This is the
// one place where a reset password leaves the console store.
void PushPasswordToClusters(models::User user);

}  // namespace actions
