/*
 * Turns query strings and request targets into decoded values, and name and value pairs back into
 * escaped text. Text is split at its separators first and decoded afterwards, so an escaped
 * separator stays data. Values keeps pairs in the order they were added, duplicates included;
 * ParseQuery and ReadablePairs fill it through the same reader and differ only in what a bad
 * escape does.
 */
#include "web/url.h"

#include "base/percent.h"
#include "web/readable_fields.h"

namespace web {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The space apart, both forms agree: "a b/" becomes "a+b%2F" or "a%20b%2F". A literal plus is
// always escaped as %2B, so it cannot be confused with a space.
std::string Escape(std::string_view s, bool space_as_plus) {
  std::string out;
  out.reserve(s.size());
  // Unsigned, because a negative char would give a negative index into kHex. For '/', 0x2F, the
  // two halves are 2 and 15, giving "2F".
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string FormEscape(std::string_view s) { return Escape(s, true); }

std::string PercentEscape(std::string_view s) { return Escape(s, false); }

// The first pair of that name wins. A missing name and an empty value look the same here; Has
// tells them apart. The view points into the stored pair, so it must not be used after the values
// change.
std::string_view Values::Get(std::string_view name) const {
  for (const auto& [k, v] : pairs_) {
    if (k == name) return v;
  }
  return {};
}

std::vector<std::string_view> Values::All(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : pairs_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view name) const {
  for (const auto& p : pairs_) {
    if (p.first == name) return true;
  }
  return false;
}

void Values::Add(std::string name, std::string value) {
  pairs_.emplace_back(std::move(name), std::move(value));
}

// Drops every pair of that name and appends the new one, so its place can change: a=1&b=2&a=3 with
// a set to 4 becomes b=2&a=4. The name is moved only after the comparison is done with it.
void Values::Set(std::string name, std::string value) {
  std::erase_if(pairs_, [&](const Pair& p) { return p.first == name; });
  Add(std::move(name), std::move(value));
}

// Names come out in the map's order, values in their vector's; a name with no values leaves no
// pair.
Values Values::FromMap(const std::map<std::string, std::vector<std::string>>& sorted) {
  Values out;
  for (const auto& [k, vs] : sorted) {
    for (const auto& v : vs) out.Add(k, v);
  }
  return out;
}

std::string Values::Encode(std::string (*escape)(std::string_view)) const {
  std::string out;
  for (const auto& [k, v] : pairs_) {
    // Works as the test for the first pair because each pair writes at least its "=", even with an
    // empty name and value.
    if (!out.empty()) out += '&';
    out += escape(k);
    out += '=';
    out += escape(v);
  }
  return out;
}

namespace {

// The pairs of `query` into `out`; a pair with a bad escape stops the
// reading with its error, or is passed over when `skip_unreadable`.
base::Error ReadPairs(std::string_view query, Values& out, bool skip_unreadable) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // Moves on before anything can `continue`, so a skipped part is never read twice and the loop
    // ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first "=" splits: "a=b=c" is a with "b=c". A part without one is a name with an
    // empty value.
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto dk = base::PercentDecode(k, true);
    if (!dk) {
      if (skip_unreadable) continue;
      return dk.error();
    }
    auto dv = base::PercentDecode(v, true);
    if (!dv) {
      if (skip_unreadable) continue;
      return dv.error();
    }
    out.Add(std::move(*dk), std::move(*dv));
  }
  return {};
}

}  // namespace

base::Result<Values> ParseQuery(std::string_view query) {
  Values out;
  // Pairs read before the bad escape are already in `out`; returning the error drops them, so
  // callers get all pairs or none.
  if (base::Error err = ReadPairs(query, out, false)) return base::Fail(err);
  return out;
}

Values ReadablePairs(std::string_view query) {
  Values out;
  (void)ReadPairs(query, out, true);
  return out;
}

const base::Error& ErrNULByte() {
  static const base::Error e =
      base::Error::Http(400, "Bad Request: the request's path, query or form holds a NUL byte (%00), which no field may hold");
  return e;
}

// Looks at decoded text, where an escaped %00 has become a real byte.
bool HoldsNUL(const Values& v) {
  for (const auto& [k, val] : v.pairs()) {
    if (k.find('\0') != std::string::npos || val.find('\0') != std::string::npos) return true;
  }
  return false;
}

base::Result<Target> ParseTarget(std::string_view target) {
  Target t;
  if (target == "*") {
    t.raw_path = t.path = "*";
    return t;
  }
  // The query is cut off before the path is looked at, so a "://" inside it cannot be taken for an
  // absolute form, and an escaped %3F stays in the path.
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) t.raw_query = std::string(target.substr(q + 1));
  if (!path.starts_with("/")) {
    // Absolute form: scheme "://" authority path.
    size_t scheme = path.find("://");
    if (scheme == std::string_view::npos) return base::Fail("invalid request target");
    std::string_view rest = path.substr(scheme + 3);
    size_t slash = rest.find('/');
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  for (char c : path) {
    // The cast keeps bytes from 0x80 up from comparing as negative and being rejected. This runs
    // on the raw path, so an escaped %20 is not caught here.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return base::Fail("invalid request target");
  }
  auto decoded = base::PercentDecode(path);
  if (!decoded) return base::Fail(decoded.error());
  // Both forms are kept because decoding loses information: "/a%2Fb" and "/a/b" have the same
  // `path` and differ only in `raw_path`.
  t.raw_path = std::string(path);
  t.path = std::move(*decoded);
  return t;
}

}  // namespace web
