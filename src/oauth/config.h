// The OAuth 2.0 client of the authorization-code grant (RFC 6749, 4.1):
// the address the browser is sent to, and the exchange of the returned code
// for an access token at the token endpoint.
//
// The client authenticates at the token endpoint with HTTP Basic
// authentication (RFC 6749, 2.3.1). Errors never carry the client secret,
// the code or a token.
//
// Thread safety: a Config is a plain value, read-only once made; Exchange
// may run on any number of threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace oauth {

struct Endpoint {
  std::string AuthURL;
  std::string TokenURL;
};

struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  // When the token stops working; none when the server did not say.
  std::optional<std::chrono::system_clock::time_point> Expiry;
};

struct Config {
  std::string ClientID;
  std::string ClientSecret;
  oauth::Endpoint Endpoint;
  std::string RedirectURL;
  std::vector<std::string> Scopes;

  // The authorization request for `state`: the authorization endpoint with
  // response_type "code", client_id, redirect_uri, scope (only when scopes
  // are configured, joined by blanks) and state.
  std::string AuthCodeURL(std::string_view state) const;

  // Posts the authorization-code grant for `code` to the token endpoint. A
  // reply other than 2xx, or one without an access token, is an error that
  // names the status and the server's "error" and "error_description".
  base::Result<Token> Exchange(std::string_view code) const;
};

}  // namespace oauth
