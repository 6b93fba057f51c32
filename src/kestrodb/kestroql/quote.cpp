#include "kestrodb/kestroql/quote.h"

#include "kestrodb/kestroql/token.h"

namespace kestrodb::kestroql {
namespace {

// One left-to-right pass: "\n" becomes backslash-n, a backslash two
// backslashes, `quote` a backslash and the quote. Replacements are not
// looked at again.
std::string replace(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == quote) {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <class Range>
std::string quoteIdent(const Range& segments) {
  std::string out;
  const std::size_t count = segments.size();
  std::size_t i = 0;
  for (const auto& seg : segments) {
    const std::string_view s(seg);
    const bool last = i + 1 == count;
    // A lone empty name is written "" so that it reads back as a name.
    const bool quoted = IdentNeedsQuotes(s) || (!last && !s.empty()) || (count == 1 && s.empty());
    if (quoted) out.push_back('"');
    out += qiReplace(s);
    if (quoted) out.push_back('"');
    if (!last) out.push_back('.');
    ++i;
  }
  return out;
}

}  // namespace

std::string qsReplace(std::string_view text) { return replace(text, '\''); }
std::string qiReplace(std::string_view text) { return replace(text, '"'); }

std::string QuoteString(std::string_view text) { return "'" + qsReplace(text) + "'"; }

bool IdentNeedsQuotes(std::string_view ident) {
  if (Lookup(ident) != IDENT) return true;
  for (std::size_t i = 0; i < ident.size(); ++i) {
    const char c = ident[i];
    if (i == 0) {
      if (!isAsciiLetter(c) && c != '_') return true;
    } else if (!isAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '_') {
      return true;
    }
  }
  return false;
}

std::string QuoteIdent(std::span<const std::string> segments) { return quoteIdent(segments); }

std::string QuoteIdent(std::initializer_list<std::string_view> segments) {
  return quoteIdent(segments);
}

}  // namespace kestrodb::kestroql
