/*
 * Copies the SQL one character at a time, numbering each ? met outside quotes.
 */
#include "models/placeholders.h"

#include <fmt/format.h>

namespace models::internal {

std::string RewritePlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote) {
      out += c;
      // A doubled quote closes and at once reopens, so the ? in 'it''s ?' stays.
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += fmt::format(":p{}", ++n);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace models::internal
