// NodeURL: an absolute http or https URL split into the parts the user and
// role client works with, and the resolution of a "Location" against the URL
// it answered.
//
// Thread safety: plain values and pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace metamaster {

struct NodeURL {
  std::string Scheme;    // "http" or "https", lower case
  std::string User;      // user information as written (escapes kept), without "@"
  std::string Host;      // host with optional port, never empty
  std::string Path;      // as written, escapes kept; may be empty
  std::string RawQuery;  // text after "?", without the "?"

  // The URL without path and query: scheme, user information and host.
  NodeURL Origin() const { return NodeURL{Scheme, User, Host, {}, {}}; }
  // The full text, e.g. "http://u@m1:8091/user?name=a".
  std::string String() const;
  // As String, with any user information replaced by "xxxxx", for errors
  // and logs.
  std::string Redacted() const;
  // The host without port and without the brackets of an IPv6 address
  // ("m1", "127.0.1.1", "::1").
  std::string Hostname() const;

  friend bool operator==(const NodeURL&, const NodeURL&) = default;
};

// Parses an absolute URL. Only the schemes http and https (any letter case)
// are accepted; the host must be present and free of blanks, control
// characters, "\" and further "@"; a fragment is dropped.
base::Result<NodeURL> ParseNodeURL(std::string_view text);

// A node's base URL as a registration gives it: an origin (http or https,
// host, optional port) with at most the path "/". User information, another
// path, a query or a fragment (even an empty one) is refused; the error
// says which.
base::Result<NodeURL> ParseNodeOrigin(std::string_view text);

// The URL that `location` points to when it was received in answer to
// `base`: absolute ("http://h/p"), scheme-relative ("//h/p"), absolute-path
// ("/p?q") or relative-path ("p", "../p") references are accepted. A
// reference that keeps the base's host keeps its user information too.
base::Result<NodeURL> ResolveLocation(const NodeURL& base, std::string_view location);

}  // namespace metamaster
