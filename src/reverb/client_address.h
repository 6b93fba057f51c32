// The address of the client a request comes from, as the console counts and
// logs it.
//
// It is the host of the connection's peer, unless that peer is one of the
// reverse proxies named in the configuration (`trusted-proxies`, none by
// default): then it is the address the proxy names in X-Real-IP, else the
// last address of X-Forwarded-For that is not itself a trusted proxy. A
// client that reaches the console directly cannot choose the address it is
// counted (sign-in limits) or logged under.
//
// Thread safety: SetTrustedProxies may run while requests are served (each
// request sees the old or the new list whole); the rest are pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/request.h"

namespace reverb {

using TrustedProxies = std::vector<std::string>;

// The process's list; actions::App sets it from the configuration.
void SetTrustedProxies(TrustedProxies addresses);
TrustedProxies CurrentTrustedProxies();

// The host part of "host:port" or "[v6]:port"; "" when it cannot be split.
std::string PeerHost(std::string_view remote_addr);

// The client address of `req` with the given list, or the process's.
std::string ClientAddress(const web::Request& req, const TrustedProxies& trusted);
std::string ClientAddress(const web::Request& req);

}  // namespace reverb
