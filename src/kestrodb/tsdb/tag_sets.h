// Expansion of a condition over the tag values it names: every combination
// in which each named tag holds one of the values the condition compares it
// with (by =) or none of them, with the condition reduced for it.
//
// The number of combinations is the product of (values + 1) over the named
// tags; expandExpr refuses a condition whose product passes
// kMaxTagSetExprs instead of doing that much work.
//
// Thread safety: pure functions over the condition given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "kestrodb/kestroql/ast.h"
#include "kestrodb/kestroql/walk.h"

namespace kestrodb::tsdb {

// One tag of a combination: it holds the single value in `values` (op "=")
// or none of `values` (op "!=").
struct tagExpr {
  std::string key;
  std::vector<std::string> values;
  kestroql::Token op = kestroql::ILLEGAL;
};

// One combination and the condition reduced under it.
struct tagSetExpr {
  std::vector<tagExpr> values;  // one per tag key, in key order
  kestroql::ExprPtr expr;
};

// A Valuer over tag values: a name not in the table is not found; an entry
// without a value is found without one (it reduces to the nil literal).
class tagValuer : public kestroql::Valuer {
 public:
  tagValuer() = default;
  explicit tagValuer(std::map<std::string, std::optional<std::string>, std::less<>> tags) : tags(std::move(tags)) {}
  std::optional<kestroql::Value> Value(std::string_view name) override;

  std::map<std::string, std::optional<std::string>, std::less<>> tags;
};

// The most combinations expandExpr enumerates.
inline constexpr std::uint64_t kMaxTagSetExprs = 10000;

// Per name, the distinct strings that the condition compares it with by =
// (either side), ascending; empty names are skipped.
std::map<std::string, std::vector<std::string>> uniqueTagValues(const kestroql::Expr* expr);

// Every combination of the tag values the condition names under which it
// does not reduce to false: keys ascending, each key's values ascending and
// its "none of them" case last. Fails, doing no expansion, when there would
// be more than kMaxTagSetExprs combinations.
base::Result<std::vector<tagSetExpr>> expandExpr(const kestroql::ExprPtr& expr);

// The recursion of expandExpr from key `index` on, with the tags chosen so
// far in `so_far`.
std::vector<tagSetExpr> expandExprWithValues(const kestroql::ExprPtr& expr, const std::vector<std::string>& keys,
                                             const std::vector<tagExpr>& so_far,
                                             const std::vector<std::vector<std::string>>& tagValues,
                                             std::size_t index);

}  // namespace kestrodb::tsdb
