/*
 * Collects the names and calls that expressions mention, and reduces a condition to the part about
 * one source. The collecting functions append to a caller's list through the visitor templates, so
 * the SelectStatement methods can gather several clauses' entries into one list in source order.
 * The filter instead recurses by itself and builds new nodes, leaving the input tree unchanged.
 */
#include "kestrodb/kestroql/names.h"

namespace kestrodb::kestroql {
namespace {

void collectNames(const Expr* expr, std::vector<std::string>& out) {
  forEachName(expr, [&out](const std::string& name) { out.push_back(name); });
}

void collectCalls(const ExprPtr& expr, std::vector<std::shared_ptr<Call>>& out) {
  forEachFunctionCall(expr, [&out](const Call&, const ExprPtr& node) {
    // The cast shares ownership with the tree, so a collected call stays valid after the tree is
    // released.
    out.push_back(std::static_pointer_cast<Call>(node));
  });
}

}  // namespace

std::vector<std::string> walkNames(const Expr* expr) {
  std::vector<std::string> out;
  collectNames(expr, out);
  return out;
}

std::vector<std::shared_ptr<Call>> walkFunctionCalls(const ExprPtr& expr) {
  std::vector<std::shared_ptr<Call>> out;
  collectCalls(expr, out);
  return out;
}

// For the name "cpu", the condition cpu.a > 1 AND mem.b > 2 loses its right comparison, because
// mem.b filters to null, and the AND collapses to cpu.a > 1.
ExprPtr filterExprBySource(std::string_view name, const ExprPtr& expr) {
  if (auto* r = As<VarRef>(expr)) {
    return std::string_view(r->Val).starts_with(name) ? expr : nullptr;
  }
  if (auto* b = As<BinaryExpr>(expr)) {
    ExprPtr lhs = filterExprBySource(name, b->LHS);
    ExprPtr rhs = filterExprBySource(name, b->RHS);
    if (b->Op == AND || b->Op == OR) {
      if (!lhs && !rhs) return nullptr;
      if (!lhs) return rhs;
      if (!rhs) return lhs;
    } else if (!lhs || !rhs) {
      // Operators other than AND and OR need both operands, so losing one drops the whole
      // expression.
      return nullptr;
    }
    return std::make_shared<BinaryExpr>(b->Op, std::move(lhs), std::move(rhs));
  }
  if (auto* p = As<ParenExpr>(expr)) {
    ExprPtr inner = filterExprBySource(name, p->Expr);
    if (!inner) return nullptr;
    return std::make_shared<ParenExpr>(std::move(inner));
  }
  // Literals, calls and other nodes are kept as the same shared node, which is how the 1 in cpu.a
  // > 1 survives.
  return expr;
}

std::string MatchSource(const Sources& sources, std::string_view name) {
  // List order decides, not the longest match: with sources cpu and cpu.load, the name cpu.load.x
  // gives cpu.
  for (const SourcePtr& s : sources) {
    auto* m = As<Measurement>(s);
    if (m != nullptr && name.starts_with(m->Name)) return m->Name;
  }
  return "";
}

std::vector<std::string> SelectStatement::NamesInWhere() const { return walkNames(Condition.get()); }

std::vector<std::string> SelectStatement::NamesInSelect() const {
  std::vector<std::string> out;
  for (const auto& f : *Fields) collectNames(f->Expr.get(), out);
  return out;
}

std::vector<std::string> SelectStatement::NamesInDimension() const {
  std::vector<std::string> out;
  for (const auto& d : *Dimensions) collectNames(d->Expr.get(), out);
  return out;
}

std::vector<std::shared_ptr<Call>> SelectStatement::FunctionCalls() const {
  std::vector<std::shared_ptr<Call>> out;
  for (const auto& f : *Fields) collectCalls(f->Expr, out);
  return out;
}

std::vector<std::vector<std::shared_ptr<Call>>> SelectStatement::FunctionCallsByPosition() const {
  std::vector<std::vector<std::shared_ptr<Call>>> out;
  // A field without calls still adds an empty list, so index i here always matches field i.
  for (const auto& f : *Fields) out.push_back(walkFunctionCalls(f->Expr));
  return out;
}

}  // namespace kestrodb::kestroql
