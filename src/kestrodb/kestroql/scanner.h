// Scanner: cuts query text into tokens, each with its position and literal.
//
// Three layers:
//   - `reader` decodes the text as UTF-8 (invalid bytes read as U+FFFD),
//     folds "\r" and "\r\n" into "\n", counts positions and can push back up
//     to three characters. The end of input reads as the character 0, and so
//     does a NUL in the text: either ends the input for good.
//   - `Scanner` recognises one token at a time. `Scan` always reads "/" as
//     SLASH; `ScanRegex` reads a /pattern/ when the parser asks for one.
//   - `bufScanner` keeps the last three tokens so the parser can push up to
//     three of them back (`Unscan`).
// Problems never fail the scan: they come back as ILLEGAL, BADSTRING,
// BADESCAPE or BADPATTERN tokens for the parser to report. After the end of
// input every further scan yields EOF_ at the same position.
//
// `ScanString`, `ScanDelimited` and `ScanBareIdent` read from any
// `RuneScanner` and serve the scanner itself.
//
// Thread safety: a scanner belongs to one text and one thread; nothing is
// shared between scanners.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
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
class reader : public RuneScanner {
 public:
  struct Entry {
    char32_t ch = 0;
    Pos pos;
  };

  explicit reader(std::unique_ptr<RuneScanner> source) : r_(std::move(source)) {}

  // The next character and its position: a pushed-back one if any, else one
  // from the source (0 at the end).
  Entry read();
  // Pushes the last character back; at most three may be pending.
  void unread();
  // The character read last and not pushed back, with its position.
  Entry curr() const;

  // RuneScanner: `read`, failing with ErrEndOfInput on the character 0.
  base::Result<char32_t> ReadRune() override;
  // RuneScanner: `unread`; never fails.
  base::Error UnreadRune() override;

 private:
  std::unique_ptr<RuneScanner> r_;
  int i_ = 0;      // ring index of the most recent entry
  int n_ = 0;      // number of entries pushed back
  Pos pos_;        // position of the next character to be read
  Entry buf_[3];
  bool eof_ = false;
};

// One token as scanned: its kind, position and literal text.
struct ScannedToken {
  Token tok = ILLEGAL;
  Pos pos;
  std::string lit;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text);
  explicit Scanner(std::unique_ptr<RuneScanner> source);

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
  ScannedToken scanWhitespace();
  ScannedToken scanIdent();
  ScannedToken scanString();
  ScannedToken scanNumber();
  void scanDigits(std::string& out);

  reader r_;
};

class bufScanner {
 public:
  explicit bufScanner(std::string_view text) : s_(text) {}
  explicit bufScanner(std::unique_ptr<RuneScanner> source) : s_(std::move(source)) {}

  // The oldest pushed-back token, else the next token from the Scanner.
  ScannedToken Scan();
  // The oldest pushed-back token (the pattern is then not scanned), else
  // Scanner::ScanRegex.
  ScannedToken ScanRegex();
  // Pushes the last token back; at most three may be pending.
  void Unscan();
  // The token returned last and not pushed back.
  const ScannedToken& curr() const;

  Scanner& s() { return s_; }

 private:
  template <class F>
  ScannedToken scanFunc(F scan);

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

// Reads a quoted text; the first character read is the quote. The escapes
// \n, \\, \" and \' are unescaped. Fails with errBadString (text so far) at a
// line end or the end of input, and with errBadEscape (the backslash and the
// escaped character as text) at any other escape.
ScanResult ScanString(RuneScanner& r);

// Reads the text between `start` and `end`. An escaped character found in
// `escapes` is stored as its mapped character; any other escape keeps the
// backslash when `escapesPassThru` (the escaped character is then read as an
// ordinary one) and fails with errBadEscape otherwise. Fails with
// "expected <start>; found <c>" when the first character is not `start`,
// with "delimited text contains new line" at a line end, and with the
// source's own error (text so far) at the end of input.
ScanResult ScanDelimited(RuneScanner& r, char32_t start, char32_t end,
                         const std::unordered_map<char32_t, char32_t>& escapes,
                         bool escapesPassThru);

// Reads a run of identifier characters (ASCII letters, digits, "_") and
// pushes the first other character back.
std::string ScanBareIdent(RuneScanner& r);

}  // namespace kestrodb::kestroql
