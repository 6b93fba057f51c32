/*
 * Turns a replay of grammar actions into a tree of tables owned by root_. A finished scalar or
 * array waits in val_, the latest key in key_ and decoded string text in s_, until AddKeyValue
 * moves the pair into current_table_. Table headers and inline tables change current_table_, so
 * the order of calls decides where a pair lands. Open arrays and inline tables are kept on the
 * stacks arr_ and stack_, which lets them nest. Every message made by Fail uses line_, so
 * AddLineCount has to keep pace with the replay.
 */
#include "toml/builder.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"

namespace toml {

namespace {

using base::AppendUtf8;

std::string WithoutUnderscores(std::string s) {
  std::erase(s, '_');
  return s;
}

}  // namespace

// Returns at least one segment: an empty name gives one empty segment, which lets callers use
// back() and size() - 1 without a check. For example, a."b.c". d gives a, b.c and d, since the
// quoted dot does not separate and the blank before d is dropped.
std::vector<std::string> SplitTableKey(std::string_view name) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : name) {
    if (c == '.' && !quoted) {
      // A moved-from string has an unspecified value, so it is cleared before the next segment is
      // collected.
      out.push_back(std::move(cur));
      cur.clear();
    } else if (c == '"') {
      quoted = !quoted;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      // dropped
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(std::move(cur));
  return out;
}

base::Result<std::string> Unquote(std::string_view q) {
  static const base::Error kSyntax = base::Error::New("invalid syntax");
  // The size test refuses a lone quote, which would otherwise count as both the opening and the
  // closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return base::Fail(kSyntax);
  q = q.substr(1, q.size() - 2);
  std::string out;
  out.reserve(q.size());
  for (size_t i = 0; i < q.size();) {
    char c = q[i];
    // A raw line feed is refused here, which is why SetMultilineString rewrites line breaks as
    // escapes before calling.
    if (c == '"' || c == '\n') return base::Fail(kSyntax);
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return base::Fail(kSyntax);
    char e = q[i + 1];
    // This steps past the backslash and the letter, so for u and U the index now stands on the
    // first hex digit.
    i += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'f': out.push_back('\f'); break;
      case 'r': out.push_back('\r'); break;
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        // The whole digit run must fit before any digit is read; the loop below does no bounds
        // check of its own.
        if (i + n > q.size()) return base::Fail(kSyntax);
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          int h = base::HexDigitValue(q[i + k]);
          if (h < 0) return base::Fail(kSyntax);
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (v > 0x10FFFF) return base::Fail(kSyntax);
        // Surrogates are not code points that UTF-8 can carry, so each becomes U+FFFD. Two escapes
        // forming a UTF-16 pair are not combined; they give two replacement characters.
        if (v >= 0xD800 && v <= 0xDFFF) v = 0xFFFD;
        AppendUtf8(out, v);
        break;
      }
      default:
        return base::Fail(kSyntax);
    }
  }
  return out;
}

Builder::Builder(std::shared_ptr<const std::u32string> input) : input_(std::move(input)) {
  root_ = std::make_unique<ast::Table>();
  root_->Line = 1;
  root_->Type = ast::TableType::Normal;
  // The end marker is left out of the root's text. The empty test keeps size() - 1 from wrapping
  // around to a huge length.
  root_->Data = ast::Runes(input_->data(), input_->empty() ? 0 : input_->size() - 1);
  // The tree takes a share of the input, so the buffer that the Data ranges were cut from lives on
  // after the builder is gone.
  root_->input = input_;
  table_map_.emplace("", root_.get());
  current_table_ = root_.get();
}

// The range is half open and needs begin <= end, as a negative difference would turn into a huge
// size_t.
ast::Runes Builder::Slice(int begin, int end) const {
  return ast::Runes(input_->data() + begin, static_cast<size_t>(end - begin));
}

std::string Builder::Text(int begin, int end) const { return ast::RunesToString(Slice(begin, end)); }

base::Error Builder::Fail(const std::string& message) const {
  return base::Error::New(fmt::format("toml: line {}: {}", line_, message));
}

// Acts on whichever table is current, so it has to run before another header or an inline table
// changes current_table_.
base::Error Builder::SetTableString(int begin, int end) {
  current_table_->Data = Slice(begin, end);
  current_table_->Position = {begin, end};
  return {};
}

