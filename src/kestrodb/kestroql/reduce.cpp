/*
 * Folds an expression tree from the leaves up into a new tree. reduce dispatches on the node kind;
 * for a binary operation both operands are reduced first, left before right, and the kind of the
 * left result picks the folding function. Those functions return null for "not folded", and the
 * operation is then rebuilt around its reduced operands. The Valuer, when there is one, is asked
 * for names and for now() during this walk. The arithmetic helpers come first because the folding
 * functions rely on them for results that plain signed arithmetic would leave undefined.
 */
#include "kestrodb/kestroql/reduce.h"

#include <cmath>
#include <limits>

namespace kestrodb::kestroql {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Signed overflow is undefined in C++, so the sum is formed in unsigned arithmetic, which wraps
// modulo 2^64: kMax + 1 gives kMin. wrapSub and wrapMul work the same way.
std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrapMul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
// a / b truncated toward zero; b != 0. The smallest value divided by -1
// wraps to itself.
std::int64_t wrapDiv(std::int64_t a, std::int64_t b) {
  // kMin / -1 would be 2^63, which does not fit and makes the plain division undefined;
  // subtracting from 0 gives the same quotient for every other `a`.
  if (b == -1) return wrapSub(0, a);
  return a / b;
}

// A float64 truncated toward zero, saturated at the integer range.
std::int64_t truncate(double v) {
  // The three tests must come before the cast, which is undefined for NaN and for values out of
  // range.
  if (std::isnan(v)) return 0;
  // The bound is 2^63, which a double holds exactly; kMax has no exact double. -2^63 is itself a
  // valid integer, hence the strict comparison on the lower side.
  if (v >= 9223372036854775808.0) return kMax;
  if (v < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(v);
}

// --- Instants ---------------------------------------------------------------

// `t` moved by `d` nanoseconds, saturated at the ends of the range.
base::Timestamp addDuration(base::Timestamp t, std::int64_t d) {
  // Division truncates toward zero, so a negative `d` leaves a negative remainder. With t.nanos in
  // 0 to 999999999 one carry is enough. Example: 10 s plus -1 ns gives secs 0 and nanos -1, which
  // become -1 and 999999999, so the result is 9 s and 999999999 ns.
  std::int64_t secs = d / kNanosPerSecond;
  std::int64_t nanos = t.nanos + d % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  } else if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++secs;
  }
  std::int64_t out = 0;
  if (__builtin_add_overflow(t.unix_seconds, secs, &out)) {
    // The addition can only overflow in the direction of `secs`, so its sign tells which end of
    // the range to return.
    return secs > 0 ? base::Timestamp{kMax, kNanosPerSecond - 1, t.offset_seconds}
                    : base::Timestamp{kMin, 0, t.offset_seconds};
  }
  return base::Timestamp{out, static_cast<std::int32_t>(nanos), t.offset_seconds};
}

// a - b in nanoseconds, saturated at the duration range.
std::int64_t subTimes(base::Timestamp a, base::Timestamp b) {
  // The seconds can differ by nearly 2^64, and times 10^9 that needs about 94 bits, so the work is
  // done in 128 bits and clamped afterwards.
  const __int128 ns = (static_cast<__int128>(a.unix_seconds) - b.unix_seconds) * kNanosPerSecond +
                      (a.nanos - b.nanos);
  if (ns > kMax) return kMax;
  if (ns < kMin) return kMin;
  return static_cast<std::int64_t>(ns);
}

// The offset is left out: two timestamps for the same instant with different offsets compare
// equal.
int compareTimes(base::Timestamp a, base::Timestamp b) {
  if (a.unix_seconds != b.unix_seconds) return a.unix_seconds < b.unix_seconds ? -1 : 1;
  if (a.nanos != b.nanos) return a.nanos < b.nanos ? -1 : 1;
  return 0;
}

base::Timestamp fromUnixNanos(std::int64_t ns) {
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t nanos = ns % kNanosPerSecond;
  // Keeps nanos non-negative for times before the epoch: -1 ns becomes second -1 with 999999999
  // ns.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  }
  return base::Timestamp{secs, static_cast<std::int32_t>(nanos), 0};
}

// --- Literal makers -----------------------------------------------------------

ExprPtr boolean(bool v) { return std::make_shared<BooleanLiteral>(v); }
ExprPtr number(double v) { return std::make_shared<NumberLiteral>(v); }
ExprPtr integer(std::int64_t v) { return std::make_shared<IntegerLiteral>(v); }
ExprPtr duration(std::int64_t v) { return std::make_shared<DurationLiteral>(v); }
ExprPtr instant(base::Timestamp v) { return std::make_shared<TimeLiteral>(v); }

