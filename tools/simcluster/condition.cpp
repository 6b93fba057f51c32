/*
 * Turns a parsed WHERE expression into a callable that tests one sample point, and collects the
 * time range the expression implies. Condition::Make folds the expression with now() fixed to one
 * instant, then a recursive compiler builds nested lambdas from constants, AND, OR and single
 * comparisons. On the way down it narrows the bounds of the Condition being made, but only along
 * branches joined by AND from the root. The first part that cannot be evaluated ends the work with
 * an error, and no Condition is returned.
 */
#include "simcluster/condition.h"

#include <algorithm>

#include <re2/re2.h>

#include "base/ascii.h"
#include "kestrodb/kestroql/reduce.h"
#include "kestrodb/kestroql/walk.h"
#include "kestrodb/services/meta/time.h"

namespace simcluster {

namespace kq = kestrodb::kestroql;

namespace {

using Test = std::function<bool(const Point&)>;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The product is taken in 128 bits because about 9.2 billion seconds already fill an int64 of
// nanoseconds; an instant outside that range is clamped to kMin or kMax instead of overflowing.
std::int64_t UnixNanos(const base::Timestamp& t) {
  const __int128 ns = static_cast<__int128>(t.unix_seconds) * 1'000'000'000 + t.nanos;
  return static_cast<std::int64_t>(std::clamp<__int128>(ns, kMin, kMax));
}

// now() as the reduction folds it.
class NowValuer : public kq::Valuer {
 public:
  explicit NowValuer(std::int64_t now) : now_(now) {}
  std::optional<kq::Value> Value(std::string_view name) override {
    if (name != "now()") return std::nullopt;
    // Division truncates toward zero, so an instant before 1970 leaves a negative remainder.
    // Borrowing one second repairs it: now_ = -1 becomes secs = -1, nanos = 999,999,999.
    std::int64_t secs = now_ / 1'000'000'000, nanos = now_ % 1'000'000'000;
    if (nanos < 0) {
      nanos += 1'000'000'000;
      --secs;
    }
    return kq::Value(base::Timestamp{secs, static_cast<std::int32_t>(nanos), 0});
  }

 private:
  std::int64_t now_;
};

// The operator that reads the same with its operands swapped.
kq::Token Mirrored(kq::Token op) {
  // Used when the literal stands on the left: 5 < x is tested as x > 5. Equality and the pattern
  // operators pass through unchanged.
  switch (op) {
    case kq::LESS:
      return kq::GREATER;
    case kq::LESSEQUALS:
      return kq::GREATEREQUALS;
    case kq::GREATER:
      return kq::LESS;
    case kq::GREATEREQUALS:
      return kq::LESSEQUALS;
    default:
      return op;
  }
}

// Callers check this, or a narrower set, before Compare, whose default branch would take any other
// operator for >=.
bool IsOrdering(kq::Token op) {
  return op == kq::EQUALS || op == kq::NOTEQUALS || op == kq::LESS || op == kq::LESSEQUALS || op == kq::GREATER ||
         op == kq::GREATEREQUALS;
}

template <class T>
bool Compare(kq::Token op, const T& a, const T& b) {
  switch (op) {
    case kq::EQUALS:
      return a == b;
    case kq::NOTEQUALS:
      return a != b;
    case kq::LESS:
      return a < b;
    case kq::LESSEQUALS:
      return a <= b;
    case kq::GREATER:
      return a > b;
    default:
      return a >= b;
  }
}

// The instant a literal compared with "time" stands for.
std::optional<std::int64_t> InstantOf(const kq::Expr* lit) {
  if (const auto* t = kq::As<kq::TimeLiteral>(lit)) return UnixNanos(t->Val);
  if (const auto* i = kq::As<kq::IntegerLiteral>(lit)) return i->Val;
  if (const auto* s = kq::As<kq::StringLiteral>(lit)) {
    auto parsed = kestrodb::services::meta::Time::ParseRFC3339(s->Val);
    if (parsed) return parsed->UnixNano();
  }
  return std::nullopt;
}

struct Compiler {
  Condition& bounds;

  // `top` holds while the ancestors are only ANDs and parentheses. An OR clears it, since a time
  // limit on one side need not hold for a matching point: with time > 5 OR host = 'a', a point at
  // time 3 can match.
  base::Result<Test> Compile(const kq::Expr* e, bool top) {
    if (const auto* p = kq::As<kq::ParenExpr>(e)) return Compile(p->Expr.get(), top);
    if (const auto* b = kq::As<kq::BooleanLiteral>(e)) {
      const bool v = b->Val;
      return Test([v](const Point&) { return v; });
    }
    const auto* bin = kq::As<kq::BinaryExpr>(e);
    if (bin != nullptr && (bin->Op == kq::AND || bin->Op == kq::OR)) {
      auto l = Compile(bin->LHS.get(), top && bin->Op == kq::AND);
      if (!l) return l;
      auto r = Compile(bin->RHS.get(), top && bin->Op == kq::AND);
      if (!r) return r;
      if (bin->Op == kq::AND) return Test([l = *l, r = *r](const Point& p) { return l(p) && r(p); });
      return Test([l = *l, r = *r](const Point& p) { return l(p) || r(p); });
    }
    if (bin == nullptr) return base::Fail(NotEvaluated("the condition " + e->String()));
    return Comparison(*bin, top);
  }

