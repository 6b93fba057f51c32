/*
 * Carries out the walk, rewrite and copy of syntax trees, each as a recursive function that
 * switches on the node kind. Walk calls the visitor before it descends, while Rewrite finishes the
 * children before it hands over their parent. The small templates above them settle what happens
 * to absent lists and to results that do not fit their slot. WalkFunc and RewriteFunc wrap a plain
 * function in an adapter and use the same paths. A new node kind with children needs its own case
 * in each switch that should reach them.
 */
#include "kestrodb/kestroql/walk.h"

#include "base/ascii.h"

namespace kestrodb::kestroql {
namespace {

// Walks a list field that the walk always hands over, absent or not.
template <class List>
void walkList(Visitor* v, const std::shared_ptr<List>& list) {
  if (list) {
    Walk(v, list.get());
  } else {
    List empty;
    Walk(v, &empty);
  }
}

// Iterates over the list itself, so a visitor must not add or remove members of a list while it is
// being walked. Null members are skipped by Walk.
template <class List>
void walkMembers(Visitor* v, List& list) {
  for (auto& m : list) Walk(v, m.get());
}

// Returns itself for each node, so a walk driven by a plain function cannot cut off a branch.
class funcVisitor final : public Visitor {
 public:
  explicit funcVisitor(const std::function<void(Node*)>& fn) : fn_(fn) {}
  Visitor* Visit(Node* node) override {
    fn_(node);
    return this;
  }

 private:
  // A reference, not a copy: the adapter must not outlive the function it was given. WalkFunc
  // keeps it on the stack for a single walk.
  const std::function<void(Node*)>& fn_;
};

class funcRewriter final : public Rewriter {
 public:
  explicit funcRewriter(const std::function<NodePtr(NodePtr)>& fn) : fn_(fn) {}
  NodePtr Rewrite(NodePtr node) override { return fn_(std::move(node)); }

