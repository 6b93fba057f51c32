#include "actions/mw_current_user.h"

#include <openssl/crypto.h>

#include "actions/ctx/context.h"
#include "models/ended_session.h"
#include "models/mapper.h"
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
  auto u = models::First<models::User>(*tx, "id = ?", {key});
  if (!u) return u;
  // The session counts only while the password it was signed in with is
  // still the user's: a change or reset elsewhere ends it.
  const reverb::sess::Value* fp = c.Session.Get(ctx::kAuthFingerprintKey);
  const auto* text = fp ? std::get_if<std::string>(fp) : nullptr;
  const std::string want = ctx::PasswordFingerprint(*u);
  if (text == nullptr || text->size() != want.size() ||
      CRYPTO_memcmp(text->data(), want.data(), want.size()) != 0)
    return base::Fail("the session was signed in with a password that has since changed");
  // A session that was signed out stays so, whichever copy of its cookie
  // comes back; one that was signed in without an ID cannot be signed out
  // and does not count either.
  const reverb::sess::Value* sid = c.Session.Get(ctx::kSessionIDKey);
  const auto* sid_text = sid ? std::get_if<std::string>(sid) : nullptr;
  if (sid_text == nullptr || sid_text->empty()) return base::Fail("the session has no session ID");
  auto ended = models::SessionEnded(*tx, *sid_text);
  if (!ended) return base::Fail(ended.error());
  if (*ended) {
    // Whatever this request saves no longer names the user.
    ForgetSignIn(c.Session);
    return base::Fail("the session was signed out");
  }
  return u;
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
