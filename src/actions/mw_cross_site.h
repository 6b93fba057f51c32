// Refuses requests that another site's pages make a browser send.
//
// MW_CrossSiteGuard stands in the global chain behind the error handler and
// in front of the store transaction. For every request whose method can
// change something (anything but GET, HEAD, OPTIONS and TRACE):
//
//   - "Sec-Fetch-Site: cross-site" is refused;
//   - an "Origin" header is refused unless it names this server: one of the
//     trusted origins (the configured URL), or a loopback name (localhost,
//     127.0.0.1, [::1]) with the request's own Host and port. Another Host
//     is not believed: a site whose name resolves to this server (DNS
//     rebinding) sends its own name as Host and Origin alike. "Origin: null"
//     is refused;
//   - under one of the JSON-only path prefixes, a POST whose Content-Type is
//     not JSON is refused with 415: a page of another site can send a
//     form-encoded, text/plain or bare POST without asking the server first,
//     but not a JSON one.
//
// Refusals are HTTP errors (403, 415) for the error handler. Requests without
// Origin and Sec-Fetch-Site, as the cluster nodes send them when they
// register, pass.
//
// Thread safety: the options are copied in; the middleware may serve any
// number of threads.
#pragma once

#include <string>
#include <vector>

#include "actions/ctx/handler.h"
#include "base/error.h"

namespace actions {

struct CrossSiteOptions {
  // Origins ("scheme://host[:port]", or a URL whose origin counts) of this
  // server, accepted besides a loopback Host.
  std::vector<std::string> trusted_origins;
  // Path prefixes whose POSTs must carry a JSON Content-Type.
  std::vector<std::string> json_only_prefixes;
};

// 403 "Cross-site request refused".
const base::Error& ErrCrossSite();

ctx::Middleware MW_CrossSiteGuard(CrossSiteOptions options);

// For a route that changes something whatever its method (GET /logout):
// refuses, with any method, a request that says it comes from another site
// by "Sec-Fetch-Site: cross-site", by an Origin or by a Referer that does
// not name this server (as above). A request with none of them passes.
ctx::Middleware MW_SameSiteOnly(CrossSiteOptions options);

}  // namespace actions
