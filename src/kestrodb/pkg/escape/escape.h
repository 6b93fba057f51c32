// Escaping of the separators of the database's point text.
//
// Series keys and field lists separate their parts with commas, blanks,
// equals signs and double quotes; a name that holds one of these characters
// carries it with a backslash in front. `String` adds those backslashes and
// `UnescapeString` removes them again. A backslash before any other character
// is left as it is in both directions, and a character that is already
// escaped is escaped again by `String` ("\," becomes "\\,").
//
// Thread safety: the tables are built during static initialisation and never
// change; the functions are pure and may be called from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kestrodb::pkg::escape {

// The four escapes, byte to escape bytes: ',' -> "\,", ' ' -> "\ ",
// '=' -> "\=", '"' -> "\"".
const std::map<char, std::string>& Codes();

// Every comma, blank, equals sign and double quote of `in` preceded by a
// backslash.
std::string String(std::string_view in);

// Each of the four escapes of `in` replaced by its character, one
// left-to-right pass per escape; a text without a backslash comes back as it
// is.
std::string UnescapeString(std::string_view in);

}  // namespace kestrodb::pkg::escape
