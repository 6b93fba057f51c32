// Template parser: splits the source into text and tags, applies the white
// space rules (standalone lines and ~), then builds the tree of programs.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "handlebars/ast.h"
#include "handlebars/template.h"

namespace handlebars::internal {
namespace {

// Deepest nesting of blocks, and of subexpressions, a template may have.
constexpr size_t kMaxNesting = 500;
// Each "(" recurses through ParseExpr and ParseCall, so this also bounds the call stack. Blocks
// need no recursion here: Build keeps them on an explicit stack.
constexpr size_t kMaxSubExprNesting = 100;

// Characters that may appear in a name: anything but white space, control
// characters and the punctuation the template language uses.
struct IdTable {
  // Indexed by the unsigned byte. Entries below 0x21 stay false, '\0' among them, so the value
  // Peek gives at the end of the source is never part of a name.
  bool ok[256];
  constexpr IdTable() : ok() {
    // Bytes from 0x80 up are accepted, so UTF-8 names pass byte by byte without being decoded.
    for (int c = 0x21; c < 0x100; ++c) ok[c] = c != 0x7f;
    for (const char* p = "!\"#%&'()*+,./;<=>@[\\]^`{|}~"; *p; ++p) ok[static_cast<unsigned char>(*p)] = false;
  }
};
constexpr IdTable kIdTable;

// The cast is needed because char may be signed: a byte of 0x80 or more would otherwise give a
// negative index.
bool IsIdChar(char c) { return kIdTable.ok[static_cast<unsigned char>(c)]; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

enum class ItemType {
  kContent,
  kComment,
  kMustache,
  kBlockOpen,
  kInverseOpen,
  kPartialBlockOpen,
  kInlineOpen,
  kClose,
  kElse,
  kPartial,
};

// One tag, or one stretch of text between tags. Lex creates the items in source order, the white
// space passes edit text and indent, and Build moves the contents into the tree, so the items are
// spent afterwards.
struct Item {
  ItemType type = ItemType::kContent;
  size_t offset = 0;
  // Set for tags only; content items keep the defaults.
  int line = 1, column = 1;
  bool strip_left = false, strip_right = false;
  std::string text;           // content (after white space rules); close: name
  // Stays as written while the white space passes shorten text, so ApplyStandalone can still see
  // where the lines began and ended.
  std::string_view original;  // content as written (a view of the source)
  Call call;
  // Read only for kElse; other tags with a call leave it false.
  bool has_call = false;  // else: "else if ..." chain
  bool escaped = true;
  std::vector<std::string> block_params;
  // Set by ApplyStandalone, for kPartial only.
  std::string indent;
  // A mustache is left out because it prints a value: its line must stay even when nothing else is
  // on it.
  bool IsStandaloneKind() const {
    return type != ItemType::kContent && type != ItemType::kMustache;
  }
};

// Parses one template in a single Run: Lex fills items_, the two white space passes trim their
// text, and Build makes the tree. The steps report failure through error_, which keeps the first
// error. The source and name are held as views and must outlive the parser, but the finished
// Program owns its strings.
class Parser {
 public:
  Parser(std::string_view src, std::string_view name) : src_(src), name_(name) {}

  base::Result<std::unique_ptr<Program>> Run() {
    if (!Lex()) return base::Fail(error_);
    // Must come before ApplyStrip, which would remove the blanks this pass stores as a partial's
    // indent: in "  {{~> p}}" the indent is still the two blanks.
    ApplyStandalone();
    ApplyStrip();
    auto root = Build();
    if (!root) return base::Fail(error_);
    (*root)->name = std::string(name_);
    return std::move(*root);
  }

 private:
  // ---- positions and errors ----

  void LineCol(size_t offset, int& line, int& col) {
    if (offset < lc_offset_) lc_offset_ = 0, lc_line_ = 1, lc_col_ = 1;
    for (; lc_offset_ < offset && lc_offset_ < src_.size(); ++lc_offset_) {
      if (src_[lc_offset_] == '\n') {
        ++lc_line_;
        lc_col_ = 1;
      } else {
        ++lc_col_;
      }
    }
    line = lc_line_;
    col = lc_col_;
  }

  // Returns false in every case so that the lexing functions can return its result directly. A
  // later call does not replace the first error, which is the one nearest the cause.
  bool Fail(size_t offset, std::string message) {
    if (error_) return false;
    int line, col;
    LineCol(offset, line, col);
    error_ = base::Error::From(std::make_shared<ParseError>(std::string(name_), line, col, std::move(message)));
    return false;
  }

  // Gives '\0' past the end, so lookahead needs no bounds test. A NUL byte in the source looks the
  // same; loops that must know the difference ask AtEnd.
  char Peek(size_t ahead = 0) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0'; }
  bool AtEnd() const { return pos_ >= src_.size(); }
  void SkipWs() {
    while (!AtEnd() && IsSpace(src_[pos_])) ++pos_;
  }
  // substr shortens at the end of the source, so a rest that is too short compares unequal. It
  // needs pos_ to be at most the source size.
  bool LooksAt(std::string_view s) const { return src_.substr(pos_, s.size()) == s; }

  static std::string Describe(char c) {
    if (c == '\0') return "end of template";
    if (static_cast<unsigned char>(c) < 0x20) return fmt::format("character {:#04x}", static_cast<unsigned char>(c));
    return fmt::format("'{}'", c);
  }

  // ---- lexing ----

  // `original` is a view of the source, or of `escaped_` for text that
  // held an escaped "\\{{".
  void EmitContent(std::string text, size_t offset, bool had_escape) {
    // Empty text makes no item, so two tags that touch are neighbours in items_. ApplyStandalone
    // relies on this to see that a tag shares its line with another.
    if (text.empty()) return;
    Item it;
    it.type = ItemType::kContent;
    it.offset = offset;
    if (had_escape) {
      // Each string has its own allocation because original is a view of it: strings held directly
      // in the vector could move their characters when it grows.
      escaped_.push_back(std::make_unique<std::string>(text));
      it.original = *escaped_.back();
    } else {
      // Without an escape the text is one unbroken slice of the source that starts at offset.
      it.original = src_.substr(offset, text.size());
    }
    it.text = std::move(text);
    items_.push_back(std::move(it));
  }

  bool Lex() {
    size_t tags = 0;
    for (size_t p = src_.find("{{"); p != std::string_view::npos; p = src_.find("{{", p + 2)) ++tags;
    items_.reserve(tags * 2 + 1);
    bool had_escape = false;
    std::string pending;
    size_t content_start = 0;
    size_t pending_offset = 0;
    size_t search = 0;
    while (true) {
      size_t p = src_.find("{{", search);
      if (p == std::string_view::npos) {
        if (pending.empty()) pending_offset = content_start;
        pending.append(src_.substr(content_start));
        EmitContent(std::move(pending), pending_offset, had_escape);
        return true;
      }
      if (p > 0 && src_[p - 1] == '\\' && !(p > 1 && src_[p - 2] == '\\')) {
        // \{{ is a literal "{{".
        if (pending.empty()) pending_offset = content_start;
        pending.append(src_.substr(content_start, p - 1 - content_start));
        pending.append("{{");
        had_escape = true;
        // Escaped braces do not end the text: pending goes on growing until a real tag. In
        // "a\{{b}} {{c}}" the first item is the text "a{{b}} ", followed by the tag for c.
        content_start = search = p + 2;
        continue;
      }
      size_t content_end = p;
      if (p > 1 && src_[p - 1] == '\\' && src_[p - 2] == '\\') content_end = p - 1;  // \\{{: one backslash, then a tag
      if (pending.empty()) pending_offset = content_start;
      pending.append(src_.substr(content_start, content_end - content_start));
      EmitContent(std::move(pending), pending_offset, had_escape);
      pending.clear();
      had_escape = false;
      if (!LexTag(p)) return false;
      // LexTag leaves pos_ just after the closing braces, so the next text starts there.
      content_start = search = pos_;
    }
  }

  // Reads the end of a tag: optional "~", then "}}" (or "}}}" after "{{{").
  bool LexTagEnd(Item& it, bool triple) {
    SkipWs();
    const char* want = triple ? "}}}" : "}}";
    // In a triple tag the "~" comes after the first closing brace, as in "{{{x}~}}".
    if (triple) {
      if (Peek() != '}') return Fail(pos_, fmt::format("expected '{}' but found {}", want, Describe(Peek())));
      ++pos_;
    }
    if (Peek() == '~') {
      it.strip_right = true;
      ++pos_;
    }
    for (int k = 0; k < 2; ++k) {
      if (Peek() != '}') return Fail(pos_, fmt::format("expected '{}' but found {}", want, Describe(Peek())));
      ++pos_;
    }
    return true;
  }

  // Reads the tag whose braces start at open. The character after "{{" or "{{~" picks the type;
  // what follows is nothing for a plain else, one expression for a closing tag and a call for the
  // others. On success the item is appended and pos_ stands after the tag; on failure error_ is
  // set and no item is added.
  bool LexTag(size_t open) {
    Item it;
    it.offset = open;
    pos_ = open + 2;
    bool triple = false;
    if (Peek() == '~') {
      it.strip_left = true;
      ++pos_;
    }
    char c = Peek();
    // pos_ still stands on the "!", which LexComment expects.
    if (c == '!') return LexComment(std::move(it));
    switch (c) {
      case '{':
        triple = true;
        ++pos_;
        it.type = ItemType::kMustache;
        it.escaped = false;
        break;
      case '&':
        ++pos_;
        it.type = ItemType::kMustache;
        it.escaped = false;
        break;
      case '#':
        ++pos_;
        if (Peek() == '>') {
          ++pos_;
          it.type = ItemType::kPartialBlockOpen;
        } else if (Peek() == '*') {
          ++pos_;
          it.type = ItemType::kInlineOpen;
        } else {
          it.type = ItemType::kBlockOpen;
        }
        break;
      case '/':
        ++pos_;
        it.type = ItemType::kClose;
        break;
      case '^': {
        ++pos_;
        size_t save = pos_;
        SkipWs();
        // "{{^}}" is another spelling of else, while "{{^a}}" opens an inverted block, so the
        // choice needs a look past the blanks.
        if (Peek() == '}' || (Peek() == '~' && Peek(1) == '}')) {
          it.type = ItemType::kElse;
        } else {
          pos_ = save;
          it.type = ItemType::kInverseOpen;
        }
        break;
      }
      case '>':
        ++pos_;
        it.type = ItemType::kPartial;
        break;
      default: {
        it.type = ItemType::kMustache;
        size_t save = pos_;
        SkipWs();
        // The word must end here: "{{elsewhere}}" and "{{else.x}}" stay ordinary mustaches.
        // Anything between the word and the closing braces, as in "{{else if x}}", makes it a
        // chain.
        if (LooksAt("else") && !IsIdChar(Peek(4)) && Peek(4) != '.' && Peek(4) != '/' && Peek(4) != '[') {
          pos_ += 4;
          SkipWs();
          it.type = ItemType::kElse;
          if (!(Peek() == '}' || (Peek() == '~' && Peek(1) == '}'))) {
            it.has_call = true;
          }
        } else {
          pos_ = save;
        }
      }
    }
    LineCol(open, it.line, it.column);

    if (it.type == ItemType::kElse && !it.has_call) {
      if (!LexTagEnd(it, false)) return false;
      items_.push_back(std::move(it));
      return true;
    }
    if (it.type == ItemType::kClose) {
      SkipWs();
      size_t start = pos_;
      Expr e;
      if (!ParseExpr(e, 0)) return false;
      if (e.kind == Expr::Kind::kSubExpr) return Fail(start, "a closing tag names its block, not an expression");
      // Follows the same rule as HeadName, since Build compares the two texts: a string gives its
      // content and a path its source text, so "{{#"a"}}" can be closed by "{{/a}}".
      it.text = e.kind == Expr::Kind::kLiteral && e.literal.IsString() ? e.literal.AsString() : e.original;
      if (!LexTagEnd(it, false)) return false;
      items_.push_back(std::move(it));
      return true;
    }

    // In the other tags "as" is an ordinary argument, and a "|" after it fails as a name.
    bool block_params = it.type == ItemType::kBlockOpen || it.type == ItemType::kInverseOpen ||
                        it.type == ItemType::kElse;
    if (!ParseCall(it.call, false, block_params ? &it.block_params : nullptr, 0)) return false;
    it.call.line = it.line;
    it.call.column = it.column;
    if (it.type == ItemType::kElse) it.has_call = true;
    if (it.type == ItemType::kInlineOpen) {
      const Expr& h = it.call.head;
      if (h.kind != Expr::Kind::kPath || h.original != "inline") {
        return Fail(open, fmt::format("unsupported decorator '{}'; only '*inline' is known", h.original));
      }
      if (it.call.params.size() != 1 || !it.call.hash.empty()) {
        return Fail(open, "'*inline' takes exactly one argument, the partial's name");
      }
      const Expr& n = it.call.params[0];
      // "{{#*inline "row"}}" and "{{#*inline row}}" define the same partial. Numbers, keywords and
      // subexpressions are refused.
      if (n.kind == Expr::Kind::kLiteral && n.literal.IsString()) {
        it.text = n.literal.AsString();
      } else if (n.kind == Expr::Kind::kPath) {
        it.text = n.original;
      } else {
        return Fail(open, "'*inline' needs a literal partial name");
      }
    }
    if (it.type == ItemType::kPartial || it.type == ItemType::kPartialBlockOpen) {
      if (it.call.params.size() > 1) return Fail(open, "a partial takes at most one context argument");
    }
    if (!LexTagEnd(it, triple)) return false;
    items_.push_back(std::move(it));
    return true;
  }

  // Finds the end of a comment, whose text is dropped. The item is still needed: a comment can
  // stand alone on its line and can carry "~".
  bool LexComment(Item it) {
    it.type = ItemType::kComment;
    LineCol(it.offset, it.line, it.column);
    if (LooksAt("!--")) {
      // The search starts behind the opening dashes, so they cannot serve as the closing ones:
      // "{{!--}}" is still open. This form may contain "}}", since only "--}}" or "--~}}" ends it.
      size_t q = pos_ + 3;
      while (true) {
        q = src_.find("--", q);
        if (q == std::string_view::npos) return Fail(it.offset, "unclosed comment: '{{!--' needs '--}}'");
        size_t e = q + 2;
        if (e < src_.size() && src_[e] == '~') {
          if (src_.substr(e + 1, 2) == "}}") {
            it.strip_right = true;
            pos_ = e + 3;
            break;
          }
        } else if (src_.substr(e, 2) == "}}") {
          pos_ = e + 2;
          break;
        }
        // Moving on by one character lets dashes overlap: in "---}}" the first pair is followed by
        // "-", the second by the braces.
        ++q;
      }
    } else {
      size_t q = src_.find("}}", pos_);
      if (q == std::string_view::npos) return Fail(it.offset, "unclosed comment: '{{!' needs '}}'");
      if (q > pos_ && src_[q - 1] == '~') it.strip_right = true;
      pos_ = q + 2;
    }
    items_.push_back(std::move(it));
    return true;
  }

  // ---- expressions ----

  // True at the end of a call: "}" or "~}" in a tag, ")" in a subexpression.
  bool AtCallEnd(bool in_sub) const {
    char c = Peek();
    return c == '}' || (c == '~' && Peek(1) == '}') || (in_sub && c == ')');
  }

  // Only looks ahead and leaves pos_ alone. Both the white space and the "|" are required, so an
  // argument named "as" or "assign" is still read as an argument.
  bool AtBlockParams() const {
    if (!LooksAt("as")) return false;
    size_t p = pos_ + 2;
    if (p >= src_.size() || !IsSpace(src_[p])) return false;
    while (p < src_.size() && IsSpace(src_[p])) ++p;
    return p < src_.size() && src_[p] == '|';
  }

  // Reads the head, then positional arguments, then key=value arguments, and last the block
  // parameters where block_params is given. On success pos_ stands on the character that ends the
  // call, which the caller must consume.
  bool ParseCall(Call& call, bool in_sub, std::vector<std::string>* block_params, size_t depth) {
    SkipWs();
    if (AtEnd()) return Fail(pos_, "unclosed tag: expected '}}' but found end of template");
    if (AtCallEnd(in_sub)) return Fail(pos_, "expected a name or an expression");
    if (!ParseExpr(call.head, depth)) return false;
    while (true) {
      size_t before = pos_;
      SkipWs();
      if (AtEnd()) return Fail(pos_, in_sub ? "unclosed '(': expected ')'" : "unclosed tag: expected '}}'");
      if (AtCallEnd(in_sub)) return true;
      if (Peek() == ')') return Fail(pos_, "unexpected ')'");
      // Arguments need white space between them, so "{{f "a""b"}}" fails at the second string. An
      // end mark may follow directly, which is why it is tested first.
      if (pos_ == before) return Fail(pos_, fmt::format("expected white space before {}", Describe(Peek())));
      if (block_params && AtBlockParams()) {
        // The search cannot miss: AtBlockParams has just seen the "|" behind nothing but white
        // space.
        pos_ = src_.find('|', pos_) + 1;
        while (true) {
          SkipWs();
          if (Peek() == '|') {
            ++pos_;
            break;
          }
          size_t s = pos_;
          while (!AtEnd() && IsIdChar(src_[pos_])) ++pos_;
          if (s == pos_) return Fail(pos_, fmt::format("expected a block parameter name but found {}", Describe(Peek())));
          block_params->emplace_back(src_.substr(s, pos_ - s));
        }
        if (block_params->empty()) return Fail(pos_, "'as | |' names no block parameter");
        SkipWs();
        if (!AtCallEnd(in_sub)) return Fail(pos_, fmt::format("expected '}}}}' after block parameters but found {}", Describe(Peek())));
        return true;
      }
      // key=value?
      size_t s = pos_;
      while (!AtEnd() && IsIdChar(src_[pos_])) ++pos_;
      size_t id_end = pos_;
      SkipWs();
      // Blanks may stand before and after the "=", so "a = 1" is a key with a value.
      if (id_end > s && Peek() == '=') {
        ++pos_;
        HashArg h;
        h.key = std::string(src_.substr(s, id_end - s));
        SkipWs();
        if (AtEnd() || AtCallEnd(in_sub)) return Fail(pos_, fmt::format("expected a value for '{}='", h.key));
        if (!ParseExpr(h.value, depth)) return false;
        call.hash.push_back(std::move(h));
        continue;
      }
      // No "=" followed, so the name just skipped is read again as the start of an expression.
      pos_ = s;
      if (!call.hash.empty()) return Fail(pos_, "positional argument after key=value arguments");
      Expr e;
      if (!ParseExpr(e, depth)) return false;
      call.params.push_back(std::move(e));
    }
  }

  // Keeps names that merely begin like a literal whole: "12px" and "null.x" go on to ParsePath.
  bool AtLiteralEnd(size_t p) const {
    if (p >= src_.size()) return true;
    char c = src_[p];
    return c == '~' || c == '}' || c == ')' || IsSpace(c);
  }

  // Tries the forms in turn: subexpression, quoted string, number, keyword, path. A form that does
  // not match leaves pos_ where it was, so the next one starts from the same character. The path
  // comes last and reports the error when nothing fits.
  bool ParseExpr(Expr& e, size_t depth) {
    SkipWs();
    char c = Peek();
    size_t start = pos_;
    if (c == '(') {
      if (depth + 1 > kMaxSubExprNesting) return Fail(pos_, "subexpressions nested too deeply");
      ++pos_;
      auto sub = std::make_shared<Call>();
      if (!ParseCall(*sub, true, nullptr, depth + 1)) return false;
      // ParseCall also stops at a "}", as in "{{a (b}}", so reaching its end does not prove that
      // the parenthesis was closed.
      if (Peek() != ')') return Fail(pos_, fmt::format("expected ')' but found {}", Describe(Peek())));
      ++pos_;
      int line, col;
      LineCol(start, line, col);
      sub->line = line;
      sub->column = col;
      e.kind = Expr::Kind::kSubExpr;
      e.sub = std::move(sub);
      e.original = std::string(src_.substr(start, pos_ - start));
      return true;
    }
    if (c == '"' || c == '\'') {
      std::string s;
      ++pos_;
      while (true) {
        if (AtEnd()) return Fail(start, "unclosed string literal");
        char d = src_[pos_];
        // Only the quote that opened the string can be escaped: "a\"b" gives a"b, while \n stays a
        // backslash and an n.
        if (d == '\\' && Peek(1) == c) {
          s.push_back(c);
          pos_ += 2;
          continue;
        }
        ++pos_;
        if (d == c) break;
        s.push_back(d);
      }
      e.kind = Expr::Kind::kLiteral;
      // Copied before the next line moves s away.
      e.original = s;
      e.literal = Value(std::move(s));
      return true;
    }
    // Number: -?[0-9]+(\.[0-9]+)? followed by the end of the argument.
    {
      size_t p = pos_;
      if (p < src_.size() && src_[p] == '-') ++p;
      size_t digits = p;
      while (p < src_.size() && src_[p] >= '0' && src_[p] <= '9') ++p;
      // At least one digit is required, so a lone "-" is left to be read as a name.
      if (p > digits) {
        bool is_double = false;
        // The dot belongs to the number only when a digit follows; in "1.a" it separates two path
        // parts.
        if (p + 1 < src_.size() && src_[p] == '.' && src_[p + 1] >= '0' && src_[p + 1] <= '9') {
          is_double = true;
          ++p;
          while (p < src_.size() && src_[p] >= '0' && src_[p] <= '9') ++p;
        }
        if (AtLiteralEnd(p)) {
          std::string text(src_.substr(pos_, p - pos_));
          pos_ = p;
          e.kind = Expr::Kind::kLiteral;
          e.original = text;
          if (!is_double) {
            // strtoll reports overflow through errno but does not clear it on success, so an old
            // ERANGE must be removed first. 9223372036854775808 does not fit and is kept as a
            // double.
            errno = 0;
            char* end = nullptr;
            long long v = std::strtoll(text.c_str(), &end, 10);
            if (errno == ERANGE) {
              e.literal = Value(std::strtod(text.c_str(), nullptr));
            } else {
              e.literal = Value(static_cast<int64_t>(v));
            }
          } else {
            e.literal = Value(std::strtod(text.c_str(), nullptr));
          }
          return true;
        }
      }
    }
    // "null" and "undefined" both leave literal at its default; only original tells them apart.
    for (std::string_view kw : {"true", "false", "null", "undefined"}) {
      if (LooksAt(kw) && AtLiteralEnd(pos_ + kw.size())) {
        pos_ += kw.size();
        e.kind = Expr::Kind::kLiteral;
        e.original = std::string(kw);
        if (kw == "true") e.literal = Value(true);
        if (kw == "false") e.literal = Value(false);
        return true;
      }
    }
    return ParsePath(e);
  }

  // Works in two steps: split the text into segments, then read the leading ones as scope and the
  // rest as names. "../this.a" gives the segments "..", "this" and "a", hence depth 1, scoped and
  // the single part "a".
  bool ParsePath(Expr& e) {
    size_t start = pos_;
    e.kind = Expr::Kind::kPath;
    if (Peek() == '@') {
      e.data = true;
      ++pos_;
    }
    // literal marks text from square brackets, which is a plain name whatever it says: "a.[this]"
    // is a valid path, "a.this" is not.
    struct Segment {
      std::string text;
      bool literal;
    };
    std::vector<Segment> segs;
    while (true) {
      char c = Peek();
      if (c == '[') {
        size_t close = src_.find(']', pos_ + 1);
        if (close == std::string_view::npos) return Fail(pos_, "unclosed '[' in path");
        segs.push_back({std::string(src_.substr(pos_ + 1, close - pos_ - 1)), true});
        pos_ = close + 1;
      } else if (c == '.' && Peek(1) == '.') {
        segs.push_back({"..", false});
        pos_ += 2;
      } else if (c == '.') {
        segs.push_back({".", false});
        pos_ += 1;
      } else if (IsIdChar(c)) {
        size_t s = pos_;
        while (!AtEnd() && IsIdChar(src_[pos_])) ++pos_;
        segs.push_back({std::string(src_.substr(s, pos_ - s)), false});
      } else {
        return Fail(pos_, fmt::format("expected a name but found {}", Describe(c)));
      }
      char sep = Peek();
      // A separator is taken only when another segment can start behind it. In "a." the path ends
      // at "a", and the caller rejects the leftover dot.
      if ((sep == '.' || sep == '/') && pos_ + 1 < src_.size() &&
          (IsIdChar(src_[pos_ + 1]) || src_[pos_ + 1] == '[' || src_[pos_ + 1] == '.')) {
        if (sep == '.' && segs.back().text == "." && !segs.back().literal) {
          // "..": handled as a segment on the next round, not a separator.
        } else {
          ++pos_;
        }
        continue;
      }
      break;
    }
    e.original = std::string(src_.substr(start, pos_ - start));
    size_t i = 0;
    while (i < segs.size() && !segs[i].literal && segs[i].text == "..") {
      ++e.depth;
      ++i;
    }
    if (i < segs.size() && !segs[i].literal && (segs[i].text == "this" || segs[i].text == ".")) {
      e.scoped = true;
      ++i;
    }
    for (; i < segs.size(); ++i) {
      // The scope words are allowed only at the front, so "a/../b" fails.
      if (!segs[i].literal && (segs[i].text == ".." || segs[i].text == "." || segs[i].text == "this")) {
        return Fail(start, fmt::format("invalid path '{}'", e.original));
      }
      e.parts.push_back(std::move(segs[i].text));
    }
    // "@this" and "@.." get here without a part, which a data path may not do; a plain "this" or
    // ".." may.
    if (e.data && e.parts.empty()) return Fail(start, fmt::format("invalid data path '{}'", e.original));
    return true;
  }

  // ---- white space ----

  // Removes the line of each block tag, comment or partial that stands
  // alone on it (nothing but blanks around it), so such tags leave no blank
  // lines in the output.
  void ApplyStandalone() {
    for (size_t i = 0; i < items_.size(); ++i) {
      Item& it = items_[i];
      if (!it.IsStandaloneKind()) continue;
      Item* prev = i > 0 && items_[i - 1].type == ItemType::kContent ? &items_[i - 1] : nullptr;
      Item* next = i + 1 < items_.size() && items_[i + 1].type == ItemType::kContent ? &items_[i + 1] : nullptr;
      // The neighbour exists but is another tag, so this tag is not alone on its line.
      if (i > 0 && !prev) continue;
      if (i + 1 < items_.size() && !next) continue;
      // Before: start of template, or a line start followed by blanks.
      if (prev) {
        // Looks at original because an earlier tag may have removed the line end from text. In
        // "{{#a}}\n{{/a}}" the opening tag takes the only "\n", and the closing tag must still
        // count as starting a line.
        std::string_view o = prev->original;
        size_t k = o.size();
        while (k > 0 && (o[k - 1] == ' ' || o[k - 1] == '\t')) --k;
        // When the text before is nothing but blanks, it begins a line only if it is the first
        // item of the template; otherwise another tag stands in front of it.
        if (!(k > 0 && o[k - 1] == '\n') && !(k == 0 && i == 1)) continue;
      }
      // After: blanks then a line end, or blanks to the end of the template.
      if (next) {
        std::string_view o = next->original;
        size_t k = 0;
        while (k < o.size() && (o[k] == ' ' || o[k] == '\t')) ++k;
        bool line_end = (k < o.size() && o[k] == '\n') ||
                        (k + 1 < o.size() && o[k] == '\r' && o[k + 1] == '\n');
        // Blanks without a line end count only when this text is the last item; otherwise another
        // tag follows on the same line.
        if (!line_end && !(k == o.size() && i + 2 == items_.size())) continue;
      }
      if (prev) {
        std::string& t = prev->text;
        size_t k = t.size();
        while (k > 0 && (t[k - 1] == ' ' || t[k - 1] == '\t')) --k;
        if (k == 0 || t[k - 1] == '\n') {
          // Must be copied before resize cuts the blanks off.
          if (it.type == ItemType::kPartial) it.indent = t.substr(k);
          t.resize(k);
        }
      }
      if (next) {
        std::string& t = next->text;
        // The text may have lost its start to an earlier rule; strip only
        // what is still the blank line end.
        size_t k = 0;
        while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
        if (k < t.size() && t[k] == '\r' && k + 1 < t.size() && t[k + 1] == '\n') {
          t.erase(0, k + 2);
        } else if (k < t.size() && t[k] == '\n') {
          t.erase(0, k + 1);
        } else if (k == t.size()) {
          t.clear();
        }
      }
    }
  }

  // Applies "~": strips all white space on that side of the tag.
  void ApplyStrip() {
    // Works on what ApplyStandalone left and, unlike it, also crosses line ends: "a \n {{~b}}"
    // keeps just "a". Text that becomes empty is dropped later by Build.
    for (size_t i = 0; i < items_.size(); ++i) {
      const Item& it = items_[i];
      if (it.type == ItemType::kContent) continue;
      if (it.strip_left && i > 0 && items_[i - 1].type == ItemType::kContent) {
        std::string& t = items_[i - 1].text;
        size_t k = t.size();
        while (k > 0 && IsSpace(t[k - 1])) --k;
        t.resize(k);
      }
      if (it.strip_right && i + 1 < items_.size() && items_[i + 1].type == ItemType::kContent) {
        std::string& t = items_[i + 1].text;
        size_t k = 0;
        while (k < t.size() && IsSpace(t[k])) ++k;
        t.erase(0, k);
      }
    }
  }

  // ---- tree ----

  struct Open {
    Node node;
    ItemType type;
    std::string name;  // what the closing tag must say
    // The branch that receives new children: it points into node.program or node.inverse, and an
    // else switches it. Those programs are allocated separately, so the pointer stays valid when
    // this entry is moved.
    Program* current = nullptr;
    bool seen_else = false;
    // For "{{^a}}" the roles are swapped: the body goes into inverse, and an else fills program.
    bool inverted = false;
    bool chained = false;  // an "else if" block, closed by its parent's close
    size_t offset = 0;
    int line = 0, column = 0;
  };

  static std::string HeadName(const Call& c) {
    const Expr& h = c.head;
    if (h.kind == Expr::Kind::kLiteral && h.literal.IsString()) return h.literal.AsString();
    return h.original;
  }

  // Hands a completed block to its parent. An inline definition goes to the parent's inlines under
  // the name kept in node.text and leaves no node in the body.
  void Finish(Open& o, Program* parent) {
    if (o.type == ItemType::kInlineOpen) {
      InlinePartial ip;
      ip.name = o.name == "inline" ? o.node.text : o.name;
      ip.program = std::move(o.node.program);
      parent->inlines.push_back(std::move(ip));
      return;
    }
    parent->body.push_back(std::move(o.node));
  }

  // Builds the tree with a stack of open blocks. Children go into the branch current() names; a
  // block joins its parent only when it is closed. The items' contents are moved out, so this can
  // run only once.
  base::Result<std::unique_ptr<Program>> Build() {
    auto root = std::make_unique<Program>();
    std::vector<Open> stack;
    // Reads the stack anew on each call, so after a pop it gives the parent of the popped block.
    auto current = [&]() -> Program* { return stack.empty() ? root.get() : stack.back().current; };

    for (Item& it : items_) {
      switch (it.type) {
        case ItemType::kContent:
          if (!it.text.empty()) {
            Node n;
            n.kind = Node::Kind::kContent;
            n.text = std::move(it.text);
            current()->body.push_back(std::move(n));
          }
          break;
        case ItemType::kComment:
          break;
        case ItemType::kMustache: {
          Node n;
          n.kind = Node::Kind::kMustache;
          n.escaped = it.escaped;
          n.call = std::move(it.call);
          current()->body.push_back(std::move(n));
          break;
        }
        case ItemType::kPartial: {
          Node n;
          n.kind = Node::Kind::kPartial;
          n.call = std::move(it.call);
          n.indent = std::move(it.indent);
          current()->body.push_back(std::move(n));
          break;
        }
        case ItemType::kBlockOpen:
        case ItemType::kInverseOpen:
        case ItemType::kPartialBlockOpen:
        case ItemType::kInlineOpen: {
          if (stack.size() >= kMaxNesting) {
            Fail(it.offset, "blocks nested too deeply");
            return base::Fail(error_);
          }
          Open o;
          o.type = it.type;
          o.offset = it.offset;
          o.line = it.line;
          o.column = it.column;
          // An inline definition is closed by "{{/inline}}", not by the partial's name, which
          // travels in node.text.
          o.name = it.type == ItemType::kInlineOpen ? "inline" : HeadName(it.call);
          o.node.kind = it.type == ItemType::kPartialBlockOpen ? Node::Kind::kPartialBlock : Node::Kind::kBlock;
          if (it.type == ItemType::kInlineOpen) o.node.text = it.text;
          o.node.call = std::move(it.call);
          auto prog = std::make_unique<Program>();
          prog->block_params = std::move(it.block_params);
          // Taken before prog is moved into the node below.
          o.current = prog.get();
          if (it.type == ItemType::kInverseOpen) {
            o.inverted = true;
            o.node.inverse = std::move(prog);
          } else {
            o.node.program = std::move(prog);
          }
          stack.push_back(std::move(o));
          break;
        }
        case ItemType::kElse: {
          // Looks at the innermost open tag only, so an else directly inside a partial block fails
          // even when an ordinary block surrounds it.
          if (stack.empty() || stack.back().type == ItemType::kInlineOpen ||
              stack.back().type == ItemType::kPartialBlockOpen) {
            Fail(it.offset, "'{{else}}' outside a block");
            return base::Fail(error_);
          }
          // This reference ends its use before the push_back below, which may move the stack's
          // entries.
          Open& top = stack.back();
          if (top.seen_else) {
            Fail(it.offset, fmt::format("second '{{{{else}}}}' in '{{{{#{}}}}}' opened at line {}, column {}",
                                        top.name, top.line, top.column));
            return base::Fail(error_);
          }
          top.seen_else = true;
          auto prog = std::make_unique<Program>();
          top.current = prog.get();
          if (top.inverted) {
            top.node.program = std::move(prog);
          } else {
            top.node.inverse = std::move(prog);
          }
          if (it.has_call) {
            // Each "else if" adds an entry, so a long chain meets the same limit as nested blocks.
            if (stack.size() >= kMaxNesting) {
              Fail(it.offset, "blocks nested too deeply");
              return base::Fail(error_);
            }
            // A chained block is nested in the branch just opened. In "{{#if a}}1{{else if
            // b}}2{{else}}3{{/if}}" the inverse of the first block holds a second one with 2 in
            // its program and 3 in its inverse, because the last else finds the chained block on
            // top.
            Open o;
            o.type = ItemType::kBlockOpen;
            o.chained = true;
            o.offset = it.offset;
            o.line = it.line;
            o.column = it.column;
            o.name = HeadName(it.call);
            o.node.kind = Node::Kind::kBlock;
            o.node.call = std::move(it.call);
            auto p2 = std::make_unique<Program>();
            p2->block_params = std::move(it.block_params);
            o.current = p2.get();
            o.node.program = std::move(p2);
            stack.push_back(std::move(o));
          }
          break;
        }
        case ItemType::kClose: {
          // The closing tag names the block that began the chain, so the chained ones end first,
          // innermost before outer, each joining the branch its else opened.
          while (!stack.empty() && stack.back().chained) {
            Open o = std::move(stack.back());
            stack.pop_back();
            Finish(o, current());
          }
          if (stack.empty()) {
            Fail(it.offset, fmt::format("'{{{{/{}}}}}' closes no open block", it.text));
            return base::Fail(error_);
          }
          Open o = std::move(stack.back());
          if (o.name != it.text) {
            Fail(it.offset, fmt::format("'{{{{/{}}}}}' does not match '{{{{#{}}}}}' opened at line {}, column {}",
                                        it.text, o.name, o.line, o.column));
            return base::Fail(error_);
          }
          // Popped before Finish so that current() names the parent.
          stack.pop_back();
          Finish(o, current());
          break;
        }
      }
    }
    // Reports the innermost block that needs a closing tag of its own. The lowest entry is never
    // chained, so the loop finishes without an error only when the stack is empty.
    for (auto i = stack.rbegin(); i != stack.rend(); ++i) {
      if (i->chained) continue;
      Fail(i->offset, fmt::format("unclosed '{{{{#{}}}}}': expected '{{{{/{}}}}}'", i->name, i->name));
      return base::Fail(error_);
    }
    return root;
  }

  std::string_view src_;
  std::string_view name_;
  size_t pos_ = 0;
  std::vector<Item> items_;
  std::vector<std::unique_ptr<std::string>> escaped_;
  base::Error error_;
  // These three describe one and the same point in the source and must change together.
  size_t lc_offset_ = 0;
  int lc_line_ = 1, lc_col_ = 1;
};

}  // namespace

base::Result<std::unique_ptr<Program>> ParseProgram(std::string_view source, std::string_view name) {
  Parser p(source, name);
  return p.Run();
}

}  // namespace handlebars::internal
