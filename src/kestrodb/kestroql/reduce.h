// Constant folding of expressions: Reduce replaces the references that a
// Valuer knows by literals, the call now() by the Valuer's "now()", and
// folds every binary operation whose operands are literals it knows how to
// combine; what cannot be folded stays an expression.
//
// Arithmetic has defined results everywhere: integer and duration
// arithmetic wraps around (two's complement; the smallest integer divided
// by -1 gives itself), a float64 turned into an integer saturates at the
// integer range (NaN gives 0), and time arithmetic saturates at the ends
// of the instant range. Instants keep their whole range (years 1 to 9999
// and beyond).
//
// Thread safety: Reduce only reads its input and builds a new tree; it may
// run on many threads over one tree. The Valuer is called on the caller's
// thread.
#pragma once

#include "kestrodb/kestroql/ast.h"
#include "kestrodb/kestroql/walk.h"

namespace kestrodb::kestroql {

// A new, folded tree (null for null). `valuer` may be null. Compiled
// regular expressions are shared with the input; nothing else is.
ExprPtr Reduce(const Expr* expr, Valuer* valuer);
inline ExprPtr Reduce(const ExprPtr& expr, Valuer* valuer) { return Reduce(expr.get(), valuer); }

}  // namespace kestrodb::kestroql
