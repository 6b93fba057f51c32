#include "actions/home.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <variant>

#include "actions/ctx/after_commit.h"
#include "actions/ctx/context.h"
#include "actions/ctx/error_handler.h"
#include "actions/ctx/sign_in_marker.h"
#include "actions/mw_current_user.h"
#include "actions/sign_in_body.h"
#include "base/logger.h"
#include "base/random_hex.h"
#include "bcrypt/bcrypt.h"
#include "bcrypt/pool.h"
#include "mail/mail.h"
#include "metamaster/service.h"
#include "models/bcrypt.h"
#include "models/ended_session.h"
#include "models/invite_nonce.h"
#include "models/mapper.h"
#include "models/product.h"
#include "models/typed_email.h"
#include "models/user_cluster_link.h"
#include "reverb/sess/store.h"
#include "validate/errors.h"
#include "web/local_path.h"
#include "web/refused_text.h"

namespace actions {

namespace {

constexpr std::string_view kAuthFailed = "There was a problem with your email/password.";
constexpr std::string_view kBadToken = "Invalid or Expired Reset Token.";
constexpr std::string_view kResetSent = "We have emailed you reset instructions.";


validate::Errors OneError(const std::string& key, std::string_view message) {
  validate::Errors e;
  e.Add(key, std::string(message));
  return e;
}

// The page of this site that the request asks to lead back to once the
// user is signed in ("return_to" in its query or form): a local path only,
// never another site, and never the sign-out. Empty for none.
std::string ReturnTo(ctx::Context& c) {
  std::string to = c.Request().FormValue("return_to");
  if (!web::IsLocalPath(to) || to == "/logout" || to.starts_with("/logout?") || to.starts_with("/logout/")) return {};
  return to;
}

// The sign-in page for `typed` (only its e-mail is shown); it leads back to
// the request's "return_to" once signed in.
base::Error SignInPage(ctx::Context& c, int status, const std::string& email = {}) {
  models::User shown;
  shown.Email = email;
  c.Set("user", shown);
  if (std::string to = ReturnTo(c); !to.empty()) c.Set("return_to", to);
  return c.HTML(status, "home/index");
}

base::Error BadToken(ctx::Context& c) {
  c.Set("validation_errors", OneError("Password Reset", kBadToken));
  return SignInPage(c, 400);
}

// The session's cluster by its unsigned ID; a session of an earlier version
// may hold an ID of 2^63 and more as the negative number of its 64 bits.
std::string ActiveCluster(const reverb::sess::Session& s) {
  const reverb::sess::Value* v = s.Get("active_cluster");
  if (!v) return {};
  if (const auto* str = std::get_if<std::string>(v)) return models::IDFromStore(*str);
  if (const auto* n = std::get_if<std::int64_t>(v)) return std::to_string(static_cast<std::uint64_t>(*n));
  return {};
}

// Checks `password` against a throw-away hash, so that an unknown address
// takes about as long to refuse as a wrong password. The check takes a place
// in the hashing pool like a real one; kErrBusy when there is none.
base::Error SpendPasswordCheckTime(const std::string& password) {
  // Made once, on the calling thread, so that a full pool cannot leave it
  // empty (an empty hash would be refused without spending the time).
  static const std::string decoy = bcrypt::HashHere("decoy password", models::kBcryptCost).value_or("");
  models::User d;
  d.Password = password;
  d.Hash = decoy;
  base::Error err = d.PasswordMatches();
  return err == bcrypt::kErrBusy ? err : base::Error();
}

// The sign-in page when the hashing pool is full: 429, nothing counted
// against the account, and the typed address kept.
base::Error BusyPage(ctx::Context& c, const std::string& email) {
  c.Set("validation_errors", OneError("Auth", bcrypt::kErrBusy.Text()));
  c.Response().Header().Set("Retry-After", "1");
  return SignInPage(c, 429, email);
}

}  // namespace

std::function<base::Error(const models::User&)> CheckSignInPassword = [](const models::User& u) {
  return u.PasswordMatches();
};

base::Result<std::string> RandomHex(std::size_t n) { return base::RandomHex(n); }

void PushPasswordToClusters(models::User user) {
  // One short-lived thread per reset; the registry logs the clusters that
  // failed, the user is not told.
  std::shared_ptr<metamaster::Service> registry = metamaster::M;
  if (!registry) return;
  try {
    std::thread([registry, user = std::move(user)] { registry->ChangePassword(user); }).detach();
  } catch (const std::system_error& e) {
    base::Std().Printf("Unable to push the new password to the clusters: {}", e.what());
  }
}

base::Error HomeIndex(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto users = models::Count(*tx, "users");
  if (!users) return users.error();
  if (*users == 0) return c.Redirect(302, "/signup/admin/1");
  if (!c.CurrentUser()) return SignInPage(c, 200);
  // Signed in meanwhile (in another tab, say): straight back.
  if (std::string to = ReturnTo(c); !to.empty()) return c.Redirect(302, to);

  std::string active = ActiveCluster(c.Session);
  const models::User& me = *c.CurrentUser();
  if (!active.empty() && !me.Admin) {
    // A user who is not an administrator goes on to a cluster they are
    // linked to.
    auto linked = models::LinkedToCluster(*tx, me.ID, active);
    if (!linked || !*linked) active.clear();
  }
  if (active.empty()) {
    auto first = me.Admin ? models::First<models::Product>(*tx) : models::FirstLinkedProduct(*tx, me.ID);
    if (!first && !me.Admin) first = models::First<models::Product>(*tx);
    if (!first || first->ClusterID.empty()) return c.Redirect(302, "/clusters/not_registered");
    active = first->ClusterID;
    c.Session.Set("active_cluster", active);
    if (base::Error err = c.Session.Save()) return err;
  }
  std::string target = "/clusters/" + active + "/overview";
  auto query = c.Request().Query();
  if (query && query->Get("welcome") == "true") target += "?welcome=true";
  return c.Redirect(302, target);
}

base::Error AuthenticationForm(ctx::Context& c) {
  c.Set("validation_errors", OneError("Auth", kAuthFailed));
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  // A form or JSON body that cannot be read, text that no field may hold
  // among it (an address that is not UTF-8, which no account has) included,
  // is a failed sign-in like any other; what it holds is neither looked up
  // nor shown.
  auto posted = ReadSignIn(c);
  if (!posted) return SignInPage(c, 401);

  const std::string& typed = posted->email;
  const std::string& password = posted->password;
  // As typed, then as the address is stored (ASCII letters lower-cased):
  // the address typed at set-up or in an invitation signs in as typed.
  auto found = models::UserByTypedEmail(*tx, typed);
  // Nothing is written before the deliberately slow password check: hand the
  // store back first, so that other requests (which wait for the store lock
  // with SQLite) do not wait for it too.
  (void)tx->Suspend();
  // The owner's own browser is hashed ahead of the others, so that a flood
  // of sign-ins to other accounts does not turn him away.
  bcrypt::AheadLane lane(ctx::SignedInBefore(c, ctx::SignInAccount(typed)));
  // Unknown e-mail, store failure and wrong password all get the same page.
  if (!found) {
    if (SpendPasswordCheckTime(password)) return BusyPage(c, typed);
    return SignInPage(c, 401, typed);
  }
  models::User& u = *found;
  u.Password = password;
  if (u.Hash.empty()) return SignInPage(c, 401, typed);
  if (base::Error err = CheckSignInPassword(u)) {
    if (err == bcrypt::kErrBusy) return BusyPage(c, typed);
    return SignInPage(c, 401, typed);
  }
  // Signed in with his password, the user needs no invitation or reset link:
  // one still outstanding must not set a new password behind his back.
  if (base::Error err = models::EndInvitation(*tx, u)) return err;
  if (std::string to = ReturnTo(c); !to.empty()) {
    if (base::Error err = c.Login(u)) return err;
    return c.Redirect(302, to);
  }
  return c.LoginAndRedirect(u);
}

base::Error ResetPasswordStep1(ctx::Context& c) { return c.HTML(200, "home/forgot_password_email"); }

base::Error ResetPasswordStep2(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto failed = [&c](const std::string& message) {
    c.Set("validation_errors", OneError("Password Reset", message));
    return c.HTML(400, "home/forgot_password_email");
  };
  auto sent = [&c] {
    c.Set("flash_notice", std::string(kResetSent));
    return SignInPage(c, 200);
  };

  auto form = c.Request().Form();
  // An address that no account can have (not UTF-8) is answered as any
  // other unknown address, without a look-up.
  if (!form && web::IsRefusedText(form.error())) return sent();
  const std::string email = form ? std::string(form->Get("email")) : std::string();
  // Looked up as the sign-in looks it up (as typed, then lower-cased): an
  // unknown address is told the mail went out, and one typed with capitals
  // must not be told so while none is sent.
  auto u = models::UserByTypedEmail(*tx, email);
  if (!u) {
    // An unknown address gets the same answer as a known one, so the page
    // does not tell who has an account.
    if (u.error() == models::kErrNoRows) return sent();
    c.Error(u.error());
    return failed("Invalid user.");
  }
  auto nonce = RandomHex(64);
  if (!nonce) {
    c.Error(nonce.error());
    return failed(fmt::format("Failed to update account: {}", ctx::PublicErrorText(nonce.error())));
  }
  models::IssueInviteNonce(*u, std::move(*nonce));
  if (base::Error err = models::Update(*tx, *u)) {
    c.Error(err);
    return failed(fmt::format("Failed to update account: {}", ctx::PublicErrorText(err)));
  }
  auto message = mail::PasswordResetEmail(*u);
  if (!message) {
    c.Error(message.error());
    return failed("Failed to render email: the mail's template could not be filled in.");
  }
  // The link is out: a store conflict now fails the request rather than
  // mail a second link and keep only that one.
  ctx::ActedOutsideStore(c);
  if (base::Error err = mail::Send(std::move(*message))) {
    c.Error(err);
    // The mail library's words (addresses, TLS failures) go to the log only.
    return failed("Failed to dispatch email: the mail server did not take the message.");
  }
  return sent();
}

base::Error ResetPasswordStep3(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto u = models::UserByInviteNonce(c.Param("invite_nonce"), *tx);
  if (!u) return BadToken(c);
  c.Set("invite_nonce", u->InviteNonce);
  return c.HTML(200, "home/forgot_password_new");
}

base::Error ResetPasswordStep4(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto form = c.Request().Form();
  if (!form) return form.error();
  const std::string nonce(form->Get("invite_nonce"));
  if (nonce.empty()) return BadToken(c);
  c.Set("invite_nonce", nonce);
  auto u = models::UserByInviteNonce(nonce, *tx);
  if (!u) return BadToken(c);
  // The link is this request's alone from here: another that posts it at
  // the same moment finds it used.
  if (base::Error err = models::TakeInviteNonce(*tx, *u)) {
    if (!err.Is(models::kErrNoRows)) return err;
    return BadToken(c);
  }

  // Only the two password fields are taken from the form: the reset page
  // must not change anything else of the account.
  u->Password = std::string(form->Get("password"));
  u->PasswordConfirmation = std::string(form->Get("confirmation"));
  // A browser that signed in to the account before has the new password
  // hashed ahead of others' sign-ins.
  bcrypt::AheadLane lane(ctx::SignedInBefore(c, ctx::SignInAccount(u->Email)));
  validate::Errors verrs = u->ValidateResetPassword(*tx);
  if (verrs.HasAny()) {
    c.Set("validation_errors", verrs);
    return c.HTML(400, "home/forgot_password_new");
  }
  auto [errs, err] = models::ResetUserPassword(*tx, *u);
  if (err == bcrypt::kErrBusy) return err;
  if (err || errs.HasAny()) {
    if (err) c.Error(err);
    c.Set("validation_errors", errs);
    return SignInPage(c, 400);
  }
  ctx::AfterCommit(c, [user = *u] { PushPasswordToClusters(user); });
  return c.LoginAndRedirect(*u);
}

base::Error HomeLogout(ctx::Context& c) {
  // The session's ID is recorded as signed out first, so that no copy of
  // the cookie taken before now signs anyone in again.
  const reverb::sess::Value* sid = c.Session.Get(ctx::kSessionIDKey);
  if (const auto* id = sid ? std::get_if<std::string>(sid) : nullptr; id != nullptr && !id->empty()) {
    models::Tx* tx = c.TX();
    if (!tx) return ctx::ErrNoTx;
    const auto lifetime = std::chrono::seconds(reverb::sess::Store().options().max_age);
    if (base::Error err = models::EndSession(*tx, *id, models::Now(), lifetime)) return err;
  }
  ForgetSignIn(c.Session);
  if (base::Error err = c.Session.Save()) return err;
  return c.Redirect(302, "/");
}

}  // namespace actions
