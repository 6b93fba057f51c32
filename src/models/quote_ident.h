// SQL identifiers pasted into statement text (table and column names, a
// database to create), which cannot be bound as parameters: only plain names
// are taken, quoted for the dialect.
//
// Thread safety: a pure function, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "models/dialect.h"

namespace models {

// Quotes an identifier for the dialect after checking that it is a plain
// name ([A-Za-z_][A-Za-z0-9_]*); other names are refused.
base::Result<std::string> QuoteIdent(Dialect d, std::string_view name);

}  // namespace models
