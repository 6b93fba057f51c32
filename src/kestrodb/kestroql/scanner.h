// Scanner: cuts query text into tokens, each with its position and literal.
//
// Three layers:
//   - `reader` decodes the text as UTF-8 (invalid bytes read as U+FFFD),
//     folds "\r" and "\r\n" into "\n", counts positions and can push back up
//     to three characters. The end of input reads as the character 0, and so
//     does a NUL in the text: either ends the input for good.
//   - `Scanner` recognises one token at a time. `Scan` always reads "/" as
//     SLASH; `ScanRegex` reads a /pattern/ when the parser asks for one.
//     `Scan` reads names, numbers, blank runs, plain strings and operators
//     straight from the text, a run at a time, and moves the reader's
//     position by arithmetic; it goes through the reader character by
//     character only for the rest (escaped strings, non-ASCII text, the
//     end).
//   - `bufScanner` keeps the last three tokens so the parser can push up to
//     three of them back (`Unscan`).
// Problems never fail the scan: they come back as ILLEGAL, BADSTRING,
// BADESCAPE or BADPATTERN tokens for the parser to report. After the end of
// input every further scan yields EOF_ at the same position.
//
// The scanner reads a view of the caller's text, which must outlive it: it
// copies nothing. A token's literal is a view too, of the text itself where
// the literal is a slice of it (names, numbers, plain strings) and else of
// text the scanner keeps for its own lifetime (unescaped strings, patterns).
//
// `ScanString`, `ScanDelimited` and `ScanBareIdent` read from any character
// source with `ReadRune` and `UnreadRune` (a `RuneScanner`, or the reader).
//
// Thread safety: a scanner belongs to one text and one thread; nothing is
// shared between scanners.
#pragma once

#include <cstdint>
#include <cstring>
#include <forward_list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/utf8.h"
#include "kestrodb/kestroql/errors.h"
#include "kestrodb/kestroql/token.h"

namespace kestrodb::kestroql {

// A position in the query text; both counts start at 0. Messages show both
// plus one.
struct Pos {
  std::int64_t Line = 0;
  std::int64_t Char = 0;
  friend bool operator==(const Pos&, const Pos&) = default;
};

// A source of characters that can push the last one back.
class RuneScanner {
 public:
  virtual ~RuneScanner() = default;
  // The next character, or an error (ErrEndOfInput at the end).
  virtual base::Result<char32_t> ReadRune() = 0;
  // Pushes the last character read back into the source.
  virtual base::Error UnreadRune() = 0;
};

// A RuneScanner over an owned text. Invalid UTF-8 bytes read as U+FFFD, one
// byte at a time. UnreadRune undoes the last ReadRune only (once).
class TextRuneSource : public RuneScanner {
 public:
  explicit TextRuneSource(std::string text) : text_(std::move(text)) {}
  base::Result<char32_t> ReadRune() override;
  base::Error UnreadRune() override;

 private:
  std::string text_;
  std::size_t off_ = 0;
  std::size_t last_ = 0;  // size of the last character read; 0 = cannot unread
};

// The character reader beneath a Scanner (see the file comment).
class reader final : public RuneScanner {
 public:
  struct Entry {
    char32_t ch = 0;
    Pos pos;
    std::size_t off = 0;  // byte offset of the character in the text
  };

  explicit reader(std::string_view text) : text_(text) {}

