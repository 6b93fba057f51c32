#include "actions/signup.h"

#include <charconv>
#include <string>

#include "actions/ctx/context.h"
#include "actions/ctx/error_handler.h"
#include "base/log_text.h"
#include "models/invite_nonce.h"
#include "models/mapper.h"
#include "models/user.h"
#include "validate/errors.h"

namespace actions {
namespace {

// A look-up of an invitation's nonce that found no pending invitation is
// answered as such; other failures (the store's) stay as they are.
base::Error InvitationLookupFailed(const base::Error& err) {
  if (!err.Is(models::kErrNoRows)) return err;
  return base::Error::Wrap(ctx::ErrInvitationGone, err.Text());
}

}  // namespace

base::Error UsersActivations(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto u = models::UserByInviteNonce(c.Param("invite_nonce"), *tx);
  if (!u) return InvitationLookupFailed(u.error());
  c.Set("user", *u);
  return c.HTML(200, "users/activate");
}

base::Error UsersActivate(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto form = c.Request().Form();
  if (!form) return form.error();
  auto u = models::UserByInviteNonce(form->Get("invite_nonce"), *tx);
  if (!u) return InvitationLookupFailed(u.error());
  // The link is this request's alone from here: another that posts it at
  // the same moment finds it used.
  if (base::Error err = models::TakeInviteNonce(*tx, *u)) return InvitationLookupFailed(err);

  // Only the password is taken from the form; it must match its
  // confirmation (the page names the field "password_confirmation", older
  // forms "confirmation").
  u->Password = std::string(form->Get("password"));
  std::string confirmation(form->Get("password_confirmation"));
  if (confirmation.empty()) confirmation = std::string(form->Get("confirmation"));
  u->PasswordConfirmation = confirmation;
  validate::Errors verrs = u->ValidateResetPassword(*tx);
  if (verrs.HasAny()) {
    c.Set("user", *u);
    c.Set("validation_errors", verrs);
    return c.HTML(400, "users/activate");
  }
  auto [errs, err] = models::ResetUserPassword(*tx, *u);
  if (err) return err;
  if (errs.HasAny()) {
    c.Set("user", *u);
    c.Set("validation_errors", errs);
    return c.HTML(400, "users/activate");
  }
  return c.LoginAndRedirect(*u);
}

base::Error Setup(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto users = models::Count(*tx, "users");
  if (!users) return users.error();
  if (*users > 0) return c.Redirect(302, "/");
  return c.HTML(200, "react/entry");
}

base::Error UserSignup(ctx::Context& c) {
  std::string step = c.Param("step");
  std::string_view digits = step;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A bad step is answered with the page "400" whatever the request's
  // Content-Type.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    c.Error(base::Error::New("the signup step \"" + base::LogValue(step) + "\" is not a number"));
    return c.HTML(400, "400");
  }
  if (n == 1) return c.HTML(200, "signup/create_login");
  if (n == 2) return c.HTML(200, "signup/access_info");
  return c.HTML(400, "400");
}

base::Error ClientEntry(ctx::Context& c) { return c.HTML(200, "react/entry"); }

}  // namespace actions
