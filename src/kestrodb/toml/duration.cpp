#include "kestrodb/toml/duration.h"

#include <fmt/format.h>

#include "toml/encode.h"
#include "toml/parse.h"

namespace kestrodb::toml {

std::string Duration::String() const { return base::FormatDuration(ns); }

base::Result<std::string> Duration::MarshalText() const { return String(); }

base::Error Duration::UnmarshalText(std::string_view text) {
  if (text.empty()) return {};
  auto d = base::ParseDuration(text);
  if (!d) return d.error();
  ns = *d;
  return {};
}

base::Error Duration::UnmarshalTOML(std::string_view source) {
  // The hook sees the value as written; read it back as a one-key document
  // so every form of TOML string (basic, literal, multi-line, escapes) is
  // decoded by the codec itself.
  auto not_text = [&] {
    return base::Error::New(fmt::format("cannot read {} as a duration: a duration must be a string such as \"10m0s\"",
                                        source));
  };
  auto doc = ::toml::Parse(fmt::format("v = {}\n", source));
  if (!doc) return not_text();
  const auto* field = (*doc)->Fields.Find("v");
  if (field == nullptr || (*doc)->Fields.size() != 1) return not_text();
  const auto* kv = std::get_if<std::unique_ptr<::toml::ast::KeyValue>>(field);
  if (kv == nullptr || !*kv || !(*kv)->Value || (*kv)->Value->kind() != ::toml::ast::ValueKind::String) {
    return not_text();
  }
  return UnmarshalText(static_cast<const ::toml::ast::String&>(*(*kv)->Value).Value);
}

base::Result<std::string> Duration::MarshalTOML() const { return ::toml::EncodeString(String()); }

const ::toml::Type* Duration::TomlType() {
  static const ::toml::Type* t = ::toml::NewHookType<Duration>("toml.Duration", ::toml::Kind::Int64);
  return t;
}

}  // namespace kestrodb::toml
