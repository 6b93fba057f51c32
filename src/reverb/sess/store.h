// The signed cookie store of the console's sessions.
//
// A session is a small table of values kept in one cookie. The cookie value
// is "<timestamp>.<payload>.<mac>": the Unix time of the save, the values in
// base64url, and base64url of HMAC-SHA-256 over the cookie name, the
// timestamp and the payload. Values are signed, not encrypted. A cookie that
// is longer than the limit, whose MAC does not match (compared in constant
// time), that is older than the lifetime, that is stamped more than a minute
// ahead of the clock, or whose payload does not decode, opens as a new, empty
// session.
//
// The store keeps the sessions opened during one request in a registry that
// lives in the request itself, so a second lookup during the same request
// gives the same session; Clear drops it early.
//
// Thread safety: a CookieStore is read-only once made (SetSecure belongs to
// start-up) and may be used by any number of request threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "web/request.h"
#include "web/response.h"

namespace reverb::sess {

// One session value: an integer, a text, a flag or a number.
using Value = std::variant<std::int64_t, std::string, bool, double>;
using Values = std::map<std::string, Value, std::less<>>;

struct Options {
  std::string path = "/";
  std::string domain{};
  long long max_age = 2592000;  // seconds: cookie lifetime and oldest signature accepted
  bool secure = false;
  bool http_only = true;
  std::string same_site = "Lax";
  std::size_t max_length = 4096;  // longest encoded cookie value
};

// A session opened during one request.
struct SessionState {
  std::string name;
  Values values;
  bool is_new = true;
  // What the last Save wrote: the values and the Set-Cookie line.
  std::optional<Values> saved_values;
  std::string saved_cookie;
};

// Failures of Decode and Encode.
extern const base::Error kErrCookieTooLong;
extern const base::Error kErrCookieMAC;
extern const base::Error kErrCookieExpired;
extern const base::Error kErrCookieFromFuture;
extern const base::Error kErrCookieDecode;

class CookieStore {
 public:
  CookieStore(std::string hash_key, Options options);

  // The cookie value for `values`, signed at `now` (Unix seconds).
  base::Result<std::string> Encode(std::string_view name, const Values& values, std::int64_t now) const;
  // The values of a cookie value, checked at `now`.
  base::Result<Values> Decode(std::string_view name, std::string_view cookie, std::int64_t now) const;

  // The session `name` of the request (the same object for the rest of the
  // request). A missing or invalid cookie gives a new, empty session.
  std::shared_ptr<SessionState> Get(web::Request& req, std::string_view name) const;
  // Signs the session and adds its Set-Cookie header (replacing one added
  // earlier for the same name) to `w`. When `w` still holds the cookie an
  // earlier Save of `s` wrote and the values have not changed since, that
  // cookie stands (it was signed during this request) and nothing is done.
  base::Error Save(web::ResponseWriter& w, SessionState& s) const;

  // A short keyed digest of `data` (base64url of the first 16 bytes of
  // HMAC-SHA-256 under the store's key, with `purpose` in front): lets a
  // session carry a check value for a secret without carrying the secret.
  std::string Fingerprint(std::string_view purpose, std::string_view data) const;

  // Length in bytes of the signing key (the key itself is never shown).
  std::size_t KeySize() const { return key_.size(); }

  const Options& options() const { return options_; }
  void SetSecure(bool secure) { options_.secure = secure; }

 private:
  std::string key_;
  Options options_;
};

// The process-wide store. Its key is SESSION_SECRET as read on first use;
// when that is unset or empty, a random key made for this process is used
// and a warning is logged (sessions then end with the process).
CookieStore& Store();

// Marks session cookies Secure when the console's configured URL is https;
// the server start-up calls it once the configuration is loaded.
void SetSecureForURL(std::string_view configured_url);

// Name of the session cookie.
inline constexpr std::string_view SessionName = "_reverb_session";

// Drops the request's registry of opened sessions.
void Clear(web::Request& req);

}  // namespace reverb::sess
