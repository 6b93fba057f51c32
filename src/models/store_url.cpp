#include "models/store_url.h"

#include <fmt/format.h>

#include <string>

#include "base/percent.h"

namespace models {

namespace {

// A piece of a store URL decoded; an error names the whole piece.
base::Result<std::string> PercentDecode(std::string_view s) {
  auto out = base::PercentDecode(s);
  if (!out) return base::Fail(fmt::format("invalid URL escape in {:?}", std::string(s)));
  return out;
}

// The URL as it may appear in messages: a password in its user information
// is replaced by "xxxxx".
std::string URLForMessages(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t start = scheme_end + 3;
  std::size_t end = url.find_first_of("/?", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

}  // namespace

base::Result<ConnectionDetails> ParseStoreURL(std::string_view url_text) {
  const std::string shown = URLForMessages(url_text);
  const std::string_view url = url_text;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return base::Fail(fmt::format("invalid store URL {:?}: no scheme", shown));
  ConnectionDetails d;
  d.url = std::string(url);
  d.dialect = std::string(url.substr(0, colon));
  auto dialect = ParseDialect(d.dialect);
  if (!dialect) return base::Fail(dialect.error());
  std::string_view rest = url.substr(colon + 1);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (kv.empty()) continue;
    auto eq = kv.find('=');
    auto k = PercentDecode(kv.substr(0, eq));
    auto v = PercentDecode(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
    if (!k || !v) return base::Fail(!k ? k.error() : v.error());
    d.options[*k] = *v;
  }
  if (*dialect == Dialect::kSQLite) {
    // sqlite3:///abs/path, sqlite3://rel/path or sqlite3:path
    if (rest.substr(0, 2) == "//") rest = rest.substr(2);
    auto path = PercentDecode(rest);
    if (!path) return base::Fail(path.error());
    if (path->empty()) return base::Fail(fmt::format("invalid store URL {:?}: no database file", shown));
    d.database = *path;
    return d;
  }
  if (rest.substr(0, 2) != "//")
    return base::Fail(fmt::format("invalid store URL {:?}: no host", shown));
  rest = rest.substr(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = authority.size() < rest.size() ? rest.substr(authority.size() + 1) : "";
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto c = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, c));
    if (!user) return base::Fail(user.error());
    d.user = *user;
    if (c != std::string_view::npos) {
      auto pass = PercentDecode(userinfo.substr(c + 1));
      if (!pass) return base::Fail(fmt::format("invalid store URL {:?}: bad escape in the password", shown));
      d.password = *pass;
    }
  }
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail(fmt::format("invalid store URL {:?}: bad host", shown));
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return base::Fail(fmt::format("invalid store URL {:?}: bad host", shown));
      port = authority.substr(close + 2);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  for (char ch : port)
    if (ch < '0' || ch > '9') return base::Fail(fmt::format("invalid store URL {:?}: bad port", shown));
  d.host = std::string(host);
  d.port = port.empty() ? (*dialect == Dialect::kMySQL ? "3306" : "5432") : std::string(port);
  auto db = PercentDecode(path);
  if (!db) return base::Fail(db.error());
  d.database = *db;
  return d;
}

}  // namespace models
