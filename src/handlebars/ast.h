// The parsed form of a template, shared by the parser and the renderer.
// Internal to the handlebars package: callers use Template.
//
// Thread safety: built once by the parser, read-only afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "handlebars/value.h"

namespace handlebars {
class Template;
}

namespace handlebars::internal {

struct Call;

// An argument or the head of a call: a path, a literal or a subexpression.
struct Expr {
  enum class Kind { kPath, kLiteral, kSubExpr };
  Kind kind = Kind::kPath;

  // kPath. "../../a.b" has depth 2 and parts {"a", "b"}; "this.a" and "./a"
  // are scoped (never a helper name); "@index" is a data path.
  int depth = 0;
  bool data = false;
  bool scoped = false;
  std::vector<std::string> parts;
  std::string original;  // the path as written

  // kLiteral.
  Value literal;

  // kSubExpr.
  std::shared_ptr<const Call> sub;

  // A plain name that may be a helper: one part, no depth, not data, not
  // scoped.
  bool IsSimpleName() const { return kind == Kind::kPath && !data && !scoped && depth == 0 && parts.size() == 1; }
};

struct HashArg {
  std::string key;
  Expr value;
};

struct Call {
  Expr head;
  std::vector<Expr> params;
  std::vector<HashArg> hash;
  int line = 0, column = 0;
};

struct Program;

struct Node {
  enum class Kind {
    kContent,       // text
    kMustache,      // {{call}}, escaped or not
    kBlock,         // {{#call}}program{{else}}inverse{{/call}}
    kPartial,       // {{> name ctx k=v}}
    kPartialBlock,  // {{#> name}}program{{/name}}
  };
  Kind kind = Kind::kContent;
  std::string text;  // kContent
  bool escaped = true;
  Call call;  // the partial's name is call.head, its context call.params[0]
  std::unique_ptr<Program> program;
  std::unique_ptr<Program> inverse;
  std::string indent;  // kPartial standing alone on an indented line
};

struct InlinePartial {
  std::string name;
  std::unique_ptr<Program> program;
};

struct Program {
  std::vector<Node> body;
  std::vector<std::string> block_params;
  // {{#*inline}} definitions made in this program (visible to the whole
  // program and the partials it calls).
  std::vector<InlinePartial> inlines;
  // Set on the root program only.
  std::string name;
};

// Parses a whole template.
base::Result<std::unique_ptr<Program>> ParseProgram(std::string_view source, std::string_view name);

}  // namespace handlebars::internal
