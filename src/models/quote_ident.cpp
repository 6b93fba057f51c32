/*
 * Tests each character of a name and then wraps it in the dialect's quotes; nothing needs
 * escaping, because a name that passes holds no quote character.
 */
#include "models/quote_ident.h"

#include <fmt/format.h>

namespace models {

base::Result<std::string> QuoteIdent(Dialect d, std::string_view name) {
  bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      ok = false;
  }
  if (!ok) return base::Fail(fmt::format("invalid identifier {:?}", std::string(name)));
  if (d == Dialect::kMySQL) return fmt::format("`{}`", name);
  return fmt::format("\"{}\"", name);
}

}  // namespace models
