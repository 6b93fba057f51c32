/*
 * Validates a JSON text and copies it without the whitespace between tokens, in one pass. A loop
 * reads one value at a time and keeps the open containers on an explicit stack; after each
 * complete value it closes containers or moves on past a comma. The token readers share a read
 * position and an output string, and on failure leave the position at the offending byte for the
 * error message.
 */
#include "base/json_compact.h"

#include <vector>

#include <fmt/format.h>

namespace base {
namespace {

// Counts non-empty containers open at once: 10000 may be open, and opening one more fails.
constexpr size_t kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A single-pass validating copier over the input.
class Compactor {
 public:
  Compactor(std::string_view in, bool escape_html) : in_(in), escape_html_(escape_html) {
    // Only a starting size: HTML escaping turns one byte into six, so the output can outgrow the
    // input.
    out_.reserve(in.size());
  }

  // Iterative, so hostile nesting costs heap (bounded by kMaxDepth), never
  // call stack.
  Result<std::string> Run() {
    std::vector<char> open;  // the containers we are inside: '{' or '['
    for (;;) {
      // One value (or the opening of a non-empty container).
      SkipSpace();
      if (pos_ >= in_.size()) return Fail(Unexpected("looking for beginning of value"));
      char c = in_[pos_];
      if (c == '{' || c == '[') {
        const char close = c == '{' ? '}' : ']';
        out_ += c;
        ++pos_;
        SkipSpace();
        // An empty container is already a complete value, so it is never pushed and goes straight
        // to the closing loop below.
        if (Peek(close)) {
          out_ += close;
          ++pos_;
        } else {
          if (open.size() >= kMaxDepth) return Fail(Error::New("invalid JSON: exceeded max depth"));
          open.push_back(c);
          if (c == '{') {
            // The key and colon are consumed here, so the next turn of the outer loop finds a
            // value in objects and arrays alike.
            if (Error err = Key()) return Fail(err);
          }
          continue;  // the container's first value
        }
      } else if (c == '"') {
        if (Error err = String()) return Fail(err);
      } else if (c == 't') {
        if (Error err = Literal("true")) return Fail(err);
      } else if (c == 'f') {
        if (Error err = Literal("false")) return Fail(err);
      } else if (c == 'n') {
        if (Error err = Literal("null")) return Fail(err);
      } else if (c == '-' || IsDigit(c)) {
        if (Error err = Number()) return Fail(err);
      } else {
        return Fail(Unexpected("looking for beginning of value"));
      }

      // A value is complete: close containers until one goes on with ",".
      for (;;) {
        SkipSpace();
        if (open.empty()) {
          if (pos_ != in_.size()) return Fail(Unexpected("after top-level value"));
          // Moves the output away, so Run works once per Compactor.
          return std::move(out_);
        }
        const char top = open.back();
        const char close = top == '{' ? '}' : ']';
        if (Peek(',')) {
          out_ += ',';
          ++pos_;
          if (top == '{') {
            if (Error err = Key()) return Fail(err);
          }
          // The outer loop now demands a value, which is why "[1,]" fails at the bracket. In an
          // object, Key fails on the brace in the same way.
          break;
        }
        if (Peek(close)) {
          out_ += close;
          ++pos_;
          open.pop_back();
          // The container just closed is itself a complete value in its parent, so the same checks
          // run again: "[[1]]" closes twice here.
          continue;
        }
        return Fail(Unexpected(top == '{' ? "after object key:value pair" : "after array element"));
      }
    }
  }

 private:
  // Describes the byte at pos_, so callers must first move pos_ to the byte at fault, or to the
  // end when input ran out.
  Error Unexpected(std::string_view context) const {
    if (pos_ >= in_.size()) {
      return Error::New(fmt::format("invalid JSON: unexpected end of input {}", context));
    }
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    std::string shown = (c >= 0x20 && c < 0x7f) ? fmt::format("'{}'", static_cast<char>(c))
                                                : fmt::format("byte 0x{:02x}", c);
    return Error::New(
        fmt::format("invalid JSON: invalid character {} {} at offset {}", shown, context, pos_));
  }

  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }

  bool Peek(char c) const { return pos_ < in_.size() && in_[pos_] == c; }

  // An object key and its colon.
  Error Key() {
    SkipSpace();
    if (!Peek('"')) return Unexpected("looking for beginning of object key string");
    if (Error err = String()) return err;
    SkipSpace();
    if (!Peek(':')) return Unexpected("after object key");
    out_ += ':';
    ++pos_;
    return {};
  }

  // Expects pos_ on the opening quote, which callers have checked, and leaves it just past the
  // closing one.
  Error String() {
    out_ += '"';
    ++pos_;
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == '"') {
        out_ += '"';
        ++pos_;
        return {};
      }
      // The cast matters where char is signed: bytes of 0x80 and up would be negative and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return Unexpected("in string literal");
      if (c == '\\') {
        if (pos_ + 1 >= in_.size()) {
          // Steps past the backslash to the end, so the message reports the end of input rather
          // than the backslash.
          ++pos_;
          return Unexpected("in string escape code");
        }
        char e = in_[pos_ + 1];
        if (e == 'u') {
          for (size_t i = 2; i < 6; ++i) {
            if (pos_ + i >= in_.size() || !IsHex(in_[pos_ + i])) {
              pos_ += i;
              return Unexpected("in \\u hexadecimal character escape");
            }
          }
          // The escape is copied as written, neither decoded nor checked for surrogate pairing.
          out_.append(in_.substr(pos_, 6));
          pos_ += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't') {
          ++pos_;
          return Unexpected("in string escape code");
        }
        out_.append(in_.substr(pos_, 2));
        pos_ += 2;
        continue;
      }
      // Strings are the only place where these characters are valid JSON, so escaping them here
      // covers the whole output.
      if (escape_html_ && c == '<') {
        out_ += "\\u003c";
      } else if (escape_html_ && c == '>') {
        out_ += "\\u003e";
      } else if (escape_html_ && c == '&') {
        out_ += "\\u0026";
      } else {
        out_ += c;
      }
      ++pos_;
    }
    return Unexpected("in string literal");
  }

  Error Literal(std::string_view word) {
    for (char w : word) {
      // Matches byte by byte, so "nul" reports the missing 'l'. Extra letters, as in "nulll", are
      // refused by the caller's next check.
      if (!Peek(w)) return Unexpected(fmt::format("in literal {} (expecting '{}')", word, w));
      ++pos_;
    }
    out_.append(word);
    return {};
  }

  Error Number() {
    size_t start = pos_;
    if (Peek('-')) ++pos_;
    // A leading zero ends the integer part, so in "01" the 1 is left over and refused as a
    // character after the value.
    if (Peek('0')) {
      ++pos_;
    } else if (pos_ < in_.size() && IsDigit(in_[pos_])) {
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    } else {
      return Unexpected("in numeric literal");
    }
    if (Peek('.')) {
      ++pos_;
      // At least one digit must follow the point, so "1." is refused, as is "1.e5".
      if (!(pos_ < in_.size() && IsDigit(in_[pos_]))) return Unexpected("after decimal point in numeric literal");
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    }
    if (Peek('e') || Peek('E')) {
      ++pos_;
      if (Peek('+') || Peek('-')) ++pos_;
      if (!(pos_ < in_.size() && IsDigit(in_[pos_]))) return Unexpected("in exponent of numeric literal");
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    }
    // The digits are copied unconverted, so 1.0 or a very long number keeps its exact spelling.
    out_.append(in_.substr(start, pos_ - start));
    return {};
  }

  // A view, so the caller's text must stay alive until Run returns.
  std::string_view in_;
  bool escape_html_;
  size_t pos_ = 0;
  std::string out_;
};

}  // namespace

Result<std::string> CompactJSON(std::string_view json, bool escape_html) {
  return Compactor(json, escape_html).Run();
}

}  // namespace base
