// The checks a parsed SELECT passes before the parser returns it: the
// field list, the GROUP BY dimensions, DISTINCT, and the arguments of every
// function call with the rules for mixing aggregates and raw fields. Also
// the check of a finished CREATE CONTINUOUS QUERY.

#include <string_view>

#include <fmt/format.h>

#include "kestrodb/kestroql/ast.h"
#include "kestrodb/kestroql/duration.h"
#include "kestrodb/kestroql/names.h"
#include "kestrodb/kestroql/walk.h"

namespace kestrodb::kestroql {
namespace {

// Decides whether a SELECT is acceptable and answers with an empty error or with the first rule it
// breaks. SelectStatement::validate builds a Validator for one pass, and Run takes the fields, the
// dimensions, DISTINCT and then the calls, so this order decides which message a statement with
// several mistakes gets. validateCall picks the argument rules by function name; functions that
// may wrap an aggregate end in derivativeTail, which hands the inner call to the same helpers. The
// verdict on mixing is kept in the Validator and shared by the calls of the statement. The
// continuous query check stands apart and compares durations alone.
base::Error validateBinaryExpr(BinaryExpr* expr);

// Looks at one binary field expression: notes calls and the references
// that stand outside every call, and refuses top() and bottom().
class binaryExprValidator final : public Visitor {
 public:
  Visitor* Visit(Node* node) override {
    // The walk may still reach other nodes after an error. Answering null here keeps the first
    // error from being overwritten.
    if (err) return nullptr;
    if (auto* call = As<Call>(node)) {
      calls = true;
      if (call->Name == "top" || call->Name == "bottom") {
        err = base::Error::New(fmt::format("cannot use {}() inside of a binary expression", call->Name));
        return nullptr;
      }
      for (const ExprPtr& arg : call->Args) {
        if (auto* b = As<BinaryExpr>(arg)) {
          err = validateBinaryExpr(b);
          break;
        }
      }
      // Null keeps the walk out of the arguments, so a reference inside a call does not set refs:
      // mean(v) + 1 leaves refs false, while mean(v) + v sets both flags.
      return nullptr;
    }
    if (As<VarRef>(node) != nullptr) {
      refs = true;
      return nullptr;
    }
    return this;
  }

