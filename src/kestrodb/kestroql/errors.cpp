/*
 * Creates the error values that errors.h declares. Callers compare by identity, so an error made
 * elsewhere with the same text is no substitute for one of these. The header must stay included: a
 * const object at namespace scope is private to its source file unless an extern declaration has
 * come before it.
 */
#include "kestrodb/kestroql/errors.h"

namespace kestrodb::kestroql {

const base::Error ErrInvalidTime = base::Error::New("invalid timestamp string");
const base::Error ErrUnknownCall = base::Error::New("unknown call");
const base::Error ErrInvalidDuration = base::Error::New("invalid duration");
const base::Error ErrInvalidQuery = base::Error::New("invalid query");
const base::Error ErrNotExecuted = base::Error::New("not executed");
const base::Error ErrQueryInterrupted = base::Error::New("query interrupted");
const base::Error ErrMaxConcurrentQueriesReached =
    base::Error::New("max concurrent queries reached");
const base::Error ErrQueryEngineShutdown = base::Error::New("query engine shutdown");
const base::Error ErrMaxPointsReached = base::Error::New("max number of points reached");
const base::Error ErrQueryTimeoutReached = base::Error::New("query timeout reached");

const base::Error errBadString = base::Error::New("bad string");
const base::Error errBadEscape = base::Error::New("bad escape");

const base::Error ErrEndOfInput = base::Error::New("EOF");

}  // namespace kestrodb::kestroql
