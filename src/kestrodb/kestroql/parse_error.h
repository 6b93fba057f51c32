// ParseError: a syntax error with its position in the query text.
//
// Two forms: a plain message ("<message> at line L, char C") or an
// expectation ("found <found>, expected <a>, <b> at line L, char C"). Lines
// and chars are stored from 0 and shown from 1. Travels inside a
// base::Error; read it back with `err.As<ParseError>()`.
//
// Thread safety: immutable once built; readable from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "kestrodb/kestroql/scanner.h"

namespace kestrodb::kestroql {

class ParseError : public base::ErrorRep {
 public:
  std::string Message;                // non-empty for the plain-message form
  std::string Found;                  // what was found
  std::vector<std::string> Expected;  // what would have been accepted
  kestroql::Pos Pos;                  // position of the offending token

  // The message as shown to the user (see the file comment).
  std::string Text() const override;
};

// An expectation error: found `found`, expected `expected`, at `pos`.
base::Error newParseError(std::string found, std::vector<std::string> expected, Pos pos);
// A positioned message.
base::Error newParseErrorMessage(std::string message, Pos pos);
// An expectation error at token `t`: found its text (see tokstr), expected
// `expected`.
base::Error newParseErrorAt(const ScannedToken& t, std::vector<std::string> expected);

// The text shown for a token found: its literal, or its table text when the
// literal is empty ("EOF", "SELECT", ...).
std::string tokstr(Token tok, std::string_view lit);

}  // namespace kestrodb::kestroql
