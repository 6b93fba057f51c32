#include "dravenite/meta/command_type.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/go_quote.h"
#include "dravenite/meta/internal/meta.pb.h"
#include "kestrodb/services/meta/codec.h"
#include "kestrodb/services/meta/errors.h"

namespace dravenite::meta {

namespace {

// Go's "%#q": back quotes when the text can stand inside them, else "%q".
std::string BackQuote(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '`' || c == 0x7F || (c < 0x20 && c != '\t') || c >= 0x80) {
      return base::GoQuote(text);
    }
  }
  return fmt::format("`{}`", text);
}

}  // namespace

std::string CommandTypeString(std::int32_t type) {
  if (dinternal::Command_Type_IsValid(type)) {
    return dinternal::Command_Type_Name(static_cast<dinternal::Command_Type>(type));
  }
  return std::to_string(type);
}

base::Result<std::int32_t> UnmarshalCommandTypeJSON(std::string_view raw) {
  if (!raw.empty() && raw.front() == '"') {
    auto value = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
    if (value.is_string()) {
      const std::string name = value.get<std::string>();
      dinternal::Command_Type type;
      if (!dinternal::Command_Type_Parse(name, &type)) {
        return base::Fail(
            fmt::format("unrecognized enum Command_Type value {}", base::GoQuote(name)));
      }
      return static_cast<std::int32_t>(type);
    }
  }
  std::int32_t n = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec == std::errc() && end == raw.data() + raw.size() && !raw.empty()) return n;
  return base::Fail(fmt::format("cannot unmarshal {} into enum Command_Type", BackQuote(raw)));
}

base::Result<std::string> MarshalCommand(const dinternal::Command& cmd) {
  if (!cmd.has_type()) {
    return std::unexpected(base::Error::WithCause(
        "proto: required field dinternal.Command.type not set",
        kestrodb::services::meta::ErrMissingRequiredField));
  }
  // With the type present, an incomplete envelope means a command message
  // lacks a required field: the codec reports which.
  if (!cmd.IsInitialized()) return kestrodb::services::meta::SerializeMessage(cmd);
  dinternal::Command extensions_only = cmd;
  extensions_only.clear_type();
  std::string out;
  if (!extensions_only.SerializePartialToString(&out)) {
    return base::Fail("proto: cannot encode dinternal.Command");
  }
  // Field 1, varint: key 0x08 then the number (negative numbers take ten
  // bytes, as int32 varints do).
  out.push_back('\x08');
  std::uint64_t v = static_cast<std::uint64_t>(static_cast<std::int64_t>(cmd.type()));
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

}  // namespace dravenite::meta
