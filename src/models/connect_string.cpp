#include "models/connect_string.h"

#include <utility>

#include <fmt/format.h>

namespace models::internal {

namespace {

std::string QuoteValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// A connect string of key=value pairs with 'quoted' values and backslash
// escapes, as libpq and SOCI's own parser (sqlite3, mysql) both read them;
// an empty value is left out.
class KeyValues {
 public:
  void Add(std::string_view k, const std::string& v) {
    if (v.empty()) return;
    if (!s_.empty()) s_ += ' ';
    s_ += fmt::format("{}={}", k, QuoteValue(v));
  }
  // Where the server is, whom to connect as, and the database (`db_key`).
  void AddServer(const ConnectionDetails& c, std::string_view db_key) {
    Add("host", c.host);
    Add("port", c.port);
    Add(db_key, c.database);
    Add("user", c.user);
    Add("password", c.password);
  }
  std::string Take() { return std::move(s_); }

 private:
  std::string s_;
};

// Time limits that apply unless the store URL names its own (seconds, and
// milliseconds for tcp_user_timeout).
const std::pair<std::string, std::string> kPostgresTimeouts[] = {
    {"connect_timeout", "10"},     {"keepalives_idle", "30"},     {"keepalives_interval", "10"},
    {"keepalives_count", "3"},     {"tcp_user_timeout", "60000"}};
const std::pair<std::string, std::string> kMySQLTimeouts[] = {
    {"connect_timeout", "10"}, {"read_timeout", "60"}, {"write_timeout", "60"}};

}  // namespace

std::string SQLitePath(std::string_view connect) {
  std::string_view v = connect;
  if (v.starts_with("db=\"")) {
    v.remove_prefix(4);
    v = v.substr(0, v.find('"'));
  } else if (v.starts_with("db=")) {
    v.remove_prefix(3);
    v = v.substr(0, v.find(' '));
  } else if (v.find('=') != std::string_view::npos) {
    return {};
  }
  if (v.empty() || v == ":memory:" || v.starts_with("file:")) return {};
  return std::string(v);
}

base::Result<std::string> ConnectString(Dialect d, const ConnectionDetails& c) {
  switch (d) {
    case Dialect::kSQLite: {
      if (c.database.empty()) return base::Fail("sqlite3: no database file named");
      // The driver's parser takes a double-quoted value without escapes.
      if (c.database.find('"') != std::string::npos)
        return base::Fail("sqlite3: a database path may not hold '\"'");
      std::string s = "db=\"" + c.database + "\" timeout=10";
      return s;
    }
    case Dialect::kPostgres: {
      KeyValues s;
      s.AddServer(c, "dbname");
      for (const auto& [k, v] : c.options) {
        // Only libpq's own keywords are passed on.
        static const char* kAllowed[] = {"sslmode",          "sslrootcert",      "sslcert",
                                         "sslkey",           "connect_timeout",  "application_name",
                                         "keepalives_idle",  "keepalives_interval", "keepalives_count",
                                         "tcp_user_timeout"};
        for (const char* a : kAllowed)
          if (k == a) s.Add(k, v);
      }
      // A store host that accepts the connection and never answers must not
      // hang start-up or a request: the connection has a time limit, and a
      // peer that stops acknowledging what we send is given up on.
      for (const auto& [k, v] : kPostgresTimeouts)
        if (!c.options.contains(k)) s.Add(k, v);
      return s.Take();
    }
    case Dialect::kMySQL: {
      KeyValues s;
      s.AddServer(c, "db");
      auto cs = c.options.find("charset");
      s.Add("charset", cs != c.options.end() ? cs->second : std::string("utf8mb4"));
      // Time limits on connecting and on each read and write of a statement,
      // so a store host that stops answering ends in an error.
      for (const auto& [k, v] : kMySQLTimeouts) {
        auto given = c.options.find(k);
        s.Add(k, given != c.options.end() ? given->second : v);
      }
      return s.Take();
    }
  }
  return base::Fail("unknown dialect");
}

}  // namespace models::internal
