/*
 * Translates command types between numbers, names and JSON, and prints messages with password
 * hashes masked. Both lookup tables are filled from the generated enumeration descriptor, so a
 * type added to the schema appears without a change here, and the text and JSON functions read
 * those same tables. Printing goes through one shared printer, set up on first use, that has a
 * special value printer registered for the hash fields.
 */
#include "kestrodb/services/meta/command.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <nlohmann/json.hpp>

namespace kestrodb::services::meta {

namespace {

struct Tables {
  std::map<std::int32_t, std::string> name;
  // The transparent comparator allows lookups by string_view without building a string.
  std::map<std::string, std::int32_t, std::less<>> value;
};

// A static local is built once even when threads race to the first call. If two names shared a
// number, emplace would keep the first name for it.
const Tables& CommandTypeTables() {
  static const Tables tables = [] {
    Tables t;
    const google::protobuf::EnumDescriptor* d = ::meta::Command_Type_descriptor();
    for (int i = 0; i < d->value_count(); ++i) {
      t.name.emplace(d->value(i)->number(), d->value(i)->name());
      t.value.emplace(d->value(i)->name(), d->value(i)->number());
    }
    return t;
  }();
  return tables;
}

// Prints a password hash field as a fixed marker.
class RedactedPrinter : public google::protobuf::TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string&,
                   google::protobuf::TextFormat::BaseTextGenerator* out) const override {
    out->PrintLiteral("\"[redacted]\"");
  }
  void PrintBytes(const std::string& v,
                  google::protobuf::TextFormat::BaseTextGenerator* out) const override {
    // Forwarding keeps the marker in place whether a hash field is of type string or bytes.
    PrintString(v, out);
  }
};

// The printer is never freed, so it stays usable while static objects are destroyed at exit.
const google::protobuf::TextFormat::Printer& RedactingPrinter() {
  static const google::protobuf::TextFormat::Printer* printer = [] {
    auto* p = new google::protobuf::TextFormat::Printer();
    p->SetSingleLineMode(true);
    p->SetExpandAny(true);
    for (const google::protobuf::Descriptor* d :
         {::meta::UserInfo::descriptor(), ::meta::CreateUserCommand::descriptor(),
          ::meta::UpdateUserCommand::descriptor()}) {
      // The printer takes ownership of what is registered, so each field needs its own object. A
      // new message with a hash must join this list, or its hash prints in full.
      p->RegisterFieldValuePrinter(d->FindFieldByName("Hash"), new RedactedPrinter());
    }
    return p;
  }();
  return *printer;
}

}  // namespace

const std::map<std::int32_t, std::string>& Command_Type_name() { return CommandTypeTables().name; }

const std::map<std::string, std::int32_t, std::less<>>& Command_Type_value() {
  return CommandTypeTables().value;
}

const google::protobuf::EnumDescriptor* FindEnumType(std::string_view full_name) {
  if (full_name == "meta.Command_Type") return ::meta::Command_Type_descriptor();
  return google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(
      std::string(full_name));
}

std::string CommandTypeString(std::int32_t value) {
  const auto& names = Command_Type_name();
  auto it = names.find(value);
  if (it != names.end()) return it->second;
  return std::to_string(value);
}

base::Error UnmarshalCommandTypeJSON(std::string_view json, ::meta::Command_Type* value) {
  // With exceptions off, malformed text yields a discarded value, which is neither a string nor an
  // integer and so reaches the error at the end.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_string()) {
    const std::string name = j.get<std::string>();
    const auto& values = Command_Type_value();
    auto it = values.find(name);
    if (it == values.end()) {
      return base::Error::New(fmt::format("unrecognized enum Command_Type value {}", json));
    }
    *value = static_cast<::meta::Command_Type>(it->second);
    return {};
  }
  // The number needs no name: 20 is accepted although no type uses it. 4294967296 exceeds the
  // 32-bit range and is refused instead of being cut to 0 by the cast.
  if (j.is_number_integer()) {
    const auto n = j.get<std::int64_t>();
    if (n >= std::numeric_limits<std::int32_t>::min() &&
        n <= std::numeric_limits<std::int32_t>::max()) {
      *value = static_cast<::meta::Command_Type>(n);
      return {};
    }
  }
  return base::Error::New(
      fmt::format("cannot unmarshal {} into a value of type Command_Type", json));
}

std::string String(const google::protobuf::Message& msg) {
  std::string out;
  RedactingPrinter().PrintToString(msg, &out);
  // Single-line mode leaves a blank after the last field.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace kestrodb::services::meta
