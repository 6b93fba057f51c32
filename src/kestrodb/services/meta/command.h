// The meta store's command envelope ("meta.Command"): a type plus exactly
// one extension, numbered 100 + type, holding that type's command message
// (for example "meta.CreateDatabaseCommand.command", number 103).
//
// Building a command:
//   ::meta::Command cmd;
//   cmd.set_type(::meta::Command::CreateDatabaseCommand);
//   cmd.MutableExtension(::meta::CreateDatabaseCommand::command)->set_name("db");
// Reading one: switch on cmd.type(), then cmd.GetExtension(<message>::command).
//
// The generated enumeration is the C++ type ::meta::Command_Type; the
// protobuf library registers it under "meta.Command.Type". The helpers below
// give it the name "Command_Type", its name and value tables and its text
// and JSON forms.
//
// Thread safety: the tables are built once on first use and read-only
// afterwards; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kestrodb/services/meta/internal/meta.pb.h"

namespace kestrodb::services::meta {

// The extension range of Command, both ends included.
inline constexpr int kCommandExtensionFirst = 100;
inline constexpr int kCommandExtensionLast = 536870911;

// Extension number that carries the message of a command type.
constexpr int CommandExtensionNumber(::meta::Command_Type t) {
  return kCommandExtensionFirst + static_cast<int>(t);
}

// Number to name (29 entries, "CreateNodeCommand" to "DropShardCommand").
const std::map<std::int32_t, std::string>& Command_Type_name();
// Name to number.
const std::map<std::string, std::int32_t, std::less<>>& Command_Type_value();

// The name of a type value; a number without a name reads as its digits.
std::string CommandTypeString(std::int32_t value);

// The enumeration descriptor registered under `full_name`, also answering
// "meta.Command_Type" (the library's own name for it is "meta.Command.Type");
// nullptr when there is none.
const google::protobuf::EnumDescriptor* FindEnumType(std::string_view full_name);

// Reads the JSON form of a type value: a quoted name or a bare number. On
// failure `*value` is left as it was.
base::Error UnmarshalCommandTypeJSON(std::string_view json, ::meta::Command_Type* value);

// The one-line text form of a message as the protobuf library prints it,
// except that password hashes ("meta.UserInfo.Hash" and the Hash of the
// user commands) read "[redacted]". Use this, not ShortDebugString, for
// anything that may be logged.
std::string String(const google::protobuf::Message& msg);

}  // namespace kestrodb::services::meta
