// Refuses requests that another site's pages make a browser send.
//
// MW_CrossSiteGuard stands in the global chain behind the error handler and
// in front of the store transaction. For every request whose method can
// change something (anything but GET, HEAD, OPTIONS and TRACE):
//
//   - "Sec-Fetch-Site: cross-site" is refused;
//   - an "Origin" header is refused unless it names this server: the
//     request's own Host, or one of the trusted origins (the configured URL,
//     for a proxy that rewrites Host); "Origin: null" is refused;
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

#include "base/error.h"
#include "web/context.h"

namespace actions {

struct CrossSiteOptions {
  // Origins ("scheme://host[:port]", or a URL whose origin counts) accepted
  // besides the request's own Host.
  std::vector<std::string> trusted_origins;
  // Path prefixes whose POSTs must carry a JSON Content-Type.
  std::vector<std::string> json_only_prefixes;
};

// 403 "Cross-site request refused".
const base::Error& ErrCrossSite();

web::MiddlewareFunc MW_CrossSiteGuard(CrossSiteOptions options);

}  // namespace actions