  bool calls = false;
  bool refs = false;
  base::Error err;
};

// Each run has a visitor of its own, so the flags of an expression inside a call's arguments do
// not leak into the expression around the call. Literals set neither flag, which is why v * 2 and
// mean(v) * 2 both pass.
base::Error validateBinaryExpr(BinaryExpr* expr) {
  binaryExprValidator v;
  Walk(&v, expr);
  if (v.err) return v.err;
  if (v.calls && v.refs) return base::Error::New("binary expressions cannot mix aggregates and raw fields");
  return {};
}

// mixingRule uses this list to choose its lighter rule, so a name added here may then stand alone
// beside raw fields. The comparison is exact, including case.
bool isSelector(std::string_view name) {
  for (std::string_view s : {"top", "bottom", "max", "min", "first", "last", "percentile"}) {
    if (name == s) return true;
  }
  return false;
}

// The node type name the messages show for an argument ("NumberLiteral").
std::string_view typeName(const Node* node) {
  if (node == nullptr) return "<nil>";
  switch (node->kind()) {
    case NodeKind::BinaryExpr:
      return "BinaryExpr";
    case NodeKind::Call:
      return "Call";
    case NodeKind::Distinct:
      return "Distinct";
    case NodeKind::ParenExpr:
      return "ParenExpr";
    case NodeKind::VarRef:
      return "VarRef";
    case NodeKind::Wildcard:
      return "Wildcard";
    case NodeKind::BooleanLiteral:
      return "BooleanLiteral";
    case NodeKind::DurationLiteral:
      return "DurationLiteral";
    case NodeKind::IntegerLiteral:
      return "IntegerLiteral";
    case NodeKind::NilLiteral:
      return "nilLiteral";
    case NodeKind::NumberLiteral:
      return "NumberLiteral";
    case NodeKind::RegexLiteral:
      return "RegexLiteral";
    case NodeKind::ListLiteral:
      return "ListLiteral";
    case NodeKind::StringLiteral:
      return "StringLiteral";
    case NodeKind::TimeLiteral:
      return "TimeLiteral";
    default:
      return "Node";
  }
}

base::Error fieldArgument(std::string_view name) {
  return base::Error::New(fmt::format("expected field argument in {}()", name));
}

// The argument of an aggregate call: one field, a wildcard, or (for count)
// DISTINCT x / distinct(x). `nested` selects the messages used for the
// aggregate inside a derivative-like call.
base::Error checkAggregateArgument(const Call& call, bool nested) {
  const std::size_t n = call.Args.size();
  if (n != 1) {
    // Reached with two or more arguments when the first is a Distinct node. A nested count gets
    // the general message below instead.
    if (!nested && call.Name == "count" && n >= 1 && As<Distinct>(call.Args[0]) != nullptr) {
      return base::Error::New("count(distinct <field>) can only have one argument");
    }
    return base::Error::New(fmt::format("invalid number of arguments for {}, expected {}, got {}", call.Name, 1, n));
  }
  const Expr* arg = call.Args[0].get();
  if (As<VarRef>(arg) != nullptr || As<Wildcard>(arg) != nullptr) return {};
  // An empty error means accepted: count(DISTINCT v) passes, while mean(DISTINCT v) gives
  // "expected field argument in mean()".
  if (As<Distinct>(arg) != nullptr) return call.Name == "count" ? base::Error() : fieldArgument(call.Name);
  if (const auto* inner = As<Call>(arg)) {
    // The call spelling distinct(v) arrives as a Call and not as a Distinct node, so it needs its
    // own branch. Inside it just one plain reference passes; a wildcard, accepted directly under
    // count, is refused here.
    if (call.Name != "count" || inner->Name != "distinct") return fieldArgument(call.Name);
    if (inner->Args.size() != 1) {
      if (!nested) return base::Error::New("count(distinct <field>) can only have one argument");
      return base::Error::New(fmt::format("count(distinct {}) can only have {} argument(s), got {}", inner->Name, 1,
                                     inner->Args.size()));
    }
    if (As<VarRef>(inner->Args[0]) == nullptr) return fieldArgument("distinct");
    return {};
  }
  return fieldArgument(call.Name);
}

// The argument count of derivative, non_negative_derivative and elapsed.
base::Error oneOrTwoArguments(const Call& call) {
  const std::size_t n = call.Args.size();
  if (n < 1 || n > 2) {
    return base::Error::New(fmt::format("invalid number of arguments for {}, expected at least {} but no more than {}, got {}",
                                   call.Name, 1, 2, n));
  }
  return {};
}

// Holds the statement by reference, so it must not outlive it. Use one object per statement and do
// not change the field list during Run, because the cached mixing verdict would no longer fit.
class Validator {
 public:
  Validator(SelectStatement& s, targetRequirement tr) : s_(s), tr_(tr) {}

  base::Error Run() {
    if (base::Error err = validateFields()) return err;
    if (base::Error err = validateDimensions()) return err;
    if (base::Error err = validateDistinct()) return err;
    return validateAggregates();
  }

 private:
  base::Error validateFields() {
    // The names of the fields, as NamesInSelect gives them: refused when
    // the one name is "time".
    std::size_t names = 0;
    bool onlyTime = false;
    for (const auto& f : *s_.Fields) {
      // The flag is set anew at each name, and the counter runs on across the fields. "SELECT
      // time" ends at count 1 with true; "SELECT time, v" sets true at the first name and false at
      // the second.
      forEachName(f->Expr.get(), [&](const std::string& name) { onlyTime = ++names == 1 && name == "time"; });
    }
    if (onlyTime) return base::Error::New("at least 1 non-time field must be queried");
    for (const auto& f : *s_.Fields) {
      // Looks at fields whose outermost node is a binary expression. A field that is a plain call
      // gets its checks later, in validateAggregates.
      if (auto* b = As<BinaryExpr>(f->Expr)) {
        if (base::Error err = validateBinaryExpr(b)) return err;
      }
    }
    return {};
  }

