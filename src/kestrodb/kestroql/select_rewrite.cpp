// The rewrites of a SELECT for a query engine: wildcard expansion, DISTINCT
// as a call, the time column, column names, the group-by offset, the time
// range of the condition and single-reference statements.

#include "kestrodb/kestroql/select_rewrite.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "kestrodb/kestroql/iterator_options.h"
#include "kestrodb/kestroql/names.h"
#include "kestrodb/kestroql/reduce.h"
#include "kestrodb/kestroql/tag_set.h"
#include "kestrodb/kestroql/walk.h"

namespace kestrodb::kestroql {
namespace {

struct Expansion {
  std::string name;
  DataType type;
  friend bool operator<(const Expansion& a, const Expansion& b) {
    return a.name != b.name ? a.name < b.name : a.type < b.type;
  }
};

// Gives references of unknown or generic field type the type the sources
// hold for them: a field's own type, else TypeTag for a tag key.
void typeReferences(Node* node, const FieldsAndDimensions& fd) {
  WalkFunc(node, [&fd](Node* n) {
    VarRef* ref = As<VarRef>(n);
    if (ref == nullptr || (ref->Type != TypeUnknown && ref->Type != TypeField)) return;
    if (auto it = fd.Fields.find(ref->Val); it != fd.Fields.end()) {
      ref->Type = it->second;
    } else if (ref->Type == TypeUnknown && fd.Dimensions.contains(ref->Val)) {
      ref->Type = TypeTag;
    }
  });
}

// Whether a call named `name` takes values of `type` in place of a wildcard.
bool callTakes(std::string_view name, DataType type) {
  if (type == TypeFloat || type == TypeInteger) return true;
  if (name == "count" || name == "first" || name == "last" || name == "elapsed" || name == "distinct") {
    return type == TypeString || type == TypeBoolean;
  }
  if (name == "min" || name == "max") return type == TypeBoolean;
  if (name == "stddev") return type == TypeString;
  return false;
}

// The fields one call field expands to: the innermost first-argument call
// with a wildcard as its first argument is applied to every field it can
// take, each copy named <column>_<field>. A call without such a wildcard
// stays as it is.
base::Error expandCall(const std::shared_ptr<Field>& f, const std::vector<Expansion>& expansion, Fields& out) {
  ExprPtr tmpl = CloneExpr(f->Expr);
  Call* inner = As<Call>(tmpl);
  while (!inner->Args.empty() && As<Call>(inner->Args[0]) != nullptr) inner = As<Call>(inner->Args[0]);
  const Wildcard* wildcard = inner->Args.empty() ? nullptr : As<Wildcard>(inner->Args[0]);
  if (wildcard == nullptr) {
    out.push_back(f);
    return {};
  }
  if (wildcard->Type == TAG) return base::Error::New(fmt::format("unable to use tag wildcard in {}()", inner->Name));

  const std::string column = f->Name();
  for (const Expansion& e : expansion) {
    if (e.type == TypeTag || !callTakes(inner->Name, e.type)) continue;
    inner->Args[0] = std::make_shared<VarRef>(e.name, e.type);
    out.push_back(std::make_shared<Field>(CloneExpr(tmpl), fmt::format("{}_{}", column, e.name)));
  }
  return {};
}

// A condition's time comparisons are those with the reference "time" on
// either side.
bool isTimeComparison(const BinaryExpr& b) {
  auto isTime = [](const ExprPtr& e) {
    const VarRef* ref = As<VarRef>(e);
    return ref != nullptr && ref->Val == "time";
  };
  return isTime(b.LHS) || isTime(b.RHS);
}

// A copy of `cond` with every time comparison replaced by true.
ExprPtr withoutTimeComparisons(const ExprPtr& cond) {
  NodePtr copy = RewriteFunc(CloneExpr(cond), [](NodePtr n) -> NodePtr {
    const BinaryExpr* b = As<BinaryExpr>(n);
    if (b != nullptr && isTimeComparison(*b)) return std::make_shared<BooleanLiteral>(true);
    return n;
  });
  return std::dynamic_pointer_cast<Expr>(copy);
}

// An instant as the text of a string literal: RFC 3339 in UTC with the
// fraction trimmed.
std::string instantText(const base::Timestamp& t) {
  const std::string quoted = TimeLiteral(t).String();
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

base::Result<std::shared_ptr<SelectStatement>> RewriteFields(const std::shared_ptr<SelectStatement>& stmt,
                                                             IteratorCreator& ic) {
  base::Result<FieldsAndDimensions> fdResult = ic.FieldDimensions(*stmt->Sources);
  if (!fdResult) return base::Fail(fdResult.error());
  FieldsAndDimensions& fd = *fdResult;

  typeReferences(stmt->Fields.get(), fd);
  if (stmt->Condition) typeReferences(stmt->Condition.get(), fd);

  const bool fieldWildcard = stmt->HasFieldWildcard();
  const bool dimensionWildcard = stmt->HasDimensionWildcard();
  if (!fieldWildcard && !dimensionWildcard) return stmt;

  // Tags already grouped by are not offered again.
  if (!dimensionWildcard) {
    for (const std::shared_ptr<Dimension>& d : *stmt->Dimensions) {
      if (const VarRef* ref = As<VarRef>(d->Expr)) fd.Dimensions.erase(ref->Val);
    }
  }
  std::vector<Expansion> expansion;
  if (!fd.Fields.empty()) {
    for (const auto& [name, type] : fd.Fields) expansion.push_back({name, type});
    if (!dimensionWildcard) {
      for (const std::string& name : fd.Dimensions) expansion.push_back({name, TypeTag});
      fd.Dimensions.clear();
    }
    std::sort(expansion.begin(), expansion.end());
  }
  const std::vector<std::string> dimensionNames = stringSetSlice(&fd.Dimensions).value_or(std::vector<std::string>{});

  std::shared_ptr<SelectStatement> other = stmt->Clone();
  if (fieldWildcard) {
    auto fields = std::make_shared<Fields>();
    for (const std::shared_ptr<Field>& f : *stmt->Fields) {
      if (const Wildcard* w = As<Wildcard>(f->Expr)) {
        for (const Expansion& e : expansion) {
          if (w->Type == FIELD && e.type == TypeTag) continue;
          if (w->Type == TAG && e.type != TypeTag) continue;
          fields->push_back(std::make_shared<Field>(std::make_shared<VarRef>(e.name, e.type)));
        }
      } else if (As<Call>(f->Expr) != nullptr) {
        if (base::Error err = expandCall(f, expansion, *fields)) return base::Fail(err);
      } else {
        fields->push_back(f);
      }
    }
    other->Fields = std::move(fields);
  }
  if (dimensionWildcard) {
    auto dimensions = std::make_shared<Dimensions>();
    for (const std::shared_ptr<Dimension>& d : *stmt->Dimensions) {
      if (As<Wildcard>(d->Expr) != nullptr) {
        for (const std::string& name : dimensionNames) {
          dimensions->push_back(std::make_shared<Dimension>(std::make_shared<VarRef>(name)));
        }
      } else {
        dimensions->push_back(d);
      }
    }
    other->Dimensions = std::move(dimensions);
  }
  return other;
}

void SelectStatement::RewriteDistinct() {
  auto distinctCall = [](const Distinct& d) {
    return std::make_shared<Call>("distinct", std::vector<ExprPtr>{std::make_shared<VarRef>(d.Val)});
  };
  WalkFunc(Fields.get(), [&](Node* n) {
    if (Field* f = As<Field>(n)) {
      if (const Distinct* d = As<Distinct>(f->Expr)) {
        f->Expr = distinctCall(*d);
        IsRawQuery = false;
      }
    } else if (Call* c = As<Call>(n)) {
      for (ExprPtr& arg : c->Args) {
        if (const Distinct* d = As<Distinct>(arg)) arg = distinctCall(*d);
      }
    }
  });
}

void SelectStatement::RewriteTimeFields() {
  std::erase_if(*Fields, [this](const std::shared_ptr<Field>& f) {
    const VarRef* ref = As<VarRef>(f->Expr);
    if (ref == nullptr || ref->Val != "time") return false;
    TimeAlias = f->Alias;
    return true;
  });
}

std::vector<std::string> SelectStatement::ColumnNames() const {
  // top() and bottom() add a column for each tag they are asked to keep.
  std::vector<std::shared_ptr<Field>> columns;
  for (const std::shared_ptr<Field>& f : *Fields) {
    columns.push_back(f);
    const Call* call = As<Call>(f->Expr);
    if (call == nullptr || (call->Name != "top" && call->Name != "bottom")) continue;
    for (std::size_t i = 1; i < call->Args.size(); ++i) {
      if (As<VarRef>(call->Args[i]) != nullptr) columns.push_back(std::make_shared<Field>(call->Args[i]));
    }
  }

  const std::size_t first = OmitTime ? 0 : 1;
  std::vector<std::string> names(columns.size() + first);
  if (!OmitTime) names[0] = TimeAlias.empty() ? "time" : TimeAlias;

  std::map<std::string, int> counts;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i]->Alias.empty()) continue;
    names[first + i] = columns[i]->Alias;
    counts[columns[i]->Alias] = 1;
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i]->Alias.empty()) continue;
    std::string name = columns[i]->Name();
    if (auto it = counts.find(name); it != counts.end()) {
      int n = it->second;
      std::string candidate;
      for (;; ++n) {
        candidate = fmt::format("{}_{}", name, n);
        if (!counts.contains(candidate)) break;
      }
      counts[name] = n + 1;
      name = std::move(candidate);
    }
    ++counts[name];
    names[first + i] = std::move(name);
  }
  return names;
}

