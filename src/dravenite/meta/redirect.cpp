/*
 * Turns the location of a redirect answer into a full URL and decides whether it may be followed.
 * The location is first resolved against the request URL by plain string cutting; only the result
 * is then checked by scheme, so relative and absolute locations pass the same test.
 */
#include "dravenite/meta/redirect.h"

#include "base/ascii.h"

#include <fmt/format.h>

namespace dravenite::meta {
namespace {

std::string ResolveLocation(std::string_view base, std::string_view loc) {
  if (loc.find("://") != std::string_view::npos) return std::string(loc);
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return std::string(loc);
  if (loc.starts_with("//")) return std::string(base.substr(0, scheme_end + 1)) + std::string(loc);
  const auto host_start = scheme_end + 3;
  const auto path_start = base.find_first_of("/?#", host_start);
  const std::string origin(base.substr(0, path_start));
  if (loc.starts_with("/")) return origin + std::string(loc);
  std::string path = path_start == std::string_view::npos ? "/" : std::string(base.substr(path_start));
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path.front() != '/') path = "/";
  return origin + path.substr(0, path.rfind('/') + 1) + std::string(loc);
}

// The scheme of an absolute URL in lower case; empty when there is none.
std::string Scheme(std::string_view url) {
  const auto end = url.find("://");
  if (end == std::string_view::npos) return {};
  return base::ToLowerAscii(url.substr(0, end));
}

}  // namespace

base::Result<std::string> RedirectTarget(std::string_view from, std::string_view location) {
  std::string target = ResolveLocation(from, location);
  const std::string to = Scheme(target);
  // A target without "://" has an empty scheme and is refused here too.
  if (to != "http" && to != "https")
    return base::Fail(fmt::format("refused redirect to a URL with scheme {:?}: only http and https are followed", to));
  if (Scheme(from) == "https" && to == "http") return base::Fail("refused redirect from https to http");
  return target;
}

}  // namespace dravenite::meta
