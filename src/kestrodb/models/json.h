// JSON text of values, and the key matching the database's JSON readers use.
//
// `ParseJSON` reads exactly one JSON value (white space around it allowed)
// into a `Value`: null, booleans, texts, lists and objects keep their kind and
// every number becomes a double. Numbers beyond the range of a double,
// nesting deeper than kMaxJSONDepth and text that is not JSON are refused
// with an error that says where. `WriteJSON` writes a value back; floats
// that JSON cannot hold (NaN, infinities) are refused, bytes are written as
// base64 text.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "kestrodb/models/value.h"

namespace kestrodb::models {

inline constexpr int kMaxJSONDepth = 512;

base::Result<Value> ParseJSON(std::string_view text);
base::Result<std::string> WriteJSON(const Value& v);
// Appends the JSON form of `v` to `out`; on failure `out` holds a partial text.
base::Error AppendJSON(std::string& out, const Value& v);
// `s` as a quoted JSON string; invalid UTF-8 becomes U+FFFD.
std::string QuoteJSON(std::string_view s);

// True when a member name of a JSON object names the field `field`: the two
// are equal apart from the case of ASCII letters.
bool JSONKeyMatches(std::string_view member, std::string_view field);

// The JSON kind of a value for messages: "null", "bool", "number", "string",
// "array", "object".
std::string_view JSONKind(const Value& v);

}  // namespace kestrodb::models
