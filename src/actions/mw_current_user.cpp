#include "actions/mw_current_user.h"

#include <openssl/crypto.h>

#include "actions/ctx/context.h"
#include "models/session_user.h"
#include "models/tx.h"

namespace actions {

void ForgetSignIn(reverb::sess::Session& s) {
  s.Delete("user_id");
  s.Delete(ctx::kAuthFingerprintKey);
  s.Delete(ctx::kSessionIDKey);
}

namespace {

base::Result<models::User> FindCurrentUser(ctx::Context& c) {
  if (const models::User* u = c.CurrentUser()) return *u;
  const reverb::sess::Value* id = c.Session.valid() ? c.Session.Get("user_id") : nullptr;
  if (id == nullptr) return base::Fail("couldn't find a user anywhere");
  models::Tx* tx = c.TX();
  if (tx == nullptr) return base::Fail("no store transaction for this request");
  models::Value key;
  if (auto* i = std::get_if<std::int64_t>(id)) {
    key = *i;
  } else if (auto* s = std::get_if<std::string>(id)) {
    key = *s;
  } else {
    return base::Fail("couldn't find a user anywhere");
  }
  // A session that was signed out stays so, whichever copy of its cookie
  // comes back; one that was signed in without an ID cannot be signed out
  // and does not count either. The user and the session's end are read
  // together.
  const reverb::sess::Value* sid = c.Session.Get(ctx::kSessionIDKey);
  const auto* sid_text = sid ? std::get_if<std::string>(sid) : nullptr;
  auto found = models::FindSessionUser(*tx, key, sid_text ? std::string_view(*sid_text) : std::string_view());
  if (!found) return base::Fail(found.error());
  // The session counts only while the password it was signed in with is
  // still the user's: a change or reset elsewhere ends it.
  const reverb::sess::Value* fp = c.Session.Get(ctx::kAuthFingerprintKey);
  const auto* text = fp ? std::get_if<std::string>(fp) : nullptr;
  const std::string want = ctx::PasswordFingerprint(found->user);
  if (text == nullptr || text->size() != want.size() ||
      CRYPTO_memcmp(text->data(), want.data(), want.size()) != 0)
    return base::Fail("the session was signed in with a password that has since changed");
  if (sid_text == nullptr || sid_text->empty()) return base::Fail("the session has no session ID");
  if (found->session_ended) {
    // Whatever this request saves no longer names the user.
    ForgetSignIn(c.Session);
    return base::Fail("the session was signed out");
  }
  return std::move(found->user);
}

}  // namespace

std::function<base::Result<models::User>(ctx::Context&)> MW_FindCurrentUser = FindCurrentUser;

ctx::Handler MW_CurrentUser(ctx::Handler next) {
  return [next = std::move(next)](ctx::Context& c) -> base::Error {
    auto u = MW_FindCurrentUser(c);
    if (u) {
      c.SetCurrentUser(std::move(*u));
    } else if (u.error().Is(models::kErrStore)) {
      return u.error();
    }
    return next(c);
  };
}

}  // namespace actions