  // The next character and its position: a pushed-back one if any, else one
  // from the text (0 at the end).
  Entry read() {
    if (n_ > 0) {
      --n_;
      return curr();
    }
    const std::size_t off = p_;
    char32_t ch = 0;
    if (!eof_ && p_ < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[p_]);
      if (b < 0x80) {
        ch = b;
        if (b != 0) ++p_;  // a NUL ends the input where it stands
      } else {
        const base::DecodedRune d = base::DecodeUtf8(text_.substr(p_));
        ch = d.rune;
        p_ += d.size;
      }
      if (ch == U'\r') {
        ch = U'\n';
        if (p_ < text_.size() && text_[p_] == '\n') ++p_;
      }
    }
    if (++i_ == 3) i_ = 0;
    buf_[i_] = Entry{ch, pos_, off};
    if (ch == U'\n') {
      ++pos_.Line;
      pos_.Char = 0;
    } else if (!eof_) {
      ++pos_.Char;
    }
    if (ch == 0) eof_ = true;
    return buf_[i_];
  }
  // Pushes the last character back; at most three may be pending.
  void unread() {
    if (n_ < 3) ++n_;
  }
  // The character read last and not pushed back, with its position.
  const Entry& curr() const { return buf_[(i_ - n_ + 3) % 3]; }

  // Byte offset of the character the next read returns.
  std::size_t offset() const { return n_ > 0 ? buf_[(i_ - n_ + 4) % 3].off : p_; }
  // Number of characters pushed back.
  int pending() const { return n_; }
  bool atEnd() const { return eof_ || p_ >= text_.size() || text_[p_] == '\0'; }
  std::string_view text() const { return text_; }
  // Takes the next `k` bytes, which the caller checked to be ASCII
  // characters other than line ends and NUL, as read; nothing may be
  // pushed back.
  void consumeAscii(std::size_t k) {
    if (k == 0) return;
    const std::size_t last = p_ + k - 1;
    p_ += k;
    pos_.Char += static_cast<std::int64_t>(k);
    if (++i_ == 3) i_ = 0;
    buf_[i_] = Entry{static_cast<unsigned char>(text_[last]), Pos{pos_.Line, pos_.Char - 1}, last};
  }

  // Takes the run of blanks, tabs and line ends ("\r" and "\r\n" as one)
  // that starts at the next character, as read; nothing may be pushed
  // back. Returns whether the run held a carriage return.
  bool consumeWhitespace() {
    const char* s = text_.data();
    const std::size_t n = text_.size();
    std::size_t q = p_;
    std::int64_t line = pos_.Line;
    std::size_t lineStart = p_;       // where the current line's count starts
    std::int64_t lineCol = pos_.Char;  // ... and its count there
    Entry lastEnd;                     // the last line end taken
    bool cr = false;
    for (;;) {
      // Blanks eight at a time, for indentation and padding.
      while (n - q >= 8 && load8(s + q) == 0x2020202020202020ULL) q += 8;
      if (q >= n) break;
      const char c = s[q];
      if (c == ' ' || c == '\t') {
        ++q;
        continue;
      }
      if (c != '\n' && c != '\r') break;
      lastEnd = Entry{U'\n', Pos{line, lineCol + static_cast<std::int64_t>(q - lineStart)}, q};
      ++q;
      if (c == '\r') {
        cr = true;
        if (q < n && s[q] == '\n') ++q;
      }
      ++line;
      lineStart = q;
      lineCol = 0;
    }
    if (q == p_) return false;
    if (++i_ == 3) i_ = 0;
    if (lineStart == q) {  // the run ends with a line end
      buf_[i_] = lastEnd;
    } else {
      buf_[i_] = Entry{static_cast<unsigned char>(s[q - 1]),
                       Pos{line, lineCol + static_cast<std::int64_t>(q - 1 - lineStart)}, q - 1};
    }
    p_ = q;
    pos_ = Pos{line, lineCol + static_cast<std::int64_t>(q - lineStart)};
    return cr;
  }

  // Takes the next character, which the caller decoded as `ch` of `size`
  // bytes and checked to be no line end and no NUL, as read; nothing may be
  // pushed back.
  void consumeRune(char32_t ch, std::size_t size) {
    if (++i_ == 3) i_ = 0;
    buf_[i_] = Entry{ch, pos_, p_};
    p_ += size;
    ++pos_.Char;
  }