  base::Error validateDimensions() {
    bool haveTime = false;
    for (const auto& d : *s_.Dimensions) {
      const Expr* e = d->Expr.get();
      if (As<Wildcard>(e) != nullptr) continue;
      if (const auto* ref = As<VarRef>(e)) {
        // A bare reference named time in any case, such as GROUP BY TIME, is a time grouping
        // without its arguments and not a tag. The lowering covers ASCII letters alone and works
        // on a copy, leaving the statement's spelling as it was.
        std::string lower = ref->Val;
        for (char& c : lower) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        if (lower == "time") return base::Error::New("time() is a function and expects at least one argument");
        continue;
      }
      const auto* call = As<Call>(e);
      if (call == nullptr) return base::Error::New("only time and tag dimensions allowed");
      if (call->Name != "time") return base::Error::New("only time() calls allowed in dimensions");
      if (call->Args.size() < 1 || call->Args.size() > 2) {
        return base::Error::New("time dimension expected 1 or 2 arguments");
      }
      // The count check above guarantees that Args[0] exists.
      if (As<DurationLiteral>(call->Args[0]) == nullptr) {
        return base::Error::New("time dimension must have duration argument");
      }
      // Tested after the argument checks, so a malformed second time() is reported for its
      // arguments and a well-formed one as a duplicate.
      if (haveTime) return base::Error::New("multiple time dimensions not allowed");
      haveTime = true;
      // The optional second argument shifts the grouping: either a duration, as in time(1h, 15m),
      // or now() with no arguments.
      if (call->Args.size() == 2) {
        const Expr* offset = call->Args[1].get();
        if (As<DurationLiteral>(offset) != nullptr) continue;
        const auto* fn = As<Call>(offset);
        if (fn == nullptr) return base::Error::New("time dimension offset must be duration or now()");
        if (fn->Name != "now") return base::Error::New("time dimension offset function must be now()");
        if (!fn->Args.empty()) return base::Error::New("time dimension offset now() function requires no arguments");
      }
    }
    return {};
  }

  base::Error validateDistinct() {
    if (!s_.HasDistinct()) return {};
    // HasDistinct has found a field, so the list is not empty; past this check it holds exactly
    // one, and index 0 below is the distinct field.
    if (s_.Fields->size() > 1) {
      return base::Error::New("aggregate function distinct() can not be combined with other functions or fields");
    }
    // A Distinct node has no argument list to count, so just the call form is tested. Doing it
    // here gives distinct() and distinct(a, b) their own messages before the general aggregate
    // check would speak.
    if (const auto* call = As<Call>((*s_.Fields)[0]->Expr)) {
      if (call->Args.empty()) return base::Error::New("distinct function requires at least one argument");
      if (call->Args.size() > 1) return base::Error::New("distinct function can only have one argument");
    }
    return {};
  }

  // The mixing rule depends on the field list alone, so it is worked out
  // once per statement however many calls ask for it.
  base::Error validSelectWithAggregate() {
    if (!mixingChecked_) {
      mixing_ = mixingRule();
      mixingChecked_ = true;
    }
    return mixing_;
  }

  // Compares the number of fields that contain a call with the number of all fields. A field
  // counts once however many calls it has, so max(a) + min(a) adds 1.
  base::Error mixingRule() const {
    std::size_t aggregates = 0;
    bool onlySelectors = true;
    for (const auto& f : *s_.Fields) {
      bool calls = false;
      forEachFunctionCall(f->Expr, [&](const Call& c, const ExprPtr&) {
        calls = true;
        onlySelectors = onlySelectors && isSelector(c.Name);
      });
      if (calls) ++aggregates;
    }
    const std::size_t fields = s_.Fields->size();
    // The flag starts true and stays true when there are no calls; aggregates is then 0 and the
    // statement passes. One selector field may stand beside raw fields: "max(v), host" has 1 of 2
    // and passes. "max(a), min(b), host" has 2 of 3 and is refused.
    if (onlySelectors) {
      if (aggregates == 1) return {};
      if (aggregates > 1 && aggregates != fields) {
        return base::Error::New("mixing multiple selector functions with tags or fields is not supported");
      }
    }
    // With a call that is not a selector, either all fields have calls or none do: "mean(v), host"
    // has 1 of 2 and is refused, "mean(v), max(v)" has 2 of 2 and passes.
    if (aggregates > 0 && aggregates != fields) {
      return base::Error::New("mixing aggregate and non-aggregate queries is not supported");
    }
    return {};
  }

