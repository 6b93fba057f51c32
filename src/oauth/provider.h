// What a sign-in provider offers the sign-in layer (login.h): the session of
// one sign-in, kept in the state cookie between its two legs, and the
// identity the provider reports.
//
// Thread safety: a Provider serves every sign-in at once and keeps no state
// after creation; a Session belongs to one sign-in.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/url.h"

namespace oauth {

// The identity a provider reports after a sign-in.
struct User {
  // Every member of the provider's profile object, as JSON text by name.
  std::map<std::string, std::string> RawData;
  std::string Provider;
  std::string Email;
  std::string Name;
  std::string FirstName;
  std::string LastName;
  std::string NickName;
  std::string Description;
  std::string UserID;
  std::string AvatarURL;
  std::string Location;
  std::string AccessToken;
  std::string AccessTokenSecret;
  std::string RefreshToken;
  std::chrono::system_clock::time_point ExpiresAt{};
};

class Provider;

class Session {
 public:
  virtual ~Session() = default;
  // Completes the sign-in with the callback's query parameters; the access
  // token.
  virtual base::Result<std::string> Authorize(const Provider& p, const web::Values& params) = 0;
  // Where the browser is sent.
  virtual base::Result<std::string> GetAuthURL() const = 0;
  // The stored form, kept in the state cookie.
  virtual std::string Marshal() const = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual base::Result<std::unique_ptr<Session>> BeginAuth(std::string_view state) const = 0;
  virtual void Debug(bool) const {}
  virtual base::Result<User> FetchUser(const Session& s) const = 0;
  virtual std::string Name() const = 0;
  virtual base::Result<std::string> RefreshToken(std::string_view refresh_token) const = 0;
  virtual bool RefreshTokenAvailable() const = 0;
  virtual base::Result<std::unique_ptr<Session>> UnmarshalSession(std::string_view stored) const = 0;
};

}  // namespace oauth
