#include "kestrodb/kestroql/scanner.h"

#include <fmt/format.h>

namespace kestrodb::kestroql {
namespace {

constexpr char32_t kEOF = 0;
constexpr char32_t kMicroSign = 0x00B5;

bool isWhitespace(char32_t ch) { return ch == U' ' || ch == U'\t' || ch == U'\n'; }
bool isLetter(char32_t ch) { return (ch >= U'a' && ch <= U'z') || (ch >= U'A' && ch <= U'Z'); }
bool isDigit(char32_t ch) { return ch >= U'0' && ch <= U'9'; }
bool isIdentFirstChar(char32_t ch) { return isLetter(ch) || ch == U'_'; }
using scan_internal::isIdentChar;

const base::Error kErrNothingToUnread = base::Error::New("no character to unread");

// The length of the run of identifier bytes at the start of `s`.
std::size_t identRun(std::string_view s) {
  std::size_t k = 0;
  while (k < s.size() && isIdentChar(static_cast<unsigned char>(s[k]))) ++k;
  return k;
}

// The length of the text before the closing `quote` when the quoted text
// at the start of `s` is plain printable ASCII without escapes; npos when
// it needs the full string scan.
std::size_t plainQuoted(std::string_view s, char quote) {
  for (std::size_t k = 0; k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if (c == static_cast<unsigned char>(quote)) return k;
    if (c == '\\' || c < 0x20 || c >= 0x7F) break;
  }
  return std::string_view::npos;
}

}  // namespace

namespace scan_internal {

std::string utf8(char32_t ch) {
  std::string s;
  base::AppendUtf8(s, ch);
  return s;
}

base::Error expectedDelimiter(char32_t start, char32_t found) {
  return base::Error::New(fmt::format("expected {}; found {}", utf8(start), utf8(found)));
}

const base::Error errDelimitedNewLine = base::Error::New("delimited text contains new line");

}  // namespace scan_internal

// ---------------------------------------------------------------------------
// TextRuneSource

base::Result<char32_t> TextRuneSource::ReadRune() {
  if (off_ >= text_.size()) {
    last_ = 0;
    return base::Fail(ErrEndOfInput);
  }
  base::DecodedRune d = base::DecodeUtf8(std::string_view(text_).substr(off_));
  off_ += d.size;
  last_ = d.size;
  return d.rune;
}

base::Error TextRuneSource::UnreadRune() {
  if (last_ == 0) return kErrNothingToUnread;
  off_ -= last_;
  last_ = 0;
  return {};
}

// ---------------------------------------------------------------------------
// Scanner

std::string_view Scanner::keep(std::string text) {
  kept_.push_back(std::move(text));
  return kept_.back();
}

ScannedToken Scanner::Scan() {
  const reader::Entry e = r_.read();
  const char32_t ch0 = e.ch;
  const Pos pos = e.pos;

  if (isWhitespace(ch0)) return scanWhitespace();
  if (isIdentFirstChar(ch0)) {
    r_.unread();
    return scanIdent();
  }
  if (isDigit(ch0)) {
    r_.unread();
    return scanNumber();
  }

  switch (ch0) {
    case kEOF:
      return {EOF_, pos, {}};
    case U'"':
      r_.unread();
      return scanIdent();
    case U'\'':
      return scanString();
    case U'.': {
      const char32_t ch1 = r_.read().ch;
      r_.unread();
      if (isDigit(ch1)) {
        r_.unread();
        return scanNumber();
      }
      return {DOT, pos, {}};
    }
    case U'$': {
      ScannedToken t = scanIdent();
      t.pos = pos;
      if (t.tok == IDENT) t.tok = PARAMREF;
      return t;
    }
    case U'+':
    case U'-':
      r_.unread();
      return scanNumber();
    case U'*':
      return {STAR, pos, {}};
    case U'/':
      return {SLASH, pos, {}};
    case U'(':
      return {LEFTPAREN, pos, {}};
    case U')':
      return {RIGHTPAREN, pos, {}};
    case U',':
      return {COMMA, pos, {}};
    case U';':
      return {SEMICOLON, pos, {}};
    case U'=':
      if (r_.read().ch == U'~') return {MATCHES, pos, {}};
      r_.unread();
      return {EQUALS, pos, {}};
    case U'!': {
      const char32_t ch1 = r_.read().ch;
      if (ch1 == U'=') return {NOTEQUALS, pos, {}};
      if (ch1 == U'~') return {NOTMATCHES, pos, {}};
      r_.unread();
      return {ILLEGAL, pos, "!"};
    }
    case U'<': {
      const char32_t ch1 = r_.read().ch;
      if (ch1 == U'=') return {LESSEQUALS, pos, {}};
      if (ch1 == U'>') return {NOTEQUALS, pos, {}};
      r_.unread();
      return {LESS, pos, {}};
    }
    case U'>':
      if (r_.read().ch == U'=') return {GREATEREQUALS, pos, {}};
      r_.unread();
      return {GREATER, pos, {}};
    case U':':
      if (r_.read().ch == U':') return {DOUBLECOLON, pos, {}};
      r_.unread();
      return {COLON, pos, {}};
    default:
      // The character as UTF-8; an invalid byte reads as U+FFFD.
      if (ch0 == base::kReplacementChar) return {ILLEGAL, pos, "\xEF\xBF\xBD"};
      return {ILLEGAL, pos, slice(e.off, r_.offset())};
  }
}

ScannedToken Scanner::scanWhitespace() {
  const reader::Entry first = r_.curr();
  bool folded = false;  // a "\r" was read as "\n"
  if (r_.pending() == 0) {
    folded = r_.consumeWhitespace();
    // Like the character-wise scan below, meet the end once (which moves
    // the end position) but not the first other character.
    if (r_.atEnd()) {
      r_.read();
    }
  } else {
    for (;;) {
      const reader::Entry e = r_.read();
      if (e.ch == kEOF) break;
      if (!isWhitespace(e.ch)) {
        r_.unread();
        break;
      }
    }
  }
  const std::string_view run = slice(first.off, r_.offset());
  if (!folded && run.find('\r') == std::string_view::npos) return {WS, first.pos, run};
  std::string text;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (run[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < run.size() && run[i + 1] == '\n') ++i;
    } else {
      text.push_back(run[i]);
    }
  }
  return {WS, first.pos, keep(std::move(text))};
}