  base::Result<Test> Comparison(const kq::BinaryExpr& bin, bool top) {
    const auto refused = [&] { return base::Fail(NotEvaluated("the condition " + bin.String())); };
    const kq::VarRef* ref = kq::As<kq::VarRef>(bin.LHS);
    const kq::Expr* lit = bin.RHS.get();
    kq::Token op = bin.Op;
    if (ref == nullptr) {
      ref = kq::As<kq::VarRef>(bin.RHS);
      lit = bin.LHS.get();
      op = Mirrored(op);
    }
    if (ref == nullptr || kq::As<kq::Literal>(lit) == nullptr) return refused();
    const std::string name = ref->Val;

    // "time" is recognised in any case, while tag and field names are looked up exactly as
    // written.
    if (base::ToLowerAscii(name) == "time") {
      const auto at = InstantOf(lit);
      if (!at || !IsOrdering(op) || op == kq::NOTEQUALS) return refused();
      if (top) Narrow(op, *at);
      return Test([op, t = *at](const Point& p) { return Compare(op, p.time, t); });
    }
    if (const auto* s = kq::As<kq::StringLiteral>(lit)) {
      if (op != kq::EQUALS && op != kq::NOTEQUALS) return refused();
      return Test([op, name, v = s->Val](const Point& p) {
        // A name that is a field of the point matches neither = nor !=. A point with neither field
        // nor tag compares as empty text, so host != 'a' holds for it.
        if (p.fields.contains(name)) return false;
        auto it = p.tags.find(name);
        return Compare(op, it == p.tags.end() ? std::string() : it->second, v);
      });
    }
    if (const auto* re = kq::As<kq::RegexLiteral>(lit)) {
      if ((op != kq::MATCHES && op != kq::NOTMATCHES) || re->Val == nullptr) return refused();
      return Test([want = op == kq::MATCHES, name, pattern = re->Val](const Point& p) {
        if (p.fields.contains(name)) return false;
        auto it = p.tags.find(name);
        // PartialMatch is unanchored, so the pattern web matches web01; comparing with `want`
        // inverts the outcome for !~.
        return re2::RE2::PartialMatch(it == p.tags.end() ? std::string() : it->second, *pattern) == want;
      });
    }
    std::optional<double> number;
    if (const auto* n = kq::As<kq::NumberLiteral>(lit)) number = n->Val;
    if (const auto* i = kq::As<kq::IntegerLiteral>(lit)) number = static_cast<double>(i->Val);
    if (!number || !IsOrdering(op)) return refused();
    return Test([op, name, v = *number](const Point& p) {
      auto it = p.fields.find(name);
      return it != p.fields.end() && Compare(op, it->second, v);
    });
  }

  // A time comparison joined by AND at the top narrows the bounds.
  void Narrow(kq::Token op, std::int64_t t) {
    // Both helpers only tighten: time > 10 AND time >= 5 keeps a minimum of 11. Contradictory
    // limits leave min_time above max_time.
    auto raise = [&](std::int64_t v) { bounds.min_time = std::max(bounds.min_time, v); };
    auto lower = [&](std::int64_t v) { bounds.max_time = std::min(bounds.max_time, v); };
    switch (op) {
      case kq::EQUALS:
        raise(t);
        lower(t);
        break;
      case kq::GREATER:
        // The bounds are inclusive, so a strict comparison moves by one nanosecond, except at the
        // end of the range, where the step would overflow.
        raise(t == kMax ? kMax : t + 1);
        break;
      case kq::GREATEREQUALS:
        raise(t);
        break;
      case kq::LESS:
        lower(t == kMin ? kMin : t - 1);
        break;
      default:
        lower(t);
        break;
    }
  }
};

}  // namespace

base::Result<Condition> Condition::Make(const kq::Expr* expr, std::int64_t now_ns) {
  Condition c;
  if (expr == nullptr) return c;
  NowValuer now(now_ns);
  // Folding comes first so that now() - 1h reaches the compiler as a single literal; Comparison
  // refuses arithmetic.
  const kq::ExprPtr folded = kq::Reduce(expr, &now);
  Compiler compiler{c};
  auto test = compiler.Compile(folded.get(), true);
  if (!test) return base::Fail(test.error());
  c.test_ = std::move(*test);
  return c;
}

}  // namespace simcluster
