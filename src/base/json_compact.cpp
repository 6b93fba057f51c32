#include "base/json_compact.h"

#include <fmt/format.h>

namespace base {
namespace {

constexpr int kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A single-pass validating copier over the input.
class Compactor {
 public:
  Compactor(std::string_view in, bool escape_html) : in_(in), escape_html_(escape_html) {
    out_.reserve(in.size());
  }

  Result<std::string> Run() {
    SkipSpace();
    if (Error err = Value(0)) return Fail(err);
    SkipSpace();
    if (pos_ != in_.size()) return Fail(Unexpected("after top-level value"));
    return std::move(out_);
  }

 private:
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

  Error Value(int depth) {
    if (depth > kMaxDepth) return Error::New("invalid JSON: exceeded max depth");
    if (pos_ >= in_.size()) return Unexpected("looking for beginning of value");
    char c = in_[pos_];
    switch (c) {
      case '{':
        return Object(depth);
      case '[':
        return Array(depth);
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (c == '-' || IsDigit(c)) return Number();
        return Unexpected("looking for beginning of value");
    }
  }

  Error Object(int depth) {
    out_ += '{';
    ++pos_;
    SkipSpace();
    if (Peek('}')) {
      out_ += '}';
      ++pos_;
      return {};
    }
    for (;;) {
      SkipSpace();
      if (!Peek('"')) return Unexpected("looking for beginning of object key string");
      if (Error err = String()) return err;
      SkipSpace();
      if (!Peek(':')) return Unexpected("after object key");
      out_ += ':';
      ++pos_;
      SkipSpace();
      if (Error err = Value(depth + 1)) return err;
      SkipSpace();
      if (Peek(',')) {
        out_ += ',';
        ++pos_;
        continue;
      }
      if (Peek('}')) {
        out_ += '}';
        ++pos_;
        return {};
      }
      return Unexpected("after object key:value pair");
    }
  }

  Error Array(int depth) {
    out_ += '[';
    ++pos_;
    SkipSpace();
    if (Peek(']')) {
      out_ += ']';
      ++pos_;
      return {};
    }
    for (;;) {
      SkipSpace();
      if (Error err = Value(depth + 1)) return err;
      SkipSpace();
      if (Peek(',')) {
        out_ += ',';
        ++pos_;
        continue;
      }
      if (Peek(']')) {
        out_ += ']';
        ++pos_;
        return {};
      }
      return Unexpected("after array element");
    }
  }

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
      if (static_cast<unsigned char>(c) < 0x20) return Unexpected("in string literal");
      if (c == '\\') {
        if (pos_ + 1 >= in_.size()) {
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
      if (!Peek(w)) return Unexpected(fmt::format("in literal {} (expecting '{}')", word, w));
      ++pos_;
    }
    out_.append(word);
    return {};
  }

  Error Number() {
    size_t start = pos_;
    if (Peek('-')) ++pos_;
    if (Peek('0')) {
      ++pos_;
    } else if (pos_ < in_.size() && IsDigit(in_[pos_])) {
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    } else {
      return Unexpected("in numeric literal");
    }
    if (Peek('.')) {
      ++pos_;
      if (!(pos_ < in_.size() && IsDigit(in_[pos_]))) return Unexpected("after decimal point in numeric literal");
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    }
    if (Peek('e') || Peek('E')) {
      ++pos_;
      if (Peek('+') || Peek('-')) ++pos_;
      if (!(pos_ < in_.size() && IsDigit(in_[pos_]))) return Unexpected("in exponent of numeric literal");
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    }
    out_.append(in_.substr(start, pos_ - start));
    return {};
  }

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
