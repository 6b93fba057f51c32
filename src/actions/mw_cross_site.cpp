#include "actions/mw_cross_site.h"

#include "base/ascii.h"

#include <string_view>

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

// Whether `origin` names the server the request was sent to.
bool SameHost(const std::string& origin, std::string_view host_header) {
  if (host_header.empty()) return false;
  auto sep = origin.find("://");
  std::string scheme = origin.substr(0, sep);
  return origin == OriginOf(scheme + "://" + std::string(host_header));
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

web::MiddlewareFunc MW_CrossSiteGuard(CrossSiteOptions options) {
  std::vector<std::string> trusted;
  for (const auto& t : options.trusted_origins) {
    if (std::string o = OriginOf(t); !o.empty()) trusted.push_back(std::move(o));
  }
  return [trusted, prefixes = std::move(options.json_only_prefixes)](web::Handler next) -> web::Handler {
    return [trusted, prefixes, next](web::Context& c) -> base::Error {
      web::Request& req = c.Request();
      if (!Unsafe(req.method)) return next(c);
      if (base::ToLowerAscii(req.header.Get("Sec-Fetch-Site")) == "cross-site") return ErrCrossSite();
      std::string_view origin_header = req.header.Get("Origin");
      if (!origin_header.empty()) {
        std::string origin = OriginOf(origin_header);
        bool ok = !origin.empty() && SameHost(origin, req.header.Get("Host"));
        for (const auto& t : trusted) ok = ok || origin == t;
        if (!ok) return ErrCrossSite();
      }
      if (req.method == "POST") {
        for (const auto& p : prefixes) {
          if (req.path.starts_with(p) && !IsJSON(req.MediaType())) return ErrNotJSON();
        }
      }
      return next(c);
    };
  };
}

}  // namespace actions
