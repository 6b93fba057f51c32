// Escaping of tag keys, tag values and text field values in the point text.
//
// Measurement names escape commas and blanks; tag keys and values also
// escape equals signs; each escape is a backslash before the character.
// Text field values are written between double quotes, so inside them a
// backslash and a double quote get a backslash.
//
// Thread safety: the tables are built during static initialisation and never
// change; the functions are pure and may be called from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kestrodb::models {

// ',' -> "\,", ' ' -> "\ ".
const std::map<char, std::string>& measurementEscapeCodes();
// ',' -> "\,", ' ' -> "\ ", '=' -> "\=".
const std::map<char, std::string>& tagEscapeCodes();

// `in` with every character of tagEscapeCodes() replaced by its escape; a
// backslash already present is left alone.
std::string escapeTag(std::string_view in);

// `in` with each backslash doubled and each double quote preceded by a
// backslash.
std::string EscapeStringField(std::string_view in);

}  // namespace kestrodb::models
