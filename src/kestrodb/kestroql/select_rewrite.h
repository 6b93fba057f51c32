// Expansion of a SELECT's wildcards against the fields and tags its sources
// hold, for a query engine. The engine (not part of this package) answers
// what the sources hold through IteratorCreator. The other rewrites are
// methods of SelectStatement (ast.h).
//
// Thread safety: RewriteFields changes the statement it is given (the
// types of its references); it needs exclusive access to it.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/error.h"
#include "kestrodb/kestroql/ast.h"
#include "kestrodb/kestroql/iterator_options.h"

namespace kestrodb::kestroql {

// What a list of sources holds: every field with its data type, and every
// tag key.
struct FieldsAndDimensions {
  std::map<std::string, DataType> Fields;
  std::set<std::string> Dimensions;
};

// The query engine's side of the rewrites. Only FieldDimensions is called
// here.
class IteratorCreator {
 public:
  virtual ~IteratorCreator() = default;
  virtual base::Result<std::unique_ptr<Iterator>> CreateIterator(const IteratorOptions& opt) = 0;
  virtual base::Result<std::shared_ptr<Sources>> ExpandSources(const Sources& sources) = 0;
  virtual base::Result<FieldsAndDimensions> FieldDimensions(const Sources& sources) = 0;
};

// Types the references of `stmt`'s fields and condition from what its
// sources hold (in place), then expands its field and dimension wildcards.
// Returns `stmt` itself when it has no wildcard, else a new statement whose
// unexpanded fields and dimensions are `stmt`'s own nodes. Fails with the
// creator's error, or "unable to use tag wildcard in <call>()" for a tag
// wildcard inside a call.
base::Result<std::shared_ptr<SelectStatement>> RewriteFields(const std::shared_ptr<SelectStatement>& stmt,
                                                             IteratorCreator& ic);

}  // namespace kestrodb::kestroql
