/*
 * Parses TOML text with toml++ and copies the values into a PlainConfig, giving the benchmark a
 * decode to compare with. Absent keys become empty strings or false; only a syntax error or a meta
 * element that is not a table makes it fail.
 */
#include "reference_side.h"

#include <toml++/toml.h>

namespace bench_toml {

bool ReferenceDecode(std::string_view text, PlainConfig* out) {
  toml::table t;
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error&) {
    return false;
  }
  auto str = [](toml::node_view<toml::node> n) { return std::string(n.value_or(std::string_view{})); };
  out->url = str(t["url"]);
  out->hostname = str(t["hostname"]);
  out->port = str(t["port"]);
  out->shared_secret = str(t["kestrodb"]["shared-secret"]);
  if (auto* meta = t["meta"].as_array()) {
    // Elements are appended and earlier ones are kept, so the caller should pass a fresh record
    // for each decode.
    out->meta.reserve(meta->size());
    for (auto& m : *meta) {
      auto* mt = m.as_table();
      if (!mt) return false;
      PlainMeta pm;
      if (auto* urls = (*mt)["urls"].as_array()) {
        pm.urls.reserve(urls->size());
        for (auto& u : *urls) pm.urls.push_back(std::string(u.value_or(std::string_view{})));
      }
      pm.tls = (*mt)["use-tls"].value_or(false);
      out->meta.push_back(std::move(pm));
    }
  }
  out->smtp_host = str(t["smtp"]["host"]);
  out->smtp_port = str(t["smtp"]["port"]);
  out->smtp_username = str(t["smtp"]["username"]);
  out->smtp_password = str(t["smtp"]["password"]);
  out->smtp_from_email = str(t["smtp"]["from_email"]);
  out->database_url = str(t["database"]["url"]);
  return true;
}

}  // namespace bench_toml
