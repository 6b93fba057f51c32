// The parser's store of recently compiled patterns.
//
// Parsing the same text again (a query sent again, a dashboard refreshing)
// meets the same /patterns/ again; compiling one costs more than reading
// the whole statement around it. The parser therefore compiles through
// CompilePattern, which keeps the last patterns it compiled by their text
// and hands out the same compiled expression for the same text. Compiled
// expressions are never changed, so every holder may share one, and the
// result is the one CompileRegex gives: the same matching, the same error
// for a pattern that does not compile (failures are not kept).
//
// Bounded: at most kCachedPatterns patterns of at most
// kMaxCachedPatternSize bytes each are kept; the oldest makes room for a
// new one. Longer patterns are compiled every time.
//
// Thread safety: CompilePattern may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace kestrodb::kestroql {

inline constexpr std::size_t kCachedPatterns = 64;
inline constexpr std::size_t kMaxCachedPatternSize = 256;

// CompileRegex(pattern), or the expression compiled for the same text a
// short while ago.
base::Result<std::shared_ptr<const re2::RE2>> CompilePattern(std::string_view pattern);

}  // namespace kestrodb::kestroql
