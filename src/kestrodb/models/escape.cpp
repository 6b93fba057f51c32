/*
 * Puts backslashes before the characters that would otherwise end a name or a quoted text in the
 * point text.
 */
#include "kestrodb/models/escape.h"

#include "kestrodb/pkg/escape/escape.h"

namespace kestrodb::models {

const std::map<char, std::string>& measurementEscapeCodes() {
  // The map is never deleted, so the returned reference stays valid even for code that runs during
  // static destruction.
  static const auto* codes = new std::map<char, std::string>{{',', "\\,"}, {' ', "\\ "}};
  return *codes;
}

const std::map<char, std::string>& tagEscapeCodes() {
  static const auto* codes = new std::map<char, std::string>{{',', "\\,"}, {' ', "\\ "}, {'=', "\\="}};
  return *codes;
}

namespace {
// The package's tables exist from static initialisation on, after the
// escape codec's own.
[[maybe_unused]] const bool kTablesReady =
    (kestrodb::pkg::escape::Codes(), measurementEscapeCodes(), tagEscapeCodes(), true);
}  // namespace

std::string escapeTag(std::string_view in) {
  const auto& codes = tagEscapeCodes();
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    auto it = codes.find(c);
    if (it != codes.end()) {
      out += it->second;
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapeStringField(std::string_view in) {
  std::string out;
  // Only a size hint; a text with more than two escapes makes the string grow.
  out.reserve(in.size() + 2);
  for (char c : in) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace kestrodb::models
