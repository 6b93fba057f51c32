#include "actions/mw_cross_site.h"

#include <string_view>

#include "actions/ctx/context.h"
#include "base/ascii.h"

namespace actions {

namespace {

bool Unsafe(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS" && method != "TRACE";
}

// "scheme://host[:port]" of a URL or origin, lower-cased, with the scheme's
// default port left out; empty when it has no scheme and host.
std::string OriginOf(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  std::string scheme = base::ToLowerAscii(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty() || rest.find('@') != std::string_view::npos) return {};
  std::string host = base::ToLowerAscii(rest);
  if ((scheme == "http" && host.ends_with(":80")) || (scheme == "https" && host.ends_with(":443")))
    host.resize(host.rfind(':'));
  return scheme + "://" + host;
}

// The host part of an origin "scheme://host[:port]", without the port.
std::string_view HostOf(std::string_view origin) {
  std::string_view host = origin.substr(origin.find("://") + 3);
  if (host.starts_with("[")) return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

bool IsLoopbackName(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// Whether `origin` names this server: one of the trusted origins, or a
// loopback name that is also the request's Host. Any other Host is not
// taken on its word: a name of another site that resolves to this server
// (DNS rebinding) would make its pages "same-origin" with it.
bool FromThisServer(const std::string& origin, std::string_view host_header, const std::vector<std::string>& trusted) {
  if (origin.empty()) return false;
  for (const auto& t : trusted) {
    if (origin == t) return true;
  }
  if (host_header.empty() || !IsLoopbackName(HostOf(origin))) return false;
  const std::string scheme = origin.substr(0, origin.find("://"));
  return origin == OriginOf(scheme + "://" + std::string(host_header));
}

// The refusal of a request that says it comes from another site: by its
// fetch metadata, its Origin, or (when `check_referer`) its Referer.
bool FromAnotherSite(web::Request& req, const std::vector<std::string>& trusted, bool check_referer) {
  if (base::ToLowerAscii(req.header.Get("Sec-Fetch-Site")) == "cross-site") return true;
  std::string_view host = req.header.Get("Host");
  if (std::string_view o = req.header.Get("Origin"); !o.empty() && !FromThisServer(OriginOf(o), host, trusted))
    return true;
  if (!check_referer) return false;
  std::string_view referer = req.header.Get("Referer");
  return !referer.empty() && !FromThisServer(OriginOf(referer), host, trusted);
}

std::vector<std::string> TrustedOrigins(const CrossSiteOptions& options) {
  std::vector<std::string> trusted;
  for (const auto& t : options.trusted_origins) {
    if (std::string o = OriginOf(t); !o.empty()) trusted.push_back(std::move(o));
  }
  return trusted;
}

bool IsJSON(std::string_view media_type) {
  return media_type == "application/json" || (media_type.starts_with("application/") && media_type.ends_with("+json"));
}

const base::Error& ErrNotJSON() {
  static const base::Error err =
      base::Error::Http(415, "Unsupported Media Type: this API takes JSON sent as application/json");
  return err;
}

}  // namespace

const base::Error& ErrCrossSite() {
  static const base::Error err = base::Error::Http(403, "Cross-site request refused");
  return err;
}

ctx::Middleware MW_CrossSiteGuard(CrossSiteOptions options) {
  std::vector<std::string> trusted = TrustedOrigins(options);
  return [trusted](ctx::Handler next) -> ctx::Handler {
    return [trusted, next](ctx::Context& c) -> base::Error {
      web::Request& req = c.Request();
      if (Unsafe(req.method) && FromAnotherSite(req, trusted, false)) return ErrCrossSite();
      return next(c);
    };
  };
}

ctx::Handler MW_JSONBodiesOnly(ctx::Handler next) {
  return [next = std::move(next)](ctx::Context& c) -> base::Error {
    web::Request& req = c.Request();
    if (req.method == "POST" && !req.header.Get("Content-Type").empty() && !IsJSON(req.MediaType()))
      return ErrNotJSON();
    return next(c);
  };
}

ctx::Middleware MW_SameSiteOnly(CrossSiteOptions options) {
  std::vector<std::string> trusted = TrustedOrigins(options);
  return [trusted](ctx::Handler next) -> ctx::Handler {
    return [trusted, next](ctx::Context& c) -> base::Error {
      if (FromAnotherSite(c.Request(), trusted, true)) return ErrCrossSite();
      return next(c);
    };
  };
}

ctx::Middleware MW_ConsoleClientOnly(CrossSiteOptions options) {
  std::vector<std::string> trusted = TrustedOrigins(options);
  return [trusted](ctx::Handler next) -> ctx::Handler {
    return [trusted, next](ctx::Context& c) -> base::Error {
      web::Request& req = c.Request();
      if (FromAnotherSite(req, trusted, true)) return ErrCrossSite();
      const bool own_client = !req.header.Get(kConsoleClientHeader).empty();
      if (!own_client && base::ToLowerAscii(req.header.Get("Sec-Fetch-Site")) != "same-origin") return ErrCrossSite();
      return next(c);
    };
  };
}

}  // namespace actions