// Null for an operator that is no comparison, which callers pass on as "not folded". Doubles
// follow the usual NaN rules: only NOTEQUALS is true.
template <class T>
ExprPtr compare(Token op, const T& a, const T& b) {
  switch (op) {
    case EQUALS:
      return boolean(a == b);
    case NOTEQUALS:
      return boolean(a != b);
    case LESS:
      return boolean(a < b);
    case LESSEQUALS:
      return boolean(a <= b);
    case GREATER:
      return boolean(a > b);
    case GREATEREQUALS:
      return boolean(a >= b);
    default:
      return nullptr;
  }
}

// --- Folding by the kind of the left operand (null: not folded) -------------

ExprPtr reduceBinaryExprNumberLHS(Token op, double l, const Expr* rhs) {
  double r = 0;
  if (auto* n = As<NumberLiteral>(rhs)) {
    r = n->Val;
  } else if (auto* i = As<IntegerLiteral>(rhs)) {
    // Integers beyond 2^53 in magnitude may be rounded here, so a mixed comparison is only as
    // exact as a double.
    r = static_cast<double>(i->Val);
  } else if (As<nilLiteral>(rhs)) {
    // Returned before the operator is looked at, so arithmetic with nil on the right gives false
    // too.
    return boolean(false);
  } else {
    return nullptr;
  }
  switch (op) {
    case PLUS:
      return number(l + r);
    case MINUS:
      return number(l - r);
    case STAR:
      return number(l * r);
    case SLASH:
      // A zero divisor gives 0 instead of an infinity or NaN.
      return number(r == 0 ? 0 : l / r);
    default:
      return compare(op, l, r);
  }
}

ExprPtr reduceBinaryExprIntegerLHS(Token op, std::int64_t l, const Expr* rhs) {
  if (As<NumberLiteral>(rhs)) return reduceBinaryExprNumberLHS(op, static_cast<double>(l), rhs);
  if (auto* d = As<DurationLiteral>(rhs)) {
    // Next to a duration the integer counts as nanoseconds since the Unix epoch: 5 plus a duration
    // of 10 ns is the instant 15 ns after it, with offset 0.
    if (op == PLUS) return instant(addDuration(fromUnixNanos(l), d->Val));
    if (op == MINUS) {
      // Moving back by the smallest duration moves forward past the end.
      if (d->Val == kMin) return instant(addDuration(addDuration(fromUnixNanos(l), kMax), 1));
      return instant(addDuration(fromUnixNanos(l), -d->Val));
    }
    return nullptr;
  }
  if (As<nilLiteral>(rhs)) return boolean(false);
  auto* i = As<IntegerLiteral>(rhs);
  if (i == nullptr) return nullptr;
  const std::int64_t r = i->Val;
  switch (op) {
    case PLUS:
      return integer(wrapAdd(l, r));
    case MINUS:
      return integer(wrapSub(l, r));
    case STAR:
      return integer(wrapMul(l, r));
    case SLASH:
      // Dividing two integers gives a float64, so 7 / 2 is 3.5; the other arithmetic operators
      // stay in integers.
      return number(r == 0 ? 0 : static_cast<double>(l) / static_cast<double>(r));
    default:
      return compare(op, l, r);
  }
}

ExprPtr reduceBinaryExprDurationLHS(Token op, std::int64_t l, const Expr* rhs) {
  if (auto* n = As<NumberLiteral>(rhs)) {
    // The factor loses its fraction before it is used: 10 ns times 2.9 is 20 ns. A divisor such as
    // 0.5 becomes 0 and so gives a zero duration.
    if (op == STAR) return duration(wrapMul(l, truncate(n->Val)));
    if (op == SLASH) {
      const std::int64_t r = truncate(n->Val);
      return duration(r == 0 ? 0 : wrapDiv(l, r));
    }
    return nullptr;
  }
  if (auto* i = As<IntegerLiteral>(rhs)) {
    if (op == STAR) return duration(wrapMul(l, i->Val));
    if (op == SLASH) return duration(i->Val == 0 ? 0 : wrapDiv(l, i->Val));
    return nullptr;
  }
  if (auto* d = As<DurationLiteral>(rhs)) {
    if (op == PLUS) return duration(wrapAdd(l, d->Val));
    if (op == MINUS) return duration(wrapSub(l, d->Val));
    return compare(op, l, d->Val);
  }
  if (auto* t = As<TimeLiteral>(rhs)) {
    if (op == PLUS) return instant(addDuration(t->Val, l));
    return nullptr;
  }
  if (As<nilLiteral>(rhs)) return boolean(false);
  return nullptr;
}