ScannedToken Scanner::scanIdent() {
  const reader::Entry first = r_.read();
  r_.unread();

  // A bare name: the run of identifier characters, taken at once.
  bool bare = false;
  if (isIdentChar(first.ch) && r_.pending() == 1) {
    r_.read();
    r_.consumeAscii(identRun(r_.text().substr(r_.offset())));
    bare = true;
  }
  std::size_t end = r_.offset();

  for (;;) {
    const char32_t ch = r_.read().ch;
    if (ch == kEOF) {
      // The run's own scan met the end too: the end is read twice.
      if (bare) r_.read();
      break;
    }
    if (ch == U'"') {
      ScannedToken t = scanString();
      if (t.tok == BADSTRING || t.tok == BADESCAPE) return t;
      return {IDENT, first.pos, t.lit};
    }
    if (isIdentChar(ch)) {
      // Only reached when the run was not taken at once above.
      r_.unread();
      ScanBareIdent(r_);
      end = r_.offset();
      bare = true;
      continue;
    }
    r_.unread();
    break;
  }
  const std::string_view text = slice(first.off, bare ? end : first.off);
  const Token tok = Lookup(text);
  if (tok != IDENT) return {tok, first.pos, {}};
  return {IDENT, first.pos, text};
}

// Called with the opening quote just read.
ScannedToken Scanner::scanString() {
  const reader::Entry open = r_.curr();
  const Pos pos = open.pos;
  if (r_.pending() == 0) {
    const std::string_view rest = r_.text().substr(r_.offset());
    const std::size_t k = plainQuoted(rest, static_cast<char>(open.ch));
    if (k != std::string_view::npos) {
      r_.consumeAscii(k + 1);  // the text and the closing quote
      return {STRING, pos, rest.substr(0, k)};
    }
  }
  r_.unread();
  ScanResult res = ScanString(r_);
  if (res.err == errBadString) return {BADSTRING, pos, keep(std::move(res.text))};
  if (res.err == errBadEscape) return {BADESCAPE, r_.curr().pos, keep(std::move(res.text))};
  return {STRING, pos, keep(std::move(res.text))};
}

ScannedToken Scanner::scanNumber() {
  const reader::Entry first = r_.read();
  const Pos pos = first.pos;

  if (first.ch == U'+' || first.ch == U'-') {
    const char32_t ch1 = r_.read().ch;
    const char32_t ch2 = r_.read().ch;
    r_.unread();
    r_.unread();
    if (!(isDigit(ch1) || (ch1 == U'.' && isDigit(ch2)))) {
      return {first.ch == U'+' ? PLUS : MINUS, pos, {}};
    }
  } else {
    r_.unread();
  }

  scanDigits();

  const reader::Entry next = r_.read();
  if (next.ch == U'.') {
    const char32_t ch1 = r_.read().ch;
    r_.unread();
    if (!isDigit(ch1)) return {NUMBER, pos, slice(first.off, next.off)};  // "5." is 5
    scanDigits();
    return {NUMBER, pos, slice(first.off, r_.offset())};
  }

  const char32_t ch = next.ch;
  if (ch == U'u' || ch == kMicroSign || ch == U's' || ch == U'h' || ch == U'd' || ch == U'w') {
    return {DURATIONVAL, pos, slice(first.off, r_.offset())};
  }
  if (ch == U'm') {
    if (r_.read().ch != U's') r_.unread();
    return {DURATIONVAL, pos, slice(first.off, r_.offset())};
  }
  r_.unread();
  return {INTNUMBER, pos, slice(first.off, r_.offset())};
}

void Scanner::scanDigits() {
  for (;;) {
    if (!isDigit(r_.read().ch)) {
      r_.unread();
      return;
    }
  }
}

ScannedToken Scanner::ScanRegex() {
  const Pos pos = r_.curr().pos;
  static const std::unordered_map<char32_t, char32_t> kEscapes = {{U'/', U'/'}};
  ScanResult res = ScanDelimited(r_, U'/', U'/', kEscapes, true);
  if (res.err == errBadEscape) return {BADESCAPE, r_.curr().pos, {}};
  if (res.err) return {BADPATTERN, pos, {}};
  return {REGEX, pos, keep(std::move(res.text))};
}

// ---------------------------------------------------------------------------
// bufScanner

ScannedToken bufScanner::ScanRegex() {
  if (n_ > 0) {
    --n_;
    return curr();
  }
  if (++i_ == 3) i_ = 0;
  buf_[i_] = s_.ScanRegex();
  return buf_[i_];
}

}  // namespace kestrodb::kestroql
