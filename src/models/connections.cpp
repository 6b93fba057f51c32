/*
 * Reads named store connections from YAML text and keeps them in a registry with those registered
 * from code. LoadConnectionFile picks the file, LoadConnectionText expands the placeholders and
 * parses the result, and OpenNamed looks a name up and opens it. Later entries replace earlier
 * ones of the same name, so the order of loading and registering decides which one counts. One
 * mutex guards both the registry and the folder list.
 */
#include "models/connections.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>


namespace models {

namespace {

// Not recursive: a function holding it must not call another that takes it, such as
// ConnectionFileFolders or ConnectionNamed.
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

}  // namespace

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
    // The closing braces are searched for before the tokens are read, so a quoted string inside a
    // placeholder cannot contain "}}".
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
          // A backslash takes the next character as it stands: \" gives a quote, and \n gives the
          // letter n, not a line break.
          if (inner[j] == '\\' && j + 1 < inner.size()) ++j;
          s += inner[j++];
        }
        if (j >= inner.size()) return base::Fail("database.yml: unterminated string in placeholder");
        ++j;
        toks.push_back(s);
      } else {
        // A bare word ends only at a blank, so env"X" without a space is a single token and is
        // refused below as unknown.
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
    // Scanning goes on behind the placeholder in the input, so "{{" inside a variable's value is
    // not expanded again.
    i = close + 2;
  }
  return out;
}

base::Error LoadConnectionText(std::string_view yaml) {
  auto text = ExpandEnvPlaceholders(yaml);
  if (!text) return text.error();
  // Sections are collected here first, so a mistake in a later one leaves the registry untouched.
  std::map<std::string, ConnectionDetails> found;
  base::Error err = base::Capture([&] {
    YAML::Node root = YAML::Load(*text);
    // Empty text, or text with only comments, is valid and adds nothing.
    if (!root.IsDefined() || root.IsNull()) return;
    if (!root.IsMap()) throw std::runtime_error("database.yml: top level is not a table of connections");
    for (const auto& section : root) {
      std::string name = section.first.as<std::string>();
      const YAML::Node& n = section.second;
      if (!n.IsMap()) throw std::runtime_error(fmt::format("database.yml: connection {:?} is not a table", name));
      ConnectionDetails d;
      auto get = [&](const char* key, std::string& into) {
        // An absent or null key leaves the field at its default. Scalars are taken as text, so an
        // unquoted port: 5432 gives "5432".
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
  // Merges by name: connections that this text does not mention stay registered.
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
  // Works on a copy of the list, so the lock is free during file access and when
  // LoadConnectionText takes it.
  for (const auto& folder : ConnectionFileFolders()) {
    std::filesystem::path p = std::filesystem::path(folder) / "database.yml";
    std::error_code ec;
    // With the error code passed in, a folder that is missing or cannot be examined is skipped
    // instead of throwing.
    if (!std::filesystem::is_regular_file(p, ec)) continue;
    std::ifstream in(p, std::ios::binary);
    if (!in) return base::Error::New(fmt::format("open {}: cannot read", p.string()));
    std::stringstream ss;
    ss << in.rdbuf();
    // The first file found settles the result; if it fails to parse, later folders are not tried.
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
  // Returns a copy, which stays valid when the entry is replaced later.
  return it->second;
}

base::Result<std::shared_ptr<Connection>> OpenNamed(const std::string& name) {
  auto d = ConnectionNamed(name);
  if (!d) return base::Fail(d.error());
  return Connection::Open(*d);
}

}  // namespace models
