// Cloud sign-in pages:
//
//   GET /auth/:provider           OAuthBegin (the sign-in layer's begin handler)
//   GET /auth/:provider/callback  AuthenticationOAuth
//
// OAuthProviders is the provider list the router build registers with the
// sign-in layer: the "kestrocloud" provider when both KESTROCLOUD_KEY and
// KESTROCLOUD_SECRET are set, with the callback "<url>/auth/kestrocloud/
// callback" from the configured console url; else none, and then
// /auth/kestrocloud answers 400.
//
// AuthenticationOAuth completes the sign-in, finds the console user with the
// provider's e-mail address or creates one (models::User::FillFromGoth: the
// password is derived from the provider identity under the server's secret),
// adds a new user to every connected cluster in the background, signs in
// and redirects to "/". A sign-in the provider or the state refuses answers
// the sign-in page with the reason (400 for a state or session problem, 502
// when the provider failed); nothing of the token or the client secret is
// shown or logged.
//
// Thread safety: the handlers may run on any number of request threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "actions/ctx/handler.h"
#include "base/error.h"
#include "oauth/provider.h"
#include "web/context.h"

namespace actions {

std::vector<std::shared_ptr<const oauth::Provider>> OAuthProviders(const std::string& console_url);

// The third element of the path split on "/": "kestrocloud" for both
// "/auth/kestrocloud" and "/auth/kestrocloud/callback".
std::string OAuthProviderName(web::Context& c);

base::Error AuthenticationOAuth(ctx::Context& c);

// Sets "cloud_sign_in" for the pages: true when the "kestrocloud" provider
// is registered, so that the sign-in page offers cloud sign-in only then.
ctx::Handler MW_CloudSignIn(ctx::Handler next);

}  // namespace actions
