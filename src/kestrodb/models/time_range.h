// The range of point times: what signed 64-bit Unix nanoseconds can hold,
// less the largest value, which is kept free as a marker.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <limits>

#include "kestrodb/services/meta/time.h"

namespace kestrodb::models {

inline constexpr int64_t kMinNanoTime = std::numeric_limits<int64_t>::min();  // 1677-09-21T00:12:43.145224192Z
inline constexpr int64_t kMaxNanoTime = std::numeric_limits<int64_t>::max() - 1;  // 2262-04-11T23:47:16.854775806Z

// The earliest and latest representable point times.
services::meta::Time minNanoTime();
services::meta::Time maxNanoTime();

}  // namespace kestrodb::models
