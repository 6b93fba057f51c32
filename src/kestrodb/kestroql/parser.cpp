/*
 * Provides the small token steps that the statement readers are built from. They pull tokens from
 * the scanner and push back one that is not wanted, so an optional word can be tried before
 * another reader takes over.
 */
#include "kestrodb/kestroql/parser.h"

#include "kestrodb/kestroql/parse_error.h"

namespace kestrodb::kestroql {

ScannedToken Parser::scanIgnoreWhitespace() {
  ScannedToken t = scan();
  if (t.tok == WS) t = scan();
  return t;
}

void Parser::consumeWhitespace() {
  if (scan().tok != WS) unscan();
}

base::Error Parser::parseTokens(std::initializer_list<Token> tokens) {
  for (Token want : tokens) {
    ScannedToken t = scanIgnoreWhitespace();
    if (t.tok != want) {
      return newParseError(tokstr(t.tok, t.lit), {std::string(String(want))}, t.pos);
    }
  }
  return {};
}

bool Parser::parseTokenMaybe(Token tok) {
  if (scanIgnoreWhitespace().tok == tok) return true;
  // Only the unwanted token goes back; whitespace skipped before it stays consumed.
  unscan();
  return false;
}

char32_t Parser::peekRune() {
  reader& r = s_.s().r();
  char32_t ch = r.read().ch;
  // At the end of the text nothing is put back.
  if (ch != 0) r.unread();
  return ch;
}

}  // namespace kestrodb::kestroql
