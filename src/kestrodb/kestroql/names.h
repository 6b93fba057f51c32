// Names and function calls mentioned by expressions, and the cutting down
// of a condition to one source. These walks are shallower than Walk: they
// never look inside a call's arguments, except that the name walk takes
// the references that stand directly as a call's arguments.
//
// Thread safety: read-only over the tree; callable from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrodb/kestroql/ast.h"

namespace kestrodb::kestroql {

// The names of the references in `expr`: a VarRef gives its name, a call
// the names of its VarRef arguments, a BinaryExpr the names of its left
// then right operand, a ParenExpr those of its inner expression; anything
// else (or null) nothing. Duplicates stay.
std::vector<std::string> walkNames(const Expr* expr);
// The same names handed to `fn(const std::string&)` one by one, without a
// list.
template <class Fn>
void forEachName(const Expr* expr, Fn&& fn);

// The outermost calls in `expr`, through BinaryExpr and ParenExpr only.
std::vector<std::shared_ptr<Call>> walkFunctionCalls(const ExprPtr& expr);
// The same calls handed to `fn(const Call& call, const ExprPtr& node)` one
// by one, without a list (`node` holds `call`).
template <class Fn>
void forEachFunctionCall(const ExprPtr& expr, Fn&& fn);

// The part of `expr` that concerns the source `name`: references that do
// not begin with `name` remove the comparison holding them, and AND/OR
// close up around what is removed. Null when nothing is left.
ExprPtr filterExprBySource(std::string_view name, const ExprPtr& expr);

// The Name of the first measurement in `sources` whose Name is a text
// prefix of `name`; empty when none is.
std::string MatchSource(const Sources& sources, std::string_view name);

// The column name of a binary expression: the names of its references and
// outermost calls, left to right, joined by "_".
std::string BinaryExprName(BinaryExpr* expr);

template <class Fn>
void forEachName(const Expr* expr, Fn&& fn) {
  if (auto* r = As<VarRef>(expr)) {
    fn(r->Val);
  } else if (auto* c = As<Call>(expr)) {
    for (const ExprPtr& a : c->Args) {
      if (auto* ar = As<VarRef>(a)) fn(ar->Val);
    }
  } else if (auto* b = As<BinaryExpr>(expr)) {
    forEachName(b->LHS.get(), fn);
    forEachName(b->RHS.get(), fn);
  } else if (auto* p = As<ParenExpr>(expr)) {
    forEachName(p->Expr.get(), fn);
  }
}

template <class Fn>
void forEachFunctionCall(const ExprPtr& expr, Fn&& fn) {
  if (auto* c = As<Call>(expr)) {
    fn(*c, expr);
  } else if (auto* b = As<BinaryExpr>(expr)) {
    forEachFunctionCall(b->LHS, fn);
    forEachFunctionCall(b->RHS, fn);
  } else if (auto* p = As<ParenExpr>(expr)) {
    forEachFunctionCall(p->Expr, fn);
  }
}

}  // namespace kestrodb::kestroql