// A CR LF pair is one line break; CR alone and LF alone are one each.
base::Error Builder::AddLineCount(int begin, int end) {
  const std::u32string& in = *input_;
  for (int i = begin; i < end; ++i) {
    // The look-ahead may read past end but not past the input. If a range stops between CR and LF,
    // the CR is not counted here and the LF is counted with the next range, so the pair still adds
    // one.
    if (in[i] == '\n' || (in[i] == '\r' && (static_cast<size_t>(i) + 1 >= in.size() || in[i + 1] != '\n'))) {
      ++line_;
    }
  }
  return {};
}

base::Error Builder::AddKeyValue() {
  // An inline table, or an array of them, is already in the tree under this key when its pair
  // completes. EndInlineTable sets the flag to suppress that one pair, and it is cleared here so
  // the next pair is stored.
  if (skip_) {
    skip_ = false;
    return {};
  }
  if (ast::Field* f = current_table_->Fields.Find(key_)) {
    if (auto* kv = std::get_if<std::unique_ptr<ast::KeyValue>>(f)) {
      return Fail(fmt::format("key `{}' is in conflict with line {}", key_, (*kv)->Line));
    }
    if (auto* t = std::get_if<std::unique_ptr<ast::Table>>(f)) {
      return Fail(fmt::format("key `{}' is in conflict with {} table in line {}", key_,
                              ast::TableTypeString((*t)->Type), (*t)->Line));
    }
    return Fail(fmt::format("BUG: key `{}' is in conflict but it's unknown type `[]*ast.Table'", key_));
  }
  auto kv = std::make_unique<ast::KeyValue>();
  kv->Key = key_;
  kv->Value = std::move(val_);
  kv->Line = line_;
  current_table_->Fields.Insert(key_, std::move(kv));
  return {};
}

base::Error Builder::SetKey(int begin, int end) {
  key_ = Text(begin, end);
  return {};
}

// Value receives the decoded text while Data and Position keep the source range. For 1_000 as an
// integer, Value is 1000 and Data still covers the underscore. Clearing val_inline_ makes
// AddArrayVal treat the result as an ordinary element.
template <class T>
void Builder::SetScalar(int begin, int end, std::string value) {
  auto v = std::make_unique<T>();
  v->Position = {begin, end};
  v->Data = Slice(begin, end);
  v->Value = std::move(value);
  val_ = std::move(v);
  val_inline_ = false;
}

base::Error Builder::SetTime(int begin, int end) {
  SetScalar<ast::Datetime>(begin, end, Text(begin, end));
  return {};
}

base::Error Builder::SetFloat64(int begin, int end) {
  SetScalar<ast::Float>(begin, end, WithoutUnderscores(Text(begin, end)));
  return {};
}

base::Error Builder::SetInt64(int begin, int end) {
  SetScalar<ast::Integer>(begin, end, WithoutUnderscores(Text(begin, end)));
  return {};
}

// Needs s_ filled by one of the string actions first. The clear afterwards matters because
// AddMultilineBasicBody appends to s_ and would otherwise continue the previous string.
base::Error Builder::SetString(int begin, int end) {
  SetScalar<ast::String>(begin, end, std::move(s_));
  s_.clear();
  return {};
}

base::Error Builder::SetBool(int begin, int end) {
  SetScalar<ast::Boolean>(begin, end, Text(begin, end));
  return {};
}

// Each open array has its own frame, the innermost at the back. A non-empty arr_ is also how
// StartInlineTable learns that it is inside an array.
base::Error Builder::StartArray() {
  ArrayFrame f;
  f.current = std::make_unique<ast::Array>();
  f.line = line_;
  arr_.push_back(std::move(f));
  return {};
}

// An array element that is an inline table became an element of an array of
// tables under the array's key; the array value itself is never stored. Any
// other value in the same array would be lost with it, so such an array is
// refused.
base::Error Builder::AddArrayVal() {
  ArrayFrame& f = arr_.back();
  if (val_inline_ || val_ == nullptr) {
    f.saw_inline = true;
    return {};
  }
  f.saw_value = true;
  f.current->Value.push_back(std::move(val_));
  return {};
}