  // Folds the pushed-back characters into the read position: afterwards
  // nothing is pending, reads return what they would have returned, and
  // curr() is unchanged. A read of the end moves the position once, so an
  // end that is read again after this must move it again exactly when its
  // first read did.
  void settle() {
    if (n_ == 0) return;
    const Entry& oldest = buf_[(i_ - n_ + 4) % 3];
    eof_ = oldest.ch == 0 && oldest.pos == pos_;
    p_ = oldest.off;
    pos_ = oldest.pos;
    i_ = (i_ - n_ + 3) % 3;
    n_ = 0;
  }

  // RuneScanner: `read`, failing with ErrEndOfInput on the character 0.
  base::Result<char32_t> ReadRune() override {
    const char32_t ch = read().ch;
    if (ch == 0) return base::Fail(ErrEndOfInput);
    return ch;
  }
  // RuneScanner: `unread`; never fails.
  base::Error UnreadRune() override {
    unread();
    return {};
  }

 private:
  std::string_view text_;
  std::size_t p_ = 0;  // byte offset of the next character in the text
  int i_ = 0;          // ring index of the most recent entry
  int n_ = 0;          // number of entries pushed back
  Pos pos_;            // position of the next character to be read
  Entry buf_[3];
  bool eof_ = false;

  static std::uint64_t load8(const char* s) {
    std::uint64_t v;
    std::memcpy(&v, s, sizeof v);
    return v;
  }

  friend class Scanner;  // its fast paths read the text at p_ directly
};

// One token as scanned: its kind, position and literal text (a view that
// lives as long as the text and the scanner).
struct ScannedToken {
  Token tok = ILLEGAL;
  Pos pos;
  std::string_view lit;
};

class Scanner {
 public:
  // `text` must outlive the scanner.
  explicit Scanner(std::string_view text) : r_(text) {}
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // The next token. The literal is the identifier name (unquoted), the
  // string content (unescaped), the number text (sign and unit included),
  // the whitespace run or the illegal character; operators, punctuation,
  // keywords and EOF_ have an empty literal.
  ScannedToken Scan();
  // A regular expression between slashes starting at the next character:
  // REGEX with the pattern ("\/" unescaped, other backslashes kept),
  // BADESCAPE, or BADPATTERN when the pattern is missing or not closed on
  // its line.
  ScannedToken ScanRegex();

  // The character reader, for raw look-ahead by the parser.
  reader& r() { return r_; }

 private:
  // The fast paths: a token whose first byte is at `p` and starts at `pos`,
  // read from the text directly (nothing is pushed back).
  ScannedToken scanBlanks(std::size_t p, Pos pos);
  ScannedToken scanName(std::size_t p, Pos pos);
  ScannedToken scanNumber(std::size_t p, Pos pos);
  ScannedToken scanOperator(std::size_t p, Pos pos);
  ScannedToken scanParam(std::size_t p, Pos pos);
  // The rest of an identifier whose opening double quote was just read.
  ScannedToken scanQuotedName(Pos pos);
  // The byte at `i`, or 0 past the end.
  unsigned char byteAt(std::size_t i) const {
    return i < r_.text_.size() ? static_cast<unsigned char>(r_.text_[i]) : 0;
  }

  // Scan's character-wise path, for what the fast paths leave: the end
  // and characters that begin no token.
  ScannedToken scanRunes();
  // The rest of a string whose opening quote was just read.
  ScannedToken scanString();
  // Keeps `text` for the scanner's lifetime and returns a view of it.
  std::string_view keep(std::string text);
  std::string_view slice(std::size_t from, std::size_t to) const {
    return r_.text().substr(from, to - from);
  }

  reader r_;
  std::forward_list<std::string> kept_;  // allocates nothing until used
};

class bufScanner {
 public:
  explicit bufScanner(std::string_view text) : s_(text) {}

