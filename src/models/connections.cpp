#include "models/connections.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/percent.h"

namespace models {

namespace {

std::mutex g_mu;
std::map<std::string, ConnectionDetails>& Registry() {
  static std::map<std::string, ConnectionDetails> r;
  return r;
}
std::vector<std::string>& Folders() {
  static std::vector<std::string> f = {".", "./config", "/config", "../", "../config",
                                       "../..", "../../config"};
  return f;
}

// A piece of a store URL decoded; an error names the whole piece.
base::Result<std::string> PercentDecode(std::string_view s) {
  auto out = base::PercentDecode(s);
  if (!out) return base::Fail(fmt::format("invalid URL escape in {:?}", std::string(s)));
  return out;
}

}  // namespace

// The URL as it may appear in messages: a password in its user information
// is replaced by "xxxxx".
static std::string URLForMessages(std::string_view url) {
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

base::Result<std::string> ExpandEnvPlaceholders(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto open = text.find("{{", i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    auto close = text.find("}}", open);
    if (close == std::string_view::npos) return base::Fail("database.yml: unclosed \"{{\"");
    std::string_view inner = text.substr(open + 2, close - open - 2);
    // Tokens: a function name, then quoted strings.
    std::vector<std::string> toks;
    std::size_t j = 0;
    while (j < inner.size()) {
      char c = inner[j];
      if (c == ' ' || c == '\t') {
        ++j;
      } else if (c == '"') {
        std::string s;
        ++j;
        while (j < inner.size() && inner[j] != '"') {
          if (inner[j] == '\\' && j + 1 < inner.size()) ++j;
          s += inner[j++];
        }
        if (j >= inner.size()) return base::Fail("database.yml: unterminated string in placeholder");
        ++j;
        toks.push_back(s);
      } else {
        std::size_t start = j;
        while (j < inner.size() && inner[j] != ' ' && inner[j] != '\t') ++j;
        toks.emplace_back(inner.substr(start, j - start));
      }
    }
    auto env = [](const std::string& name) -> std::string {
      const char* v = std::getenv(name.c_str());
      return v ? v : "";
    };
    if (toks.size() == 2 && toks[0] == "env") {
      out += env(toks[1]);
    } else if (toks.size() == 3 && toks[0] == "envOr") {
      std::string v = env(toks[1]);
      out += v.empty() ? toks[2] : v;
    } else {
      return base::Fail(fmt::format("database.yml: unknown placeholder {:?}", std::string(inner)));
    }
    i = close + 2;
  }
  return out;
}

base::Error LoadConnectionText(std::string_view yaml) {
  auto text = ExpandEnvPlaceholders(yaml);
  if (!text) return text.error();
  std::map<std::string, ConnectionDetails> found;
  base::Error err = base::Capture([&] {
    YAML::Node root = YAML::Load(*text);
    if (!root.IsDefined() || root.IsNull()) return;
    if (!root.IsMap()) throw std::runtime_error("database.yml: top level is not a table of connections");
    for (const auto& section : root) {
      std::string name = section.first.as<std::string>();
      const YAML::Node& n = section.second;
      if (!n.IsMap()) throw std::runtime_error(fmt::format("database.yml: connection {:?} is not a table", name));
      ConnectionDetails d;
      auto get = [&](const char* key, std::string& into) {
        if (n[key] && !n[key].IsNull()) into = n[key].as<std::string>();
      };
      get("dialect", d.dialect);
      get("database", d.database);
      get("host", d.host);
      get("port", d.port);
      get("user", d.user);
      get("password", d.password);
      get("url", d.url);
      if (n["pool"] && !n["pool"].IsNull()) d.pool = n["pool"].as<int>();
      if (n["options"] && n["options"].IsMap())
        for (const auto& o : n["options"]) d.options[o.first.as<std::string>()] = o.second.as<std::string>();
      found[name] = std::move(d);
    }
  });
  if (err) return err;
  std::lock_guard<std::mutex> l(g_mu);
  for (auto& [k, v] : found) Registry()[k] = std::move(v);
  return {};
}

void AddConnectionFileFolder(std::string folder) {
  std::lock_guard<std::mutex> l(g_mu);
  Folders().push_back(std::move(folder));
}

std::vector<std::string> ConnectionFileFolders() {
  std::lock_guard<std::mutex> l(g_mu);
  return Folders();
}

base::Error LoadConnectionFile() {
  for (const auto& folder : ConnectionFileFolders()) {
    std::filesystem::path p = std::filesystem::path(folder) / "database.yml";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) continue;
    std::ifstream in(p, std::ios::binary);
    if (!in) return base::Error::New(fmt::format("open {}: cannot read", p.string()));
    std::stringstream ss;
    ss << in.rdbuf();
    return LoadConnectionText(ss.str());
  }
  return {};
}

void RegisterConnection(const std::string& name, ConnectionDetails details) {
  std::lock_guard<std::mutex> l(g_mu);
  Registry()[name] = std::move(details);
}

base::Result<ConnectionDetails> ConnectionNamed(const std::string& name) {
  std::lock_guard<std::mutex> l(g_mu);
  auto it = Registry().find(name);
  if (it == Registry().end())
    return base::Fail(fmt::format("could not find connection named {}", name));
  return it->second;
}

base::Result<std::shared_ptr<Connection>> OpenNamed(const std::string& name) {
  auto d = ConnectionNamed(name);
  if (!d) return base::Fail(d.error());
  return Connection::Open(*d);
}

}  // namespace models
