// A small text template: plain text with field references.
//
// The only action a template may hold is a field path in double braces:
// "{{ .URL }}", "{{ .User.InviteNonce }}", or "{{ . }}" for the data itself
// (blanks inside the braces are optional). Each action is replaced by the
// value it names, unchanged (no escaping); every other character is copied.
// Anything else between "{{" and "}}" (functions, pipelines, conditions,
// comments, trim markers) is refused when the template is parsed, and a path
// that the data does not have is refused when it is executed; both errors name
// the template and the line:
//
//   template: invite.txt:5: unsupported action "{{ if .URL }}": only field
//     references such as {{ .URL }} or {{ .User.InviteNonce }} are supported
//   template: invite.txt:5:37: executing "invite.txt" at <.User.Nonce>:
//     can't evaluate field Nonce in type models.User
//
// Thread safety: Value and Template are immutable once built and may be read
// from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace texttemplate {

// The data a template reads: a text, an integer, a boolean, or a record of
// named fields (with a type name for error messages).
class Value {
 public:
  struct Record {
    std::string type;
    std::vector<std::pair<std::string, Value>> fields;
  };

  Value() : v_(std::string()) {}
  Value(std::string text) : v_(std::move(text)) {}
  Value(const char* text) : v_(std::string(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  static Value Int(std::int64_t n) { return Value(Repr(n)); }
  static Value Bool(bool b) { return Value(Repr(b)); }
  static Value MakeRecord(std::string type, std::vector<std::pair<std::string, Value>> fields) {
    return Value(Repr(std::make_shared<const Record>(Record{std::move(type), std::move(fields)})));
  }

  // The field of a record, or nullptr (also for non-records).
  const Value* Field(std::string_view name) const;
  // The type's name as errors show it: "string", "int", "bool" or the
  // record's type.
  std::string TypeName() const;
  // The printed form; fails for records.
  base::Result<std::string> Print() const;

 private:
  using Repr = std::variant<std::string, std::int64_t, bool, std::shared_ptr<const Record>>;
  explicit Value(Repr r) : v_(std::move(r)) {}
  Repr v_;
};

class Template {
 public:
  // Parses `text`; `name` identifies the template in error messages.
  static base::Result<Template> Parse(std::string name, std::string_view text);

  // Renders the template with `data`.
  base::Result<std::string> Execute(const Value& data) const;

  const std::string& name() const { return name_; }

 private:
  struct Node {
    bool is_field = false;
    std::string text;                // text to copy, or the action as written
    std::vector<std::string> path;   // field names, empty for "."
    int line = 0, col = 0;           // where the action starts (1-based)
  };

  std::string name_;
  std::vector<Node> nodes_;
};

}  // namespace texttemplate
