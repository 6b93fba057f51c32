/*
 * Turns the two nanosecond limits into Time values, built afresh on each call.
 */
#include "kestrodb/models/time_range.h"

namespace kestrodb::models {

services::meta::Time minNanoTime() { return services::meta::Time::FromUnixNano(kMinNanoTime); }
services::meta::Time maxNanoTime() { return services::meta::Time::FromUnixNano(kMaxNanoTime); }

}  // namespace kestrodb::models
