/*
 * Defines the error values that the point model reports, with each one's message text fixed when
 * it is built.
 */
#include "kestrodb/models/errors.h"

#include <fmt/format.h>

#include "kestrodb/models/time_range.h"

namespace kestrodb::models {

const base::Error ErrInvalidConsistencyLevel = base::Error::New("invalid consistency level");
const base::Error ErrPointMustHaveAField = base::Error::New("point without fields is unsupported");
const base::Error ErrInvalidNumber = base::Error::New("invalid number");
const base::Error ErrInvalidPoint = base::Error::New("point is invalid");
const base::Error ErrMaxKeyLengthExceeded = base::Error::New("max key length exceeded");
// Formatted from the two limits, so a changed limit shows up in the message without an edit here.
const base::Error ErrTimeOutOfRange =
    base::Error::New(fmt::format("time outside range {} - {}", kMinNanoTime, kMaxNanoTime));

}  // namespace kestrodb::models
