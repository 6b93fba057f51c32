// Generic operations over the syntax tree: a pre-order walk driven by a
// visitor that may cut off the descent below any node, the same walk
// driven by a plain function, a bottom-up rewrite that replaces nodes in
// place, a deep copy of an expression, and two questions about conditions.
//
// The walk visits, for each node kind, the children listed here in order:
//   BinaryExpr: LHS, RHS           Call: each argument
//   ParenExpr, Field, Dimension: the expression
//   Fields, Dimensions, SortFields, Sources, Statements: each member
//   Query: Statements              Target: Measurement
//   SelectStatement: Fields, Target, Dimensions, Sources, Condition,
//     SortFields
//   CreateContinuousQueryStatement: its SELECT
//   DeleteSeriesStatement, DropSeriesStatement, ShowSeriesStatement:
//     Sources, Condition
//   ShowFieldKeysStatement: Sources, SortFields
//   ShowTagKeysStatement, ShowTagValuesStatement: Sources, Condition,
//     SortFields
// Every other node is a leaf. A visitor is never handed a null node: an
// absent condition is skipped, while an absent list, INTO target or target
// measurement (which the walk always hands over) is handed as a fresh empty
// node that belongs to the walk only.
//
// Rewrite goes bottom-up over BinaryExpr, Call, ParenExpr, Field(s),
// Dimension(s), Query, Statements and the Fields, Dimensions, Sources and
// Condition of a SelectStatement, storing each result in place, and returns
// what the rewriter gives for the node itself. A result of the wrong kind
// for its slot (or null where a node is required) leaves that slot as it
// was; an expression slot takes any expression or null.
//
// Thread safety: Walk, CloneExpr, HasTimeExpr and OnlyTimeExpr only read
// the tree (visitors may write); Rewrite changes the tree in place and
// needs exclusive access to it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/timestamp.h"
#include "kestrodb/kestroql/ast.h"

namespace kestrodb::kestroql {

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Called with each node reached; returns the visitor for the node's
  // children, or null to visit nothing below it. A returned visitor other
  // than `this` must outlive the walk of those children.
  virtual Visitor* Visit(Node* node) = 0;
};

class Rewriter {
 public:
  virtual ~Rewriter() = default;
  // Called with a node whose children were already rewritten; returns the
  // node that replaces it (possibly the same one).
  virtual NodePtr Rewrite(NodePtr node) = 0;
};

// A duration value, told apart from an integer.
struct DurationValue {
  std::int64_t ns = 0;
  friend bool operator==(const DurationValue&, const DurationValue&) = default;
};

// A value of any kind, as a Valuer returns it: absent, a truth value, a
// float64, an integer, a text, a duration or a time instant.
using Value = std::variant<std::monostate, bool, double, std::int64_t, std::string, DurationValue,
                           base::Timestamp>;

class Valuer {
 public:
  virtual ~Valuer() = default;
  // The value of `name`, or nothing when the name is not known.
  virtual std::optional<kestroql::Value> Value(std::string_view name) = 0;
};

// A Valuer over a fixed map.
class MapValuer : public Valuer {
 public:
  MapValuer() = default;
  explicit MapValuer(std::map<std::string, kestroql::Value, std::less<>> values) : values_(std::move(values)) {}
  std::optional<kestroql::Value> Value(std::string_view name) override;

 private:
  std::map<std::string, kestroql::Value, std::less<>> values_;
};

// Walks `node` and everything below it, pre-order.
void Walk(Visitor* v, Node* node);
// Walks `node`, calling `fn` for every node reached (parents first).
void WalkFunc(Node* node, const std::function<void(Node*)>& fn);

// Rewrites the children of `node` in place, then returns the rewriter's
// replacement for `node` itself.
NodePtr Rewrite(Rewriter& r, NodePtr node);
// Rewrite with a function that is called once for every node reached,
// children before parents.
NodePtr RewriteFunc(NodePtr node, const std::function<NodePtr(NodePtr)>& fn);

// A deep copy of `expr` (null for null). Compiled regular expressions are
// shared with the source, never recompiled.
ExprPtr CloneExpr(const Expr* expr);
inline ExprPtr CloneExpr(const ExprPtr& expr) { return CloneExpr(expr.get()); }

// True when the condition compares the time column somewhere: the left
// operand of a comparison is the reference "time" (any case), looked for
// through AND, OR and parentheses.
bool HasTimeExpr(const Expr* expr);
// True when every comparison joined by AND/OR has the time reference on its
// left; false for a null condition.
bool OnlyTimeExpr(const Expr* expr);

}  // namespace kestrodb::kestroql
