#include "kestrodb/kestroql/scanner.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>

namespace kestrodb::kestroql {
namespace {

constexpr char32_t kEOF = 0;
constexpr char32_t kMicroSign = 0x00B5;

constexpr bool isLetter(char32_t ch) { return (ch >= U'a' && ch <= U'z') || (ch >= U'A' && ch <= U'Z'); }
constexpr bool isDigit(char32_t ch) { return ch >= U'0' && ch <= U'9'; }
constexpr bool isIdentFirstChar(char32_t ch) { return isLetter(ch) || ch == U'_'; }
using scan_internal::isIdentChar;

const base::Error kErrNothingToUnread = base::Error::New("no character to unread");

// What a byte that starts a token begins, for the fast paths of Scan.
enum ByteClass : std::uint8_t {
  kOther,        // the character-wise scan decides
  kBlank,        // blank, tab, line end
  kNameStart,    // ASCII letter or "_"
  kDigit,
  kSign,         // "+" or "-": a number or the operator
  kDot,          // "." : a number or DOT
  kQuote,        // "'"
  kDoubleQuote,  // a quoted identifier
  kSingle,       // a token of its own: * / ( ) , ;
  kPair,         // = < > : ! : maybe the first of two
  kDollar,       // a parameter
};

struct ByteTables {
  std::array<ByteClass, 256> cls{};
  std::array<bool, 256> ident{};    // identifier character
  std::array<Token, 256> single{};  // the token of a kSingle byte
};

constexpr ByteTables kBytes = [] {
  ByteTables t;
  for (int c = 0; c < 256; ++c) {
    const auto ch = static_cast<char32_t>(c);
    t.ident[c] = isIdentChar(ch);
    if (isIdentFirstChar(ch)) t.cls[c] = kNameStart;
    if (isDigit(ch)) t.cls[c] = kDigit;
  }
  for (unsigned char c : {' ', '\t', '\n', '\r'}) t.cls[c] = kBlank;
  t.cls['+'] = t.cls['-'] = kSign;
  t.cls['.'] = kDot;
  t.cls['\''] = kQuote;
  t.cls['"'] = kDoubleQuote;
  t.cls['$'] = kDollar;
  for (unsigned char c : {'=', '<', '>', ':', '!'}) t.cls[c] = kPair;
  const std::pair<unsigned char, Token> singles[] = {
      {'*', STAR}, {'/', SLASH}, {'(', LEFTPAREN}, {')', RIGHTPAREN}, {',', COMMA}, {';', SEMICOLON}};
  for (const auto& [c, tok] : singles) {
    t.cls[c] = kSingle;
    t.single[c] = tok;
  }
  return t;
}();

// The length of the run of identifier bytes at the start of `s`.
std::size_t identRun(std::string_view s) {
  std::size_t k = 0;
  while (k < s.size() && kBytes.ident[static_cast<unsigned char>(s[k])]) ++k;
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
  kept_.push_front(std::move(text));
  return kept_.front();
}

ScannedToken Scanner::Scan() {
  r_.settle();
  if (!r_.eof_ && r_.p_ < r_.text_.size()) {
    const std::size_t p = r_.p_;
    const Pos pos = r_.pos_;
    const auto c = static_cast<unsigned char>(r_.text_[p]);
    switch (kBytes.cls[c]) {
      case kBlank:
        return scanBlanks(p, pos);
      case kNameStart:
        return scanName(p, pos);
      case kDigit:
      case kSign:
        return scanNumber(p, pos);
      case kDot:
        if (isDigit(byteAt(p + 1))) return scanNumber(p, pos);
        r_.consumeAscii(1);
        return {DOT, pos, {}};
      case kQuote:
        r_.consumeAscii(1);
        return scanString();
      case kDoubleQuote:
        r_.consumeAscii(1);
        return scanQuotedName(pos);
      case kSingle:
        r_.consumeAscii(1);
        return {kBytes.single[c], pos, {}};
      case kPair:
        return scanOperator(p, pos);
      case kDollar:
        return scanParam(p, pos);
      case kOther:
        break;
    }
  }
  return scanRunes();
}

ScannedToken Scanner::scanBlanks(std::size_t p, Pos pos) {
  const bool folded = r_.consumeWhitespace();
  // Meet the end once (which moves the end position), as the
  // character-wise scan does, but not the first other character.
  if (r_.atEnd()) r_.read();
  const std::string_view run = slice(p, r_.p_);
  if (!folded) return {WS, pos, run};
  std::string text;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (run[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < run.size() && run[i + 1] == '\n') ++i;
    } else {
      text.push_back(run[i]);
    }
  }
  return {WS, pos, keep(std::move(text))};
}

ScannedToken Scanner::scanName(std::size_t p, Pos pos) {
  const std::size_t k = identRun(r_.text_.substr(p));
  r_.consumeAscii(k);
  const std::size_t end = p + k;
  const unsigned char next = byteAt(end);
  if (next == '"') {
    r_.consumeAscii(1);
    return scanQuotedName(pos);
  }
  if (next == 0) {
    // The end is read twice: once as the character after the name, once
    // as the character after that.
    r_.read();
    r_.read();
  }
  const std::string_view text = slice(p, end);
  const Token tok = lookupName(text);
  if (tok != IDENT) return {tok, pos, {}};
  return {IDENT, pos, text};
}

ScannedToken Scanner::scanParam(std::size_t p, Pos pos) {
  r_.consumeAscii(1);
  const unsigned char next = byteAt(p + 1);
  ScannedToken t{IDENT, pos, {}};  // "$" alone names nothing
  if (kBytes.ident[next]) {
    t = scanName(p + 1, r_.pos_);
  } else if (next == '"') {
    const Pos quote = r_.pos_;
    r_.consumeAscii(1);
    t = scanQuotedName(quote);
  } else if (next == 0) {
    r_.read();  // the end, met once
  }
  // Keywords stay keywords; errors in a quoted name keep their kind.
  t.pos = pos;
  if (t.tok == IDENT) t.tok = PARAMREF;
  return t;
}

ScannedToken Scanner::scanQuotedName(Pos pos) {
  ScannedToken t = scanString();
  if (t.tok == BADSTRING || t.tok == BADESCAPE) return t;
  return {IDENT, pos, t.lit};
}

ScannedToken Scanner::scanNumber(std::size_t p, Pos pos) {
  std::size_t q = p;
  const unsigned char first = byteAt(p);
  if (first == '+' || first == '-') {
    const unsigned char c1 = byteAt(p + 1);
    if (!(isDigit(c1) || (c1 == '.' && isDigit(byteAt(p + 2))))) {
      r_.consumeAscii(1);
      return {first == '+' ? PLUS : MINUS, pos, {}};
    }
    ++q;
  }
  while (isDigit(byteAt(q))) ++q;

  const unsigned char next = byteAt(q);
  if (next == '.') {
    if (!isDigit(byteAt(q + 1))) {
      r_.consumeAscii(q + 1 - p);  // "5." is 5; the dot is taken
      return {NUMBER, pos, slice(p, q)};
    }
    ++q;
    while (isDigit(byteAt(q))) ++q;
    r_.consumeAscii(q - p);
    return {NUMBER, pos, slice(p, q)};
  }
  switch (next) {
    case 'u':
    case 's':
    case 'h':
    case 'd':
    case 'w':
      r_.consumeAscii(q + 1 - p);
      return {DURATIONVAL, pos, slice(p, q + 1)};
    case 'm': {
      const std::size_t end = byteAt(q + 1) == 's' ? q + 2 : q + 1;
      r_.consumeAscii(end - p);
      return {DURATIONVAL, pos, slice(p, end)};
    }
    case 0xC2:
      if (byteAt(q + 1) == 0xB5) {  // MICRO SIGN
        r_.consumeAscii(q - p);
        r_.consumeRune(kMicroSign, 2);
        return {DURATIONVAL, pos, slice(p, q + 2)};
      }
      break;
    default:
      break;
  }
  r_.consumeAscii(q - p);
  return {INTNUMBER, pos, slice(p, q)};
}

ScannedToken Scanner::scanOperator(std::size_t p, Pos pos) {
  const unsigned char c = byteAt(p);
  const unsigned char c1 = byteAt(p + 1);
  Token one = ILLEGAL;
  Token two = ILLEGAL;
  switch (c) {
    case '=':
      one = EQUALS;
      if (c1 == '~') two = MATCHES;
      break;
    case '<':
      one = LESS;
      if (c1 == '=') two = LESSEQUALS;
      if (c1 == '>') two = NOTEQUALS;
      break;
    case '>':
      one = GREATER;
      if (c1 == '=') two = GREATEREQUALS;
      break;
    case ':':
      one = COLON;
      if (c1 == ':') two = DOUBLECOLON;
      break;
    default:  // '!'
      if (c1 == '=') two = NOTEQUALS;
      if (c1 == '~') two = NOTMATCHES;
      break;
  }
  if (two != ILLEGAL) {
    r_.consumeAscii(2);
    return {two, pos, {}};
  }
  r_.consumeAscii(1);
  if (one == ILLEGAL) return {ILLEGAL, pos, "!"};
  return {one, pos, {}};
}

ScannedToken Scanner::scanRunes() {
  const reader::Entry e = r_.read();
  if (e.ch == kEOF) return {EOF_, e.pos, {}};
  // The character as UTF-8; an invalid byte reads as U+FFFD.
  if (e.ch == base::kReplacementChar) return {ILLEGAL, e.pos, "\xEF\xBF\xBD"};
  return {ILLEGAL, e.pos, slice(e.off, r_.offset())};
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