 private:
  // Borrowed for one RewriteFunc call, under the same lifetime rule as in funcVisitor.
  const std::function<NodePtr(NodePtr)>& fn_;
};

// Rewrites an expression slot: any expression or null is stored.
void rewriteExpr(Rewriter& r, ExprPtr& slot) {
  // The slot still holds the old node while it is being rewritten. If the result is neither null
  // nor an expression, both branches are passed over and that node stays, with its children
  // already rewritten.
  NodePtr got = Rewrite(r, slot);
  if (got == nullptr) {
    slot = nullptr;
  } else if (ExprPtr e = AsPtr<Expr>(got)) {
    slot = std::move(e);
  }
}

// Rewrites a slot that must hold a T: anything else leaves it as it was.
template <class T>
void rewriteAs(Rewriter& r, std::shared_ptr<T>& slot) {
  // Refusing a result does not undo the work below it: the node that stays in the slot keeps the
  // changes made to its children.
  if (std::shared_ptr<T> got = AsPtr<T>(Rewrite(r, slot))) slot = std::move(got);
}

// The list keeps its length. A null result leaves the member in place, so members cannot be
// removed this way.
template <class List>
void rewriteMembers(Rewriter& r, List& list) {
  for (auto& m : list) rewriteAs(r, m);
}

// Accepts a null operand. Parentheses are not looked through here, so "(time) > 0" does not count
// as a time comparison.
bool isTimeRef(const Expr* e) {
  auto* ref = As<VarRef>(e);
  return ref != nullptr && base::EqualFoldAscii(ref->Val, "time");
}

}  // namespace

std::optional<Value> MapValuer::Value(std::string_view name) {
  // The map's transparent comparator lets a string_view be looked up without building a
  // std::string.
  auto it = values_.find(name);
  // An unknown name gives nullopt, which differs from a known name whose value is the empty
  // monostate.
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void Walk(Visitor* v, Node* node) {
  if (node == nullptr || v == nullptr) return;
  // The children are read after this call, so the walk sees any changes the visitor made to them.
  // The returned visitor takes over for this node's children, while siblings keep the one their
  // parent was given.
  v = v->Visit(node);
  if (v == nullptr) return;

  switch (node->kind()) {
    case NodeKind::BinaryExpr: {
      auto* n = static_cast<BinaryExpr*>(node);
      Walk(v, n->LHS.get());
      Walk(v, n->RHS.get());
      break;
    }
    case NodeKind::Call:
      for (ExprPtr& a : static_cast<Call*>(node)->Args) Walk(v, a.get());
      break;
    case NodeKind::CreateContinuousQueryStatement:
      Walk(v, static_cast<CreateContinuousQueryStatement*>(node)->Source.get());
      break;
    case NodeKind::DeleteSeriesStatement: {
      auto* n = static_cast<DeleteSeriesStatement*>(node);
      walkList(v, n->Sources);
      Walk(v, n->Condition.get());
      break;
    }
    case NodeKind::DropSeriesStatement: {
      auto* n = static_cast<DropSeriesStatement*>(node);
      walkList(v, n->Sources);
      Walk(v, n->Condition.get());
      break;
    }
    case NodeKind::ShowSeriesStatement: {
      auto* n = static_cast<ShowSeriesStatement*>(node);
      walkList(v, n->Sources);
      Walk(v, n->Condition.get());
      break;
    }
    case NodeKind::Dimension:
      Walk(v, static_cast<Dimension*>(node)->Expr.get());
      break;
    case NodeKind::Dimensions:
      walkMembers(v, *static_cast<Dimensions*>(node));
      break;
    case NodeKind::Field:
      Walk(v, static_cast<Field*>(node)->Expr.get());
      break;
    case NodeKind::Fields:
      walkMembers(v, *static_cast<Fields*>(node));
      break;
    case NodeKind::ParenExpr:
      Walk(v, static_cast<ParenExpr*>(node)->Expr.get());
      break;
    case NodeKind::Query:
      walkList(v, static_cast<Query*>(node)->Statements);
      break;
    case NodeKind::SelectStatement: {
      auto* n = static_cast<SelectStatement*>(node);
      walkList(v, n->Fields);
      if (n->Target) {
        Walk(v, n->Target.get());
      } else {
        // Visit is called directly because Walk would go on to the missing measurement and hand
        // over an empty one as well. A Target that is present but has no measurement does go
        // through Walk and gets that extra node.
        Target none;  // handed over, but there is nothing below it
        v->Visit(&none);
      }
      walkList(v, n->Dimensions);
      walkList(v, n->Sources);
      Walk(v, n->Condition.get());
      walkList(v, n->SortFields);
      break;
    }
    case NodeKind::ShowFieldKeysStatement: {
      auto* n = static_cast<ShowFieldKeysStatement*>(node);
      walkList(v, n->Sources);
      walkList(v, n->SortFields);
      break;
    }
    case NodeKind::ShowTagKeysStatement: {
      auto* n = static_cast<ShowTagKeysStatement*>(node);
      walkList(v, n->Sources);
      Walk(v, n->Condition.get());
      walkList(v, n->SortFields);
      break;
    }
    case NodeKind::ShowTagValuesStatement: {
      auto* n = static_cast<ShowTagValuesStatement*>(node);
      walkList(v, n->Sources);
      Walk(v, n->Condition.get());
      walkList(v, n->SortFields);
      break;
    }
    case NodeKind::SortFields:
      walkMembers(v, *static_cast<SortFields*>(node));
      break;
    case NodeKind::Sources:
      walkMembers(v, *static_cast<Sources*>(node));
      break;
    case NodeKind::Statements:
      walkMembers(v, *static_cast<Statements*>(node));
      break;
    case NodeKind::Target:
      // Measurement is not a list, but walkList needs no more than a type that can be built empty.
      walkList(v, static_cast<Target*>(node)->Measurement);
      break;
    default:
      break;
  }
}

void WalkFunc(Node* node, const std::function<void(Node*)>& fn) {
  funcVisitor v(fn);
  Walk(&v, node);
}

// A null node skips the switch but still reaches the rewriter. A SELECT without a condition
// therefore calls it with null, and it may return an expression to fill the slot. Rewriters must
// be ready for null, unlike visitors.
NodePtr Rewrite(Rewriter& r, NodePtr node) {
  if (node) {
    switch (node->kind()) {
      case NodeKind::BinaryExpr: {
        auto* n = static_cast<BinaryExpr*>(node.get());
        rewriteExpr(r, n->LHS);
        rewriteExpr(r, n->RHS);
        break;
      }
      case NodeKind::Call:
        for (ExprPtr& a : static_cast<Call*>(node.get())->Args) rewriteExpr(r, a);
        break;
      case NodeKind::Dimension:
        rewriteExpr(r, static_cast<Dimension*>(node.get())->Expr);
        break;
      case NodeKind::Dimensions:
        rewriteMembers(r, *static_cast<Dimensions*>(node.get()));
        break;
      case NodeKind::Field:
        rewriteExpr(r, static_cast<Field*>(node.get())->Expr);
        break;
      case NodeKind::Fields:
        rewriteMembers(r, *static_cast<Fields*>(node.get()));
        break;
      case NodeKind::ParenExpr:
        rewriteExpr(r, static_cast<ParenExpr*>(node.get())->Expr);
        break;
      case NodeKind::Query:
        rewriteAs(r, static_cast<Query*>(node.get())->Statements);
        break;
      case NodeKind::SelectStatement: {
        auto* n = static_cast<SelectStatement*>(node.get());
        rewriteAs(r, n->Fields);
        rewriteAs(r, n->Dimensions);
        // Sources has no case in this switch, so the rewriter receives the list as a whole and its
        // measurements are not reached one by one.
        rewriteAs(r, n->Sources);
        rewriteExpr(r, n->Condition);
        break;
      }
      case NodeKind::Statements:
        rewriteMembers(r, *static_cast<Statements*>(node.get()));
        break;
      default:
        break;
    }
  }
  // Runs last, so the rewriter sees the node with its new children. At the root the result is
  // returned unchecked, whatever its kind.
  return r.Rewrite(std::move(node));
}

NodePtr RewriteFunc(NodePtr node, const std::function<NodePtr(NodePtr)>& fn) {
  funcRewriter r(fn);
  return Rewrite(r, std::move(node));
}

// Each case builds a new node from the fields of the old one, recursing where a field is an
// expression. A kind without a case gives null, and the copy of its parent would then hold null in
// that slot, so a new expression kind needs a case here.
ExprPtr CloneExpr(const Expr* expr) {
  if (expr == nullptr) return nullptr;
  switch (expr->kind()) {
    case NodeKind::BinaryExpr: {
      auto* n = static_cast<const BinaryExpr*>(expr);
      ExprPtr lhs = CloneExpr(n->LHS.get());
      ExprPtr rhs = CloneExpr(n->RHS.get());
      return std::make_shared<BinaryExpr>(n->Op, std::move(lhs), std::move(rhs));
    }
    case NodeKind::BooleanLiteral:
      return std::make_shared<BooleanLiteral>(static_cast<const BooleanLiteral*>(expr)->Val);
    case NodeKind::Call: {
      auto* n = static_cast<const Call*>(expr);
      std::vector<ExprPtr> args;
      args.reserve(n->Args.size());
      for (const ExprPtr& a : n->Args) args.push_back(CloneExpr(a.get()));
      return std::make_shared<Call>(n->Name, std::move(args));
    }
    case NodeKind::Distinct:
      return std::make_shared<Distinct>(static_cast<const Distinct*>(expr)->Val);
    case NodeKind::DurationLiteral:
      return std::make_shared<DurationLiteral>(static_cast<const DurationLiteral*>(expr)->Val);
    case NodeKind::IntegerLiteral:
      return std::make_shared<IntegerLiteral>(static_cast<const IntegerLiteral*>(expr)->Val);
    case NodeKind::NumberLiteral:
      return std::make_shared<NumberLiteral>(static_cast<const NumberLiteral*>(expr)->Val);
    case NodeKind::ParenExpr:
      return std::make_shared<ParenExpr>(CloneExpr(static_cast<const ParenExpr*>(expr)->Expr.get()));
    case NodeKind::RegexLiteral:
      return std::make_shared<RegexLiteral>(static_cast<const RegexLiteral*>(expr)->Val);
    case NodeKind::StringLiteral:
      return std::make_shared<StringLiteral>(static_cast<const StringLiteral*>(expr)->Val);
    case NodeKind::TimeLiteral:
      return std::make_shared<TimeLiteral>(static_cast<const TimeLiteral*>(expr)->Val);
    case NodeKind::VarRef: {
      auto* n = static_cast<const VarRef*>(expr);
      // The type is passed along with the name, so a typed reference stays typed in the copy.
      return std::make_shared<VarRef>(n->Val, n->Type);
    }
    case NodeKind::Wildcard:
      return std::make_shared<Wildcard>(static_cast<const Wildcard*>(expr)->Type);
    case NodeKind::ListLiteral:
      return std::make_shared<ListLiteral>(static_cast<const ListLiteral*>(expr)->Vals);
    case NodeKind::NilLiteral:
      return std::make_shared<nilLiteral>();
    default:
      return nullptr;
  }
}

bool HasTimeExpr(const Expr* expr) {
  if (auto* b = As<BinaryExpr>(expr)) {
    // AND and OR are the operators that join conditions; any other operator is taken as a
    // comparison and judged by its left operand. "host = 'a' OR time > 0" is true through its
    // right branch.
    if (b->Op == AND || b->Op == OR) return HasTimeExpr(b->LHS.get()) || HasTimeExpr(b->RHS.get());
    return isTimeRef(b->LHS.get());
  }
  if (auto* p = As<ParenExpr>(expr)) return HasTimeExpr(p->Expr.get());
  return false;
}

bool OnlyTimeExpr(const Expr* expr) {
  if (auto* b = As<BinaryExpr>(expr)) {
    // Both sides must pass, so "time > 0 AND host = 'a'" is false here although HasTimeExpr is
    // true for it. A bare literal or reference on either side also makes it false.
    if (b->Op == AND || b->Op == OR) return OnlyTimeExpr(b->LHS.get()) && OnlyTimeExpr(b->RHS.get());
    return isTimeRef(b->LHS.get());
  }
  if (auto* p = As<ParenExpr>(expr)) return OnlyTimeExpr(p->Expr.get());
  return false;
}

}  // namespace kestrodb::kestroql
