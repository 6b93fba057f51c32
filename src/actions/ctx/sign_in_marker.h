// The sign-in marker: a cookie by which a browser shows that it signed in to
// an account before.
//
// Every sign-in (Context::Login: the sign-in form, activation, password
// reset, first-run setup, cloud sign-in) adds the account's marker to the
// browser's cookie; the sign-in limits (actions::MW_SignInThrottle) spare a
// browser that holds it from the per-account limit over all client
// addresses, so an attack from many addresses does not lock the owner out
// of his own browser. A marker is a keyed digest of the account's e-mail
// address under the session key, which only this console can make.
//
// Thread safety: the functions may be called from any number of request
// threads at once, each with its own request's context.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace actions::ctx {

class Context;

// The cookie: the markers of up to kMaxSignInMarkers accounts, newest first,
// joined by ".". Sent back only to /auth.
inline constexpr std::string_view kSignInMarkerCookie = "_kq_signed_in";
inline constexpr std::size_t kMaxSignInMarkers = 8;

// How long a browser keeps its markers, counted from its last sign-in. Set
// at start-up from the `[sign-in]` settings; default 365 days.
extern std::atomic<std::chrono::seconds> SignInMarkerLifetime;

// The account an e-mail address names for the sign-in limits and markers:
// the address without surrounding blanks, in lower case, so that Ann@ and
// ann@ are one account.
std::string SignInAccount(std::string_view email);

// Adds the marker of `account` (a SignInAccount) to the browser's cookie, as
// the newest; the answer sets the cookie.
void RememberSignIn(Context& c, std::string_view account);

// Whether the request's browser holds the marker of `account`.
bool SignedInBefore(Context& c, std::string_view account);

}  // namespace actions::ctx
