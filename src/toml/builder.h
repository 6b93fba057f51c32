// The syntax-tree builder: the state that the grammar actions drive while the
// parse driver replays the token list of a matched document.
//
// Each action method takes the current text range (code-point indices into
// the input) and returns an empty error on success. A failure carries the
// final message "toml: line %d: %v" and ends the replay. The builder enforces
// that a key is defined once per table and that keys, tables and arrays of
// tables do not clash; it decodes strings and strips "_" from numbers.
//
// One Builder serves one parse on one thread.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "toml/ast/table.h"

namespace toml {

// The path segments of a header or inline-table name: "." outside double
// quotes separates, quotes are dropped, blanks outside quotes are dropped.
std::vector<std::string> SplitTableKey(std::string_view name);

// Decodes a double-quoted text with the escapes of basic strings; a code
// point above U+10FFFF (or an unknown escape) fails with "invalid syntax".
base::Result<std::string> Unquote(std::string_view quoted);

class Builder {
 public:
  // A table path may have at most this many segments.
  static constexpr size_t kMaxTableDepth = 1000;

  // `input` is the document's code points followed by the end marker.
  explicit Builder(std::shared_ptr<const std::u32string> input);

  base::Error SetTableString(int begin, int end);
  base::Error AddLineCount(int begin, int end);
  base::Error AddKeyValue();
  base::Error SetKey(int begin, int end);
  base::Error SetTime(int begin, int end);
  base::Error SetFloat64(int begin, int end);
  base::Error SetInt64(int begin, int end);
  base::Error SetString(int begin, int end);
  base::Error SetBool(int begin, int end);
  base::Error SetArray(int begin, int end);
  base::Error SetTable(int begin, int end);
  base::Error SetArrayTable(int begin, int end);
  base::Error StartInlineTable();
  base::Error EndInlineTable();
  base::Error SetBasicString(int begin, int end);
  base::Error SetMultilineString();
  base::Error AddMultilineBasicBody(int begin, int end);
  base::Error SetLiteralString(int begin, int end);
  base::Error SetMultilineLiteralString(int begin, int end);
  base::Error StartArray();
  base::Error AddArrayVal();

  int64_t line() const { return line_; }
  // The finished tree; the builder must not be used afterwards.
  std::unique_ptr<ast::Table> TakeRoot() { return std::move(root_); }

 private:
  struct ArrayFrame {
    std::unique_ptr<ast::Array> current;
    int64_t line;
    bool saw_inline = false;  // an element was an inline table
    bool saw_value = false;   // an element was anything else
  };
  struct StackFrame {
    std::string key;
    ast::Table* table;
  };

  ast::Runes Slice(int begin, int end) const;
  std::string Text(int begin, int end) const;
  base::Error Fail(const std::string& message) const;
  base::Error SetTableNamed(ast::Table* start, const std::string& name);
  base::Error SetArrayTableNamed(ast::Table* start, const std::string& name, int begin, int end);
  base::Error LookupTable(ast::Table* start, const std::vector<std::string>& segments, size_t count,
                          ast::Table** out);
  template <class T>
  void SetScalar(int begin, int end, std::string value);

  std::shared_ptr<const std::u32string> input_;
  std::unique_ptr<ast::Table> root_;
  int64_t line_ = 1;
  ast::Table* current_table_;
  std::string s_;
  std::string key_;
  std::unique_ptr<ast::Value> val_;
  bool val_inline_ = false;  // the last value completed was an inline table (or an array of only those)
  std::vector<ArrayFrame> arr_;
  std::unordered_map<std::string, ast::Table*> table_map_;
  std::vector<StackFrame> stack_;
  bool skip_ = false;
};

}  // namespace toml
