// Error values of the point model.
//
// Fixed values, created once during static initialisation and compared by
// identity (`err == kestrodb::models::ErrInvalidPoint`).
//
// Thread safety: immutable; may be read from any thread.
#pragma once

#include "base/error.h"

namespace kestrodb::models {

extern const base::Error ErrInvalidConsistencyLevel;  // "invalid consistency level"
extern const base::Error ErrPointMustHaveAField;      // "point without fields is unsupported"
extern const base::Error ErrInvalidNumber;            // "invalid number"
extern const base::Error ErrInvalidPoint;             // "point is invalid"
extern const base::Error ErrMaxKeyLengthExceeded;     // "max key length exceeded"
// "time outside range -9223372036854775808 - 9223372036854775806"
extern const base::Error ErrTimeOutOfRange;

}  // namespace kestrodb::models
