/*
 * Builds positioned syntax errors and renders them for the user. The builders fill a shared
 * ParseError and hand it to a base::Error, and the text is put together only when Text is called.
 * Whether Message is empty selects the form, so a plain message must not be empty.
 */
#include "kestrodb/kestroql/parse_error.h"

#include <memory>

#include <fmt/format.h>

namespace kestrodb::kestroql {

std::string ParseError::Text() const {
  if (!Message.empty()) {
    return fmt::format("{} at line {}, char {}", Message, Pos.Line + 1, Pos.Char + 1);
  }
  std::string expected;
  for (std::size_t i = 0; i < Expected.size(); ++i) {
    if (i > 0) expected += ", ";
    expected += Expected[i];
  }
  return fmt::format("found {}, expected {} at line {}, char {}", Found, expected, Pos.Line + 1,
                     Pos.Char + 1);
}

base::Error newParseError(std::string found, std::vector<std::string> expected, Pos pos) {
  auto e = std::make_shared<ParseError>();
  e->Found = std::move(found);
  e->Expected = std::move(expected);
  e->Pos = pos;
  return base::Error::From(std::move(e));
}

base::Error newParseErrorMessage(std::string message, Pos pos) {
  auto e = std::make_shared<ParseError>();
  e->Message = std::move(message);
  e->Pos = pos;
  return base::Error::From(std::move(e));
}

base::Error newParseErrorAt(const ScannedToken& t, std::vector<std::string> expected) {
  return newParseError(tokstr(t.tok, t.lit), std::move(expected), t.pos);
}

std::string tokstr(Token tok, std::string_view lit) {
  // A scanned literal takes priority so the user sees what was typed; tokens without one show
  // their table text.
  if (!lit.empty()) return std::string(lit);
  return std::string(String(tok));
}

}  // namespace kestrodb::kestroql
