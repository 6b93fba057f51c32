#include "kestrodb/kestroql/scanner.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "base/utf8.h"
#include "kestrodb/kestroql/errors.h"

namespace kestrodb::kestroql {
namespace {

constexpr char32_t kEOF = 0;
constexpr char32_t kMicroSign = 0x00B5;

bool isWhitespace(char32_t ch) { return ch == U' ' || ch == U'\t' || ch == U'\n'; }
bool isLetter(char32_t ch) { return (ch >= U'a' && ch <= U'z') || (ch >= U'A' && ch <= U'Z'); }
bool isDigit(char32_t ch) { return ch >= U'0' && ch <= U'9'; }
bool isIdentChar(char32_t ch) { return isLetter(ch) || isDigit(ch) || ch == U'_'; }
bool isIdentFirstChar(char32_t ch) { return isLetter(ch) || ch == U'_'; }

std::string utf8(char32_t ch) {
  std::string s;
  base::AppendUtf8(s, ch);
  return s;
}

const base::Error kErrNothingToUnread = base::Error::New("no character to unread");
const base::Error kErrDelimitedNewLine = base::Error::New("delimited text contains new line");

}  // namespace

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
// reader

reader::Entry reader::read() {
  if (n_ > 0) {
    --n_;
    return curr();
  }
  char32_t ch = kEOF;
  if (!eof_) {
    base::Result<char32_t> got = r_->ReadRune();
    if (got) {
      ch = *got;
      if (ch == U'\r') {
        base::Result<char32_t> next = r_->ReadRune();
        if (next && *next != U'\n') r_->UnreadRune();
        ch = U'\n';
      }
    }
  }
  i_ = (i_ + 1) % 3;
  buf_[i_] = Entry{ch, pos_};
  if (ch == U'\n') {
    ++pos_.Line;
    pos_.Char = 0;
  } else if (!eof_) {
    ++pos_.Char;
  }
  if (ch == kEOF) eof_ = true;
  return buf_[i_];
}

void reader::unread() {
  if (n_ < 3) ++n_;
}

reader::Entry reader::curr() const { return buf_[(i_ - n_ + 3) % 3]; }

base::Result<char32_t> reader::ReadRune() {
  Entry e = read();
  if (e.ch == kEOF) return base::Fail(ErrEndOfInput);
  return e.ch;
}

base::Error reader::UnreadRune() {
  unread();
  return {};
}

// ---------------------------------------------------------------------------
// Scanner

Scanner::Scanner(std::string_view text)
    : r_(std::make_unique<TextRuneSource>(std::string(text))) {}

Scanner::Scanner(std::unique_ptr<RuneScanner> source) : r_(std::move(source)) {}

ScannedToken Scanner::Scan() {
  reader::Entry e = r_.read();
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
      return {EOF_, pos, ""};
    case U'"':
      r_.unread();
      return scanIdent();
    case U'\'':
      return scanString();
    case U'.': {
      char32_t ch1 = r_.read().ch;
      r_.unread();
      if (isDigit(ch1)) {
        r_.unread();
        return scanNumber();
      }
      return {DOT, pos, ""};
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
      return {STAR, pos, ""};
    case U'/':
      return {SLASH, pos, ""};
    case U'(':
      return {LEFTPAREN, pos, ""};
    case U')':
      return {RIGHTPAREN, pos, ""};
    case U',':
      return {COMMA, pos, ""};
    case U';':
      return {SEMICOLON, pos, ""};
    case U'=':
      if (r_.read().ch == U'~') return {MATCHES, pos, ""};
      r_.unread();
      return {EQUALS, pos, ""};
    case U'!': {
      char32_t ch1 = r_.read().ch;
      if (ch1 == U'=') return {NOTEQUALS, pos, ""};
      if (ch1 == U'~') return {NOTMATCHES, pos, ""};
      r_.unread();
      return {ILLEGAL, pos, "!"};
    }
    case U'<': {
      char32_t ch1 = r_.read().ch;
      if (ch1 == U'=') return {LESSEQUALS, pos, ""};
      if (ch1 == U'>') return {NOTEQUALS, pos, ""};
      r_.unread();
      return {LESS, pos, ""};
    }
    case U'>':
      if (r_.read().ch == U'=') return {GREATEREQUALS, pos, ""};
      r_.unread();
      return {GREATER, pos, ""};
    case U':':
      if (r_.read().ch == U':') return {DOUBLECOLON, pos, ""};
      r_.unread();
      return {COLON, pos, ""};
    default:
      return {ILLEGAL, pos, utf8(ch0)};
  }
}

ScannedToken Scanner::scanWhitespace() {
  reader::Entry first = r_.curr();
  std::string lit;
  base::AppendUtf8(lit, first.ch);
  for (;;) {
    char32_t ch = r_.read().ch;
    if (ch == kEOF) break;
    if (!isWhitespace(ch)) {
      r_.unread();
      break;
    }
    base::AppendUtf8(lit, ch);
  }
  return {WS, first.pos, std::move(lit)};
}

ScannedToken Scanner::scanIdent() {
  const Pos pos = r_.read().pos;
  r_.unread();

  std::string lit;
  for (;;) {
    char32_t ch = r_.read().ch;
    if (ch == kEOF) break;
    if (ch == U'"') {
      ScannedToken t = scanString();
      if (t.tok == BADSTRING || t.tok == BADESCAPE) return t;
      return {IDENT, pos, std::move(t.lit)};
    }
    if (isIdentChar(ch)) {
      r_.unread();
      lit += ScanBareIdent(r_);
      continue;
    }
    r_.unread();
    break;
  }
  Token tok = Lookup(lit);
  if (tok != IDENT) return {tok, pos, ""};
  return {IDENT, pos, std::move(lit)};
}

// Called with the opening quote just read.
ScannedToken Scanner::scanString() {
  const Pos pos = r_.curr().pos;
  r_.unread();
  ScanResult res = ScanString(r_);
  if (res.err == errBadString) return {BADSTRING, pos, std::move(res.text)};
  if (res.err == errBadEscape) return {BADESCAPE, r_.curr().pos, std::move(res.text)};
  return {STRING, pos, std::move(res.text)};
}

ScannedToken Scanner::scanNumber() {
  std::string lit;
  reader::Entry first = r_.read();
  const Pos pos = first.pos;

  if (first.ch == U'+' || first.ch == U'-') {
    char32_t ch1 = r_.read().ch;
    char32_t ch2 = r_.read().ch;
    r_.unread();
    r_.unread();
    if (!(isDigit(ch1) || (ch1 == U'.' && isDigit(ch2)))) {
      return {first.ch == U'+' ? PLUS : MINUS, pos, ""};
    }
    lit.push_back(static_cast<char>(first.ch));
  } else {
    r_.unread();
  }

  scanDigits(lit);

  char32_t ch = r_.read().ch;
  if (ch == U'.') {
    char32_t ch1 = r_.read().ch;
    r_.unread();
    if (isDigit(ch1)) {
      lit.push_back('.');
      scanDigits(lit);
    }
    return {NUMBER, pos, std::move(lit)};
  }

  if (ch == U'u' || ch == kMicroSign || ch == U's' || ch == U'h' || ch == U'd' || ch == U'w') {
    base::AppendUtf8(lit, ch);
    return {DURATIONVAL, pos, std::move(lit)};
  }
  if (ch == U'm') {
    lit.push_back('m');
    if (r_.read().ch == U's') {
      lit.push_back('s');
    } else {
      r_.unread();
    }
    return {DURATIONVAL, pos, std::move(lit)};
  }
  r_.unread();
  return {INTNUMBER, pos, std::move(lit)};
}

void Scanner::scanDigits(std::string& out) {
  for (;;) {
    char32_t ch = r_.read().ch;
    if (!isDigit(ch)) {
      r_.unread();
      return;
    }
    out.push_back(static_cast<char>(ch));
  }
}

ScannedToken Scanner::ScanRegex() {
  const Pos pos = r_.curr().pos;
  static const std::unordered_map<char32_t, char32_t> kEscapes = {{U'/', U'/'}};
  ScanResult res = ScanDelimited(r_, U'/', U'/', kEscapes, true);
  if (res.err == errBadEscape) return {BADESCAPE, r_.curr().pos, ""};
  if (res.err) return {BADPATTERN, pos, ""};
  return {REGEX, pos, std::move(res.text)};
}

// ---------------------------------------------------------------------------
// bufScanner

template <class F>
ScannedToken bufScanner::scanFunc(F scan) {
  if (n_ > 0) {
    --n_;
    return curr();
  }
  i_ = (i_ + 1) % 3;
  buf_[i_] = scan();
  return buf_[i_];
}

ScannedToken bufScanner::Scan() {
  return scanFunc([this] { return s_.Scan(); });
}

ScannedToken bufScanner::ScanRegex() {
  return scanFunc([this] { return s_.ScanRegex(); });
}

void bufScanner::Unscan() {
  if (n_ < 3) ++n_;
}

const ScannedToken& bufScanner::curr() const { return buf_[(i_ - n_ + 3) % 3]; }

// ---------------------------------------------------------------------------
// Free scanning functions

ScanResult ScanString(RuneScanner& r) {
  base::Result<char32_t> quote = r.ReadRune();
  if (!quote) return {"", errBadString};

  std::string text;
  for (;;) {
    base::Result<char32_t> ch = r.ReadRune();
    if (!ch || *ch == U'\n') return {std::move(text), errBadString};
    if (*ch == *quote) return {std::move(text), {}};
    if (*ch != U'\\') {
      base::AppendUtf8(text, *ch);
      continue;
    }
    base::Result<char32_t> esc = r.ReadRune();
    if (!esc) return {std::move(text), errBadString};
    switch (*esc) {
      case U'n':
        text.push_back('\n');
        break;
      case U'\\':
        text.push_back('\\');
        break;
      case U'"':
        text.push_back('"');
        break;
      case U'\'':
        text.push_back('\'');
        break;
      default:
        return {"\\" + utf8(*esc), errBadEscape};
    }
  }
}

ScanResult ScanDelimited(RuneScanner& r, char32_t start, char32_t end,
                         const std::unordered_map<char32_t, char32_t>& escapes,
                         bool escapesPassThru) {
  base::Result<char32_t> first = r.ReadRune();
  if (!first) return {"", first.error()};
  if (*first != start) {
    return {"", base::Error::New(fmt::format("expected {}; found {}", utf8(start), utf8(*first)))};
  }

  std::string text;
  for (;;) {
    base::Result<char32_t> ch = r.ReadRune();
    if (!ch) return {std::move(text), ch.error()};
    if (*ch == end) return {std::move(text), {}};
    if (*ch == U'\n') return {"", kErrDelimitedNewLine};
    if (*ch != U'\\') {
      base::AppendUtf8(text, *ch);
      continue;
    }
    base::Result<char32_t> esc = r.ReadRune();
    if (!esc) return {"", esc.error()};
    if (auto it = escapes.find(*esc); it != escapes.end()) {
      base::AppendUtf8(text, it->second);
    } else if (escapesPassThru) {
      r.UnreadRune();
      text.push_back('\\');
    } else {
      return {"\\" + utf8(*esc), errBadEscape};
    }
  }
}

std::string ScanBareIdent(RuneScanner& r) {
  std::string text;
  for (;;) {
    base::Result<char32_t> ch = r.ReadRune();
    if (!ch) break;
    if (!isIdentChar(*ch)) {
      r.UnreadRune();
      break;
    }
    text.push_back(static_cast<char>(*ch));
  }
  return text;
}

}  // namespace kestrodb::kestroql
