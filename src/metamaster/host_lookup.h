// The addresses of a node's host, as the registration check compares them
// with the address a registration came from.
//
// A literal address ("127.0.1.1", "::1") is its own only address, without a
// lookup. A name ("localhost", "meta1.example") is looked up with the
// system's resolver (getaddrinfo) on a thread of its own, which the caller
// waits for at most Limits::open_timeout (the registration time-out), or
// what is left of the calling thread's http::client::CallDeadline. At
// most Limits::registrations lookups run at once, including those whose
// callers stopped waiting; one more fails at once with
// ErrTooManyRegistrations.
//
// `LookUpHost` is replaceable (tests put a table of names in its place);
// `SystemLookUpHost` is its initial value.
//
// Thread safety: SystemLookUpHost may be called from any thread at once.
// LookUpHost is replaced only while no request is served.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"

namespace metamaster {

// The name has no address (an empty list is never returned).
extern const base::Error ErrNoSuchHost;
// 503: the lookup failed for now or took longer than the time-out; the text
// names the host.
extern const base::Error ErrHostLookup;

using HostLookup = std::function<base::Result<std::vector<base::IPAddress>>(const std::string& host)>;
extern HostLookup LookUpHost;

base::Result<std::vector<base::IPAddress>> SystemLookUpHost(const std::string& host);

}  // namespace metamaster
