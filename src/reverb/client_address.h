// The address of the client a request comes from, as the console counts it
// (sign-in limits), logs it and checks node registrations against it.
//
// It is the host of the connection's peer, unless that peer lies in one of
// the reverse-proxy networks named in the configuration (`trusted-proxies`,
// addresses or CIDR networks, none by default). Then it is read from the one
// header those proxies name the client in (`client-address-header`:
// "X-Forwarded-For", the default, or "X-Real-IP"; the other header is never
// believed). Every line of that header counts, read as one list (HTTP joins
// repeated fields with commas), and each proxy appends the peer it saw, so
// the client is the right-most address that is not a trusted proxy; when
// every address is a trusted proxy, the left-most. What lies left of the
// client's address was sent by the client and is never read. When the
// header is absent, or an entry the walk reads is not an IP address (a
// port, a name, "unknown"), the peer counts. A client that reaches the
// console directly, or through a trusted proxy, cannot choose the address
// it is counted, logged or checked under.
//
// Thread safety: SetProxyTrust may run while requests are served (each
// request sees the old or the new rule whole); the rest are pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "web/request.h"

namespace reverb {

inline constexpr std::string_view kForwardedFor = "X-Forwarded-For";
inline constexpr std::string_view kRealIP = "X-Real-IP";

// Whom the console believes about client addresses, and in which header.
struct ProxyTrust {
  std::vector<base::IPNetwork> proxies;       // `trusted-proxies`
  std::string header{kForwardedFor};          // `client-address-header`
};

// The rule from the configuration's `trusted-proxies` and
// `client-address-header`; an entry that is neither an address nor a
// network, or a header other than the two, is an error naming the key and
// the text.
base::Result<ProxyTrust> ParseProxyTrust(const std::vector<std::string>& proxies, std::string_view header);

// The process's rule (none trusted by default); actions::App sets it from
// the configuration.
void SetProxyTrust(ProxyTrust trust);

// The host part of "host:port" or "[v6]:port"; "" when it cannot be split.
std::string PeerHost(std::string_view remote_addr);

// The client address of `req` under the given rule, or the process's. A
// forwarded address is given in its usual text form ("10.0.0.1", "::1").
std::string ClientAddress(const web::Request& req, const ProxyTrust& trust);
std::string ClientAddress(const web::Request& req);

}  // namespace reverb
