#include "kestrodb/tsdb/engine.h"

namespace kestrodb::tsdb {
namespace {

// The registry, keyed (and so ordered) by format name. Built empty during
// static initialisation; nothing in this system registers an engine.
const std::map<std::string, NewEngineFunc> kEngines;

}  // namespace

std::vector<std::string> RegisteredEngines() {
  std::vector<std::string> out;
  out.reserve(kEngines.size());
  for (const auto& [name, fn] : kEngines) out.push_back(name);
  return out;
}

}  // namespace kestrodb::tsdb