base::Result<std::int64_t> SelectStatement::GroupByOffset(const IteratorOptions* /*opt*/) {
  base::Result<std::int64_t> interval = GroupByInterval();
  if (!interval) return base::Fail(interval.error());

  const Call* time = nullptr;
  for (const std::shared_ptr<Dimension>& d : *Dimensions) {
    const Call* call = As<Call>(d->Expr);
    if (call != nullptr && call->Name == "time") {
      time = call;
      break;
    }
  }
  if (time == nullptr || time->Args.size() != 2) return std::int64_t{0};
  if (*interval <= 0) return std::int64_t{0};

  const ExprPtr& arg = time->Args[1];
  if (const DurationLiteral* d = As<DurationLiteral>(arg)) return d->Val % *interval;
  if (const TimeLiteral* t = As<TimeLiteral>(arg)) {
    // Counted from the first instant of year 1, not from the Unix epoch, so
    // week windows start on a Monday.
    const base::Timestamp zero = base::Timestamp::Zero();
    const __int128 since = (__int128{t->Val.unix_seconds} - zero.unix_seconds) * 1'000'000'000 + t->Val.nanos;
    __int128 offset = since % *interval;
    if (offset < 0) offset += *interval;
    return static_cast<std::int64_t>(offset);
  }
  return base::Fail(fmt::format("invalid time dimension offset: {}", arg->String()));
}