ExprPtr reduceBinaryExprTimeLHS(Token op, base::Timestamp l, const Expr* rhs) {
  if (auto* d = As<DurationLiteral>(rhs)) {
    if (op == PLUS) return instant(addDuration(l, d->Val));
    if (op == MINUS) {
      // kMin has no positive counterpart to negate into, so the step of 2^63 ns is made as kMax
      // and then 1.
      if (d->Val == kMin) return instant(addDuration(addDuration(l, kMax), 1));
      return instant(addDuration(l, -d->Val));
    }
    return nullptr;
  }
  if (auto* t = As<TimeLiteral>(rhs)) {
    if (op == MINUS) return duration(subTimes(l, t->Val));
    // Reduces the comparison to one of integers: if `l` is earlier, LESS becomes -1 < 0, which is
    // true. Operators other than comparisons come back as null.
    return compare(op, compareTimes(l, t->Val), 0);
  }
  if (As<nilLiteral>(rhs)) return boolean(false);
  return nullptr;
}

ExprPtr reduceBinaryExprBooleanLHS(Token op, bool l, const Expr* rhs) {
  if (auto* b = As<BooleanLiteral>(rhs)) {
    if (op == EQUALS) return boolean(l == b->Val);
    if (op == NOTEQUALS) return boolean(l != b->Val);
    return nullptr;
  }
  if (As<nilLiteral>(rhs)) return boolean(false);
  return nullptr;
}

ExprPtr reduceBinaryExprStringLHS(Token op, const std::string& l, const Expr* rhs) {
  if (auto* s = As<StringLiteral>(rhs)) {
    if (op == PLUS) return std::make_shared<StringLiteral>(l + s->Val);
    if (op == EQUALS) return boolean(l == s->Val);
    if (op == NOTEQUALS) return boolean(l != s->Val);
    return nullptr;
  }
  // Unlike numbers, a string folds against nil only for these two operators; with others the
  // operation stays in the tree.
  if (As<nilLiteral>(rhs) && (op == EQUALS || op == NOTEQUALS)) return boolean(false);
  return nullptr;
}

ExprPtr reduceBinaryExprNilLHS(Token op, const Expr*) {
  // The right operand is ignored, so this folds even when that side is an unresolved reference;
  // nil = nil is false as well.
  if (op == EQUALS || op == NOTEQUALS) return boolean(false);
  return nullptr;
}

bool isBool(const ExprPtr& e, bool v) {
  auto* b = As<BooleanLiteral>(e);
  return b != nullptr && b->Val == v;
}

// Declared ahead because the functions below and reduce call each other.
ExprPtr reduce(const Expr* expr, Valuer* valuer);

ExprPtr reduceBinaryExpr(const BinaryExpr* expr, Valuer* valuer) {
  const Token op = expr->Op;
  ExprPtr lhs = reduce(expr->LHS.get(), valuer);
  ExprPtr rhs = reduce(expr->RHS.get(), valuer);
  // A missing operand skips all folding, and the node is rebuilt with the null in place.
  if (lhs && rhs) {
    if (op == AND) {
      // One deciding operand is enough, even if the other could not be folded: `x AND false` is
      // false. The neutral value drops out instead, so `x AND true` becomes x. OR mirrors this.
      if (isBool(lhs, false) || isBool(rhs, false)) return boolean(false);
      if (isBool(lhs, true)) return rhs;
      if (isBool(rhs, true)) return lhs;
    } else if (op == OR) {
      if (isBool(lhs, true) || isBool(rhs, true)) return boolean(true);
      if (isBool(lhs, false)) return rhs;
      if (isBool(rhs, false)) return lhs;
    }

    ExprPtr folded;
    const Expr* r = rhs.get();
    // Operands are never regrouped: in `(x + 1) + 2` with x unknown the left side is no literal,
    // so the whole stays as it is.
    switch (lhs->kind()) {
      case NodeKind::BooleanLiteral:
        folded = reduceBinaryExprBooleanLHS(op, As<BooleanLiteral>(lhs)->Val, r);
        break;
      case NodeKind::DurationLiteral:
        folded = reduceBinaryExprDurationLHS(op, As<DurationLiteral>(lhs)->Val, r);
        break;
      case NodeKind::IntegerLiteral:
        folded = reduceBinaryExprIntegerLHS(op, As<IntegerLiteral>(lhs)->Val, r);
        break;
      case NodeKind::NilLiteral:
        folded = reduceBinaryExprNilLHS(op, r);
        break;
      case NodeKind::NumberLiteral:
        folded = reduceBinaryExprNumberLHS(op, As<NumberLiteral>(lhs)->Val, r);
        break;
      case NodeKind::StringLiteral:
        folded = reduceBinaryExprStringLHS(op, As<StringLiteral>(lhs)->Val, r);
        break;
      case NodeKind::TimeLiteral:
        folded = reduceBinaryExprTimeLHS(op, As<TimeLiteral>(lhs)->Val, r);
        break;
      default:
        break;
    }
    if (folded) return folded;
  }
  return std::make_shared<BinaryExpr>(op, std::move(lhs), std::move(rhs));
}

