// Error types and fixed error values of the cluster control client.
//
// Three kinds of failure are told apart by type (base::Error::As, or a
// dynamic_cast of Error::rep() for "is exactly this kind"):
//   - Error: a meta node answered with a failure status; the text is the
//     reply's "error" text alone (possibly empty), Code is the status.
//   - FatalError: ends the retry loop at once; "operation exited with
//     error: <context>".
//   - TimeoutError: the retry loop's time-out passed; "operation timed out
//     with error: <last attempt's error>".
// The fixed values below are compared by identity.
//
// Thread safety: immutable values, shareable across threads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dravenite::meta::control {

// A failure reply of the control API.
class Error : public base::ErrorRep {
 public:
  Error(std::string message, int code) : Message(std::move(message)), Code(code) {}
  std::string Text() const override { return Message; }

  std::string Message;  // the reply's "error" text
  int Code = 0;         // the reply's HTTP status
};

// An attempt error that must not be retried.
class FatalError : public base::ErrorRep {
 public:
  explicit FatalError(base::Error context) : Context(std::move(context)) {}
  std::string Text() const override { return "operation exited with error: " + Context.Text(); }
  const base::Error* Cause() const override { return &Context; }

  base::Error Context;
};

// The retry loop ran out of time; Context is the last attempt's error.
class TimeoutError : public base::ErrorRep {
 public:
  explicit TimeoutError(base::Error context) : Context(std::move(context)) {}
  std::string Text() const override { return "operation timed out with error: " + Context.Text(); }
  const base::Error* Cause() const override { return &Context; }

  base::Error Context;
};

base::Error NewError(std::string message, int code);
base::Error NewFatalError(base::Error context);
base::Error NewTimeoutError(base::Error context);

// True when `err` itself (not something it wraps) is a FatalError.
bool IsFatal(const base::Error& err);

extern const base::Error ErrAddressMissing;           // "addr value is empty"
extern const base::Error ErrHTTPAddressMissing;       // "httpAddr value is empty"
extern const base::Error ErrTCPAddressMissing;        // "tcpAddr value is empty"
extern const base::Error ErrLeaseNameMissing;         // "lease name is empty"
extern const base::Error ErrLeaseConflict;            // "another node owns the lease"
extern const base::Error ErrMaximumRedirectsReached;  // "too many redirects"
extern const base::Error ErrNotMetaNode;              // "not a meta node"
extern const base::Error ErrEmptyCluster;             // "cluster is empty"

// Reads a failure reply: one JSON value whose "error" key (any letter case)
// holds the text. An empty body gives an empty text. A body that is not such
// JSON (an HTML page, say) yields the decoding error instead. On success the
// result is an Error value carrying `status`.
base::Result<base::Error> ErrorFromResponse(std::string_view body, int status);

}  // namespace dravenite::meta::control