std::string SelectStatement::rewriteWithoutTimeDimensions() const {
  if (!Condition) return {};
  ExprPtr rest = withoutTimeComparisons(Condition);
  return rest ? rest->String() : std::string();
}

base::Error SelectStatement::SetTimeRange(const base::Timestamp& start, const base::Timestamp& end) {
  auto time = [] { return std::make_shared<VarRef>("time"); };
  ExprPtr range = std::make_shared<BinaryExpr>(
      AND, std::make_shared<BinaryExpr>(GREATEREQUALS, time(), std::make_shared<StringLiteral>(instantText(start))),
      std::make_shared<BinaryExpr>(LESS, time(), std::make_shared<StringLiteral>(instantText(end))));
  ExprPtr cond = range;
  if (Condition) {
    // The old condition keeps its non-time filters and binds as one whole
    // (an OR in it must not swallow the range).
    ExprPtr rest = Reduce(withoutTimeComparisons(Condition), nullptr);
    if (const BinaryExpr* b = As<BinaryExpr>(rest); b != nullptr && b->Op == OR) {
      rest = std::make_shared<ParenExpr>(std::move(rest));
    }
    cond = std::make_shared<BinaryExpr>(AND, std::move(rest), range);
  }
  Condition = Reduce(cond, nullptr);
  return {};
}

base::Result<std::shared_ptr<SelectStatement>> SelectStatement::Substatement(const std::shared_ptr<VarRef>& ref) const {
  auto stmt = std::make_shared<SelectStatement>();
  stmt->Fields->push_back(std::make_shared<Field>(ref));
  stmt->Dimensions = Dimensions;
  stmt->SortFields = SortFields;
  stmt->Limit = Limit;
  stmt->Offset = Offset;

  if (Sources->size() == 1) {
    stmt->Sources = Sources;
    stmt->Condition = Condition;
    return stmt;
  }
  const std::string name = MatchSource(*Sources, ref->Val);
  if (name.empty()) return base::Fail(fmt::format("field source not found: {}", ref->Val));
  auto m = std::make_shared<Measurement>();
  m->Name = name;
  stmt->Sources->push_back(std::move(m));
  if (Condition) stmt->Condition = filterExprBySource(name, Condition);
  return stmt;
}

}  // namespace kestrodb::kestroql
