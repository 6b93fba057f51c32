/*
 * Holds the single kErrStopped object, so identity comparisons agree everywhere.
 */
#include "base/stop_check.h"

namespace base {

const Error kErrStopped = Error::New("stopped before it was done: its time ran out or it was closed");

}  // namespace base
