/*
 * Builds the JSON text of a Statistic by hand, quoting keys and texts and leaving values to
 * AppendJSON.
 */
#include "kestrodb/models/statistic.h"

#include "kestrodb/models/json.h"

namespace kestrodb::models {

base::Result<std::string> Statistic::MarshalJSON() const {
  std::string out = "{\"name\":" + QuoteJSON(Name) + ",\"tags\":{";
  bool first = true;
  for (const auto& [k, v] : Tags) {
    if (!first) out += ',';
    first = false;
    out += QuoteJSON(k);
    out += ':';
    out += QuoteJSON(v);
  }
  out += "},\"values\":{";
  first = true;
  for (const auto& [k, v] : Values) {
    if (!first) out += ',';
    first = false;
    out += QuoteJSON(k);
    out += ':';
    // A value that cannot be written ends the call, and the text built so far is dropped.
    if (base::Error err = AppendJSON(out, v)) return std::unexpected(err);
  }
  out += "}}";
  return out;
}

}  // namespace kestrodb::models
