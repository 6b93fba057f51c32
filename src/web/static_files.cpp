/*
 * Each request runs through one closure made by FileServer, which ends it at the first check that
 * fails: method, prefix, path shape, lookup, then the browser's cached copy. The path shape is
 * checked before the lookup is called, and the validators are set before the 304 decision, so both
 * 200 and 304 carry them. The closure changes nothing it captured; what a request needs lives in
 * its own locals and in the StaticFile the lookup returned.
 */
#include "web/static_files.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "web/http_date.h"

namespace web {

std::string_view MimeTypeByExtension(std::string_view name) {
  // A dot followed by a slash belongs to a folder name: "v1.2/readme" has its last dot in "v1.2",
  // so it has no extension.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "";
  const std::string ext = base::ToLowerAscii(name.substr(dot));
  // Keys are lower case and keep the dot, to match `ext`, which is cut from the dot on and
  // lowered: "A.PNG" looks up ".png".
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  };
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return "";
}

namespace {
// Compares whole segments, so "a..b" and "..." pass while "a/../b" is refused.
bool Refused(std::string_view p) {
  if (p.find('\0') != std::string_view::npos || p.find('\\') != std::string_view::npos) return true;
  size_t start = 0;
  // With `<=`, a path ending in a slash gets one last, empty segment: for "a/" `start` becomes 2,
  // the size, where substr still gives an empty view.
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

void Plain(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
}

// Compares weakly: W/ is dropped from each listed tag, while `etag` comes without it and with its
// quotes. The list "x", W/"ff-10" matches "ff-10" at its second entry. Splitting at every comma is
// enough, as the tags made here hold none.
bool ETagMatches(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view t = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (t.starts_with("W/")) t.remove_prefix(2);
    if (t == "*" || t == etag) return true;
  }
  return false;
}
}  // namespace

HttpHandler FileServer(std::string prefix, FileLookup lookup) {
  return [prefix = std::move(prefix), lookup = std::move(lookup)](Request& req, ResponseWriter& w) {
    if (req.method != "GET" && req.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      Plain(w, 405, "405 method not allowed\n");
      return;
    }
    std::string_view p = req.path;
    if (!p.starts_with(prefix)) {
      Plain(w, 404, "404 page not found\n");
      return;
    }
    p.remove_prefix(prefix.size());
    if (Refused(p)) {
      Plain(w, 400, "invalid URL path\n");
      return;
    }
    auto f = lookup(p);
    if (!f || f->is_dir) {
      Plain(w, 404, "404 page not found\n");
      return;
    }
    // HTTP dates have no fractions. A file changed at 07:00:00.5 would otherwise be newer than the
    // Last-Modified it was sent with, and never give 304 by date.
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(f->mod_time);
    // Both numbers are in hex: 16 bytes changed 255 seconds after the epoch give "ff-10". A change
    // that keeps size and second keeps the tag.
    std::string etag = fmt::format("\"{:x}-{:x}\"", secs.time_since_epoch().count(), f->data.size());
    Headers& h = w.Header();
    std::string_view type = MimeTypeByExtension(p);
    h.Set("Content-Type", type.empty() ? DetectContentType(f->data) : type);
    h.Set("Cache-Control", "no-cache");
    h.Set("ETag", etag);
    // A `mod_time` left at its default is the epoch and counts as unknown: no date is sent, and
    // If-Modified-Since is not honoured below.
    if (secs.time_since_epoch().count() > 0) h.Set("Last-Modified", FormatHTTPDate(secs));

    std::string_view inm = req.header.Get("If-None-Match");
    bool not_modified = false;
    // A tag list, when present, decides alone; the date is not consulted even if no tag matches,
    // since it is the coarser test.
    if (!inm.empty()) {
      not_modified = ETagMatches(inm, etag);
    } else if (auto ims = ParseHTTPDate(req.header.Get("If-Modified-Since"));
               ims && secs.time_since_epoch().count() > 0 && secs <= *ims) {
      not_modified = true;
    }
    if (not_modified) {
      h.Del("Content-Type");
      w.WriteHeader(304);
      return;
    }
    w.WriteHeader(200);
    // `owner` goes along with the view, as `f` ends with this call and the bytes may have to
    // outlive it.
    w.WriteShared(f->data, f->owner);
  };
}

}  // namespace web