ExprPtr reduceCall(const Call* expr, Valuer* valuer) {
  // Only a call without arguments, spelled exactly "now", is replaced. If the Valuer has no
  // "now()", it stays a call; a value of another type gives the zero timestamp.
  if (expr->Name == "now" && expr->Args.empty() && valuer != nullptr) {
    if (std::optional<Value> v = valuer->Value("now()")) {
      if (auto* t = std::get_if<base::Timestamp>(&*v)) return instant(*t);
      return instant(base::Timestamp::Zero());
    }
  }
  std::vector<ExprPtr> args;
  args.reserve(expr->Args.size());
  for (const ExprPtr& a : expr->Args) args.push_back(reduce(a.get(), valuer));
  // Other calls are not evaluated, but their arguments are folded: f(1 + 2) becomes f(3).
  return std::make_shared<Call>(expr->Name, std::move(args));
}

ExprPtr reduceParenExpr(const ParenExpr* expr, Valuer* valuer) {
  ExprPtr inner = reduce(expr->Expr.get(), valuer);
  // Parentheses matter only around a binary operation that survived: (1 + 2) becomes 3, while (x +
  // 1) keeps them. Doubled pairs shrink to one, since the inner result is then a ParenExpr.
  if (As<BinaryExpr>(inner)) return std::make_shared<ParenExpr>(std::move(inner));
  return inner;
}

ExprPtr reduceVarRef(const VarRef* expr, Valuer* valuer) {
  if (valuer != nullptr) {
    if (std::optional<Value> v = valuer->Value(expr->Val)) {
      if (auto* b = std::get_if<bool>(&*v)) return boolean(*b);
      if (auto* d = std::get_if<double>(&*v)) return number(*d);
      if (auto* du = std::get_if<DurationValue>(&*v)) return duration(du->ns);
      if (auto* t = std::get_if<base::Timestamp>(&*v)) return instant(*t);
      if (auto* s = std::get_if<std::string>(&*v)) return std::make_shared<StringLiteral>(*s);
      // A name that the Valuer knows, but with none of the types above, becomes nil; an unknown
      // name keeps its reference and type.
      return std::make_shared<nilLiteral>();
    }
  }
  return std::make_shared<VarRef>(expr->Val, expr->Type);
}

ExprPtr reduce(const Expr* expr, Valuer* valuer) {
  if (expr == nullptr) return nullptr;
  switch (expr->kind()) {
    case NodeKind::BinaryExpr:
      return reduceBinaryExpr(static_cast<const BinaryExpr*>(expr), valuer);
    case NodeKind::Call:
      return reduceCall(static_cast<const Call*>(expr), valuer);
    case NodeKind::ParenExpr:
      return reduceParenExpr(static_cast<const ParenExpr*>(expr), valuer);
    case NodeKind::VarRef:
      return reduceVarRef(static_cast<const VarRef*>(expr), valuer);
    default:
      // The copy gets no Valuer, so references inside these kinds of node are not replaced.
      return CloneExpr(expr);
  }
}

}  // namespace

ExprPtr Reduce(const Expr* expr, Valuer* valuer) {
  ExprPtr out = reduce(expr, valuer);
  // Nothing surrounds the root, so its parentheses group nothing; removing one pair suffices
  // because reduceParenExpr leaves no nested pairs.
  if (auto* p = As<ParenExpr>(out)) return p->Expr;
  return out;
}

}  // namespace kestrodb::kestroql
