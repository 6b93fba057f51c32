#include "config/load/load.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "base/percent.h"
#include "base/logger.h"
#include "config/env.h"
#include "configfile/config.h"
#include "models/connection.h"
#include "models/connections.h"
#include "models/store_url.h"

namespace config {

Configuration Config;

namespace {

// What reading the connection file at process start reported, if anything.
std::mutex g_file_mu;
base::Error g_file_error;

base::Error FileError() {
  std::lock_guard<std::mutex> l(g_file_mu);
  return g_file_error;
}

// A decimal integer with an optional sign, the whole text.
base::Result<std::int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  if (!all_digits) return base::Fail(fmt::format("parsing {:?}: invalid syntax", std::string(s)));
  std::int64_t v = 0;
  std::string_view text = s[0] == '+' ? s.substr(1) : s;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range)
    return base::Fail(fmt::format("parsing {:?}: value out of range", std::string(s)));
  if (ec != std::errc() || ptr != text.data() + text.size())
    return base::Fail(fmt::format("parsing {:?}: invalid syntax", std::string(s)));
  return v;
}

// The password part of a URL's user information, as written; empty when the
// URL has none. Works on URLs the store layer refuses, too.
std::string_view URLPassword(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto at = rest.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = rest.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {};
  return userinfo.substr(colon + 1);
}

void ReplaceAll(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  constexpr std::string_view kMask = "xxxxx";
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + kMask.size()))
    text.replace(pos, secret.size(), kMask);
}

base::Error DatabaseError(const std::string& text, const models::ConnectionDetails& d) {
  return base::Error::New(fmt::format("Error setting up database connection: {}",
                                      RedactStorePassword(text, d.url, d.password)));
}

}  // namespace

std::string RedactStorePassword(std::string text, std::string_view url, std::string_view password) {
  std::string_view raw = URLPassword(url);
  // Longest first, so that a secret holding another is masked whole.
  std::vector<std::string> secrets = {std::string(raw), base::PercentDecodeLoose(raw), std::string(password)};
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : secrets) ReplaceAll(text, s);
  return text;
}

void ApplyEnvOverrides(Configuration& c) {
  struct Override {
    const char* name;
    std::string* field;
  };
  const Override overrides[] = {
      {"URL", &c.URL},
      {"PORT", &c.Port},
      {"HOSTNAME", &c.Hostname},
      {"SHARED_SECRET", &c.KestroConfig.SharedSecret},
      {"SMTP_HOST", &c.SMTP.Host},
      {"SMTP_PORT", &c.SMTP.Port},
      {"SMTP_USERNAME", &c.SMTP.Username},
      {"SMTP_PASSWORD", &c.SMTP.Password},
      {"SMTP_FROM_EMAIL", &c.SMTP.FromEmail},
      {"DATABASE_URL", &c.Database.URL},
  };
  for (const auto& o : overrides) {
    const char* v = std::getenv(o.name);
    if (v != nullptr && *v != '\0') *o.field = v;
  }
}

base::Error load(const std::string& path) {
  base::Std().Printf("Loading config at {}\n", path);
  auto wrapper = configfile::Config::NewConfig(path, Configuration{});
  if (!wrapper) return base::Error::New(fmt::format("Error loading configuration: {}", wrapper.error().Text()));
  Configuration decoded;
  if (base::Error err = wrapper->Decode(&decoded))
    return base::Error::New(fmt::format("Error decoding configuration: {}", err.Text()));
  ApplyEnvOverrides(decoded);
  Config = std::move(decoded);
  return {};
}

base::Result<mail::Config> mailConfig(const Configuration& c) {
  auto port = ParseInt(c.SMTP.Port);
  if (!port) return base::Fail(port.error());
  mail::Config m;
  m.AppURL = c.URL;
  m.Host = c.SMTP.Host;
  m.Port = *port;
  m.Username = c.SMTP.Username;
  m.Password = c.SMTP.Password;
  m.FromEmail = c.SMTP.FromEmail;
  return m;
}

base::Error connectDatabase(const DatabaseConfig& db, const LoadOptions& options) {
  const std::string& name = ENV();
  if (!db.URL.empty()) {
    auto parsed = models::ParseStoreURL(db.URL);
    if (!parsed) {
      models::ConnectionDetails d;
      d.url = db.URL;
      return DatabaseError(parsed.error().Text(), d);
    }
    models::RegisterConnection(name, *parsed);
  }
  auto details = models::ConnectionNamed(name);
  if (!details) {
    std::string text = details.error().Text();
    if (base::Error file = FileError()) text += fmt::format(" (the store connection file did not read: {})", file.Text());
    return DatabaseError(text, {});
  }
  auto conn = models::Connection::Open(*details);
  if (!conn && options.create_database) {
    // Creating is tried only when the store does not open as it is, so an
    // existing database is never an obstacle, even for a user who may not
    // reach the server's maintenance database.
    if (base::Error err = models::CreateDatabase(*details)) {
      std::string text = fmt::format("{} (opening it: {})", err.Text(), conn.error().Text());
      return base::Error::New(fmt::format("Error creating database: {}",
                                          RedactStorePassword(text, details->url, details->password)));
    }
    conn = models::Connection::Open(*details);
  }
  if (!conn) return DatabaseError(conn.error().Text(), *details);
  models::DB = *conn;
  return {};
}

base::Error LoadConfig(const std::string& path, const LoadOptions& options) {
  if (path.empty()) return base::Error::New("You must specify a path to the config!");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return base::Error::New(fmt::format("Error with specified path: stat {}: {}", path, base::ErrnoText(ENOENT)));
  if (base::Error err = load(path)) return err;
  auto mc = mailConfig(Config);
  if (!mc) return base::Error::New(fmt::format("Mail configuration failure: {}", mc.error().Text()));
  mail::InitMail(*mc);
  return connectDatabase(Config.Database, options);
}

void Load(const std::string& path, const LoadOptions& options) {
  if (base::Error err = LoadConfig(path, options)) base::Std().Fatal(err.Text());
}

void InitStoreLookup() {
  models::AddConnectionFileFolder(AppRoot() + "/config");
  base::Error err = models::LoadConnectionFile();
  std::lock_guard<std::mutex> l(g_file_mu);
  g_file_error = err;
}

}  // namespace config