  base::Error validTopBottomAggr(const Call& call) {
    const std::size_t n = call.Args.size();
    if (n < 2) {
      return base::Error::New(
          fmt::format("invalid number of arguments for {}, expected at least {}, got {}", call.Name, 2, n));
    }
    // The count is the last argument and the fields come before it, as in top(v, host, 3). The
    // size check above makes n - 1 a valid index.
    const auto* limit = As<IntegerLiteral>(call.Args[n - 1]);
    if (limit == nullptr) {
      return base::Error::New(
          fmt::format("expected integer as last argument in {}(), found {}", call.Name, call.Args[n - 1]->String()));
    }
    // A LIMIT of 0 means no limit to compare with. With LIMIT 2, top(v, 3) is refused and top(v,
    // 2) passes.
    if (s_.Limit != 0 && limit->Val > s_.Limit) {
      return base::Error::New(fmt::format("limit ({}) in {} function can not be larger than the LIMIT ({}) in the select statement",
                                     limit->Val, call.Name, s_.Limit));
    }
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (As<VarRef>(call.Args[i]) == nullptr) {
        return base::Error::New(
            fmt::format("only fields or tags are allowed in {}(), found {}", call.Name, call.Args[i]->String()));
      }
    }
    return {};
  }

  base::Error validPercentileAggr(const Call& call) {
    if (base::Error err = validSelectWithAggregate()) return err;
    if (call.Args.size() != 2) {
      return base::Error::New(
          fmt::format("invalid number of arguments for {}, expected {}, got {}", call.Name, 2, call.Args.size()));
    }
    if (As<VarRef>(call.Args[0]) == nullptr) return base::Error::New("expected field argument in percentile()");
    // Both number forms are accepted, so percentile(v, 90) and percentile(v, 99.9) pass although
    // the message speaks of a float.
    if (As<IntegerLiteral>(call.Args[1]) == nullptr && As<NumberLiteral>(call.Args[1]) == nullptr) {
      return base::Error::New("expected float argument in percentile()");
    }
    return {};
  }

  base::Result<std::int64_t> interval() {
    base::Result<std::int64_t> d = s_.GroupByInterval();
    if (!d) return base::Fail(fmt::format("invalid group interval: {}", d.error().Text()));
    return d;
  }

  // derivative, non_negative_derivative, elapsed, difference and
  // moving_average: an aggregate inside needs a time grouping, a raw field
  // inside forbids one.
  base::Error derivativeTail(const Call& call) {
    // An interval of 0 stands for no time grouping. With GROUP BY time(1h), derivative(mean(v))
    // goes on and derivative(v) is refused; without the grouping it is the other way round.
    // Callers must have made sure that there is a first argument.
    base::Result<std::int64_t> d = interval();
    if (!d) return d.error();
    const auto* inner = As<Call>(call.Args[0]);
    if (inner != nullptr && *d == 0) {
      return base::Error::New(fmt::format("{} aggregate requires a GROUP BY interval", call.Name));
    }
    if (inner == nullptr) {
      if (*d > 0) return base::Error::New(fmt::format("aggregate function required inside the call to {}", call.Name));
      return {};
    }
    if (inner->Name == "top" || inner->Name == "bottom") return validTopBottomAggr(*inner);
    if (inner->Name == "percentile") return validPercentileAggr(*inner);
    return checkAggregateArgument(*inner, true);
  }

  base::Error holtWinters(const Call& call) {
    if (call.Args.size() != 3) {
      return base::Error::New(
          fmt::format("invalid number of arguments for {}, expected {}, got {}", call.Name, 3, call.Args.size()));
    }
    base::Result<std::int64_t> d = interval();
    if (!d) return d.error();
    // The first argument must be a call and the interval must not be 0. Unlike derivativeTail,
    // there is no branch that accepts a raw field.
    const bool aggregate = As<Call>(call.Args[0]) != nullptr;
    if (aggregate && *d == 0) return base::Error::New(fmt::format("{} aggregate requires a GROUP BY interval", call.Name));
    if (!aggregate) return base::Error::New(fmt::format("must use aggregate function with {}", call.Name));
    const auto* n = As<IntegerLiteral>(call.Args[1]);
    if (n == nullptr) return base::Error::New(fmt::format("expected integer argument as second arg in {}", call.Name));
    if (n->Val <= 0) {
      return base::Error::New(fmt::format("second arg to {} must be greater than 0, got {}", call.Name, n->Val));
    }
    if (As<IntegerLiteral>(call.Args[2]) == nullptr) {
      return base::Error::New(fmt::format("expected integer argument as third arg in {}", call.Name));
    }
    return {};
  }

