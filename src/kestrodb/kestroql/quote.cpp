#include "kestrodb/kestroql/quote.h"

#include "kestrodb/kestroql/token.h"

namespace kestrodb::kestroql {
namespace {

// One left-to-right pass appended to `out`: "\n" becomes backslash-n, a
// backslash two backslashes, `quote` a backslash and the quote.
// Replacements are not looked at again. Runs without any of the three are
// copied whole.
void appendReplaced(std::string& out, std::string_view text, char quote) {
  for (;;) {
    std::size_t i = 0;
    while (i < text.size() && text[i] != '\n' && text[i] != '\\' && text[i] != quote) ++i;
    out.append(text.data(), i);
    if (i == text.size()) return;
    out.push_back('\\');
    out.push_back(text[i] == '\n' ? 'n' : text[i]);
    text.remove_prefix(i + 1);
  }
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
    appendReplaced(out, s, '"');
    if (quoted) out.push_back('"');
    if (!last) out.push_back('.');
    ++i;
  }
  return out;
}

}  // namespace

std::string QuoteString(std::string_view text) {
  std::string out;
  AppendQuotedString(out, text);
  return out;
}

void AppendQuotedString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('\'');
  appendReplaced(out, text, '\'');
  out.push_back('\'');
}

void AppendQuotedIdent(std::string& out, std::string_view ident) {
  // A lone empty name is written "" so that it reads back as a name.
  const bool quoted = ident.empty() || IdentNeedsQuotes(ident);
  if (quoted) out.push_back('"');
  appendReplaced(out, ident, '"');
  if (quoted) out.push_back('"');
}

bool IdentNeedsQuotes(std::string_view ident) {
  // The characters first: they are cheaper to check than the keyword table.
  for (std::size_t i = 0; i < ident.size(); ++i) {
    const char c = ident[i];
    if (i == 0) {
      if (!isAsciiLetter(c) && c != '_') return true;
    } else if (!isAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '_') {
      return true;
    }
  }
  // A bare name now, which the scanner's own lookup takes.
  return lookupName(ident) != IDENT;
}

std::string QuoteIdent(std::span<const std::string> segments) { return quoteIdent(segments); }

std::string QuoteIdent(std::initializer_list<std::string_view> segments) {
  return quoteIdent(segments);
}

}  // namespace kestrodb::kestroql
