// URL pieces: escaping, query strings and request targets (the decoding of
// escapes is base/percent.h).
//
// Thread safety: pure functions and plain values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace web {

// Escapes `s` for an application/x-www-form-urlencoded form body or query
// string: letters, digits and "-_.~" stay, a space becomes "+", every other
// byte "%XX".
std::string FormEscape(std::string_view s);

// Escapes `s` with percent escapes alone: every byte outside the unreserved
// set of RFC 3986 becomes "%XX", a space "%20". A form reader and a plain URL
// decoder (which keeps "+" as it is) read the result alike, so it serves
// values whose reader may be either: the OAuth client's credentials in a
// Basic field, the parameters of the provider's sign-in URL, a token in a
// provider's query.
std::string PercentEscape(std::string_view s);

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
  // The pairs of `sorted`: names in ascending byte order, several values of
  // one name in their order, a name without values left out.
  static Values FromMap(const std::map<std::string, std::vector<std::string>>& sorted);
  // "a=1&b=2": the pairs in their order, names and values escaped with
  // `escape` (by default as a form is).
  std::string Encode(std::string (*escape)(std::string_view) = FormEscape) const;

 private:
  std::vector<Pair> pairs_;
};

// Parses "a=1&b=x+y"; a pair with a bad escape is an error.
base::Result<Values> ParseQuery(std::string_view query);

// 400: a request's path, query or form holds a NUL byte ("%00"). No field of
// the console's may hold one: the store servers and C libraries behind it
// would cut the text short there, or compare it otherwise than it reads.
const base::Error& ErrNULByte();
// Whether a name or value of `v` holds a NUL byte.
bool HoldsNUL(const Values& v);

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