  // The family of derivative functions first settles its own argument count and second argument
  // and then shares derivativeTail. A name not listed here, known or not, falls through to the
  // one-argument aggregate rule.
  base::Error validateCall(const Call& call) {
    const std::string_view name = call.Name;  // compared by length first
    if (name == "top" || name == "bottom") return validTopBottomAggr(call);
    if (name == "percentile") return validPercentileAggr(call);
    if (name == "holt_winters" || name == "holt_winters_with_fit") return holtWinters(call);
    const bool derivative = name == "derivative" || name == "non_negative_derivative";
    if (derivative || name == "elapsed" || name == "difference" || name == "moving_average") {
      if (base::Error err = validSelectWithAggregate()) return err;
      const std::size_t n = call.Args.size();
      if (derivative) {
        if (base::Error err = oneOrTwoArguments(call)) return err;
      } else if (name == "elapsed") {
        if (base::Error err = oneOrTwoArguments(call)) return err;
        // The second argument is optional: elapsed(v) passes this step, and so does elapsed(v,
        // 1s).
        if (n == 2 && As<DurationLiteral>(call.Args[1]) == nullptr) {
          return base::Error::New("elapsed requires a duration argument");
        }
      } else if (name == "difference") {
        if (n != 1) return base::Error::New(fmt::format("invalid number of arguments for difference, expected 1, got {}", n));
      } else {
        if (n != 2) {
          return base::Error::New(fmt::format("invalid number of arguments for moving_average, expected 2, got {}", n));
        }
        const auto* window = As<IntegerLiteral>(call.Args[1]);
        if (window == nullptr) {
          return base::Error::New(fmt::format("second argument for moving_average must be an integer, got *kestroql.{}",
                                         typeName(call.Args[1].get())));
        }
        // A window of 1 is refused, so 2 is the smallest accepted.
        if (window->Val <= 1) {
          return base::Error::New(fmt::format("moving_average window must be greater than 1, got {}", window->Val));
        }
      }
      return derivativeTail(call);
    }
    if (base::Error err = validSelectWithAggregate()) return err;
    return checkAggregateArgument(call, false);
  }

  base::Error validateAggregates() {
    for (const auto& f : *s_.Fields) {
      base::Error err;
      forEachFunctionCall(f->Expr, [&](const Call& call, const ExprPtr&) {
        // The test keeps the first error, since the remaining calls of the field are still visited
        // after a failure.
        if (!err) err = validateCall(call);
      });
      if (err) return err;
    }
    base::Result<std::int64_t> got = s_.GroupByInterval();
    // An interval that cannot be read counts as 0 here, and neither of the two checks below then
    // applies.
    const std::int64_t d = got ? *got : 0;
    if (s_.IsRawQuery && d > 0) return base::Error::New("GROUP BY requires at least one aggregate function");
    // Other target requirements than targetOptional are let off the time clause.
    if (tr_ == targetOptional && !s_.IsRawQuery && d > 0 && !HasTimeExpr(s_.Condition.get())) {
      return base::Error::New("aggregate functions with GROUP BY time require a WHERE time clause");
    }
    return {};
  }

  SelectStatement& s_;
  targetRequirement tr_;
  // Needed beside mixing_, because an empty error is also the result of a passed check.
  bool mixingChecked_ = false;
  base::Error mixing_;
};

}  // namespace

base::Error SelectStatement::validate(targetRequirement tr) { return Validator(*this, tr).Run(); }

// Looks at the outermost node of each field, so count(distinct v) does not count as a distinct
// field.
bool SelectStatement::HasDistinct() const {
  for (const auto& f : *Fields) {
    if (As<Distinct>(f->Expr) != nullptr) return true;
    if (const auto* c = As<Call>(f->Expr); c != nullptr && c->Name == "distinct") return true;
  }
  return false;
}

base::Error CreateContinuousQueryStatement::validate() const {
  base::Result<std::int64_t> interval = Source->GroupByInterval();
  if (!interval) return interval.error();
  if (ResampleFor == 0) return {};
  // The FOR span must cover the longer of the grouping and EVERY; 0 means a clause was not given.
  // With time(1h) and EVERY 2h the minimum is 2h, so FOR 90m is refused.
  std::int64_t minimum = *interval;
  if (ResampleEvery != 0 && ResampleEvery > minimum) minimum = ResampleEvery;
  if (ResampleFor < minimum) {
    return base::Error::New(fmt::format("FOR duration must be >= GROUP BY time duration: must be a minimum of {}, got {}",
                                   FormatDuration(minimum), FormatDuration(ResampleFor)));
  }
  return {};
}

}  // namespace kestrodb::kestroql
