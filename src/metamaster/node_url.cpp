/*
 * Splits http and https URL text into NodeURL fields, puts it back together, and resolves a
 * Location reference against a base URL. ParseNodeURL drops the fragment, checks bytes and scheme,
 * then hands the text after "://" to SplitAuthority, which fills user, host, path and query.
 * ParseNodeOrigin builds on that result but reads the raw text again for parts the fields cannot
 * show. ResolveLocation starts from a copy of the base and replaces only what the reference
 * supplies. Nothing is decoded or shared between calls, so escapes survive a round trip.
 */
#include "metamaster/node_url.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "base/ascii.h"
#include "base/go_quote.h"

namespace metamaster {
namespace {

// Takes an unsigned char so that bytes from 0x80 up compare as large values and pass; only
// controls, the blank and DEL are refused.
bool BadByte(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// Splits "//authority/path?query" (the leading "//" already removed) into
// `out`'s user, host, path and query.
base::Error SplitAuthority(std::string_view text, std::string_view rest, NodeURL& out) {
  // Either "/" or "?" ends the authority, so in "m1:8091?x=1" the host is "m1:8091", the path
  // empty and the query "x=1".
  const auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.User.assign(authority.substr(0, at));
    // The split is at the last "@", so another one left in the user part means the text was
    // ambiguous: "a@b@c" gives user "a@b" and fails.
    if (out.User.find('@') != std::string::npos)
      return base::Error::New(fmt::format("parse {}: invalid userinfo", base::GoQuote(text)));
    authority.remove_prefix(at + 1);
  } else {
    // ResolveLocation passes in a copy of the base; without the clear, "//m3:1/z" would carry the
    // base's user information to another host.
    out.User.clear();
  }
  if (authority.empty()) return base::Error::New(fmt::format("parse {}: missing host", base::GoQuote(text)));
  for (char c : authority)
    if (c == '\\' || c == '@') return base::Error::New(fmt::format("parse {}: invalid host", base::GoQuote(text)));
  out.Host.assign(authority);
  const auto q = rest.find('?');
  out.Path.assign(rest.substr(0, q));
  out.RawQuery = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  return {};
}

std::string_view StripFragment(std::string_view s) {
  if (const auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  return s;
}

// Removes "." and ".." segments of an absolute path.
std::string CleanDots(std::string_view path) {
  // A stack of kept segments: ".." pops one, or does nothing at the root, so a path cannot climb
  // above "/". "/a/../c/./d" pushes a, pops it, then pushes c and d, giving "/c/d".
  std::vector<std::string_view> segs;
  std::size_t i = 1;  // after the leading "/"
  bool trailing = false;
  // "<=" allows one more round after a final "/". For "/a/" that round pushes an empty segment,
  // which is what keeps the closing slash in the output.
  while (i <= path.size()) {
    const auto slash = path.find('/', i);
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    // Holds for the last segment only: a path ending in "." or ".." names a directory, so
    // "/a/b/.." becomes "/a/" and not "/a".
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      trailing = true;
    } else {
      segs.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out;
  for (auto s : segs) {
    out += '/';
    out += s;
  }
  if (trailing || out.empty()) out += '/';
  return out;
}

}  // namespace

std::string NodeURL::String() const {
  std::string out = Scheme + "://";
  if (!User.empty()) out += User + "@";
  out += Host;
  out += Path;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

std::string NodeURL::Redacted() const {
  NodeURL copy = *this;
  if (!copy.User.empty()) copy.User = "xxxxx";
  return copy.String();
}

base::Result<NodeURL> ParseNodeURL(std::string_view text) {
  std::string_view rest = StripFragment(text);
  for (unsigned char c : rest)
    if (BadByte(c)) return base::Fail(fmt::format("parse {}: invalid character in URL", base::GoQuote(text)));
  const auto colon = rest.find("://");
  if (colon == std::string_view::npos) return base::Fail(fmt::format("parse {}: not an absolute URL", base::GoQuote(text)));
  NodeURL out;
  // Lower-casing comes before the comparison below, so "HTTPS" is accepted and stored as "https",
  // and equal URLs compare equal whatever the case of their scheme.
  for (char c : rest.substr(0, colon)) out.Scheme += base::AsciiLower(c);
  if (out.Scheme != "http" && out.Scheme != "https")
    return base::Fail(fmt::format("parse {}: unsupported protocol scheme {}", base::GoQuote(text), base::GoQuote(out.Scheme)));
  if (base::Error err = SplitAuthority(text, rest.substr(colon + 3), out)) return base::Fail(err);
  return out;
}

std::string NodeURL::Hostname() const {
  std::string_view h = Host;
  if (h.starts_with("[")) {
    const auto close = h.find(']');
    // For "[::1]:8091" the "]" is at index 4, so 3 characters from index 1 are taken: "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  // One colon separates the port; more make a bare IPv6 address.
  if (const auto colon = h.find(':'); colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos)
    h = h.substr(0, colon);
  return std::string(h);
}

base::Result<NodeURL> ParseNodeOrigin(std::string_view text) {
  auto url = ParseNodeURL(text);
  if (!url) return url;
  // Works on the text as given because parsing loses an empty "@", an empty "?" and the fragment.
  // The search for "://" cannot fail here, as ParseNodeURL has already found it.
  std::string_view rest = text.substr(text.find("://") + 3);
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  const char* found = nullptr;
  if (authority.find('@') != std::string_view::npos) {
    found = "user information";
  } else if (const std::string_view path = tail.substr(0, tail.find_first_of("?#")); !path.empty() && path != "/") {
    found = "a path";
  } else if (tail.find('?') != std::string_view::npos) {
    found = "a query";
  } else if (tail.find('#') != std::string_view::npos) {
    found = "a fragment";
  }
  if (found != nullptr) return base::Fail(fmt::format("{} has {}", base::GoQuote(text), found));
  return url;
}

base::Result<NodeURL> ResolveLocation(const NodeURL& base, std::string_view location) {
  std::string_view ref = StripFragment(location);
  for (unsigned char c : ref)
    if (BadByte(c)) return base::Fail(fmt::format("parse {}: invalid character in URL", base::GoQuote(location)));
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::size_t i = 0;
  while (i < ref.size() && (std::isalnum(static_cast<unsigned char>(ref[i])) || ref[i] == '+' || ref[i] == '-' || ref[i] == '.')) ++i;
  if (i > 0 && i < ref.size() && ref[i] == ':' && std::isalpha(static_cast<unsigned char>(ref[0]))) {
    // Nothing of the base is used for an absolute reference, so its user information stays behind;
    // a scheme such as "gopher" is refused by the parser.
    return ParseNodeURL(location);
  }
  NodeURL out = base;
  if (ref.starts_with("//")) {
    if (base::Error err = SplitAuthority(location, ref.substr(2), out)) return base::Fail(err);
    return out;
  }
  const auto q = ref.find('?');
  std::string_view path = ref.substr(0, q);
  // Set before the path cases below, since any reference with a path replaces the base's query
  // even when it has none of its own.
  out.RawQuery = q == std::string_view::npos ? std::string() : std::string(ref.substr(q + 1));
  if (path.empty()) {
    // "?q" or "": the base path with the new query.
    if (q == std::string_view::npos) out.RawQuery = base.RawQuery;
    return out;
  }
  if (path.front() == '/') {
    out.Path = CleanDots(path);
    return out;
  }
  // Keeps the base path up to its last "/": "/a/b" gives "/a/", and "../c/./d" becomes
  // "/a/../c/./d" before cleaning. An empty base path counts as "/", because CleanDots skips the
  // first character as the leading slash.
  std::string dir = base.Path.empty() ? std::string("/") : base.Path.substr(0, base.Path.rfind('/') + 1);
  out.Path = CleanDots(dir + std::string(path));
  return out;
}

}  // namespace metamaster
