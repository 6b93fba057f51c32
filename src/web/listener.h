// Listening sockets of the HTTP server: binding an address given as text,
// the port bound, and the address of an accepted peer.
//
// Thread safety: plain functions on descriptors, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace web {

// A socket bound and listening on `address`: ":3000" (every interface, IPv6
// and IPv4 where the system has both), "host:port" or "[::1]:port"; port 0
// picks a free port. Blocking and close-on-exec; the caller owns it.
base::Result<int> ListenOn(std::string_view address);

// The port `fd` is bound to; 0 when it has none.
int BoundPort(int fd);

// The peer of the connected socket `fd` as "host:port" ("[::1]:port" for
// IPv6, plain IPv4 for an IPv4-mapped address); empty when unknown.
std::string PeerAddress(int fd);

}  // namespace web
