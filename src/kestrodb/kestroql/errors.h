// The query language's fixed error values. Each is created once, before
// main, and callers compare errors with them by identity (`==` or `Is`).
//
// Thread safety: constant values, readable from any thread.
#pragma once

#include "base/error.h"

namespace kestrodb::kestroql {

// "invalid timestamp string"
extern const base::Error ErrInvalidTime;
// "unknown call"
extern const base::Error ErrUnknownCall;
// "invalid duration": a duration text that ParseDuration does not accept.
extern const base::Error ErrInvalidDuration;
// "invalid query"
extern const base::Error ErrInvalidQuery;
// "not executed"
extern const base::Error ErrNotExecuted;
// "query interrupted"
extern const base::Error ErrQueryInterrupted;
// "max concurrent queries reached"
extern const base::Error ErrMaxConcurrentQueriesReached;
// "query engine shutdown"
extern const base::Error ErrQueryEngineShutdown;
// "max number of points reached"
extern const base::Error ErrMaxPointsReached;
// "query timeout reached"
extern const base::Error ErrQueryTimeoutReached;

// "bad string": a quoted text not closed on its line.
extern const base::Error errBadString;
// "bad escape": a backslash before a character that may not be escaped.
extern const base::Error errBadEscape;

// "EOF": the end of a character source (see scanner.h).
extern const base::Error ErrEndOfInput;

}  // namespace kestrodb::kestroql
