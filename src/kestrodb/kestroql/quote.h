// Quoting of strings and names in the canonical text of the language.
//
// Strings go between single quotes with "\n", "\\" and "\'" escaped; names
// go between double quotes with "\n", "\\" and "\"" escaped, and only where
// a bare name would not read back as the same identifier. The scanner reads
// both forms back.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kestrodb::kestroql {

// `text` between single quotes, with line feeds, backslashes and single
// quotes escaped; every other character is copied unchanged.
std::string QuoteString(std::string_view text);

// True when `ident` cannot be written bare: it is a keyword (including
// "and", "or", "true", "false") in any letter case, it does not start with
// an ASCII letter or "_", or a later character is not an ASCII letter,
// digit or "_". False for the empty text.
bool IdentNeedsQuotes(std::string_view ident);

// The segments of a name joined by ".". Every non-empty segment before the
// last is double-quoted; the last only when IdentNeedsQuotes says so; an
// empty segment never. No segments give the empty text.
std::string QuoteIdent(std::span<const std::string> segments);
std::string QuoteIdent(std::initializer_list<std::string_view> segments);

// QuoteString(text) and QuoteIdent({ident}) appended to `out`.
void AppendQuotedString(std::string& out, std::string_view text);
void AppendQuotedIdent(std::string& out, std::string_view ident);

}  // namespace kestrodb::kestroql
