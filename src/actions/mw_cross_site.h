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
//     is refused.
//
// Refusals are HTTP errors (403) for the error handler. Requests without
// Origin and Sec-Fetch-Site, as the cluster nodes send them when they
// register, pass.
//
// MW_SameSiteOnly guards a route that acts whatever its method (sign-out),
// MW_ConsoleClientOnly the data and meta proxies, which run statements and
// meta-node calls sent in a GET, and MW_JSONBodiesOnly routes that take JSON
// bodies only (those of the first-run setup API, which needs no sign-in).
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
};

// 403 "Cross-site request refused".
const base::Error& ErrCrossSite();

ctx::Middleware MW_CrossSiteGuard(CrossSiteOptions options);

// For a route that acts whatever its method (GET /logout, the proxies):
// refuses, with any method, a request that says it comes from another site
// by "Sec-Fetch-Site: cross-site", by an Origin or by a Referer that does
// not name this server (as above), with 403 before anything is done. A
// request with none of them passes; so do the console's own pages, which
// send "same-origin" and their own address as Referer.
ctx::Middleware MW_SameSiteOnly(CrossSiteOptions options);

// The request header the console's browser client sends with every call it
// makes. It is no CORS-safelisted header, so a page of another site cannot
// have a browser send it without asking the console first (a preflight the
// console never grants); a link, image or form cannot send it at all.
inline constexpr char kConsoleClientHeader[] = "X-Console-Client";

// For the data and meta proxies: refuses (403, as MW_SameSiteOnly) every
// request that MW_SameSiteOnly refuses, and also every one that does not show
// that it comes from the console's own pages, by kConsoleClientHeader or by
// "Sec-Fetch-Site: same-origin". A request with neither (a link of another
// site followed with no Referer over plain http, where browsers send no
// fetch metadata; an image of a sibling host, "same-site") runs nothing.
ctx::Middleware MW_ConsoleClientOnly(CrossSiteOptions options);

// A POST whose Content-Type names anything but JSON ("application/json" or
// "application/...+json") is refused with 415: a page of another site can
// send a form-encoded or text/plain POST without asking the server first,
// but not a JSON one. A body without a Content-Type is read as JSON and
// passes (browsers send an Origin with such a request from another site,
// which the guard refuses).
ctx::Handler MW_JSONBodiesOnly(ctx::Handler next);

}  // namespace actions