  // The oldest pushed-back token, else the next token from the Scanner.
  ScannedToken Scan() {
    if (n_ > 0) {
      --n_;
      return curr();
    }
    if (++i_ == 3) i_ = 0;
    buf_[i_] = s_.Scan();
    return buf_[i_];
  }
  // The oldest pushed-back token (the pattern is then not scanned), else
  // Scanner::ScanRegex.
  ScannedToken ScanRegex();
  // Pushes the last token back; at most three may be pending.
  void Unscan() {
    if (n_ < 3) ++n_;
  }
  // The token returned last and not pushed back.
  const ScannedToken& curr() const { return buf_[(i_ - n_ + 3) % 3]; }

  Scanner& s() { return s_; }

 private:
  Scanner s_;
  int i_ = 0;
  int n_ = 0;
  ScannedToken buf_[3];
};

// What ScanString and ScanDelimited read: the text and an error (empty on
// success). On some errors the text still holds what was read so far.
struct ScanResult {
  std::string text;
  base::Error err;
};

namespace scan_internal {
std::string utf8(char32_t ch);
base::Error expectedDelimiter(char32_t start, char32_t found);
extern const base::Error errDelimitedNewLine;
constexpr bool isIdentChar(char32_t ch) {
  return (ch >= U'a' && ch <= U'z') || (ch >= U'A' && ch <= U'Z') || (ch >= U'0' && ch <= U'9') || ch == U'_';
}
}  // namespace scan_internal

// Reads a quoted text; the first character read is the quote. The escapes
// \n, \\, \" and \' are unescaped. Fails with errBadString (text so far) at a
// line end or the end of input, and with errBadEscape (the backslash and the
// escaped character as text) at any other escape.
template <class Source>
ScanResult ScanString(Source& r) {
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
      case U'"':
      case U'\'':
        text.push_back(static_cast<char>(*esc));
        break;
      default:
        return {"\\" + scan_internal::utf8(*esc), errBadEscape};
    }
  }
}

// Reads the text between `start` and `end`. An escaped character found in
// `escapes` is stored as its mapped character; any other escape keeps the
// backslash when `escapesPassThru` (the escaped character is then read as an
// ordinary one) and fails with errBadEscape otherwise. Fails with
// "expected <start>; found <c>" when the first character is not `start`,
// with "delimited text contains new line" at a line end, and with the
// source's own error (text so far) at the end of input.
template <class Source>
ScanResult ScanDelimited(Source& r, char32_t start, char32_t end,
                         const std::unordered_map<char32_t, char32_t>& escapes, bool escapesPassThru) {
  base::Result<char32_t> first = r.ReadRune();
  if (!first) return {"", first.error()};
  if (*first != start) return {"", scan_internal::expectedDelimiter(start, *first)};

  std::string text;
  for (;;) {
    base::Result<char32_t> ch = r.ReadRune();
    if (!ch) return {std::move(text), ch.error()};
    if (*ch == end) return {std::move(text), {}};
    if (*ch == U'\n') return {"", scan_internal::errDelimitedNewLine};
    if (*ch != U'\\') {
      base::AppendUtf8(text, *ch);
      continue;
    }
    base::Result<char32_t> esc = r.ReadRune();
    if (!esc) return {"", esc.error()};
    if (auto it = escapes.find(*esc); it != escapes.end()) {
      base::AppendUtf8(text, it->second);
    } else if (escapesPassThru) {
      // Pushes back the character just read, which cannot fail.
      (void)r.UnreadRune();
      text.push_back('\\');
    } else {
      return {"\\" + scan_internal::utf8(*esc), errBadEscape};
    }
  }
}

// Reads a run of identifier characters (ASCII letters, digits, "_") and
// pushes the first other character back.
template <class Source>
std::string ScanBareIdent(Source& r) {
  std::string text;
  for (;;) {
    base::Result<char32_t> ch = r.ReadRune();
    if (!ch) break;
    if (!scan_internal::isIdentChar(*ch)) {
      (void)r.UnreadRune();  // the character just read: cannot fail
      break;
    }
    text.push_back(static_cast<char>(*ch));
  }
  return text;
}

}  // namespace kestrodb::kestroql
