// The console's cloud sign-in layer: the two legs of an OAuth 2.0
// authorization-code sign-in over the registered providers.
//
// Begin: the provider named by the request (ProviderName) makes a session
// for a fresh random state; the session's stored form goes into the signed
// cookie "_gothic_session" (10 minutes, HttpOnly, SameSite=Lax, Secure like
// the session cookie) and the browser is sent with 307 to the provider's
// authorization address. Complete: the cookie's session is read back, the
// callback's "state" must equal the state of that session's address
// (compared in constant time), the cookie is cleared, the code is exchanged
// for a token and the identity is fetched.
//
// Thread safety: UseProviders and SetProviderName belong to start-up (the
// router build); the handlers may then run on any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "oauth/provider.h"
#include "web/context.h"

namespace oauth {

inline constexpr std::string_view StateCookieName = "_gothic_session";

// Failures of the sign-in layer.
extern const base::Error ErrNoProvider;     // "no provider for given name"
extern const base::Error ErrNoSession;      // "could not find a matching session for this request"
extern const base::Error ErrStateMismatch;  // "state token mismatch"

// Replaces the registered providers (an empty list registers none).
void UseProviders(std::vector<std::shared_ptr<const Provider>> providers);
base::Result<std::shared_ptr<const Provider>> GetProvider(std::string_view name);

// How a request names its provider; replaced by the web application.
void SetProviderName(std::function<std::string(web::Context&)> fn);
std::string ProviderName(web::Context& c);

// GET /auth/:provider: 307 to the provider's authorization address, or 400
// with the error text on one line.
base::Error BeginAuthHandler(web::Context& c);

// Completes the sign-in the callback request belongs to.
base::Result<User> CompleteUserAuth(web::Context& c);

}  // namespace oauth