// Closes the innermost array and makes it the pending value. For [1, {a = 2}] both flags are set
// and the array is refused. The inline flag is passed outwards, so in [[{a = 1}]] the outer array
// also counts its element as inline. An empty array sets neither flag and becomes a normal value.
base::Error Builder::SetArray(int begin, int end) {
  ArrayFrame& f = arr_.back();
  if (f.saw_inline && f.saw_value) return Fail("array cannot contain multiple types");
  f.current->Position = {begin, end};
  f.current->Data = Slice(begin, end);
  val_ = std::move(f.current);
  val_inline_ = f.saw_inline;
  // The frame is popped last because f refers into arr_.
  arr_.pop_back();
  return {};
}

// Walks the first count segments from t, creating a normal table for each missing one; out is
// written only on success. Tables created on the way are not entered in table_map_, so [a.b] may
// be followed by [a].
base::Error Builder::LookupTable(ast::Table* t, const std::vector<std::string>& segments, size_t count,
                                 ast::Table** out) {
  for (size_t i = 0; i < count; ++i) {
    const std::string& seg = segments[i];
    ast::Field* f = t->Fields.Find(seg);
    if (f == nullptr) {
      auto nt = std::make_unique<ast::Table>();
      nt->Line = line_;
      nt->Name = seg;
      nt->Type = ast::TableType::Normal;
      ast::Table* next = nt.get();
      t->Fields.Insert(seg, std::move(nt));
      t = next;
    } else if (auto* tp = std::get_if<std::unique_ptr<ast::Table>>(f)) {
      t = tp->get();
    } else if (auto* list = std::get_if<ast::TableList>(f)) {
      // A path through an array of tables continues in its newest element: after [[fruit]], the
      // header [fruit.kind] belongs to the latest fruit. The list is never empty, as
      // SetArrayTableNamed creates it with one element.
      t = list->back().get();
    } else {
      auto& kv = std::get<std::unique_ptr<ast::KeyValue>>(*f);
      return Fail(fmt::format("key `{}' is in conflict with line {}", seg, kv->Line));
    }
  }
  *out = t;
  return {};
}

base::Error Builder::SetTableNamed(ast::Table* start, const std::string& name) {
  std::vector<std::string> segments = SplitTableKey(name);
  // Checked before LookupTable runs, so a refused name creates no tables.
  if (segments.size() > kMaxTableDepth) return Fail("table name has too many parts");
  if (auto it = table_map_.find(name); it != table_map_.end()) {
    const ast::Table* t = it->second;
    // A name last used for an array of tables cannot be reopened as a plain table: [[a]] followed
    // by [a] fails here.
    if (t->Type == ast::TableType::Array) {
      return Fail(fmt::format("table `{}' is in conflict with {} table in line {}", name,
                              ast::TableTypeString(t->Type), t->Line));
    }
    auto last = table_map_.find(segments.back());
    if (last != table_map_.end() && last->second->Type == ast::TableType::Normal) {
      return Fail(fmt::format("table `{}' is in conflict with {} table in line {}", name,
                              ast::TableTypeString(t->Type), t->Line));
    }
  }
  ast::Table* t = nullptr;
  if (base::Error err = LookupTable(start, segments, segments.size(), &t)) return err;
  current_table_ = t;
  table_map_[name] = t;
  return {};
}

