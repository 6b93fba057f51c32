#include "texttemplate/template.h"

#include <fmt/format.h>

namespace texttemplate {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// Splits ".A.B" into {"A", "B"}; "." gives an empty path. False when the text
// is not a field path.
bool ParsePath(std::string_view s, std::vector<std::string>& path) {
  if (s == ".") return true;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '.') return false;
    ++i;
    size_t start = i;
    if (i >= s.size() || !IsIdentStart(s[i])) return false;
    while (i < s.size() && IsIdentChar(s[i])) ++i;
    path.emplace_back(s.substr(start, i - start));
  }
  return !path.empty();
}

}  // namespace

const Value* Value::Field(std::string_view name) const {
  auto* rec = std::get_if<std::shared_ptr<const Record>>(&v_);
  if (rec == nullptr) return nullptr;
  for (const auto& [key, value] : (*rec)->fields) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::string Value::TypeName() const {
  switch (v_.index()) {
    case 0:
      return "string";
    case 1:
      return "int";
    case 2:
      return "bool";
    default:
      return std::get<3>(v_)->type;
  }
}

base::Result<std::string> Value::Print() const {
  switch (v_.index()) {
    case 0:
      return std::get<0>(v_);
    case 1:
      return fmt::format("{}", std::get<1>(v_));
    case 2:
      return std::string(std::get<2>(v_) ? "true" : "false");
    default:
      return base::Fail(fmt::format("can't print a value of type {}", TypeName()));
  }
}

base::Result<Template> Template::Parse(std::string name, std::string_view text) {
  Template t;
  t.name_ = std::move(name);
  int line = 1;
  size_t line_start = 0;
  size_t pos = 0;
  auto advance_lines = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
  };
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      t.nodes_.push_back(Node{false, std::string(text.substr(pos)), {}, 0, 0});
      break;
    }
    if (open > pos) t.nodes_.push_back(Node{false, std::string(text.substr(pos, open - pos)), {}, 0, 0});
    advance_lines(pos, open);
    const int action_line = line;
    const int action_col = static_cast<int>(open - line_start) + 1;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return base::Fail(fmt::format("template: {}:{}: unclosed action", t.name_, action_line));
    }
    std::string_view whole = text.substr(open, close + 2 - open);
    std::string_view inner = text.substr(open + 2, close - open - 2);
    while (!inner.empty() && IsBlank(inner.front())) inner.remove_prefix(1);
    while (!inner.empty() && IsBlank(inner.back())) inner.remove_suffix(1);
    Node node{true, std::string(inner), {}, action_line, action_col};
    if (inner.empty()) {
      return base::Fail(fmt::format("template: {}:{}: missing value for command", t.name_, action_line));
    }
    if (!ParsePath(inner, node.path)) {
      return base::Fail(fmt::format(
          "template: {}:{}: unsupported action \"{}\": only field references such as "
          "{{{{ .URL }}}} or {{{{ .User.InviteNonce }}}} are supported",
          t.name_, action_line, whole));
    }
    t.nodes_.push_back(std::move(node));
    advance_lines(open, close + 2);
    pos = close + 2;
  }
  return t;
}

base::Result<std::string> Template::Execute(const Value& data) const {
  std::string out;
  for (const auto& node : nodes_) {
    if (!node.is_field) {
      out += node.text;
      continue;
    }
    auto fail = [&](const std::string& why) {
      return base::Fail(fmt::format("template: {}:{}:{}: executing \"{}\" at <{}>: {}", name_,
                                    node.line, node.col, name_, node.text, why));
    };
    const Value* v = &data;
    for (const auto& field : node.path) {
      const Value* next = v->Field(field);
      if (next == nullptr) {
        return fail(fmt::format("can't evaluate field {} in type {}", field, v->TypeName()));
      }
      v = next;
    }
    auto printed = v->Print();
    if (!printed) return fail(printed.error().Text());
    out += *printed;
  }
  return out;
}

}  // namespace texttemplate
