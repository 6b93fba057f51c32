#include "actions/oauth.h"

#include <cstdlib>

#include "actions/ctx/after_commit.h"
#include "actions/ctx/context.h"
#include "actions/ctx/sign_in_marker.h"
#include "base/ascii.h"
#include "bcrypt/pool.h"
#include "metamaster/service.h"
#include "models/mapper.h"
#include "models/user.h"
#include "oauth/login.h"
#include "providers/kestrocloud/kestrocloud.h"
#include "validate/errors.h"

namespace actions {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The sign-in page with the reason a cloud sign-in did not go through.
base::Error RefusedPage(ctx::Context& c, const base::Error& err) {
  c.Error(err);  // recorded and logged
  const bool ours = err.Is(oauth::ErrStateMismatch) || err.Is(oauth::ErrNoSession) || err.Is(oauth::ErrNoProvider);
  validate::Errors errs;
  errs.Add("Auth", "Cloud sign-in failed: " + err.Text());
  c.Set("validation_errors", errs);
  c.Set("user", models::User{});
  return c.HTML(ours ? 400 : 502, "home/index");
}

}  // namespace

std::vector<std::shared_ptr<const oauth::Provider>> OAuthProviders(const std::string& console_url) {
  const std::string key = Env("KESTROCLOUD_KEY");
  const std::string secret = Env("KESTROCLOUD_SECRET");
  if (key.empty() || secret.empty()) return {};
  return {providers::kestrocloud::New(key, secret, console_url + "/auth/kestrocloud/callback", {})};
}

std::string OAuthProviderName(web::Context& c) {
  std::string_view path = c.Request().path;
  for (int i = 0; i < 2; ++i) {
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return {};
    path.remove_prefix(slash + 1);
  }
  return std::string(path.substr(0, path.find('/')));
}

ctx::Handler MW_CloudSignIn(ctx::Handler next) {
  return [next = std::move(next)](ctx::Context& c) -> base::Error {
    c.Set("cloud_sign_in", oauth::GetProvider("kestrocloud").has_value());
    return next(c);
  };
}

base::Error AuthenticationOAuth(ctx::Context& c) {
  models::Tx* tx = c.TX();
  if (!tx) return ctx::ErrNoTx;
  auto identity = oauth::CompleteUserAuth(c);
  if (!identity) return RefusedPage(c, identity.error());

  models::User u;
  models::GothUser g{identity->Email, identity->Name, identity->Provider, identity->UserID};
  if (base::Error err = u.FillFromGoth(g)) return err;
  // Users are stored with the address in lower case (the validation lowers
  // it), so a provider address with capitals finds its user again.
  if (auto found = models::UserByEmail(*tx, base::ToLowerAscii(u.Email))) {
    found->Password = u.Password;
    // A browser that signed in to the account before is checked ahead of
    // others' sign-ins.
    bcrypt::AheadLane lane(ctx::SignedInBefore(c, ctx::SignInAccount(found->Email)));
    if (base::Error err = found->PasswordMatches()) return err;
    // Signed in, the user needs no invitation or reset link any more.
    if (base::Error err = models::EndInvitation(*tx, *found)) return err;
    return c.LoginAndRedirect(*found);
  }
  auto [verrs, err] = models::CreateUser(*tx, u);
  if (err) return err;
  if (verrs.HasAny()) {
    c.Set("user", u);
    c.Set("validation_errors", verrs);
    return c.HTML(400, "home/index");
  }
  ctx::AfterCommit(c, [u] { metamaster::AddUserInBackground(metamaster::M, u); });
  return c.LoginAndRedirect(u);
}

}  // namespace actions
