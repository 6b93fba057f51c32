/*
 * Keeps a short list of account markers in a browser cookie and checks a given account against it.
 * RememberSignIn reads the old list, puts the new marker in front and sets the cookie again;
 * SignedInBefore recomputes the marker and looks for it in the list. Nothing is stored on the
 * server, so the cookie is the only record.
 */
#include "actions/ctx/sign_in_marker.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "actions/ctx/context.h"
#include "base/ascii.h"
#include "reverb/sess/store.h"

namespace actions::ctx {

namespace {

// The marker of an account: a keyed digest under the session key.
std::string MarkerOf(std::string_view account) {
  return reverb::sess::Store().Fingerprint("sign-in marker", account);
}

// The markers the browser holds, as its cookie lists them.
std::vector<std::string> MarkersOf(Context& c) {
  std::vector<std::string> out;
  std::optional<std::string> cookie = c.Cookie(kSignInMarkerCookie);
  if (!cookie) return out;
  std::string_view rest = *cookie;
  // The browser can send a cookie of any length, so reading stops after kMaxSignInMarkers entries.
  while (!rest.empty() && out.size() < kMaxSignInMarkers) {
    const std::size_t dot = rest.find('.');
    // Empty pieces are skipped and do not count: "a..b" gives a and b. In the last piece dot is
    // npos, so substr takes all that remains.
    if (std::string_view one = rest.substr(0, dot); !one.empty()) out.emplace_back(one);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return out;
}

}  // namespace

std::atomic<std::chrono::seconds> SignInMarkerLifetime{std::chrono::hours(24 * 365)};

std::string SignInAccount(std::string_view email) {
  while (!email.empty() && (email.front() == ' ' || email.front() == '\t')) email.remove_prefix(1);
  while (!email.empty() && (email.back() == ' ' || email.back() == '\t')) email.remove_suffix(1);
  // Only the ends are trimmed and only ASCII letters are lowered: " Ann@X" becomes "ann@x".
  return base::ToLowerAscii(email);
}

void RememberSignIn(Context& c, std::string_view account) {
  const std::string mine = MarkerOf(account);
  std::string value = mine;
  std::size_t kept = 1;
  for (const std::string& m : MarkersOf(c)) {
    // The account's own marker is dropped from its old place because it already leads: "a.b.c"
    // with b signing in becomes "b.a.c". When eight others are held, the last one falls out.
    if (m == mine || kept == kMaxSignInMarkers) continue;
    value += '.' + m;
    ++kept;
  }
  web::Cookie cookie;
  cookie.name = std::string(kSignInMarkerCookie);
  cookie.value = std::move(value);
  cookie.path = "/auth";
  // A Max-Age of zero or less makes a browser delete the cookie at once, so the lifetime is at
  // least one second.
  cookie.max_age = std::max<long long>(SignInMarkerLifetime.load().count(), 1);
  cookie.http_only = true;
  cookie.secure = reverb::sess::Store().options().secure;
  cookie.same_site = "Strict";
  c.SetCookie(cookie);
}

bool SignedInBefore(Context& c, std::string_view account) {
  const std::string want = MarkerOf(account);
  bool found = false;
  for (const std::string& m : MarkersOf(c)) {
    // CRYPTO_memcmp takes the same time wherever the bytes differ. It reads one length from both
    // sides, so the sizes must be compared first.
    found = found || (m.size() == want.size() && CRYPTO_memcmp(m.data(), want.data(), m.size()) == 0);
  }
  return found;
}

}  // namespace actions::ctx
