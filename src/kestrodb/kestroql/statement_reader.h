// Small shapes shared by several statement readers of the Parser. Internal
// to the parser's source files.
#pragma once

#include <memory>
#include <string>

#include "kestrodb/kestroql/parser.h"

namespace kestrodb::kestroql {

// A statement whose only argument is one identifier, stored in `Name`
// (DROP DATABASE, DROP MEASUREMENT, DROP USER).
template <class T>
base::Result<StatementPtr> parseNamedStatement(Parser& p) {
  base::Result<std::string> name = p.parseIdent();
  if (!name) return base::Fail(name.error());
  auto stmt = std::make_shared<T>();
  stmt->Name = std::move(*name);
  return StatementPtr(std::move(stmt));
}

}  // namespace kestrodb::kestroql
