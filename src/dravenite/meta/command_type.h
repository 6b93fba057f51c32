// Command envelope helpers over the generated "dinternal.Command" message:
// the text and JSON forms of its type number, and its wire encoding with the
// command extension ahead of the type field.
//
// Thread safety: pure functions over caller-owned values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dinternal {
class Command;
}  // namespace dinternal

namespace dravenite::meta {

// The name of a command type ("CreateDatabaseCommand"); a number without a
// name is written as its decimal digits ("19").
std::string CommandTypeString(std::int32_t type);

// Reads a command type from a raw JSON value: a quoted type name, or a bare
// number (accepted without checking it against the named types). A quoted
// text that names no type fails with
// "unrecognized enum Command_Type value \"<text>\""; anything else with
// "cannot unmarshal <raw> into enum Command_Type" (raw in back quotes).
base::Result<std::int32_t> UnmarshalCommandTypeJSON(std::string_view raw);

// Encodes an envelope as the meta nodes write it: the extensions (the
// command message, in ascending field number) first, then field 1 `type`.
// An envelope without a type, or whose command lacks a required field, is an
// error rather than an abort.
base::Result<std::string> MarshalCommand(const dinternal::Command& cmd);

}  // namespace dravenite::meta
