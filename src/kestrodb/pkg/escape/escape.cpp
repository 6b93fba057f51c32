#include "kestrodb/pkg/escape/escape.h"

#include <utility>
#include <vector>

namespace kestrodb::pkg::escape {
namespace {

// Replaces every non-overlapping occurrence of `from` in `s`, left to right.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    const size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// The codes as (character text, escape text) pairs, built once from Codes().
const std::vector<std::pair<std::string, std::string>>& CodesStr() {
  static const auto* codes = [] {
    auto* v = new std::vector<std::pair<std::string, std::string>>();
    for (const auto& [c, esc] : Codes()) v->emplace_back(std::string(1, c), esc);
    return v;
  }();
  return *codes;
}

// Built during static initialisation, as the package's tables are.
[[maybe_unused]] const bool kTablesReady = (CodesStr(), true);

}  // namespace

const std::map<char, std::string>& Codes() {
  static const auto* codes = new std::map<char, std::string>{
      {',', "\\,"},
      {'"', "\\\""},
      {' ', "\\ "},
      {'=', "\\="},
  };
  return *codes;
}

std::string String(std::string_view in) {
  std::string out(in);
  for (const auto& [plain, esc] : CodesStr()) {
    if (out.find(plain) != std::string::npos) out = ReplaceAll(out, plain, esc);
  }
  return out;
}

std::string UnescapeString(std::string_view in) {
  if (in.find('\\') == std::string_view::npos) return std::string(in);
  std::string out(in);
  for (const auto& [plain, esc] : CodesStr()) {
    if (out.find(esc) != std::string::npos) out = ReplaceAll(out, esc, plain);
  }
  return out;
}

}  // namespace kestrodb::pkg::escape
