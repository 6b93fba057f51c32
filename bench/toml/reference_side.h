// The reference library's side of the configuration benchmark, kept in a
// translation unit of its own because both libraries use the namespace
// `toml`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bench_toml {

struct PlainMeta {
  std::vector<std::string> urls;
  bool tls = false;
};

struct PlainConfig {
  std::string url, hostname, port, shared_secret;
  std::vector<PlainMeta> meta;
  std::string smtp_host, smtp_port, smtp_username, smtp_password, smtp_from_email;
  std::string database_url;
};

// Parses `text` with the reference library and fills `out`; false on a
// parse failure.
bool ReferenceDecode(std::string_view text, PlainConfig* out);

}  // namespace bench_toml
