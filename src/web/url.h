// URL pieces: percent-decoding, query strings and request targets.
//
// Thread safety: pure functions and plain values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace web {

// Error of a "%" not followed by two hexadecimal digits (compared by identity
// through Is).
extern const base::Error kErrBadEscape;

// Decodes %XX escapes; with `plus_as_space` (query strings and form bodies) a
// "+" stands for a blank.
base::Result<std::string> PercentDecode(std::string_view s, bool plus_as_space = false);
// Escapes every byte outside the unreserved set of RFC 3986.
std::string QueryEscape(std::string_view s);

// Ordered name/value pairs of a query string or form body.
class Values {
 public:
  using Pair = std::pair<std::string, std::string>;
  // The first value of `name`, empty when absent.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> All(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);
  const std::vector<Pair>& pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }
  // "a=1&b=2", escaped.
  std::string Encode() const;

 private:
  std::vector<Pair> pairs_;
};

// Parses "a=1&b=x+y"; a pair with a bad escape is an error.
base::Result<Values> ParseQuery(std::string_view query);

// A request target split into its escaped path and query. Origin form
// ("/a/b?x=1") and absolute form ("http://host/a/b?x=1") are accepted, and
// "*" as itself; the path must decode cleanly.
struct Target {
  std::string raw_path;  // as sent, escapes kept
  std::string path;      // decoded
  std::string raw_query;
};
base::Result<Target> ParseTarget(std::string_view target);

}  // namespace web
