// The sign-in provider of the maker's hosted cloud service, "kestrocloud".
//
// Its three endpoints live on one domain: KESTROCLOUD_OAUTH_DOMAIN when set
// (read whenever a provider is made), else DefaultDomain:
// https://{domain}/oauth/authorize, /oauth/token and /api/v1/user. The
// provider starts a sign-in with the authorization address for a state,
// exchanges the callback's code for an access token, and reads the account
// (the profile endpoint with the token as "access_token" query parameter).
// A profile answer other than 2xx is an error.
//
// Thread safety: a Provider holds no state after New and serves any number
// of sign-ins at once; a Session belongs to one sign-in.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "oauth/config.h"
#include "oauth/provider.h"

namespace providers::kestrocloud {

inline constexpr std::string_view DefaultDomain = "cloud.kestrodata.com";

// "Refresh token is not provided by kestrocloud".
extern const base::Error ErrNoRefresh;
// "an AuthURL has not be set".
extern const base::Error ErrNoAuthURL;
// "Invalid token received from provider".
extern const base::Error ErrInvalidToken;

class Provider;

class Session : public oauth::Session {
 public:
  std::string AuthURL;
  std::string AccessToken;

  base::Result<std::string> Authorize(const oauth::Provider& p, const web::Values& params) override;
  base::Result<std::string> GetAuthURL() const override;
  // {"AuthURL": ..., "AccessToken": ...}
  std::string Marshal() const override;
  std::string String() const { return Marshal(); }
};

class Provider : public oauth::Provider {
 public:
  std::string ClientKey;
  std::string Secret;
  std::string CallbackURL;
  std::string UserAPIEndpoint;
  oauth::Config Config;

  base::Result<std::unique_ptr<oauth::Session>> BeginAuth(std::string_view state) const override;
  base::Result<oauth::User> FetchUser(const oauth::Session& s) const override;
  std::string Name() const override { return "kestrocloud"; }
  base::Result<std::string> RefreshToken(std::string_view refresh_token) const override;
  bool RefreshTokenAvailable() const override { return false; }
  base::Result<std::unique_ptr<oauth::Session>> UnmarshalSession(std::string_view stored) const override;
};

std::shared_ptr<Provider> New(std::string client_key, std::string secret, std::string callback_url,
                              std::vector<std::string> scopes);

// Fills the profile fields of `user` from the profile object's text.
base::Error userFromReader(std::string_view body, oauth::User& user);

}  // namespace providers::kestrocloud
