// The console's configuration record and its sections.
//
// `Configuration` holds what the configuration file (TOML) sets: the public
// address, host name and port, the secret shared with the clusters, the
// clusters registered by configuration, the mail server and the console
// store. Each record declares its fields to the TOML codec once (declared
// name and file key); keys the record does not have are passed over, and a
// key absent from the file leaves its field empty, false or without entries:
// the record has no built-in defaults.
//
// Plain values: filled once at start-up and read-only afterwards, so they may
// then be read from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "toml/type.h"

namespace config {

// Settings shared with the clusters.
struct KestroConfig {
  std::string SharedSecret;  // `shared-secret`: signs the clusters' bearer tokens

  static const toml::Type* TomlType();
};

// One cluster registered by configuration.
struct MetaConfig {
  std::vector<std::string> URLs;  // `urls`: addresses of the cluster's meta nodes
  bool TLS = false;               // `use-tls`: the meta nodes are reached over TLS

  static const toml::Type* TomlType();
};

// The mail server.
struct SMTPConfig {
  std::string FromEmail;  // `from_email`
  std::string Host;       // `host`
  std::string Port;       // `port`: text holding a decimal integer
  std::string Username;   // `username`; empty for none
  std::string Password;   // `password`

  static const toml::Type* TomlType();
};

// The console store.
struct DatabaseConfig {
  std::string URL;  // `url`: the store URL; empty: the store connection file's

  static const toml::Type* TomlType();
};

struct Configuration {
  std::string URL;       // `url`: public base address
  std::string Hostname;  // `hostname`: kept, read by nothing
  std::string Port;      // `port`: the port the server listens on
  config::KestroConfig KestroConfig;            // table `kestrodb`
  std::vector<config::MetaConfig> MetaConfig;   // array of tables `meta`
  config::SMTPConfig SMTP;                      // table `smtp`
  config::DatabaseConfig Database;              // table `database`

  static const toml::Type* TomlType();
};

// Decodes a configuration text (TOML) into a fresh record. Failures carry the
// codec's messages ("toml: line %d: ...", "toml: unmarshal: ...").
base::Result<Configuration> DecodeConfiguration(std::string_view text);

}  // namespace config