// Resolves the path up to the last segment, then appends a new element to the list under that
// segment. With [[a.b]] twice, the first call inserts a list into a and the second appends to it,
// leaving current_table_ at the second element.
base::Error Builder::SetArrayTableNamed(ast::Table* start, const std::string& name, int begin, int end) {
  std::vector<std::string> segments = SplitTableKey(name);
  if (segments.size() > kMaxTableDepth) return Fail("table name has too many parts");
  if (auto it = table_map_.find(name); it != table_map_.end() && it->second->Type == ast::TableType::Normal) {
    return Fail(fmt::format("table `{}' is in conflict with {} table in line {}", name,
                            ast::TableTypeString(it->second->Type), it->second->Line));
  }
  ast::Table* t = nullptr;
  if (base::Error err = LookupTable(start, segments, segments.size() - 1, &t)) return err;
  const std::string& last = segments.back();
  auto elem = std::make_unique<ast::Table>();
  elem->Position = {begin, end};
  elem->Line = line_;
  elem->Name = last;
  elem->Type = ast::TableType::Array;
  // The raw pointer is taken before elem is moved from; the move passes on ownership and leaves
  // the table at the same address.
  ast::Table* e = elem.get();
  ast::Field* f = t->Fields.Find(last);
  if (f == nullptr) {
    ast::TableList list;
    list.push_back(std::move(elem));
    t->Fields.Insert(last, std::move(list));
  } else if (auto* list = std::get_if<ast::TableList>(f)) {
    list->push_back(std::move(elem));
  } else if (auto* kv = std::get_if<std::unique_ptr<ast::KeyValue>>(f)) {
    return Fail(fmt::format("key `{}' is in conflict with line {}", last, (*kv)->Line));
  } else {
    // The entry is a plain table that table_map_ does not know under this name. With [a.b] and
    // then [[a]], table a exists only as a step of the longer path, so the first check passes and
    // the clash is found here.
    return Fail(fmt::format("BUG: key `{}' is in conflict but it's unknown type `*ast.Table'", last));
  }
  current_table_ = e;
  table_map_[name] = e;
  return {};
}

// Header names start at the root, while inline tables start at the current table.
base::Error Builder::SetTable(int begin, int end) { return SetTableNamed(root_.get(), Text(begin, end)); }

base::Error Builder::SetArrayTable(int begin, int end) {
  return SetArrayTableNamed(root_.get(), Text(begin, end), begin, end);
}

base::Error Builder::StartInlineTable() {
  // Between two inline elements of an array no AddKeyValue runs to clear the flag, so without this
  // the first pair of the second element would be dropped.
  skip_ = false;
  // Saved before the calls below change current_table_ and before inner keys overwrite key_.
  stack_.push_back(StackFrame{key_, current_table_});
  if (!arr_.empty()) {
    return SetArrayTableNamed(current_table_, key_, 0, static_cast<int>(key_.size()));
  }
  return SetTableNamed(current_table_, key_);
}

// Needs a matching StartInlineTable. For p = {x = 1}, the start saves p and opens its table, x is
// stored there, and this restores p and the outer table; the AddKeyValue that follows for p then
// does nothing.
base::Error Builder::EndInlineTable() {
  StackFrame f = std::move(stack_.back());
  stack_.pop_back();
  key_ = std::move(f.key);
  current_table_ = f.table;
  skip_ = true;
  val_inline_ = true;
  return {};
}

base::Error Builder::SetBasicString(int begin, int end) {
  auto r = Unquote(Text(begin, end));
  if (!r) return Fail(r.error().Text());
  s_ = std::move(*r);
  return {};
}

// Works on the raw body gathered in s_ and rebuilds it as a one-line quoted text for Unquote. A
// body of a, line feed, b becomes "a\nb" with the break as an escape, and decoding turns it back
// into a line feed.
base::Error Builder::SetMultilineString() {
  size_t i = 0;
  while (i < s_.size() && (s_[i] == '\r' || s_[i] == '\n')) ++i;
  std::string q = "\"";
  q.reserve(s_.size() - i + 8);
  for (; i < s_.size(); ++i) {
    if (s_[i] == '\n') {
      q += "\\n";
    } else if (s_[i] == '\r') {
      q += "\\r";
    } else {
      q.push_back(s_[i]);
    }
  }
  q.push_back('"');
  auto r = Unquote(q);
  if (!r) return Fail(r.error().Text());
  s_ = std::move(*r);
  return {};
}

// Appends, so a body may arrive in several pieces before SetMultilineString decodes the whole.
base::Error Builder::AddMultilineBasicBody(int begin, int end) {
  for (int i = begin; i < end; ++i) AppendUtf8(s_, (*input_)[i]);
  return {};
}

// Takes the text as it stands; backslashes are not escapes here.
base::Error Builder::SetLiteralString(int begin, int end) {
  s_ = Text(begin, end);
  return {};
}

base::Error Builder::SetMultilineLiteralString(int begin, int end) {
  while (begin < end && ((*input_)[begin] == '\r' || (*input_)[begin] == '\n')) ++begin;
  s_ = Text(begin, end);
  return {};
}

}  // namespace toml
